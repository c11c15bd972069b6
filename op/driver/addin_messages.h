// The short texts the engine shows inside the office add-in after a save (its "ShowMsg" action),
// by key, with their Chinese text (the one sent) and an English one.
#pragma once

#include <string>
#include <vector>

namespace cv_op {

struct AddinMessageEntry {
    const char* key;
    const char* zh;
    const char* en;
};

// The fixed table, built once on first use.
const std::vector<AddinMessageEntry>& addinMessageTable();
// The Chinese text of a key (exact, case-sensitive); empty for a key the table does not hold.
std::string addinMessageText(const std::string& key);

} // namespace cv_op

// Fuzz target: the updater's reader of its own transaction journal (journal.json and its backup),
// which a recovery run trusts to find the trees it moves; also the health-file and rejected-target
// readers that decide a commit and a later no_update.
#include "common/update/updater_files.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_update::Journal j;
    std::string err;
    if (cv_update::parseJournal(text, &j, &err) && (j.txid.empty() || j.root.empty())) __builtin_trap();
    cv_update::HealthRecord h;
    cv_update::parseHealthRecord(text, &h, &err);
    cv_update::VersionRef r;
    cv_update::parseRejectedTarget(text, &r);
    return 0;
}

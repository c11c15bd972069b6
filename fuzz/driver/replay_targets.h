// The fuzz targets the replay program holds: each target's entry points under a name of its own
// (fuzz/CMakeLists.txt compiles every fuzz/<name>.cpp with them renamed and writes the table).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv_fuzz {

struct ReplayTarget {
    const char* name;   // nullptr ends the table
    int (*testOneInput)(const uint8_t* data, size_t size);
    int (*initialize)(int* argc, char*** argv);   // nullptr when the target has none
};

// The table, in name order, ended by an entry without a name.
const ReplayTarget* replayTargets();

// The target called `name`, or nullptr.
const ReplayTarget* findReplayTarget(const char* name);

} // namespace cv_fuzz

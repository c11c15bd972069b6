// libgcrypt must see gcry_check_version once, before any other call; this does it exactly once,
// thread-safely, for every user of the library in the process.
#pragma once

namespace cv_common {

void ensureGcryptInitialized();

} // namespace cv_common

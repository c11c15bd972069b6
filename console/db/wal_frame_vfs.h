// A file layer under SQLite that writes each WAL frame with one system call.
//
// SQLite writes a frame of the write-ahead log as two writes, its 24-byte header and then its page,
// at the offsets right after each other; with 1 KiB pages a commit's system calls are half frame
// headers. This layer keeps a frame header back until the write of its page and writes both at
// once; any other operation on the log (a read, a sync, a truncation, a size, a lock, a close, a
// write elsewhere) writes a header it holds first. A frame is therefore on the log, whole, before
// SQLite's own write returns, and before any commit marks it in the shared index, so readers and
// checkpoints see what they saw before. Every other file, and everything else of the log, goes to
// the platform's own file layer unchanged.
#pragma once

namespace cv_mivo {

// Registers the layer once (not as the default) and returns its name for sqlite3_open_v2, or
// nullptr (the default layer) when it could not be registered.
const char* walFrameVfsName();

// Writes of the log the layer made (each one frame, header and page) since the process started
// (tests).
long long walFramesWrittenWhole();

} // namespace cv_mivo

// A file layer under SQLite that writes a commit's frames of the write-ahead log with one system
// call.
//
// SQLite writes a frame of the write-ahead log as two writes, its 24-byte header and then its page,
// at the offsets right after each other, and a commit's frames one after the other; with 1 KiB
// pages a commit of a few pages would be a dozen system calls. This layer keeps the frames back,
// each whole (header and page), while they follow each other, and writes them in one write at the
// frame that ends the commit (its header names the database's size), or once they reach 64 KiB;
// any other operation on the log (a read, a sync, a truncation, a size, a lock, a close, a write
// elsewhere) writes what it holds first. A commit's frames are therefore on the log, whole, before
// SQLite's write of its last frame returns, and so before the commit is marked in the shared index:
// readers and checkpoints see what they saw before, and a write that fails fails the commit. Every
// other file, and everything else of the log, goes to the platform's own file layer unchanged.
#pragma once

namespace cv_mivo {

// Registers the layer once (not as the default) and returns its name for sqlite3_open_v2, or
// nullptr (the default layer) when it could not be registered.
const char* walFrameVfsName();

// Frames of the log the layer wrote whole (header and page in one write with others or alone), and
// the writes it made to logs, since the process started (tests).
long long walFramesWrittenWhole();
long long walLogWrites();

} // namespace cv_mivo

#include "console/db/wal_frame_vfs.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cv_mivo {
namespace {

constexpr int kFrameHeaderBytes = 24;
constexpr int kMaxPageBytes = 65536;
// A run of frames longer than this is written before the next is added (the platform's layer
// writes at most 128 KiB - 1 in one call).
constexpr int kMaxRunBytes = 64 * 1024;

sqlite3_vfs* base = nullptr; // the platform's layer
sqlite3_vfs layer{};
const char* layerName = nullptr;
std::atomic<long long> wholeFrames{0};
std::atomic<long long> logWrites{0};

struct FrameFile {
    sqlite3_file file; // what SQLite holds; the platform's file follows this struct
    sqlite3_file* real;
    bool log; // the write-ahead log: frames are gathered until their commit
    bool held;
    sqlite3_int64 heldAt;
    unsigned char header[kFrameHeaderBytes];
    unsigned char* run; // whole frames (header and page) at runAt.., not written yet
    int runBytes;
    int runCapacity;
    sqlite3_int64 runAt;
};

FrameFile* asFrame(sqlite3_file* f) { return reinterpret_cast<FrameFile*>(f); }
const sqlite3_io_methods* realMethods(FrameFile* f) { return f->real->pMethods; }

int writeReal(FrameFile* f, const void* data, int amount, sqlite3_int64 offset) {
    if (f->log) logWrites.fetch_add(1, std::memory_order_relaxed);
    return realMethods(f)->xWrite(f->real, data, amount, offset);
}

// Writes the gathered frames, if any.
int writeRun(FrameFile* f) {
    if (f->runBytes == 0) return SQLITE_OK;
    const int bytes = f->runBytes;
    f->runBytes = 0;
    return writeReal(f, f->run, bytes, f->runAt);
}

// Writes what is held back: the gathered frames, then a header waiting for its page (which may
// lie inside them, when SQLite writes over frames of a transaction it rolled back).
int writePending(FrameFile* f) {
    const int rc = writeRun(f);
    const bool held = f->held;
    f->held = false;
    if (rc != SQLITE_OK) return rc;
    return held ? writeReal(f, f->header, kFrameHeaderBytes, f->heldAt) : SQLITE_OK;
}

// Writes what is held back first, then hands the operation to the platform's file.
template <class Forward> int afterHeld(sqlite3_file* file, Forward forward) {
    FrameFile* f = asFrame(file);
    const int rc = writePending(f);
    return rc != SQLITE_OK ? rc : forward(f->real, realMethods(f));
}

int xClose(sqlite3_file* file) {
    FrameFile* f = asFrame(file);
    const int pending = writePending(f);
    const int rc = realMethods(f)->xClose(f->real);
    std::free(f->run);
    f->run = nullptr;
    f->runCapacity = 0;
    return pending != SQLITE_OK ? pending : rc;
}

int xRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    return afterHeld(
        file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xRead(real, out, amount, offset); });
}

// A frame's header names, in bytes 4 to 7, the database's size in pages after its commit: not 0
// only in the last frame of a commit.
bool endsCommit(const unsigned char* header) {
    return (header[4] | header[5] | header[6] | header[7]) != 0;
}

bool reserveRun(FrameFile* f, int bytes) {
    if (f->runCapacity >= bytes) return true;
    const int capacity = std::max(bytes, std::min(kMaxRunBytes, std::max(2 * f->runCapacity, 16 * 1024)));
    auto* grown = static_cast<unsigned char*>(std::realloc(f->run, size_t(capacity)));
    if (!grown) return false;
    f->run = grown;
    f->runCapacity = capacity;
    return true;
}

// A frame, its held header and then its page: added to the run when it follows it, and the run
// written at the frame that ends a commit. Before SQLite marks a commit in the shared index (which
// it does only after that write returns), its frames are therefore on the log, whole.
int writeFrame(FrameFile* f, const void* page, int amount) {
    const int whole = kFrameHeaderBytes + amount;
    const sqlite3_int64 at = f->heldAt;
    const bool commit = endsCommit(f->header);
    f->held = false;
    wholeFrames.fetch_add(1, std::memory_order_relaxed);
    if (f->runBytes > 0 && (f->runAt + f->runBytes != at || f->runBytes + whole > kMaxRunBytes)) {
        const int rc = writeRun(f);
        if (rc != SQLITE_OK) return rc;
    }
    if (!reserveRun(f, f->runBytes + whole)) {
        // No memory for the run: what is gathered goes first, then this frame in two writes.
        int rc = writeRun(f);
        if (rc == SQLITE_OK) rc = writeReal(f, f->header, kFrameHeaderBytes, at);
        return rc == SQLITE_OK ? writeReal(f, page, amount, at + kFrameHeaderBytes) : rc;
    }
    if (f->runBytes == 0) f->runAt = at;
    std::memcpy(f->run + f->runBytes, f->header, kFrameHeaderBytes);
    std::memcpy(f->run + f->runBytes + kFrameHeaderBytes, page, size_t(amount));
    f->runBytes += whole;
    return commit ? writeRun(f) : SQLITE_OK;
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    FrameFile* f = asFrame(file);
    if (!f->log) return realMethods(f)->xWrite(f->real, data, amount, offset);
    if (f->held && offset == f->heldAt + kFrameHeaderBytes && amount > 0 && amount <= kMaxPageBytes)
        return writeFrame(f, data, amount);
    if (amount == kFrameHeaderBytes) {
        if (f->held) {
            const int rc = writePending(f);
            if (rc != SQLITE_OK) return rc;
        }
        std::memcpy(f->header, data, kFrameHeaderBytes);
        f->heldAt = offset;
        f->held = true;
        return SQLITE_OK;
    }
    const int rc = writePending(f);
    return rc != SQLITE_OK ? rc : writeReal(f, data, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    return afterHeld(file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xTruncate(real, size); });
}

int xSync(sqlite3_file* file, int flags) {
    return afterHeld(file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xSync(real, flags); });
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return afterHeld(file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xFileSize(real, size); });
}

int xLock(sqlite3_file* file, int level) {
    return afterHeld(file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xLock(real, level); });
}

int xUnlock(sqlite3_file* file, int level) {
    return afterHeld(file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xUnlock(real, level); });
}

int xCheckReservedLock(sqlite3_file* file, int* out) {
    return afterHeld(file,
                     [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xCheckReservedLock(real, out); });
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
    return afterHeld(file,
                     [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xFileControl(real, op, arg); });
}

int xSectorSize(sqlite3_file* file) { return realMethods(asFrame(file))->xSectorSize(asFrame(file)->real); }

int xDeviceCharacteristics(sqlite3_file* file) {
    return realMethods(asFrame(file))->xDeviceCharacteristics(asFrame(file)->real);
}

int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    FrameFile* f = asFrame(file);
    return realMethods(f)->xShmMap(f->real, region, size, extend, out);
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    FrameFile* f = asFrame(file);
    return realMethods(f)->xShmLock(f->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* file) {
    FrameFile* f = asFrame(file);
    realMethods(f)->xShmBarrier(f->real);
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    FrameFile* f = asFrame(file);
    return realMethods(f)->xShmUnmap(f->real, deleteFlag);
}

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return afterHeld(
        file, [&](sqlite3_file* real, const sqlite3_io_methods* m) { return m->xFetch(real, offset, amount, out); });
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    FrameFile* f = asFrame(file);
    return realMethods(f)->xUnfetch(f->real, offset, page);
}

// One table per version the platform's files may have, so SQLite never calls what they lack.
sqlite3_io_methods methodsOfVersion(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    m.xFileSize = xFileSize;
    m.xLock = xLock;
    m.xUnlock = xUnlock;
    m.xCheckReservedLock = xCheckReservedLock;
    m.xFileControl = xFileControl;
    m.xSectorSize = xSectorSize;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    if (version >= 2) {
        m.xShmMap = xShmMap;
        m.xShmLock = xShmLock;
        m.xShmBarrier = xShmBarrier;
        m.xShmUnmap = xShmUnmap;
    }
    if (version >= 3) {
        m.xFetch = xFetch;
        m.xUnfetch = xUnfetch;
    }
    return m;
}

const sqlite3_io_methods methodsV1 = methodsOfVersion(1);
const sqlite3_io_methods methodsV2 = methodsOfVersion(2);
const sqlite3_io_methods methodsV3 = methodsOfVersion(3);

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    FrameFile* f = asFrame(file);
    std::memset(f, 0, sizeof(FrameFile));
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = base->xOpen(base, name, f->real, flags, outFlags);
    const sqlite3_io_methods* real = f->real->pMethods;
    if (!real) {
        file->pMethods = nullptr;
        return rc;
    }
    file->pMethods = real->iVersion >= 3 ? &methodsV3 : real->iVersion == 2 ? &methodsV2 : &methodsV1;
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return base->xDelete(base, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void xDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return base->xDlSym(base, handle, symbol); }
void xDlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int xRandomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int xSleep(sqlite3_vfs*, int micros) { return base->xSleep(base, micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int xGetLastError(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }
int xSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return base->xSetSystemCall(base, name, call);
}
sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs*, const char* name) { return base->xGetSystemCall(base, name); }
const char* xNextSystemCall(sqlite3_vfs*, const char* name) { return base->xNextSystemCall(base, name); }

} // namespace

const char* walFrameVfsName() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        base = sqlite3_vfs_find(nullptr);
        if (!base || base->iVersion < 3) return;
        layer.iVersion = 3;
        layer.szOsFile = int(sizeof(FrameFile)) + base->szOsFile;
        layer.mxPathname = base->mxPathname;
        layer.zName = "cv-wal-frames";
        layer.pAppData = nullptr;
        layer.xOpen = xOpen;
        layer.xDelete = xDelete;
        layer.xAccess = xAccess;
        layer.xFullPathname = xFullPathname;
        layer.xDlOpen = xDlOpen;
        layer.xDlError = xDlError;
        layer.xDlSym = xDlSym;
        layer.xDlClose = xDlClose;
        layer.xRandomness = xRandomness;
        layer.xSleep = xSleep;
        layer.xCurrentTime = xCurrentTime;
        layer.xGetLastError = xGetLastError;
        layer.xCurrentTimeInt64 = xCurrentTimeInt64;
        layer.xSetSystemCall = xSetSystemCall;
        layer.xGetSystemCall = xGetSystemCall;
        layer.xNextSystemCall = xNextSystemCall;
        if (sqlite3_vfs_register(&layer, 0) == SQLITE_OK) layerName = layer.zName;
    });
    return layerName;
}

long long walFramesWrittenWhole() { return wholeFrames.load(); }

long long walLogWrites() { return logWrites.load(); }

} // namespace cv_mivo

// File downloads with one HTTP byte range, for resumable downloads (agent releases).
//
//   qint64 start = 0, length = -1;
//   switch (cv_httpsvr::parseByteRange(request.header("Range"), size, &start, &length)) {
//   case cv_httpsvr::ByteRangeResult::Invalid: cv_httpsvr::writeRangeNotSatisfiable(res, size); break;
//   default: cv_httpsvr::serveFileWithRange(path, res, &error, start, length);
//   }
//
// Replies carry "Connection: close" and "Content-Length"; the file is streamed in pieces of at
// most 64 KiB while the reply is sent, never held whole.
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QString>
#include <QtGlobal>

namespace cv_httpsvr {

enum class ByteRangeResult {
    NoRange = 0,       // no Range header
    Satisfiable = 1,   // one usable range, start and length filled in
    Invalid = 2,       // malformed, several ranges, or nothing of the file selected
};

// `fileSize` < 0 means unknown (no clamping). `start`/`length` may be null; when given they are
// first set to 0 and -1 (-1: to the end of the file).
ByteRangeResult parseByteRange(const QString& header, qint64 fileSize, qint64* start,
                               qint64* length);

// Streams the whole file (start 0, length < 0) with 200, or the range with 206 and
// "Content-Range". An empty or unsatisfiable range writes the 416 reply and returns true.
// False on a file error, with the reason in `error` (may be null) and nothing written.
bool serveFileWithRange(const QString& filePath, RawResponse& res, QString* error, qint64 start,
                        qint64 length);

// 416 with "Content-Range: bytes */<size>" and an empty body.
void writeRangeNotSatisfiable(RawResponse& res, qint64 fileSize);

} // namespace cv_httpsvr

// ChunkedBody: the decoder of a request body sent with "Transfer-Encoding: chunked", fed with
// the bytes as they arrive (any split), so that a connection can gather such a body without
// waiting on its socket.
//
//   cv_common::ChunkedBody chunks;
//   size_t used = 0;
//   switch (chunks.feed(data, n, &used, [&](const char* p, size_t k) { body.append(p, k); return true; })) {
//   case ChunkedBody::Status::Done: ...   // `used` bytes were the body's, the rest is the next request
//   case ChunkedBody::Status::More: ...   // all n bytes used, more to come
//   case ChunkedBody::Status::Bad: ...    // not chunked framing (400), or `out` said stop
//   }
//
// A chunk-size line is hexadecimal digits (at most 15), optionally followed by blanks and an
// extension after ";", ended by LF with an optional CR before it, and at most 4 KiB; the data of a
// chunk is followed by an empty line; after the last chunk (size 0) come trailer lines, at most
// 64 KiB in all, ended by an empty line. Trailers are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace cv_common {

class ChunkedBody {
public:
    enum class Status { More, Done, Bad };
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxTrailerBytes = 65536;

    // Takes bytes of the body's framing from `data`; the data of the chunks goes to `out`, which
    // returns false to stop (then Bad). *used: how many bytes of `data` belong to the body.
    Status feed(const char* data, size_t size, size_t* used, const std::function<bool(const char*, size_t)>& out);

    bool done() const { return state_ == State::Done; }
    // Data bytes decoded so far.
    uint64_t decoded() const { return decoded_; }

private:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done, Bad };
    bool sizeLineEnded();

    State state_ = State::SizeLine;
    std::string line_;
    uint64_t left_ = 0;
    uint64_t decoded_ = 0;
    size_t trailerBytes_ = 0;
};

} // namespace cv_common

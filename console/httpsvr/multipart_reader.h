// MultipartReader: a streaming reader of a "multipart/form-data" body, fed the body in pieces as
// it arrives, holding no more than one part head and a delimiter's length of data.
//
// Each part's head is handed over once it is whole, then its content in pieces, then its end.
// Bounds: at most `maxParts` parts (TooManyParts past it), and each part head within the limits
// of a request head (lines of at most 8 KiB, at most 100 of them, 64 KiB in all; HeadTooLarge
// past them). A callback that returns false stops the reader (Stopped); every later feed is
// refused.
//
//   MultipartReader reader(boundary, MultipartReader::Limits(), callbacks);
//   while (more) if (!reader.feed(data, n)) break;
//   if (reader.finish()) ...   // the closing delimiter was seen
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace cv_httpsvr {

class MultipartReader {
public:
    struct Limits {
        size_t maxParts = 64;
        size_t maxHeaderLine = 8192;
        size_t maxHeaderLines = 100;
        size_t maxHeadBytes = 65536;
    };

    struct PartHead {
        std::string name;          // the Content-Disposition "name"
        std::string fileName;      // its "filename" ("filename*" with UTF-8 decoded); empty: none
        bool hasFileName = false;  // a file part: a "filename" parameter was present
        std::string contentType;   // the part's Content-Type, may be empty
    };

    struct Callbacks {
        std::function<bool(const PartHead&)> begin;
        std::function<bool(const char*, size_t)> data;
        std::function<bool()> end;
    };

    enum class Error { None, TooManyParts, HeadTooLarge, Malformed, Stopped };

    MultipartReader(std::string boundary, const Limits& limits, Callbacks callbacks);

    // The next piece of the body. False once the reader failed or was stopped.
    bool feed(const char* data, size_t size);
    // True when the closing delimiter has been read and nothing failed.
    bool finish() const;
    Error error() const { return error_; }
    size_t parts() const { return parts_; }

    // The boundary of a Content-Type value ("multipart/form-data; boundary=..."), quotes removed;
    // false when the type is not multipart/form-data or the boundary is missing, longer than 70
    // characters or holds a control character.
    static bool boundaryOf(const std::string& contentType, std::string* boundary);

private:
    enum class State { Preamble, AfterDelimiter, Head, Body, Done, Failed };

    bool fail(Error e);
    bool readHeadLines();
    bool parseHeaderLine(const std::string& line);

    std::string delimiter_;   // CRLF "--" boundary
    Limits limits_;
    Callbacks callbacks_;
    State state_ = State::Preamble;
    Error error_ = Error::None;
    std::string buf_;
    size_t parts_ = 0;
    size_t headBytes_ = 0;
    size_t headLines_ = 0;
    PartHead head_;
};

} // namespace cv_httpsvr

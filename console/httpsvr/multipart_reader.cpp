#include "console/httpsvr/multipart_reader.h"

#include <utility>
#include <vector>

namespace cv_httpsvr {

namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string s) {
    for (char& c : s) c = lowerAscii(c);
    return s;
}

std::string trimmed(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct HeaderValue {
    std::string first;                                        // before the first ";", trimmed
    std::vector<std::pair<std::string, std::string>> params;  // lower-case names, values unquoted
};

// "form-data; name=\"a\"; filename=b" -> first "form-data", params. False on an unclosed quote.
bool parseHeaderValue(const std::string& value, HeaderValue* out) {
    size_t i = value.find(';');
    out->first = trimmed(value.substr(0, i));
    while (i != std::string::npos && i < value.size()) {
        ++i;   // past ";"
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t k = i;
        while (k < value.size() && value[k] != '=' && value[k] != ';') ++k;
        std::string key = lower(trimmed(value.substr(i, k - i)));
        std::string val;
        if (k < value.size() && value[k] == '=') {
            ++k;
            while (k < value.size() && (value[k] == ' ' || value[k] == '\t')) ++k;
            if (k < value.size() && value[k] == '"') {
                ++k;
                bool closed = false;
                while (k < value.size()) {
                    const char c = value[k++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\' && k < value.size()) {
                        val.push_back(value[k++]);
                    } else {
                        val.push_back(c);
                    }
                }
                if (!closed) return false;
                while (k < value.size() && value[k] != ';') ++k;
            } else {
                const size_t start = k;
                while (k < value.size() && value[k] != ';') ++k;
                val = trimmed(value.substr(start, k - start));
            }
        }
        if (!key.empty()) out->params.emplace_back(std::move(key), std::move(val));
        i = k < value.size() ? k : std::string::npos;
    }
    return true;
}

// The value of "filename*": "UTF-8''" then percent-encoded bytes; false for another charset or
// a broken escape.
bool extendedValue(const std::string& value, std::string* out) {
    static const char kUtf8[] = "utf-8''";
    if (value.size() < sizeof kUtf8 - 1 || lower(value.substr(0, sizeof kUtf8 - 1)) != kUtf8) return false;
    std::string decoded;
    for (size_t i = sizeof kUtf8 - 1; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded.push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return false;
        const int hi = hexValue(value[i + 1]);
        const int lo = hexValue(value[i + 2]);
        if (hi < 0 || lo < 0) return false;
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    *out = std::move(decoded);
    return true;
}

} // namespace

MultipartReader::MultipartReader(std::string boundary, const Limits& limits, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), limits_(limits), callbacks_(std::move(callbacks)) {
    // The first delimiter may open the body: as if a line end came before it.
    buf_ = "\r\n";
}

bool MultipartReader::boundaryOf(const std::string& contentType, std::string* boundary) {
    HeaderValue value;
    if (!parseHeaderValue(contentType, &value) || lower(value.first) != "multipart/form-data") return false;
    for (const auto& p : value.params) {
        if (p.first != "boundary") continue;
        if (p.second.empty() || p.second.size() > 70) return false;
        for (const char c : p.second) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        }
        *boundary = p.second;
        return true;
    }
    return false;
}

bool MultipartReader::fail(Error e) {
    state_ = State::Failed;
    error_ = e;
    buf_.clear();
    buf_.shrink_to_fit();
    return false;
}

bool MultipartReader::finish() const {
    return state_ == State::Done && error_ == Error::None;
}

bool MultipartReader::parseHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = lower(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-type") {
        head_.contentType = value;
        return true;
    }
    if (name != "content-disposition") return true;
    HeaderValue parsed;
    if (!parseHeaderValue(value, &parsed)) return false;
    bool extended = false;
    for (const auto& p : parsed.params) {
        if (p.first == "name") {
            head_.name = p.second;
        } else if (p.first == "filename") {
            head_.hasFileName = true;
            if (!extended) head_.fileName = p.second;
        } else if (p.first == "filename*") {
            std::string decoded;
            if (extendedValue(p.second, &decoded)) {
                head_.hasFileName = true;
                head_.fileName = std::move(decoded);
                extended = true;
            }
        }
    }
    return true;
}

// Reads head lines from the buffer: true with *complete when the blank line came, true without
// it when more bytes are needed, false after a failure.
bool MultipartReader::readHeadLines() {
    for (;;) {
        const size_t end = buf_.find("\r\n");
        if (end == std::string::npos) {
            if (buf_.size() > limits_.maxHeaderLine + 1 || headBytes_ + buf_.size() > limits_.maxHeadBytes)
                return fail(Error::HeadTooLarge);
            return true;
        }
        headBytes_ += end + 2;
        if (end > limits_.maxHeaderLine || headBytes_ > limits_.maxHeadBytes) return fail(Error::HeadTooLarge);
        const std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        if (line.empty()) {
            state_ = State::Body;
            return true;
        }
        if (++headLines_ > limits_.maxHeaderLines) return fail(Error::HeadTooLarge);
        if (!parseHeaderLine(line)) return fail(Error::Malformed);
    }
}

bool MultipartReader::feed(const char* data, size_t size) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;   // the epilogue is ignored
    buf_.append(data, size);
    const size_t keep = delimiter_.size() - 1;   // a delimiter may begin in the last bytes
    for (;;) {
        switch (state_) {
        case State::Preamble: {
            const size_t at = buf_.find(delimiter_);
            if (at == std::string::npos) {
                if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
                return true;
            }
            buf_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter:
            if (buf_.size() < 2) return true;
            if (buf_[0] == '-' && buf_[1] == '-') {
                state_ = State::Done;
                buf_.clear();
                return true;
            }
            if (buf_[0] != '\r' || buf_[1] != '\n') return fail(Error::Malformed);
            buf_.erase(0, 2);
            if (++parts_ > limits_.maxParts) return fail(Error::TooManyParts);
            head_ = PartHead();
            headBytes_ = 0;
            headLines_ = 0;
            state_ = State::Head;
            break;
        case State::Head:
            if (!readHeadLines()) return false;
            if (state_ != State::Body) return true;   // more head bytes needed
            if (callbacks_.begin && !callbacks_.begin(head_)) return fail(Error::Stopped);
            break;
        case State::Body: {
            const size_t at = buf_.find(delimiter_);
            if (at == std::string::npos) {
                if (buf_.size() > keep) {
                    const size_t n = buf_.size() - keep;
                    if (callbacks_.data && !callbacks_.data(buf_.data(), n)) return fail(Error::Stopped);
                    buf_.erase(0, n);
                }
                return true;
            }
            if (at > 0 && callbacks_.data && !callbacks_.data(buf_.data(), at)) return fail(Error::Stopped);
            if (callbacks_.end && !callbacks_.end()) return fail(Error::Stopped);
            buf_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::Done:
            buf_.clear();
            return true;
        case State::Failed:
            return false;
        }
    }
}

} // namespace cv_httpsvr

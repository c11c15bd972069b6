#include "common/chunked_body.h"

#include <algorithm>
#include <cstring>

namespace cv_common {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The chunk-size line in line_ (without its LF): sets left_, or the trailer state for the last
// chunk. False when it is not a size line.
bool ChunkedBody::sizeLineEnded() {
    std::string& l = line_;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    size_t i = 0;
    uint64_t size = 0;
    while (i < l.size() && hexValue(l[i]) >= 0) {
        if (i >= 15) return false;
        size = size * 16 + static_cast<uint64_t>(hexValue(l[i]));
        ++i;
    }
    if (i == 0) return false;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i < l.size() && l[i] != ';') return false;
    left_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
    return true;
}

ChunkedBody::Status ChunkedBody::feed(const char* data, size_t size, size_t* used,
                                      const std::function<bool(const char*, size_t)>& out) {
    size_t pos = 0;
    auto finish = [&](Status s) {
        *used = pos;
        return s;
    };
    while (pos < size) {
        switch (state_) {
        case State::Done:
            return finish(Status::Done);
        case State::Bad:
            return finish(Status::Bad);
        case State::Data: {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, size - pos));
            if (!out(data + pos, take)) {
                state_ = State::Bad;
                return finish(Status::Bad);
            }
            pos += take;
            left_ -= take;
            decoded_ += take;
            if (left_ == 0) state_ = State::DataEnd;
            break;
        }
        case State::SizeLine:
        case State::DataEnd:
        case State::Trailer: {
            const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
            const size_t end = nl ? static_cast<size_t>(nl - data) : size;
            const size_t limit = state_ == State::Trailer ? kMaxTrailerBytes : kMaxLine;
            if (line_.size() + (end - pos) > limit ||
                (state_ == State::Trailer && trailerBytes_ + line_.size() + (end - pos) > kMaxTrailerBytes)) {
                state_ = State::Bad;
                return finish(Status::Bad);
            }
            line_.append(data + pos, end - pos);
            pos = end;
            if (!nl) break;
            ++pos;   // the LF
            const bool empty = line_.empty() || line_ == "\r";
            if (state_ == State::SizeLine) {
                if (!sizeLineEnded()) {
                    state_ = State::Bad;
                    return finish(Status::Bad);
                }
            } else if (state_ == State::DataEnd) {
                if (!empty) {
                    state_ = State::Bad;
                    return finish(Status::Bad);
                }
                state_ = State::SizeLine;
            } else if (empty) {
                state_ = State::Done;
                line_.clear();
                return finish(Status::Done);
            } else {
                trailerBytes_ += line_.size() + 1;
            }
            line_.clear();
            break;
        }
        }
    }
    return finish(state_ == State::Done ? Status::Done : state_ == State::Bad ? Status::Bad : Status::More);
}

} // namespace cv_common

// The page URL's check and marks (cv_v, cv_shell) and the page key.
#include "webpage/page_open.h"

#include <chrono>

namespace cv_webpage {

namespace {

struct SplitUrl {
    std::string base;
    bool hadQuery = false;
    std::vector<std::string> params;   // non-empty parts between "&"
    std::string fragment;              // from "#" on, "#" included
};

SplitUrl splitUrl(const std::string& url) {
    SplitUrl s;
    std::string rest = url;
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        s.fragment = rest.substr(hash);
        rest.resize(hash);
    }
    const size_t q = rest.find('?');
    if (q == std::string::npos) {
        s.base = rest;
        return s;
    }
    s.base = rest.substr(0, q);
    s.hadQuery = true;
    const std::string query = rest.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (end > start) s.params.push_back(query.substr(start, end - start));
        start = end + 1;
    }
    return s;
}

std::string keyOf(const std::string& param) { return param.substr(0, param.find('=')); }

// True when something was dropped.
bool dropKey(std::vector<std::string>& params, const std::string& key) {
    std::vector<std::string> kept;
    for (const std::string& p : params)
        if (keyOf(p) != key) kept.push_back(p);
    const bool dropped = kept.size() != params.size();
    params.swap(kept);
    return dropped;
}

std::string rebuild(const SplitUrl& s, bool alwaysQuery) {
    std::string out = s.base;
    if (alwaysQuery || !s.params.empty()) {
        out += '?';
        for (size_t i = 0; i < s.params.size(); ++i) {
            if (i) out += '&';
            out += s.params[i];
        }
    }
    return out + s.fragment;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const std::string p(prefix);
    return text.size() >= p.size() && asciiLower(text.substr(0, p.size())) == p;
}

} // namespace

bool isValidPageUrl(const std::string& url) {
    size_t prefix = 0;
    if (startsWithNoCase(url, "http://")) prefix = 7;
    else if (startsWithNoCase(url, "https://")) prefix = 8;
    else return false;
    if (url.size() <= prefix) return false;
    for (const char ch : url) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return false;
    }
    return true;
}

std::string decoratePageUrl(const std::string& url, int64_t version) {
    if (url.empty()) return url;
    const int64_t v = version > 0 ? version
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    SplitUrl s = splitUrl(url);
    dropKey(s.params, "cv_v");
    s.params.push_back("cv_v=" + std::to_string(v));
    return rebuild(s, true);
}

std::string applyShellParam(const std::string& url, int openMode) {
    if (openMode == Default) return url;
    SplitUrl s = splitUrl(url);
    dropKey(s.params, "cv_shell");
    s.params.push_back(std::string("cv_shell=") + (openMode == Kiosk ? "kiosk" : "app"));
    return rebuild(s, true);
}

std::string pageKey(const std::string& url) {
    SplitUrl s = splitUrl(url);
    if (!s.hadQuery) return url;
    dropKey(s.params, "cv_shell");
    dropKey(s.params, "cv_v");
    return rebuild(s, false);
}

std::string withoutParam(const std::string& url, const std::string& key) {
    SplitUrl s = splitUrl(url);
    if (!dropKey(s.params, key)) return url;
    return rebuild(s, false);
}

} // namespace cv_webpage

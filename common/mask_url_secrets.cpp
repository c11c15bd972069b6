#include "common/mask_url_secrets.h"

#include "common/mask_secret.h"

#include <array>
#include <cctype>
#include <string_view>

namespace cv_common {

namespace {

std::string normalizedName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Characters that end a parameter value (or a URL inside a longer text).
bool endsValue(char c) {
    switch (c) {
    case '&': case ';': case '#': case '"': case '\'': case '<': case '>': case ',':
    case ' ': case '\t': case '\r': case '\n':
        return true;
    default:
        return false;
    }
}

// Characters that end a parameter name.
bool endsName(char c) { return c == '=' || c == '?' || endsValue(c) || c == '/'; }

// Masks the password of "scheme://user:password@host" starting at `pos` (just after "://");
// returns the index where scanning goes on.
size_t maskUserInfo(const std::string& in, size_t pos, std::string& out, std::string (*mask)(const std::string&)) {
    size_t end = pos;
    while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#' && in[end] != '@' &&
           !endsValue(in[end]))
        ++end;
    if (end >= in.size() || in[end] != '@') return pos;
    const size_t colon = in.find(':', pos);
    if (colon == std::string::npos || colon >= end) return pos;
    out.append(in, pos, colon + 1 - pos);
    out += mask(in.substr(colon + 1, end - colon - 1));
    return end;
}

std::string hideWhole(const std::string& secret) { return secret.empty() ? std::string() : std::string("***"); }

} // namespace

bool isSensitiveUrlParam(const std::string& name) {
    static const std::array<std::string_view, 16> kExact = {
        "jsessionid", "sessionid", "session", "sid", "token", "password", "passwd", "pwd",
        "secret", "apikey", "accesskey", "secretkey", "signature", "credential", "auth", "authorization"};
    static const std::array<std::string_view, 6> kSuffix = {
        "token", "password", "secret", "sessionid", "signature", "credential"};
    const std::string n = normalizedName(name);
    if (n.empty()) return false;
    for (auto e : kExact)
        if (n == e) return true;
    for (auto s : kSuffix)
        if (endsWith(n, s)) return true;
    return false;
}

namespace {

std::string maskUrlSecretsWith(const std::string& in, std::string (*mask)(const std::string&)) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == ':' && in.compare(i, 3, "://") == 0) {
            out += "://";
            i = maskUserInfo(in, i + 3, out, mask);
            continue;
        }
        out.push_back(c);
        ++i;
        if (c != '?' && c != '&' && c != ';') continue;
        size_t nameEnd = i;
        while (nameEnd < in.size() && !endsName(in[nameEnd])) ++nameEnd;
        if (nameEnd >= in.size() || in[nameEnd] != '=' || nameEnd == i) continue;
        out.append(in, i, nameEnd + 1 - i);
        const bool sensitive = isSensitiveUrlParam(in.substr(i, nameEnd - i));
        i = nameEnd + 1;
        // A value that is kept is scanned further: it may hold a URL of its own.
        if (!sensitive) continue;
        // A path parameter (";jsessionid=...") also ends where the path goes on or the query starts.
        size_t valueEnd = i;
        while (valueEnd < in.size() && !endsValue(in[valueEnd]) &&
               !(c == ';' && (in[valueEnd] == '?' || in[valueEnd] == '/')))
            ++valueEnd;
        out += mask(in.substr(i, valueEnd - i));
        i = valueEnd;
    }
    return out;
}

} // namespace

std::string maskUrlSecrets(const std::string& in) { return maskUrlSecretsWith(in, maskSecret); }

std::string hideUrlSecrets(const std::string& in) { return maskUrlSecretsWith(in, hideWhole); }

} // namespace cv_common

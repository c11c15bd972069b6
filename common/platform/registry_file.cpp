#include "common/platform/registry_file.h"

#include "common/platform/user_dirs.h"

#include <cerrno>
#include <cstdio>

namespace cv_common {
namespace platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimIniText(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool readQuoted(const std::string& s, size_t& pos, std::string* out) {
    out->clear();
    ++pos;
    while (pos < s.size()) {
        const char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < s.size()) {
            out->push_back(s[pos + 1]);
            pos += 2;
            continue;
        }
        out->push_back(c);
        ++pos;
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One value line: "name"=..., @=... or name=... (hand-written). False when it is none.
bool parseValue(const std::string& trimmed, RegistryLine* line) {
    size_t pos = 0;
    std::string name;
    if (!trimmed.empty() && trimmed[0] == '"') {
        if (!readQuoted(trimmed, pos, &name)) return false;
        while (pos < trimmed.size() && isBlank(trimmed[pos])) ++pos;
        if (pos >= trimmed.size() || trimmed[pos] != '=') return false;
        ++pos;
    } else {
        const size_t eq = trimmed.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        name = trimIniText(trimmed.substr(0, eq));
        if (name == "@") name.clear();
        pos = eq + 1;
    }
    line->kind = RegistryLine::Value;
    line->name = name;
    line->type = RegistryValueType::Other;

    const std::string data = trimIniText(trimmed.substr(pos));
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        std::string text;
        if (readQuoted(data, p, &text) && trimIniText(data.substr(p)).empty()) {
            line->type = RegistryValueType::String;
            line->text = text;
        }
    } else if (startsWithNoCase(data, "dword:")) {
        const std::string hex = trimIniText(data.substr(6));
        if (!hex.empty() && hex.size() <= 8) {
            uint32_t v = 0;
            bool ok = true;
            for (char c : hex) {
                const int d = hexDigit(c);
                if (d < 0) {
                    ok = false;
                    break;
                }
                v = (v << 4) | static_cast<uint32_t>(d);
            }
            if (ok) {
                line->type = RegistryValueType::Dword;
                line->dword = v;
            }
        }
    }
    return true;
}

} // namespace

std::string normaliseRegistryKey(const std::string& path) {
    std::string p = trimIniText(path);
    size_t b = 0;
    while (b < p.size() && p[b] == '\\') ++b;
    size_t e = p.size();
    while (e > b && p[e - 1] == '\\') --e;
    return p.substr(b, e - b);
}

bool registryNamesEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

std::vector<RegistryLine> parseRegistryText(const std::string& input) {
    std::string text = input;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> rows;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            rows.push_back(text.substr(start));
            break;
        }
        rows.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (!rows.empty() && rows.back().empty()) rows.pop_back();  // the final line break

    std::vector<RegistryLine> lines;
    lines.reserve(rows.size());
    std::string current;
    for (std::string& row : rows) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
        RegistryLine line;
        line.raw = row;
        const std::string t = trimIniText(row);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            // kept as it is
        } else if (t.front() == '[' && t.back() == ']') {
            line.kind = RegistryLine::Section;
            current = normaliseRegistryKey(t.substr(1, t.size() - 2));
            line.key = current;
        } else if (parseValue(t, &line)) {
            line.key = current;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool loadRegistryFile(const std::string& path, std::vector<RegistryLine>* lines, int* error) {
    if (error) *error = 0;
    errno = 0;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) {
        if (error) *error = errno ? errno : ENOENT;
        return false;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int readErr = errno;
    std::fclose(f);
    if (failed) {
        if (error) *error = readErr ? readErr : EIO;
        return false;
    }
    *lines = parseRegistryText(text);
    return true;
}

bool registryKeyExists(const std::vector<RegistryLine>& lines, const std::string& key) {
    if (key.empty()) return true;  // the hive's root
    const std::string prefix = key + "\\";
    for (const RegistryLine& line : lines) {
        if (line.kind != RegistryLine::Section) continue;
        if (registryNamesEqual(line.key, key) || startsWithNoCase(line.key, prefix)) return true;
    }
    return false;
}

const RegistryLine* findRegistryValue(const std::vector<RegistryLine>& lines, const std::string& key,
                                      const std::string& name) {
    const std::string wanted = name == "@" ? std::string() : name;
    for (const RegistryLine& line : lines)
        if (line.kind == RegistryLine::Value && registryNamesEqual(line.key, key) &&
            registryNamesEqual(line.name, wanted))
            return &line;
    return nullptr;
}

std::string quoteRegistryText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string registryDataBase() { return localDataBaseDir(); }

std::string registryHiveFilePath(const std::string& hive) {
    return registryDataBase() + "/cv_registry/" + hive + ".ini";
}

} // namespace platform
} // namespace cv_common

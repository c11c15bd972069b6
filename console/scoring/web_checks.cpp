#include "console/scoring/web_checks.h"

#include <cstdint>

namespace cv_question {
namespace scoring {

namespace {

constexpr size_t kMaxCheckBytes = 4096;
constexpr size_t kMaxTests = 32;
constexpr size_t kMaxHtmlBytes = 4u << 20;
constexpr size_t kMaxElements = 20000;
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxElementText = 64u << 10;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
    for (char& c : s) c = lower(c);
    return s;
}

// Runs of white space as one blank, the ends trimmed.
std::string normalised(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (isSpace(c)) {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

void appendUtf8(uint32_t cp, std::string* out) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The page's text with its character references decoded (the few named ones and numeric ones);
// anything else is kept as written.
std::string decoded(const std::string& text) {
    static const std::pair<const char*, const char*> kNamed[] = {
        {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"#39;", "'"}, {"apos;", "'"}, {"nbsp;", " "}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        bool done = false;
        for (const auto& named : kNamed) {
            const std::string name = named.first;
            if (text.compare(i + 1, name.size(), name) == 0) {
                out += named.second;
                i += name.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        if (i + 2 < text.size() && text[i + 1] == '#') {
            const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
            size_t j = i + (hex ? 3 : 2);
            uint32_t cp = 0;
            size_t digits = 0;
            for (; j < text.size() && digits < 8; ++j, ++digits) {
                const char c = text[j];
                int v = -1;
                if (isDigit(c)) v = c - '0';
                else if (hex && lower(c) >= 'a' && lower(c) <= 'f') v = lower(c) - 'a' + 10;
                if (v < 0) break;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            }
            if (digits > 0 && j < text.size() && text[j] == ';') {
                appendUtf8(cp, &out);
                i = j;
                continue;
            }
        }
        out.push_back('&');
    }
    return out;
}

// --- the page's elements ---------------------------------------------------------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    size_t start = 0;   // order of its start tag among the page's tags
    size_t end = 0;     // order of its end (its start for an element without content)
    std::string text;   // its text content, references decoded
};

bool isVoid(const std::string& name) {
    static const char* const kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                        "link", "meta", "param", "source", "track", "wbr"};
    for (const char* v : kVoid)
        if (name == v) return true;
    return false;
}

bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == ':' || c == '.'; }

// The page read as a list of elements in the order their start tags come. Tolerant of any input:
// what is not a tag is text, an end tag without a start closes nothing, elements left open end
// with the page.
std::vector<Element> readElements(const std::string& page) {
    const std::string html = page.size() > kMaxHtmlBytes ? page.substr(0, kMaxHtmlBytes) : page;
    std::vector<Element> elements;
    std::vector<size_t> open;   // indexes into elements
    size_t order = 0;
    auto addText = [&](const std::string& raw) {
        if (raw.empty()) return;
        const std::string text = decoded(raw);
        for (size_t idx : open) {
            std::string& t = elements[idx].text;
            if (t.size() < kMaxElementText) t.append(text, 0, kMaxElementText - t.size());
        }
    };
    auto close = [&](size_t at, size_t when) {
        for (size_t k = at; k < open.size(); ++k) elements[open[k]].end = when;
        open.resize(at);
    };
    size_t i = 0;
    std::string text;
    while (i < html.size()) {
        if (html[i] != '<') {
            text.push_back(html[i++]);
            continue;
        }
        if (html.compare(i, 4, "<!--") == 0) {
            const size_t e = html.find("-->", i + 4);
            i = e == std::string::npos ? html.size() : e + 3;
            continue;
        }
        const bool endTag = i + 1 < html.size() && html[i + 1] == '/';
        size_t j = i + (endTag ? 2 : 1);
        if (j >= html.size() || !(isAlpha(html[j]) || (!endTag && (html[j] == '!' || html[j] == '?')))) {
            text.push_back(html[i++]);
            continue;
        }
        if (html[j] == '!' || html[j] == '?') {   // a declaration or processing instruction
            const size_t e = html.find('>', j);
            i = e == std::string::npos ? html.size() : e + 1;
            continue;
        }
        addText(text);
        text.clear();
        const size_t nameStart = j;
        while (j < html.size() && isNameChar(html[j])) ++j;
        const std::string name = lowered(html.substr(nameStart, j - nameStart));
        std::map<std::string, std::string> attrs;
        bool selfClosing = false;
        while (j < html.size() && html[j] != '>') {
            if (isSpace(html[j])) {
                ++j;
                continue;
            }
            if (html[j] == '/') {
                selfClosing = true;
                ++j;
                continue;
            }
            selfClosing = false;
            const size_t an = j;
            while (j < html.size() && !isSpace(html[j]) && html[j] != '=' && html[j] != '>' && html[j] != '/') ++j;
            const std::string attr = lowered(html.substr(an, j - an));
            if (attr.empty()) {
                ++j;
                continue;
            }
            while (j < html.size() && isSpace(html[j])) ++j;
            std::string value;
            if (j < html.size() && html[j] == '=') {
                ++j;
                while (j < html.size() && isSpace(html[j])) ++j;
                if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
                    const char q = html[j++];
                    const size_t e = html.find(q, j);
                    const size_t stop = e == std::string::npos ? html.size() : e;
                    value = html.substr(j, stop - j);
                    j = stop == html.size() ? stop : stop + 1;
                } else {
                    const size_t vs = j;
                    while (j < html.size() && !isSpace(html[j]) && html[j] != '>') ++j;
                    value = html.substr(vs, j - vs);
                }
            }
            attrs.emplace(attr, decoded(value));
        }
        i = j < html.size() ? j + 1 : html.size();
        const size_t when = order++;
        if (endTag) {
            for (size_t k = open.size(); k-- > 0;) {
                if (elements[open[k]].name == name) {
                    close(k, when);
                    break;
                }
            }
            continue;
        }
        if (elements.size() >= kMaxElements) continue;
        Element e;
        e.name = name;
        e.attrs = std::move(attrs);
        e.start = when;
        e.end = when;
        elements.push_back(std::move(e));
        if (!selfClosing && !isVoid(name) && open.size() < kMaxDepth) open.push_back(elements.size() - 1);
        // The content of a script or style is no markup.
        if (!selfClosing && (name == "script" || name == "style")) {
            const std::string closing = "</" + name;
            size_t e2 = i;
            for (;;) {
                e2 = html.find("</", e2);
                if (e2 == std::string::npos || lowered(html.substr(e2, closing.size())) == closing) break;
                e2 += 2;
            }
            i = e2 == std::string::npos ? html.size() : e2;
        }
    }
    addText(text);
    close(0, order);
    return elements;
}

const Element* firstNamed(const std::vector<Element>& elements, const std::string& name) {
    for (const Element& e : elements)
        if (e.name == name) return &e;
    return nullptr;
}

bool holds(const WebCheckTest& t, const std::vector<Element>& elements) {
    switch (t.kind) {
    case WebCheckTest::Title:
    case WebCheckTest::Text: {
        const Element* e = firstNamed(elements, t.element);
        return e && normalised(e->text) == normalised(t.value);
    }
    case WebCheckTest::Exists:
        return firstNamed(elements, t.element) != nullptr;
    case WebCheckTest::Follows: {
        const Element* anchor = firstNamed(elements, t.other);
        if (!anchor) return false;
        for (const Element& e : elements)
            if (e.name == t.element && e.start > anchor->end) return true;
        return false;
    }
    case WebCheckTest::Attr:
        for (const Element& e : elements) {
            if (e.name != t.element) continue;
            const auto it = e.attrs.find(t.other);
            if (it == e.attrs.end()) continue;
            if (t.hasValue ? normalised(it->second) == normalised(t.value) : !normalised(it->second).empty()) return true;
        }
        return false;
    }
    return false;
}

// --- the check texts -------------------------------------------------------------------------

struct Token {
    enum Kind { Word, Text, Punct, End } kind = End;
    std::string value;
};

class Lexer {
public:
    explicit Lexer(const std::string& s) : s_(s) {}
    bool next(Token* t, std::string* error) {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
        t->value.clear();
        if (pos_ >= s_.size()) {
            t->kind = Token::End;
            return true;
        }
        const char c = s_[pos_];
        if (c == '(' || c == ')' || c == ',' || c == '=') {
            t->kind = Token::Punct;
            t->value = std::string(1, c);
            ++pos_;
            return true;
        }
        if (c == '"') {
            ++pos_;
            while (pos_ < s_.size() && s_[pos_] != '"') {
                if (s_[pos_] == '\\') {
                    if (pos_ + 1 >= s_.size() || (s_[pos_ + 1] != '"' && s_[pos_ + 1] != '\\'))
                        return fail(error, "a backslash other than \\\" or \\\\ in a text");
                    ++pos_;
                }
                t->value.push_back(s_[pos_++]);
            }
            if (pos_ >= s_.size()) return fail(error, "a text without its closing quote");
            ++pos_;
            t->kind = Token::Text;
            return true;
        }
        if (isNameChar(c)) {
            while (pos_ < s_.size() && isNameChar(s_[pos_])) t->value.push_back(s_[pos_++]);
            t->kind = Token::Word;
            return true;
        }
        return fail(error, std::string("an unexpected character '") + c + "'");
    }

private:
    static bool fail(std::string* error, const std::string& why) {
        if (error) *error = why;
        return false;
    }
    const std::string& s_;
    size_t pos_ = 0;
};

bool isElementName(const std::string& s) {
    if (s.empty() || s.size() > 32 || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '-') return false;
    return true;
}

bool isAttributeName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_' && c != ':') return false;
    return true;
}

class Parser {
public:
    Parser(const std::string& text, std::string* error) : lex_(text), error_(error) {}

    bool parse(WebCheck* out) {
        if (!advance()) return false;
        for (;;) {
            WebCheckTest t;
            if (!test(&t)) return false;
            if (out->tests.size() >= kMaxTests) return fail("more than 32 tests");
            out->tests.push_back(std::move(t));
            if (tok_.kind == Token::End) return true;
            if (!(tok_.kind == Token::Word && tok_.value == "and")) return fail("\"and\" or the end expected");
            if (!advance()) return false;
        }
    }

private:
    bool advance() { return lex_.next(&tok_, error_); }
    bool fail(const std::string& why) {
        if (error_) *error_ = why;
        return false;
    }
    bool punct(char c) {
        if (tok_.kind != Token::Punct || tok_.value[0] != c) return fail(std::string("'") + c + "' expected");
        return advance();
    }
    bool element(std::string* out) {
        if (tok_.kind != Token::Word || !isElementName(tok_.value)) return fail("an element name expected");
        *out = lowered(tok_.value);
        return advance();
    }
    bool text(std::string* out) {
        if (tok_.kind != Token::Text) return fail("a text in double quotes expected");
        *out = tok_.value;
        return advance();
    }
    bool test(WebCheckTest* t) {
        if (tok_.kind != Token::Word) return fail("a test expected");
        const std::string word = tok_.value;
        if (!advance()) return false;
        if (word == "title") {
            t->kind = WebCheckTest::Title;
            t->element = "title";
            t->hasValue = true;
            return punct('=') && text(&t->value);
        }
        if (word == "text") {
            t->kind = WebCheckTest::Text;
            t->hasValue = true;
            return punct('(') && element(&t->element) && punct(')') && punct('=') && text(&t->value);
        }
        if (word == "exists") {
            t->kind = WebCheckTest::Exists;
            return punct('(') && element(&t->element) && punct(')');
        }
        if (word == "follows") {
            t->kind = WebCheckTest::Follows;
            return punct('(') && element(&t->element) && punct(',') && element(&t->other) && punct(')');
        }
        if (word == "attr") {
            t->kind = WebCheckTest::Attr;
            if (!punct('(') || !element(&t->element) || !punct(',')) return false;
            if (tok_.kind != Token::Word || !isAttributeName(tok_.value)) return fail("an attribute name expected");
            t->other = lowered(tok_.value);
            if (!advance() || !punct(')')) return false;
            if (tok_.kind == Token::Punct && tok_.value == "=") {
                t->hasValue = true;
                return advance() && text(&t->value);
            }
            return true;
        }
        return fail("unknown test \"" + word + "\"");
    }

    Lexer lex_;
    std::string* error_;
    Token tok_;
};

} // namespace

bool WebCheck::passes(const std::string& html) const {
    const std::vector<Element> elements = readElements(html);
    for (const WebCheckTest& t : tests)
        if (!holds(t, elements)) return false;
    return true;
}

bool parseWebCheck(const std::string& text, WebCheck* out, std::string* error) {
    if (text.size() > kMaxCheckBytes) {
        if (error) *error = "a check of more than 4096 bytes";
        return false;
    }
    WebCheck parsed;
    if (!Parser(text, error).parse(&parsed)) return false;
    if (out) *out = std::move(parsed);
    return true;
}

bool readWebChecks(const nlohmann::json& rule, std::vector<WebItemCheck>* out, std::string* error) {
    out->clear();
    if (!rule.is_object() || !rule.contains("checks")) return true;
    const nlohmann::json& list = rule["checks"];
    if (!list.is_array()) {
        if (error) *error = "\"checks\" is not an array";
        return false;
    }
    for (const nlohmann::json& entry : list) {
        WebItemCheck c;
        if (!entry.is_object() || !entry.contains("itemId") || !entry["itemId"].is_string() || !entry.contains("check") ||
            !entry["check"].is_string()) {
            if (error) *error = "a check without a text itemId and check";
            return false;
        }
        c.itemId = entry["itemId"].get<std::string>();
        c.file = entry.contains("file") && entry["file"].is_string() ? entry["file"].get<std::string>() : "index.html";
        std::string why;
        if (!parseWebCheck(entry["check"].get<std::string>(), &c.check, &why)) {
            if (error) *error = "check of " + c.itemId + ": " + why;
            return false;
        }
        out->push_back(std::move(c));
    }
    return true;
}

std::map<std::string, bool> webCheckVerdicts(const std::vector<WebItemCheck>& checks,
                                             const std::map<std::string, std::string>& files) {
    std::map<std::string, bool> verdicts;
    for (const WebItemCheck& c : checks) {
        const auto file = files.find(c.file);
        const bool passed = file != files.end() && c.check.passes(file->second);
        const auto it = verdicts.find(c.itemId);
        verdicts[c.itemId] = (it == verdicts.end() || it->second) && passed;
    }
    return verdicts;
}

} // namespace scoring
} // namespace cv_question

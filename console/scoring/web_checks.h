// The checks with which the console grades a web operation question from the student's own
// files: a small language over the elements of an HTML page, held in the question's rule
// (wpsRuleString) and never sent to a student.
//
// A rule with checks: {"checks": [{"itemId": "w1", "file": "index.html", "check": "<text>"}, ...]}.
// "file" is a path inside the uploaded folder ("index.html" when absent). An item passes when every
// check of its own passes; an item without checks is not graded by them.
//
// A check text is one or more tests joined by "and":
//   title = "text"                  the page's <title> reads text
//   text(h1) = "text"               the first <h1> reads text
//   exists(img)                     the page has an <img>
//   follows(img, h1)                an <img> begins after the first <h1> has ended
//   attr(img, src)                  an <img> has a src attribute that is not empty
//   attr(a, href) = "text"          an <a> has href equal to text
// Element names are ASCII letters, digits and "-" (any case); attribute names also "_" and ":".
// Texts are in double quotes, with \" and \\ as escapes. A text "reads" the same when both are
// equal after their runs of white space are made one blank and the ends trimmed; the page's
// character references (&amp;, &lt;, &gt;, &quot;, &#39;, &nbsp; and &#n; / &#xh;) are decoded
// first. Blanks between tokens are free.
//
//   WebCheck c;
//   if (parseWebCheck("text(h1) = \"我的班级主页\" and follows(img, h1)", &c, &error)) ok = c.passes(page);
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace cv_question {
namespace scoring {

struct WebCheckTest {
    enum Kind { Title, Text, Exists, Follows, Attr };
    Kind kind = Exists;
    std::string element;    // lower case
    std::string other;      // follows: the element followed; attr: the attribute name (lower case)
    std::string value;      // title, text, attr with "=": the text
    bool hasValue = false;
};

struct WebCheck {
    std::vector<WebCheckTest> tests;
    // Whether every test holds on the HTML text of one page.
    bool passes(const std::string& html) const;
};

// False with a short reason for a text that is not a check (also an empty one and one of more
// than 4096 bytes or 32 tests).
bool parseWebCheck(const std::string& text, WebCheck* out, std::string* error = nullptr);

// One check of a rule.
struct WebItemCheck {
    std::string itemId;
    std::string file;   // inside the uploaded folder
    WebCheck check;
};

// The checks of a rule object; false with a reason when "checks" is present and any entry is not
// a check (a rule without "checks" has none and is fine).
bool readWebChecks(const nlohmann::json& rule, std::vector<WebItemCheck>* out, std::string* error = nullptr);

// The verdict of every item that has checks: true when all of its checks pass on the files
// (path inside the folder -> content; a missing file fails its checks).
std::map<std::string, bool> webCheckVerdicts(const std::vector<WebItemCheck>& checks,
                                             const std::map<std::string, std::string>& files);

} // namespace scoring
} // namespace cv_question

// The pieces of the open path that other parts of the engine reuse: the encrypted-document test
// and decryption, the file-name suffix of a downloaded document, the guarded archive extraction
// and the JSON emptiness test.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace cv_op {

// At least 4 characters and ends in ".enz" or "_enz" (case-sensitive).
bool isEnzName(const std::string& name);

// A plain name is used as it is (true, plain = path). An encrypted one is decrypted (SM4-GCM under
// the key store's document key, else the legacy v2 decoder) to the path without its last four
// characters, and the encrypted file is deleted. When both fail: false, `error` "decrypt_failed",
// the partial plain file deleted and the encrypted one kept.
bool decryptEnz(const std::string& path, std::string* plainPath, std::string* error);

// The extension (with its dot) of the last path segment: 2 to 9 characters, letters and digits
// after the dot; otherwise empty.
std::string urlFileExtension(const std::string& url);
// urlFileExtension after the query and fragment are cut and a trailing ".enz"/"_enz" removed.
std::string urlInnerExtension(const std::string& url);
// The file-name suffix of a downloaded document: ".docx", ".docx_enz", ".xlsx_enz" for a bare
// encrypted name of type 22, empty for a plain name without extension.
std::string downloadSuffix(const std::string& url, int32_t questionType);

// Lists the archive, refuses more than maxEntries entries (when positive), then extracts it with
// the total-size and ratio limits. Errors: "zip empty or unreadable", "zip entry count exceeds
// limit", or the extractor's text ("zip extract failed" when it gave none).
bool extractResourceZip(const std::string& zipPath, const std::string& destDir, int64_t maxEntries,
                        uint64_t maxTotalBytes, uint64_t maxRatio, std::string* error);

// The marking rule in a rule request's reply: text that is no JSON is the rule itself; an object
// with "data" is refused when its "code" (a text, or an integer as decimal text) is set and not
// "0", else its "data" counts; any other value counts whole; an object holding "ruleString" gives
// that member. The rule is a text as it is, any other value its compact JSON. False when the reply
// is refused or holds nothing (null, "", {}, []).
bool ruleFromReply(const std::string& response, std::string* rule);

// Null, an empty string, an empty object or an empty array.
bool isEmptyJson(const nlohmann::json& value);

} // namespace cv_op

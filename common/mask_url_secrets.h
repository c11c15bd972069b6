// maskUrlSecrets: a URL (or a text that holds URLs, such as an error message) as a log line may
// show it.
//
// The values of sensitive parameters are passed through maskSecret: query parameters
// ("?name=value", "&name=value") and path parameters (";jsessionid=value"). A name is sensitive
// when, compared case-insensitively and without '-', '_' and '.', it is one of jsessionid,
// sessionid, session, sid, token, password, passwd, pwd, secret, apikey, accesskey, secretkey,
// signature, credential, auth, authorization, or ends with token, password, secret, sessionid,
// signature or credential. A password in the user-info part ("scheme://user:password@host") is
// masked as well. Everything else is kept byte for byte.
//
//   "http://h/p?JSESSIONID=ABCDEF0123456789WXYZ&page=2" -> "http://h/p?JSESSIONID=***WXYZ&page=2"
#pragma once

#include <string>

namespace cv_common {

std::string maskUrlSecrets(const std::string& text);

// The same, but every sensitive value becomes "***" whole (no last characters kept): for URLs a
// reply hands on, where a part of a credential is still too much.
std::string hideUrlSecrets(const std::string& text);

// True for a parameter name whose value maskUrlSecrets hides.
bool isSensitiveUrlParam(const std::string& name);

} // namespace cv_common

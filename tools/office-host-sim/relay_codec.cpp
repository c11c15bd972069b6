#include "tools/office-host-sim/relay_codec.h"

#include "common/sm_crypto.h"

namespace cv_office_host_sim {

namespace {

bool parseObject(const std::string& text, nlohmann::json* out) {
    *out = nlohmann::json::parse(text, nullptr, false, false);
    return out->is_object();
}

bool textMember(const nlohmann::json& obj, const char* key, std::string* out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

std::string unescapeXml(const std::string& s) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        if (s[i] == '&') {
            for (const auto& e : kEntities) {
                const size_t n = std::char_traits<char>::length(e.first);
                if (s.compare(i, n, e.first) == 0) {
                    out.push_back(e.second);
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(s[i++]);
    }
    return out;
}

// The value of attribute `name` in the element text, or empty.
std::string attribute(const std::string& element, const std::string& name) {
    size_t at = 0;
    const std::string key = name + "=\"";
    while ((at = element.find(key, at)) != std::string::npos) {
        const bool startsWord = at == 0 || element[at - 1] == ' ' || element[at - 1] == '\t' ||
                                element[at - 1] == '\n' || element[at - 1] == '\r';
        const size_t from = at + key.size();
        const size_t end = element.find('"', from);
        if (end == std::string::npos) return std::string();
        if (startsWord) return unescapeXml(element.substr(from, end - from));
        at = end;
    }
    return std::string();
}

} // namespace

bool decodeRunParams(const std::string& body, RunParamsCall* out, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    nlohmann::json req;
    if (!parseObject(body, &req)) return fail("body is not a JSON object");
    std::string data;
    if (!textMember(req, "app", &out->app)) return fail("missing app");
    if (!textMember(req, "data", &data)) return fail("missing data");
    textMember(req, "id", &out->id);
    auto mode = req.find("mode");
    out->mode = mode != req.end() && mode->is_boolean() && mode->get<bool>();

    const std::string prefix = "ksowebstartup" + out->app + "://";
    if (data.compare(0, prefix.size(), prefix) != 0) return fail("data does not start with " + prefix);
    std::vector<uint8_t> raw;
    if (!cv_common::sm_crypto::base64Decode(data.substr(prefix.size()), raw)) return fail("data is not base64");
    nlohmann::json wrapper;
    if (!parseObject(std::string(raw.begin(), raw.end()), &wrapper)) return fail("wrapper is not a JSON object");
    std::string info;
    if (!textMember(wrapper, "name", &out->name)) return fail("wrapper has no name");
    if (!textMember(wrapper, "info", &info)) return fail("wrapper has no info");
    textMember(wrapper, "function", &out->function);
    auto front = wrapper.find("showToFront");
    out->showToFront = front != wrapper.end() && front->is_boolean() && front->get<bool>();

    const size_t cut = info.find(");var xhr");
    const std::string callText = cut == std::string::npos ? info : info.substr(0, cut);
    out->echo = cut == std::string::npos ? std::string() : info.substr(cut);
    nlohmann::json call;
    if (!parseObject(callText, &call)) return fail("call is not a JSON object");
    if (!textMember(call, "action", &out->action)) return fail("call has no action");
    textMember(call, "module", &out->module);
    auto params = call.find("params");
    out->params = params == call.end() ? nlohmann::json() : *params;
    return true;
}

nlohmann::json runParamsToJson(const RunParamsCall& c) {
    return {{"app", c.app},         {"id", c.id},         {"mode", c.mode},     {"name", c.name},
            {"showToFront", c.showToFront}, {"function", c.function}, {"action", c.action},
            {"module", c.module},   {"params", c.params}, {"echo", c.echo}};
}

std::vector<PublishedPlugin> readPublishXml(const std::string& xml) {
    std::vector<PublishedPlugin> out;
    const std::string tag = "<jspluginonline";
    size_t at = 0;
    while ((at = xml.find(tag, at)) != std::string::npos) {
        const size_t end = xml.find('>', at);
        if (end == std::string::npos) break;
        const std::string element = xml.substr(at + tag.size(), end - at - tag.size());
        at = end + 1;
        PublishedPlugin p;
        p.name = attribute(element, "name");
        p.type = attribute(element, "type");
        p.url = attribute(element, "url");
        p.enable = attribute(element, "enable");
        out.push_back(std::move(p));
    }
    return out;
}

bool switchedOff(const std::string& authaddinJson, const std::string& name, const std::string& app) {
    const nlohmann::json doc = nlohmann::json::parse(authaddinJson, nullptr, false);
    if (!doc.is_object()) return false;
    auto section = doc.find(app);
    if (section == doc.end() || !section->is_object()) return false;
    bool seen = false;
    for (auto it = section->begin(); it != section->end(); ++it) {
        const nlohmann::json& entry = it.value();
        if (!entry.is_object()) continue;
        auto n = entry.find("name");
        if (n == entry.end() || !n->is_string() || n->get<std::string>() != name) continue;
        seen = true;
        auto enable = entry.find("enable");
        if (enable == entry.end() || !enable->is_boolean() || enable->get<bool>()) return false;
    }
    return seen;
}

} // namespace cv_office_host_sim

#include "op/wpssdk/wps_http_client.h"

#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sdk_result.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace cv_wpssdk {

namespace {

constexpr size_t kLogBodyLimit = 500;
constexpr const char* kNoPlugin = "No Plugin named";

std::string headOf(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// A text as a JSON string literal with every non-ASCII character escaped (\u2028 and \u2029
// included), which JavaScript reads as the same string.
std::string scriptString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace

struct WpsHttpClient::Impl {
    Impl(const std::string& h, int p, int readTimeoutSec) : host(h), port(p), client(h, p) {
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(readTimeoutSec, 0);
        client.set_write_timeout(10, 0);
    }
    std::string lastBody;
    std::string host;
    int port;
    httplib::Client client;
};

void WpsHttpClient::splitBaseUrl(const std::string& baseUrl, std::string* host, int* port) {
    const size_t scheme = baseUrl.find("://");
    const std::string rest = scheme == std::string::npos ? baseUrl : baseUrl.substr(scheme + 3);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        *host = rest;
        *port = 80;
        return;
    }
    *host = rest.substr(0, colon);
    try {
        *port = std::stoi(rest.substr(colon + 1));
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    }
}

WpsHttpClient::WpsHttpClient(const std::string& baseUrl, int readTimeoutSec) {
    std::string host;
    int port = 80;
    splitBaseUrl(baseUrl, &host, &port);
    d_ = std::make_unique<Impl>(host, port, readTimeoutSec);
    WPSSDK_LOG << "[WpsHttpClient] connecting to: " << host << ":" << port
               << " (conn_timeout=5s read_timeout=" << readTimeoutSec << "s write_timeout=10s)";
}

WpsHttpClient::~WpsHttpClient() = default;

const std::string& WpsHttpClient::host() const { return d_->host; }
int WpsHttpClient::port() const { return d_->port; }

void WpsHttpClient::setReadTimeoutMs(int ms) { d_->client.set_read_timeout(ms / 1000, (ms % 1000) * 1000); }

HttpResult WpsHttpClient::rawPost(const std::string& path, const std::string& body, const std::string& contentType) {
    HttpResult r;
    httplib::Result res = d_->client.Post(path, body, contentType);
    if (res) {
        r.ok = true;
        r.status = res->status;
        r.body = res->body;
    } else {
        r.error = static_cast<int>(res.error());
    }
    return r;
}

nlohmann::json WpsHttpClient::post(const std::string& path, const std::string& body, const std::string& contentType,
                                   bool quiet) {
    if (!quiet) {
        if (body.size() <= kLogBodyLimit)
            WPSSDK_LOG << "[WpsHttpClient] → POST " << path << " body=" << body;
        else
            WPSSDK_LOG << "[WpsHttpClient] → POST " << path << " body[" << body.size() << "B]="
                       << headOf(body, kLogBodyLimit) + "...";
    }
    HttpResult r = rawPost(path, body, contentType);
    d_->lastBody = r.ok ? r.body : std::string();
    if (r.ok) {
        if (!quiet)
            WPSSDK_LOG << "[WpsHttpClient] ← POST " << path << " status=" << r.status << " body["
                       << r.body.size() << "B]=" << headOf(r.body, kLogBodyLimit);
        if (r.status == 200) return json_utils::parseJson(r.body);
        if (!quiet) WPSSDK_LOG << "[WpsHttpClient] POST " << path << " unexpected status=" << r.status;
        return makeError("HTTP error: " + std::to_string(r.status));
    }
    if (!quiet)
        WPSSDK_LOG << "[WpsHttpClient] ✗ POST " << path << " failed: error=" << r.error << " body=" << body;
    return makeError("HTTP request failed: " + std::to_string(r.error));
}

nlohmann::json WpsHttpClient::postJson(const std::string& path, const nlohmann::json& json,
                                       const std::string& contentType, bool quiet) {
    return post(path, json_utils::dumpCompact(json), contentType, quiet);
}

std::string WpsHttpClient::lastResponseBody() const { return d_->lastBody; }

std::string WpsHttpClient::getVersion() {
    HttpResult r = rawPost("/version", std::string(), "application/x-www-form-urlencoded");
    if (!r.ok) {
        WPSSDK_LOG << "[WpsHttpClient] /version failed: error=" << r.error;
        return std::string();
    }
    if (r.status != 200) {
        WPSSDK_LOG << "[WpsHttpClient] /version status=" << r.status;
        return std::string();
    }
    std::string text = r.body;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    WPSSDK_LOG << "[WpsHttpClient] /version -> " << text;
    return text;
}

nlohmann::json WpsHttpClient::askWebNotify(const ClientCfgData& record, int lastMsgId) {
    nlohmann::json body = nlohmann::json::object();
    body["businessId"] = record.businessId;
    body["id"] = record.id;
    if (lastMsgId >= 0) body["messageId"] = lastMsgId;
    body["name"] = record.pluginName;
    body["type"] = record.clientType;
    return postJson("/askwebnotify", body, "text/html", true);
}

nlohmann::json WpsHttpClient::runParams(const WpsAction& action, const ClientCfgData& record) {
    const auto start = std::chrono::steady_clock::now();
    const std::string paramsText = json_utils::dumpCompact(action.params);
    WPSSDK_LOG << "[runParams] START clientId=" << record.clientId << " type=" << record.clientType
               << " guid=" << record.guid << " pluginName=" << record.pluginName << " cmd=" << action.cmdName
               << " params[" << paramsText.size() << "B]";

    nlohmann::json call = nlohmann::json::object();
    call["action"] = action.cmdName;
    call["module"] = record.clientType;
    call["params"] = action.params;
    const std::string inner = json_utils::dumpCompact(call);
    // The add-in runs this script: every value goes in as a JSON string literal (non-ASCII
    // escaped too), so no base URL or id can end the string and add code of its own.
    const std::string echo = ");var xhr = new XMLHttpRequest();xhr.open('POST', " +
                             scriptString(record.baseUrl + "/transferEcho/runParams") +
                             ");xhr.send(JSON.stringify({id: " + scriptString(record.guid) +
                             ", response: res}));void(0";

    nlohmann::json wrapper = nlohmann::json::object();
    wrapper["function"] = "var res = dispatcher";
    wrapper["info"] = inner + echo;
    wrapper["name"] = record.pluginName;
    wrapper["showToFront"] = record.showToFront;
    const std::string wrapperText = json_utils::dumpCompact(wrapper);

    const std::string prefix = "ksowebstartup" + record.clientType + "://";
    const std::string b64 = base64Encode(wrapperText);

    nlohmann::json body = nlohmann::json::object();
    body["app"] = record.clientType;
    body["data"] = prefix + b64;
    body["id"] = record.guid;
    body["mode"] = record.mode;
    const std::string bodyText = json_utils::dumpCompact(body);
    WPSSDK_LOG << "[runParams] payload inner[" << inner.size() << "B] wrapper[" << wrapperText.size() << "B] base64["
               << b64.size() << "B] body[" << bodyText.size() << "B] uri=" << prefix;

    nlohmann::json result = post("/transfer/runParams", bodyText, "text/html", false);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (d_->lastBody.find(kNoPlugin) == std::string::npos) break;
        WPSSDK_LOG << "[runParams] plugin not loaded yet, retry " << attempt << "/2 name=" << record.pluginName;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        result = post("/transfer/runParams", bodyText, "text/html", false);
    }
    const long long elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    if (d_->lastBody.find(kNoPlugin) != std::string::npos)
        WPSSDK_LOG << "[runParams] plugin still not registered name=" << record.pluginName
                   << "— WPS 侧插件表里没有该名字；确认开题前 wps.exe/et.exe/wpp.exe 已退出，再核对 publish.xml 的 name/url 与本次下发是否一致";

    const std::string code = json_utils::getString(result, "code", std::string());
    const std::string msg = json_utils::getString(result, "msg", std::string());
    WPSSDK_LOG << "[runParams] END " << elapsedMs << "ms code=" << code << " msg=" << msg;
    if (code == "0") return result;
    if (!code.empty()) {
        WPSSDK_LOG << "[runParams] FAILED wrapper[" << wrapperText.size() << "B]= " << wrapperText;
        WPSSDK_LOG << "[runParams] FAILED response=" << json_utils::dumpCompact(result);
        return result;
    }
    WPSSDK_LOG << "[runParams] ack without envelope code: " << d_->lastBody;
    return result;
}

} // namespace cv_wpssdk

// What the simulated relay reads: the body of "/transfer/runParams" (a "ksowebstartup" launch
// address around the base64 text of the add-in call) and the add-in folder's publish.xml and
// authaddin.json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace cv_office_host_sim {

// One decoded "/transfer/runParams" request.
struct RunParamsCall {
    std::string app;          // "wps", "et" or "wpp"
    std::string id;           // the client's guid
    bool mode = false;
    std::string name;         // the add-in's name (wrapper "name")
    bool showToFront = false;
    std::string function;     // wrapper "function"
    std::string action;       // the call's "action"
    std::string module;       // the call's "module"
    nlohmann::json params;    // the call's "params"
    std::string echo;         // the script after the call (from ");var xhr")
};

// False with the reason when the body is not such a request.
bool decodeRunParams(const std::string& body, RunParamsCall* out, std::string* error);
// The decoded request as JSON (for the journal).
nlohmann::json runParamsToJson(const RunParamsCall& call);

struct PublishedPlugin {
    std::string name;
    std::string type;
    std::string url;
    std::string enable;
};

// The <jspluginonline .../> entries of a publish.xml text, attribute values unescaped.
std::vector<PublishedPlugin> readPublishXml(const std::string& xml);

// Whether an authaddin.json text switches the add-in off for the application: its entries of that
// name under the application are all "enable": false (none, or a text that is no such document:
// not switched off).
bool switchedOff(const std::string& authaddinJson, const std::string& name, const std::string& app);

} // namespace cv_office_host_sim

// Fuzz target: the normalisation of the agent client configuration (the administration page's
// request body and the stored agent_client_config.json). The result must be stable: normalising
// the normalised options again accepts everything and ignores nothing.
#include "console/service/agent_client_config_store.h"

#include "common/qt/bounded_json_qt.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QJsonParseError err{};
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &err);
    if (!doc.isObject())
        return 0;
    QStringList applied, ignored;
    const QJsonObject out = cv_mivo::AgentClientConfigStore::normalize(doc.object(), &applied, &ignored);
    QStringList again;
    if (cv_mivo::AgentClientConfigStore::normalize(out, nullptr, &again) != out || !again.isEmpty())
        __builtin_trap();
    return 0;
}

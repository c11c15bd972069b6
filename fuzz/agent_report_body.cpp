// Fuzz target: the body of an agent's status report as the console reads it (size bound, JSON,
// the agent id and the four texts with their byte bounds), then the same body through the report
// route's handler with a fixed clock, so that the stored form is built from it too.
#include "console/update/agent_release/agent_report.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_agent_release::ReportFields fields;
    const cv_agent_release::ReportBodyError result = cv_agent_release::readReportBody(body, &fields);
    if (result == cv_agent_release::ReportBodyError::None && fields.agentId.trimmed() != fields.agentId) __builtin_trap();

    // The handler without a store path: nothing is written, the store stays in memory.
    static cv_agent_release::AgentReportController* controller = [] {
        auto* c = new cv_agent_release::AgentReportController(0);
        c->setAppId(QStringLiteral("cv_agent_mivo"));
        c->setClock([] { return int64_t(1765792800); });
        cv_agent_release::AgentReportService::instance().setStoragePathOverride(QString());
        return c;
    }();
    cv_httpsvr::HttpRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/");
    request.body = body;
    request.peerAddress = QStringLiteral("10.0.0.5");
    cv_httpsvr::HttpResponse response;
    controller->handleReport(&request, &response);
    return 0;
}

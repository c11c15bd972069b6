#include "console/controller/route_table.h"

#include "console/httpsvr/router.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace cv_mivo {

void addRoutes(cv_httpsvr::Router* router, QObject* controller, std::initializer_list<RouteRow> rows) {
    if (!router) return;
    for (const RouteRow& row : rows) {
        const QByteArray signature =
            QByteArray(row.slot) + QByteArrayLiteral("(cv_httpsvr::HttpRequest*,cv_httpsvr::HttpResponse*)");
        const QStringList methods = QString::fromLatin1(row.methods).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& method : methods)
            router->addRoute(method.trimmed(), QString::fromLatin1(row.path), controller, signature.constData());
    }
}

} // namespace cv_mivo

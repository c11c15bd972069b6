// The registration helper of the controllers' route tables.
#pragma once

#include <initializer_list>

class QObject;

namespace cv_httpsvr {
class Router;
}

namespace cv_mivo {

// One row of a controller's table: "GET", "POST" or "GET, POST" (two registrations, GET first),
// the path under the table's prefix, and the handler slot's name ("handleLogin"); the slot takes
// (cv_httpsvr::HttpRequest*, cv_httpsvr::HttpResponse*).
struct RouteRow {
    const char* methods;
    const char* path;
    const char* slot;
};

// Registers the rows in order, one Router::addRoute per method.
void addRoutes(cv_httpsvr::Router* router, QObject* controller, std::initializer_list<RouteRow> rows);

} // namespace cv_mivo

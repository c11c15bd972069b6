#include "console/httpsvr/router.h"
#include "tests/console/httpsvr/test_env.h"

#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

using cv_httpsvr::HttpRequest;
using cv_httpsvr::HttpResponse;
using cv_httpsvr::Router;

namespace {

using httpsvr_test::sig;

class Handlers : public QObject {
    Q_OBJECT
public:
    explicit Handlers(const QString& tag) : tag_(tag) {}
    QStringList calls;

    Q_INVOKABLE void handleInvokable(cv_httpsvr::HttpRequest* request,
                                     cv_httpsvr::HttpResponse* response) {
        handleA(request, response);
    }

public slots:
    void handleA(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
        calls << tag_ + ":" + request->method + " " + request->path;
        response->success(QJsonObject{{"by", tag_}});
    }
    void handleNoArgs() { calls << "noargs"; }

private:
    QString tag_;
};

struct Dispatch {
    bool handled;
    HttpResponse response;
};

Dispatch dispatch(Router& router, const QString& method, const QString& path) {
    HttpRequest request;
    request.method = method;
    request.path = path;
    Dispatch d;
    d.handled = router.dispatch(method, path, &request, &d.response);
    return d;
}

} // namespace

TEST(Router, DuplicateRouteIsLoggedAndTheFirstStays) {
    Handlers first("first"), second("second");
    Router router;
    router.addRoute("POST", "/login", &first, sig("handleA").c_str());
    router.addRoute("POST", "/login", &second, sig("handleA").c_str());
    router.addRoute("GET", "/login", &second, sig("handleA").c_str());   // another method: kept
    EXPECT_EQ(router.routes().size(), 2);
    EXPECT_NE(httpsvr_test::httpserverLog().find("Router: duplicate route ' POST   /login ' "),
              std::string::npos);

    dispatch(router, "POST", "/login");
    EXPECT_EQ(first.calls, QStringList{"first:POST /login"});
    EXPECT_TRUE(second.calls.isEmpty());
}

TEST(Router, MountsPassTheRestOfThePath) {
    Handlers login("login"), slash("slash"), bare("bare");
    Router inner;
    inner.addRoute("GET", "/login", &login, sig("handleA").c_str());
    inner.addRoute("GET", "/", &slash, sig("handleA").c_str());
    inner.addRoute("GET", "y", &bare, sig("handleA").c_str());
    Router root;
    root.mount("/api/mivo/teacher", &inner);
    root.mount("/api/x", &inner);

    const std::pair<const char*, Handlers*> cases[] = {
        {"/api/mivo/teacher/login", &login},
        {"/api/mivo/teacher", &slash},   // nothing left: "/"
        {"/api/xy", &bare},              // a plain text prefix: the rest is "y"
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(dispatch(root, "GET", c.first).handled) << c.first;
        EXPECT_EQ(c.second->calls.size(), 1) << c.first;
    }
    EXPECT_FALSE(dispatch(root, "GET", "/api/other").handled);
}

TEST(Router, MethodCheckAnswers405AndOptions) {
    Handlers h("h");
    Router router;
    router.addRoute("POST", "/p", &h, sig("handleA").c_str());
    router.addRoute("GET", "/p", &h, sig("handleA").c_str());
    router.addRoute("GET", "/g", &h, sig("handleA").c_str());

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* allow;
        bool errorBody;
    } cases[] = {
        {"HEAD", "/g", 405, "GET, OPTIONS", true},        // no implied HEAD for GET
        {"get", "/g", 405, "GET, OPTIONS", true},         // methods compare exactly
        {"DELETE", "/p", 405, "POST, GET, OPTIONS", true},
        {"OPTIONS", "/p", 200, "POST, GET, OPTIONS", false},
    };
    for (const Case& c : cases) {
        const Dispatch d = dispatch(router, c.method, c.path);
        EXPECT_TRUE(d.handled) << c.method;
        EXPECT_EQ(d.response.status, c.status) << c.method;
        EXPECT_EQ(d.response.headers.value("Allow"), c.allow) << c.method;
        if (c.errorBody) {
            EXPECT_EQ(d.response.body.toStdString(),
                      R"({"code":"1","data":{},"msg":"请求方法不被支持","msgKey":"common.http.methodNotAllowed"})");
        } else {
            EXPECT_TRUE(d.response.body.isEmpty());
        }
    }
    EXPECT_TRUE(h.calls.isEmpty());
    EXPECT_FALSE(dispatch(router, "GET", "/unknown").handled);
}

TEST(Router, OptionsRouteRunsBeforeTheMethodCheck) {
    Handlers h("opt");
    Router router;
    router.addRoute("GET", "/p", &h, sig("handleA").c_str());
    router.addRoute("OPTIONS", "/p", &h, sig("handleA").c_str());
    const Dispatch d = dispatch(router, "OPTIONS", "/p");
    EXPECT_EQ(h.calls, QStringList{"opt:OPTIONS /p"});
    EXPECT_FALSE(d.response.headers.contains("Allow"));
}

TEST(Router, MountedRouterAnswers405ForItsPaths) {
    Handlers h("h");
    Router inner;
    inner.addRoute("POST", "/policy", &h, sig("handleA").c_str());
    Router root;
    root.mount("/api/t", &inner);
    const Dispatch d = dispatch(root, "GET", "/api/t/policy");
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.response.status, 405);
    EXPECT_EQ(d.response.headers.value("Allow"), "POST, OPTIONS");
}

TEST(Router, InvokableMethodsAndNormalisedSignaturesWork) {
    Handlers h("inv");
    Router router;
    router.addRoute("GET", "/i", &h, "handleInvokable( cv_httpsvr::HttpRequest * , cv_httpsvr::HttpResponse * )");
    router.addRoute("GET", "/n", &h, "handleA");   // the name alone is enough
    dispatch(router, "GET", "/i");
    dispatch(router, "GET", "/n");
    EXPECT_EQ(h.calls, (QStringList{"inv:GET /i", "inv:GET /n"}));
}

TEST(Router, HandlerThatCannotBeInvokedGives500) {
    Handlers h("x");
    Router router;
    router.addRoute("GET", "/noargs", &h, "handleNoArgs()");
    router.addRoute("GET", "/missing", &h, sig("handleMissing").c_str());
    router.addRoute("GET", "/null", nullptr, sig("handleA").c_str());
    for (const char* path : {"/noargs", "/missing", "/null"}) {
        const Dispatch d = dispatch(router, "GET", path);
        EXPECT_TRUE(d.handled) << path;
        EXPECT_EQ(d.response.status, 500) << path;
        EXPECT_EQ(d.response.body.toStdString(),
                  R"({"code":"1","data":{},"msg":"服务器内部错误，请稍后重试","msgKey":"common.http.internalError"})")
            << path;
        EXPECT_NE(httpsvr_test::httpserverLog().find(std::string("[Router] invokeMethod failed for GET ") + path),
                  std::string::npos)
            << path;
    }
    EXPECT_TRUE(h.calls.isEmpty());
}

#include "test_router.moc"

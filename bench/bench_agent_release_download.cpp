// Agent release downloads through the console's download route next to a bare cpp-httplib server.
//
// One cached release (a 64 MiB file) lies in a temporary cache; the console's HTTP frame serves it
// through AgentReleaseController's download handler (whitelist, permit, range-capable stream) and
// a bare cpp-httplib server streams the same file in 64 KiB pieces. Each run starts 12 parallel
// downloads over loopback and waits for all of them; it prints the aggregate MiB/s of both and
// their ratio. A download that fails or ends short makes the run fail (exit code 1).
//
//   bench_agent_release_download [rounds=3]
#include "bench/verdict.h"
#include "common/path_cfg.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"
#include "console/update/agent_release/agent_release_controller.h"
#include "console/update/agent_release/agent_release_service.h"
#include "bench/load_generator.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kParallel = 12;
constexpr size_t kFileBytes = 64u << 20;
constexpr const char* kFile = "cv_agent_mivo.exe";

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// One cached slot for win-x86 in channel beta, its manifest taken as verified.
bool prepareCache(const std::string& updateDir, std::string* filePath) {
    const std::string slot = updateDir + "/cv_agent_mivo/beta/win-x86";
    const std::string version = slot + "/versions/3.0.1_1";
    if (std::system(("mkdir -p '" + version + "'").c_str()) != 0) return false;
    std::string content(kFileBytes, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const nlohmann::json manifest = {
        {"schema_version", 1}, {"kind", "single_file"}, {"app", "cv_agent_mivo"}, {"channel", "beta"},
        {"version", "3.0.1"}, {"build", "1"}, {"os-arch", "win-x86"}, {"entry", kFile}, {"sig_key_id", "release"},
        {"release_time", "2026-12-01T08:00:00Z"},
        {"files", {{{"path", kFile}, {"size", kFileBytes}, {"sha256", std::string(64, '0')}}}}};
    *filePath = version + "/" + kFile;
    return writeFile(*filePath, content) && writeFile(version + "/manifest.json", manifest.dump()) &&
           writeFile(version + "/manifest.json.sig", "sig") && writeFile(slot + "/current", "3.0.1_1");
}

struct RunResult {
    double seconds = 0;
    int failed = 0;
};

RunResult download(int port, const std::string& target) {
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            size_t received = 0;
            auto r = client.Get(target.c_str(), [&](const char*, size_t n) {
                received += n;
                return true;
            });
            if (!r || r->status != 200 || received != kFileBytes) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    RunResult out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.failed = failed.load();
    return out;
}

double mibPerSecond(const RunResult& r) {
    return r.seconds > 0 ? static_cast<double>(kParallel) * (kFileBytes >> 20) / r.seconds : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("cv_mivo");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir dir;
    ::setenv("LOCALAPPDATA", dir.path().toLocal8Bit().constData(), 1);
    cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
    std::string filePath;
    if (!prepareCache(cv_common::PathCfg::instance().updateDir(), &filePath)) {
        std::fprintf(stderr, "cannot prepare the cache\n");
        return 1;
    }

    auto& service = cv_agent_release::AgentReleaseService::instance();
    service.setVerifyHook([](const QByteArray&, const QByteArray&) { return cv_common::SigError::Ok; });
    cv_agent_release::AgentReleaseConfig config;
    config.releaseEnabled = true;
    config.platforms = QStringLiteral("win-x86");
    config.appId = QStringLiteral("cv_agent_mivo");
    config.channel = QStringLiteral("beta");
    service.configure(config);

    cv_agent_release::AgentReleaseController controller(QStringLiteral("/api/mivo/agent/release"), 16);
    cv_httpsvr::HttpServer frame;
    frame.config().port = cv_bench::freePort();
    frame.config().bindAddress = QStringLiteral("127.0.0.1");
    frame.mount(controller.prefix(), controller.router());
    frame.addPrefixHandler(controller.downloadPath(),
                           [&controller](const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) {
                               return controller.downloadHandler(request, response);
                           });
    if (!frame.start()) {
        std::fprintf(stderr, "the console's server did not start\n");
        return 1;
    }

    httplib::Server bare;
    bare.new_task_queue = [] { return new httplib::ThreadPool(100); };
    bare.Get("/file", [&filePath](const httplib::Request&, httplib::Response& res) {
        auto in = std::make_shared<std::ifstream>(filePath, std::ios::binary);
        auto buffer = std::make_shared<std::vector<char>>(65536);
        res.set_content_provider(kFileBytes, "application/octet-stream",
                                 [in, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     const size_t want = std::min(length, buffer->size());
                                     in->read(buffer->data(), static_cast<std::streamsize>(want));
                                     const std::streamsize got = in->gcount();
                                     return got > 0 && sink.write(buffer->data(), static_cast<size_t>(got));
                                 });
    });
    const int barePort = cv_bench::freePort();
    std::thread bareThread([&] { bare.listen("127.0.0.1", barePort); });
    for (int i = 0; i < 500 && !bare.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string route = "/api/mivo/agent/release/download?platform=win-x86&file=" + std::string(kFile);
    std::printf("release download: %d parallel downloads of %zu MiB, %d rounds\n", kParallel, kFileBytes >> 20, rounds);
    bool ok = true;
    double worst = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        const RunResult console = download(frame.config().port, route);
        const RunResult plain = download(barePort, "/file");
        const double c = mibPerSecond(console);
        const double b = mibPerSecond(plain);
        std::printf("  round %d: console route %.0f MiB/s (%.2f s, %d failed), bare cpp-httplib %.0f MiB/s "
                    "(%.2f s, %d failed), ratio %.2f %s\n",
                    round, c, console.seconds, console.failed, b, plain.seconds, plain.failed, b > 0 ? c / b : 0.0,
                    console.failed == 0 ? "ok" : "FAILED");
        ok = ok && console.failed == 0;
        worst = std::min(worst, b > 0 ? c / b : 0.0);
    }

    bare.stop();
    bareThread.join();
    cv_bench::Verdicts verdicts;
    verdicts.holds("every download whole", ok);
    verdicts.atLeast("release download, console/bare MiB/s (worst round)", worst, 0.8);
    return verdicts.exitCode();
}

// Upload throughput of the cloud storage service next to bare cpp-httplib multipart POSTs.
//
// The simulated platform runs in this process with its Upyun side on a loopback port. The same
// set of files goes once through CloudService::upload (Upyun storage: MD5 of the file, signed
// policy, multipart POST through the console's HTTP client) and once as hand-made multipart POSTs
// of the same bytes, policy and signature on one kept-alive cpp-httplib connection with
// TCP_NODELAY. The files go in twenty rounds, each through both sides one after the other; each
// side's rate (the median of its rounds) and the ratio of every round are printed; verdict: the
// median of the rounds' ratios, at least 0.8.
//
//   bench_cloud_upload [files=200] [kib=64]
#include "console/cloud/cloud_clock.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/upyun_storage.h"

#include "bench/verdict.h"
#include "common/cv_log.h"
#include "common/qt/http.h"
#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kBucket[] = "cv-sim-bucket";
const char kFormKey[] = "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5";   // the demo fixture's form-API key

const int kRounds = 20;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int kib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp(QDir::tempPath() + QStringLiteral("/cv_bench_cloud.XXXXXX"));
    if (!tmp.isValid()) return 1;
    const std::string root = tmp.path().toStdString();
    // The storages log every upload: into a file, not onto the terminal.
    cv_common::CvLog::instance().init(root + "/logs", "bench.log", "", 5, 5, 10, 20, 10);

    cv_central_sim::SimOptions opt;
    opt.storageDir = root + "/sim";
    cv_central_sim::CentralSim sim(opt);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "bench_cloud_upload: simulator: %s\n", error.c_str());
        return 1;
    }
    const std::string base = sim.baseUrl();

    cv_common_qt::HttpConfig http;
    http.maxRetries = 0;
    cv_common_qt::Http::initialize(http);

    std::mt19937 rng(7);
    std::vector<std::string> paths, contents;
    for (int i = 0; i < files; ++i) {
        std::string bytes(static_cast<size_t>(kib) * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::string path = root + "/f" + std::to_string(i) + ".bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        paths.push_back(path);
        contents.push_back(std::move(bytes));
    }

    const nlohmann::json cfg = {{"type", "upyun"},
                                {"data",
                                 {{"serverName", kBucket}, {"serverKey", kFormKey},
                                  {"resUrl", base + "/cdn/" + kBucket}, {"operatorName", "cvsimop"},
                                  {"operatorPassword", "SimOperator0Password0ForDemo0001"}, {"apiUsername", "cvsimapi"},
                                  {"apiPassword", "Sim0Api8"}, {"uploadUrl", base + "/upyun"}}}};
    cv_cloud::CloudService& service = cv_cloud::CloudService::instance();
    if (!service.initialize(cv_cloud::CloudConfig::fromJson(
            QJsonDocument::fromJson(QByteArray::fromStdString(cfg.dump())).object()))) {
        std::fprintf(stderr, "bench_cloud_upload: the Upyun configuration was refused\n");
        return 1;
    }

    // The files go in rounds, each through both sides one right after the other (the side that
    // goes first alternates), so that both sides of a round meet the same state of the machine: a
    // disk flush or a busy neighbour lands on a round, not on one side. The verdict is the median
    // of the rounds' ratios.
    httplib::Client client("127.0.0.1", sim.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const int rounds = std::min(kRounds, files);
    int failed = 0;
    std::vector<double> serviceRates, bareRates, ratios;
    double serviceSecs = 0, bareSecs = 0;
    const auto throughService = [&](int first, int end) {
        const Clock::time_point start = Clock::now();
        for (int i = first; i < end; ++i) {
            const QString key = QStringLiteral("/bench/service/f%1.bin").arg(i);
            if (!service.upload(QString::fromStdString(paths[i]), key, cv_cloud::CloudClock::serverSecs(), 30000).ok)
                ++failed;
        }
        return secondsSince(start);
    };
    // Bare cpp-httplib: the same form, built by hand.
    const auto bare = [&](int first, int end) {
        const Clock::time_point start = Clock::now();
        for (int i = first; i < end; ++i) {
            const std::string key = "/bench/bare/f" + std::to_string(i) + ".bin";
            const int64_t secs = cv_cloud::CloudClock::serverSecs();
            const QJsonObject policy{{"bucket", kBucket},
                                     {"content-md5", QString::fromStdString(cv_central_sim::md5Hex(contents[i]))},
                                     {"date", cv_cloud::UpyunStorage::gmtDate(secs)},
                                     {"expiration", QString::number(secs + 1800)},
                                     {"save-key", QString::fromStdString(key)}};
            const std::string p =
                cv_central_sim::base64Encode(QJsonDocument(policy).toJson(QJsonDocument::Compact).toStdString());
            const httplib::MultipartFormDataItems items = {
                {"policy", p, "", ""},
                {"signature", cv_central_sim::md5Hex(p + "&" + kFormKey), "", ""},
                {"file", contents[i], "f.bin", "application/octet-stream"}};
            httplib::Result r = client.Post((std::string("/upyun/") + kBucket + "/" + key).c_str(), items);
            if (!r || r->status != 200) ++failed;
        }
        return secondsSince(start);
    };
    for (int round = 0; round < rounds; ++round) {
        const int first = files * round / rounds;
        const int end = files * (round + 1) / rounds;
        double s = 0, b = 0;
        if (round % 2 == 0) {
            s = throughService(first, end);
            b = bare(first, end);
        } else {
            b = bare(first, end);
            s = throughService(first, end);
        }
        serviceSecs += s;
        bareSecs += b;
        serviceRates.push_back((end - first) / s);
        bareRates.push_back((end - first) / b);
        ratios.push_back(b / s);
    }
    sim.stop();

    const double mib = static_cast<double>(files) * kib / 1024.0;
    const double serviceRate = median(serviceRates);
    const double bareRate = median(bareRates);
    std::printf("%d files of %d KiB to the simulator's Upyun route, in %d rounds\n", files, kib, rounds);
    std::printf("%-22s %12s %10s %14s\n", "", "files/s", "MiB/s", "median files/s");
    std::printf("%-22s %12.1f %10.1f %14.1f\n", "CloudService::upload", files / serviceSecs, mib / serviceSecs,
                serviceRate);
    std::printf("%-22s %12.1f %10.1f %14.1f\n", "bare cpp-httplib POST", files / bareSecs, mib / bareSecs, bareRate);
    std::printf("rounds, files/s (service/bare):");
    for (size_t i = 0; i < serviceRates.size(); ++i) std::printf(" %.0f/%.0f", serviceRates[i], bareRates[i]);
    const double ratio = median(ratios);
    std::printf("\nratio service/bare: %.2f (median of the rounds' ratios), %.2f (of the median rates), %.2f (all files)\n",
                ratio, serviceRate / bareRate, bareSecs / serviceSecs);
    std::fflush(stdout);
    if (failed) std::fprintf(stderr, "bench_cloud_upload: %d uploads failed\n", failed);
    cv_common::CvLog::instance().shutdown();
    cv_bench::Verdicts verdicts;
    verdicts.holds("every upload succeeded", failed == 0, std::to_string(failed) + " failed");
    verdicts.atLeast("cloud upload, service/bare files/s", ratio, 0.8);
    return verdicts.exitCode();
}

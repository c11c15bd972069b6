// Hostile multipart uploads against a real console (as in the end-to-end tests): eight at once of
// each kind from one machine, each of the console's largest multipart size, beside eight normal
// uploads of the same size by logged-in students (two from each of four machines). Per case it prints the console's RSS before, at its peak while the
// uploads ran and after, the growth, and the ratio of the growth to the normal uploads' growth.
// Verdict: PASS when no hostile case grew the console by 300 MiB or more (and the normal uploads
// were stored); exit code 1 otherwise.
//
//   bench_upload_bounds
//   CV_BENCH_UPLOAD_MIB (63): body size in MiB; CV_BENCH_UPLOADS (8): uploads at once
#include "bench/lab_exam.h"
#include "tests/support/scripted/scripted_console.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace cv_bench;
using cv_script::Json;

namespace {

const std::string kService = cv_script::kDemoExamId;
const std::string kBoundary = "BenchBoundary7f3a";

std::string field(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string fileHead(const std::string& name) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"fileToUpload\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string closing() { return "\r\n--" + kBoundary + "--\r\n"; }

// `head` + filler to `size` bytes in all + `tail`.
std::string sized(const std::string& head, char filler, const std::string& tail, size_t size) {
    std::string body = head;
    if (size > head.size() + tail.size()) body.append(size - head.size() - tail.size(), filler);
    return body + tail;
}

struct Figures {
    long before = 0, peak = 0, after = 0;
    int replied = 0;   // uploads that got any reply
    int stored = 0;    // replies with code "0"
};

// `n` uploads at once, the i-th of bodies[i % size] from sources[i % size], while the console's
// RSS is sampled.
Figures run(pid_t pid, int port, const std::string& path, const std::vector<const std::string*>& bodies,
            const std::vector<std::string>& sources, int n) {
    Figures f;
    f.before = rssKiB(pid);
    std::atomic<bool> done{false};
    std::atomic<long> peak{f.before};
    std::thread sampler([&] {
        while (!done) {
            const long r = rssKiB(pid);
            if (r > peak) peak = r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::atomic<int> replied{0}, stored{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", port);
            c.set_interface(sources[static_cast<size_t>(i) % sources.size()]);
            c.set_read_timeout(120, 0);
            c.set_write_timeout(120, 0);
            auto r = c.Post(path.c_str(), *bodies[static_cast<size_t>(i) % bodies.size()],
                            ("multipart/form-data; boundary=" + kBoundary).c_str());
            if (!r) return;
            ++replied;
            if (r->body.find("\"code\":\"0\"") != std::string::npos) ++stored;
        });
    for (std::thread& t : senders) t.join();
    // The console has answered; what it still holds once the requests are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done = true;
    sampler.join();
    f.peak = std::max(peak.load(), rssKiB(pid));
    f.after = rssKiB(pid);
    f.replied = replied;
    f.stored = stored;
    return f;
}

} // namespace

int main() {
    const size_t size = static_cast<size_t>(setting("CV_BENCH_UPLOAD_MIB", 63)) << 20;
    const int n = static_cast<int>(setting("CV_BENCH_UPLOADS", 8));
    const long limitKiB = 300L << 10;

    cv_script::ConsoleRig rig;
    std::string why;
    // Room for every normal upload in the students' media quota: the memory is measured here.
    cv_script::ConsoleRig::Options options;
    options.extraIni = "[upload]\nstudent_media_quota_mb=4096\n";
    const cv_script::ConsoleRig::Outcome started = rig.start(options, &why);
    if (started != cv_script::ConsoleRig::Outcome::Ready) {
        std::printf("upload bounds: %s: %s\n",
                    started == cv_script::ConsoleRig::Outcome::Skipped ? "skipped" : "FAILED", why.c_str());
        return started == cv_script::ConsoleRig::Outcome::Skipped ? 0 : 1;
    }
    cv_script::Reply reply;
    const cv_script::Teacher teacher = rig.loginTeacher(cv_script::kDemoTeacher, &reply);
    if (!teacher.loggedIn() || !(reply = teacher.createService(kService)).ok()) {
        std::printf("upload bounds: FAILED to set up the service: %s\n", reply.describe().c_str());
        return 1;
    }
    // The normal uploads come from the lab's machines, a few from each (as many at once as one
    // machine may send); the hostile ones from one machine.
    std::vector<cv_script::Student> students;
    std::vector<std::string> sources;
    for (int i = 0; i < 4; ++i) {
        sources.push_back("127.0.0." + std::to_string(i + 2));
        students.push_back(rig.student(i, sources.back()));
        if (!(reply = students.back().login()).ok() || !(reply = students.back().start()).ok()) {
            std::printf("upload bounds: FAILED to log the student in: %s\n", reply.describe().c_str());
            return 1;
        }
    }
    const cv_script::Student& student = students.front();
    const pid_t pid = rig.consolePid();
    const std::string credentials = field("serviceId", student.serviceId()) + field("studentCode", student.code()) +
                                    field("token", student.token());
    const std::string wrong = field("serviceId", student.serviceId()) + field("studentCode", student.code()) +
                              field("token", "not-the-token");
    std::string emptyParts;
    {
        const std::string part = field("a", "");
        emptyParts.reserve(size + part.size());
        while (emptyParts.size() + part.size() + closing().size() < size) emptyParts += part;
        emptyParts += closing().substr(2);
    }
    struct Case {
        const char* name;
        std::string path;
        std::string body;
    };
    // The media route that takes the largest files.
    const std::string media = "/api/mivo/student/upload/video";
    const std::string op = "/api/mivo/student/op/ques/upload";
    const Case cases[] = {
        {"empty parts", media, emptyParts},
        {"file with a wrong token", media, sized(wrong + fileHead("a.png"), 'x', closing(), size)},
        {"file before the credentials", op,
         sized(fileHead("a.docx"), 'x', "\r\n" + credentials + "--" + kBoundary + "--\r\n", size)},
        {"one long part head", media,
         sized(credentials + "--" + kBoundary + "\r\nX-Long: ", 'h', "\r\n\r\nx" + closing(), size)},
        {"one long text field", media, sized(credentials + "--" + kBoundary +
                                                 "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n",
                                             't', closing(), size)},
    };

    std::printf("upload bounds: %d uploads at once of %.1f MiB each\n", n, size / 1048576.0);
    std::printf("%-28s %10s %10s %10s %10s %8s %8s\n", "case", "RSS before", "RSS peak", "RSS after", "growth",
                "ratio", "replied");
    std::vector<std::string> normalBodies;
    for (const cv_script::Student& s : students)
        normalBodies.push_back(sized(field("serviceId", s.serviceId()) + field("studentCode", s.code()) +
                                         field("token", s.token()) + fileHead("a.webm"),
                                     'n', closing(), size));
    std::vector<const std::string*> normalRefs;
    for (const std::string& b : normalBodies) normalRefs.push_back(&b);
    const Figures normal = run(pid, rig.port(), media, normalRefs, sources, n);
    const long normalGrowth = std::max(1L, normal.peak - normal.before);
    auto line = [&](const char* name, const Figures& f) {
        std::printf("%-28s %7ld KiB %7ld KiB %7ld KiB %7ld KiB %8.2f %5d/%d\n", name, f.before, f.peak, f.after,
                    f.peak - f.before, double(f.peak - f.before) / double(normalGrowth), f.replied, n);
    };
    line("normal upload (baseline)", normal);
    bool pass = normal.stored == n;
    if (!pass) std::printf("upload bounds: only %d of %d normal uploads were stored\n", normal.stored, n);
    for (const Case& c : cases) {
        const Figures f = run(pid, rig.port(), c.path, {&c.body}, {sources.front()}, n);
        line(c.name, f);
        if (f.peak - f.before >= limitKiB || f.stored > 0) pass = false;
    }
    std::printf("upload bounds: verdict %s (every hostile case below %ld MiB of growth, none stored)\n",
                pass ? "PASS" : "FAIL", limitKiB >> 10);
    return pass ? 0 : 1;
}

// cv_office_host: the placeholder office application. Installed as wps.exe, et.exe and wpp.exe
// (see host_install.h), it stands for the running application and does nothing but wait until
// it is ended: SIGINT or SIGTERM end it with exit code 0, and the add-in SDK ends it with SIGKILL.
//   cv_office_host [<document>...]

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string name = argc > 0 ? argv[0] : "cv_office_host";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string docs;
    for (int i = 1; i < argc; ++i) docs += std::string(docs.empty() ? "" : " ") + argv[i];
    std::fprintf(stderr, "[office-host] %s running pid=%ld documents=%s\n", name.c_str(), static_cast<long>(getpid()),
                 docs.empty() ? "-" : docs.c_str());

    int sig = 0;
    sigwait(&stopSignals, &sig);
    return 0;
}

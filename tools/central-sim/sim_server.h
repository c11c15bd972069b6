// The simulated central school platform: the platform's web API as the console calls it, the
// Upyun form upload and bucket check, the demo exam's material files, a small portal page that
// opens the console's teacher page with a platform session, and the control API under /__sim/.
#pragma once

#include "tools/central-sim/sim_fixture.h"

#include <memory>
#include <string>

namespace cv_central_sim {

struct SimOptions {
    int port = 0;                     // 0: any free port (see CentralSim::port)
    std::string bind = "127.0.0.1";
    std::string storageDir;           // empty: a temporary folder, removed when the simulator ends
    std::string fixturePath;          // empty: the demo fixture (defaultFixturePath)
    std::string minVersion;           // empty: the fixture's, else "3.0.0"
    std::string bucketRoot;           // empty: no release bucket; else served under /corvelware_update/
    bool logRequests = false;         // one "[central-sim]" line per request on stderr
    int threads = 32;                 // threads serving requests (idle connections hold none)
    int s3Port = -1;                  // the S3 front's port: -1 none, 0 any free port (see s3Port())
    std::string s3Upstream;           // the S3-compatible store the front forwards to, http://host:port
};

class CentralSim {
public:
    explicit CentralSim(SimOptions options);
    ~CentralSim();
    CentralSim(const CentralSim&) = delete;
    CentralSim& operator=(const CentralSim&) = delete;

    // Loads the fixture, prepares the storage folder, binds and starts serving on a thread of
    // its own. False with the reason when any of that fails.
    bool start(std::string* error);
    // Stops serving and waits for the connection threads. Idempotent.
    void stop();

    int port() const;
    // After start: serves the requests in `input` as one client connection that sent these
    // bytes, through the same handling, without a socket; returns the bytes written back.
    std::string serveBytes(const std::string& input);
    std::string baseUrl() const;      // "http://<bind>:<port>" (127.0.0.1 for a wildcard bind)
    std::string storageDir() const;
    std::string minVersion() const;
    int s3Port() const;               // 0 without an S3 front
    std::string s3BaseUrl() const;    // "http://<bind>:<s3Port>"

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

} // namespace cv_central_sim

// A relay port of the test's own for the operation engines it runs (their relay ownership files
// sit in fixed places named by the port), and those files removed at the end.
#pragma once

#include "common/office_relay_port.h"
#include "op/driver/op_relay.h"
#include "tests/support/test_support.h"

#include <unistd.h>

#include <string>

namespace optest {

// Removes, at its end, the relay ownership files of the relay port then set (they sit in fixed
// places named by the port, outside the test's own folders).
class OwnRelayFiles {
public:
    OwnRelayFiles() = default;
    ~OwnRelayFiles() { removeCurrent(); }
    // The files of the relay port a program under test was given.
    static void removeFor(int port) {
        cv_test::ScopedEnv env(cv_common::kOfficeRelayPortVariable, std::to_string(port));
        removeCurrent();
    }
    OwnRelayFiles(const OwnRelayFiles&) = delete;
    OwnRelayFiles& operator=(const OwnRelayFiles&) = delete;
    // The files of the relay port now set, removed at once.
    void clear() { removeCurrent(); }

private:
    static void removeCurrent() {
        const std::string meta = cv_op::OpRelay::lockFilePath();
        for (const std::string& f : {cv_op::OpRelay::machineMutexPath(), cv_op::OpRelay::localMutexPath(), meta,
                                     meta + ".waiters"})
            if (!f.empty()) ::unlink(f.c_str());
    }
};

// Sets the relay port setting to a free port and removes the ownership files of that port at the
// start (an earlier program given the same port number may have left them) and at the end.
class OwnRelayPortAndFiles {
public:
    OwnRelayPortAndFiles() { files_.clear(); }

private:
    cv_test::ScopedEnv env_{cv_common::kOfficeRelayPortVariable, std::to_string(cv_test::freeLoopbackPort())};
    OwnRelayFiles files_;
};

} // namespace optest

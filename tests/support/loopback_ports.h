// Ports for peers that listen on loopback addresses other than 127.0.0.1: a port free on several
// addresses at once, and an address on which a fixed port is free.
#pragma once

#include <string>
#include <vector>

namespace cv_test {

// Whether TCP `port` can be bound on the IPv4 `address` now.
bool portFreeOn(const std::string& address, int port);

// A loopback address of 127.0.0.0/8 (never 127.0.0.1) on which `port` is free now, for a peer that
// must listen on a fixed port (a program's built-in one): the search starts at an address drawn
// from this process's id, so two runs at once take different addresses. Empty when none is free.
std::string loopbackAddressWithFreePort(int port);

// A TCP port that was free a moment ago on every one of `addresses` (IPv4 literals); 0 when none
// was found. For peers that share one port on several loopback addresses.
int portFreeOnAll(const std::vector<std::string>& addresses);

// A socket listening on 127.0.0.1 at a port the kernel chose (SO_REUSEADDR set), its port in
// *port; -1 when it could not be made.
int listenOnLoopback(int* port, int backlog = 8);

} // namespace cv_test

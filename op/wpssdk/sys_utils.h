// Operating-system services of the add-in SDK: run a command and read its output, start a
// program without waiting for it, probe a local TCP port, end processes by name, read a value of
// the (simulated) registry and find the office suite's installation.
//
// On Linux:
// - execDetached starts the program itself (no shell): the command line is split into arguments
//   (double quotes group, a bare program name is looked up on PATH) and the program runs in its
//   own process group with its output streams on /dev/null. "cmd.exe /c start <url>" opens the
//   URL as Windows does: the command registered under
//   HKEY_CLASSES_ROOT\<scheme>\shell\open\command, with "%1" taken by the URL.
// - The by-name functions see only this user's processes whose data root ($LOCALAPPDATA, else
//   $XDG_DATA_HOME, else $HOME, as their environment says) is this process's, never this process
//   itself; a process's name is its comm. Processes are ended with SIGKILL.
// - The registry is the simulated one of common/platform/registry_file.h.
// Every line goes to the SDK's data log. All functions may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace cv_wpssdk {

// Everything the command wrote to its standard output (run through /bin/sh); empty when it could
// not be started. A non-zero exit code is logged; the output is returned either way.
std::string execCommand(const std::string& command);
// True when the program was started.
bool execDetached(const std::string& command);
// True when a TCP connection to the dotted IPv4 host and port was accepted within timeoutMs.
bool isPortOpen(const std::string& host, int port, int timeoutMs);
// Ends every process whose name contains `part` (case-sensitive); true when at least one such
// process could be opened, even when ending it then failed. An empty part matches nothing.
bool killProcess(const std::string& part);
// Ends every process whose name equals `name` ignoring letter case, ".exe" appended unless the
// name already ends with it; true when at least one was ended.
bool killProcessExact(const std::string& name);
// When the process started, in the system's clock ticks since boot (the number that, with the
// pid, names one process for its whole life); 0 when no such process runs (an ended one not yet
// collected included).
uint64_t processStartTime(int64_t pid);
// The value's text under a key path that begins with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,
// HKEY_CLASSES_ROOT or HKEY_CURRENT_CONFIG; "" (or "@") names the key's default value. Empty when
// absent or unreadable.
std::string readRegistryValue(const std::string& keyPath, const std::string& valueName);
// The office suite's installation: success with data {"path", "version"}, or failure
// "未检测到WPS安装信息" when no install root is recorded.
nlohmann::json detectWpsInstall();

// The version of a program file, as its version record says (on Linux the text of the file
// "<program>.version" beside it, trimmed); empty when there is none.
std::string programFileVersion(const std::string& programPath);

} // namespace cv_wpssdk

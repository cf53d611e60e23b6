// Operating-system helpers only tests need: real peers as child processes, UDP binding state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

// A child, output appended to a file; ended (SIGTERM, then SIGKILL) on destruction or its
// starting thread's death.
class Process {
  public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False if one runs already or argv[0] (see FindExecutable) cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::string& outputFile);
    // SIGTERM, up to waitMs, then SIGKILL; the waitpid status, or -1 when nothing ran.
    int Stop(int waitMs = 2000);
    bool IsRunning();  // false once the child exited (it is reaped then)
    int Pid() const { return pid_; }

  private:
    int pid_ = -1;
};

// name itself when it holds a slash, else the first match in PATH, /usr/sbin and /sbin; or "".
std::string FindExecutable(const std::string& name);

int CurrentProcessId();
// Whether this is a Windows executable running under Wine, for its known shortfalls.
bool UnderWine();

// Whether a socket of this host is bound to exactly this UDP address (host order) and port.
bool IsUdpListening(uint32_t hostAddress, uint16_t port);

}  // namespace platform::testing

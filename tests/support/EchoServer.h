// The diagnostic echo server as a test peer: a TCP login answering the seven headers, UDP echo on
// five ports, a report of each datagram over the login's connection; faults break server or path.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"

namespace testsupport {

class EchoServer {
  public:
    enum class Fault {
        kNone,
        kNoReport,         // echo only
        kNoEcho,           // report only
        kNoReportNoEcho,   // silence
        kAlterInbound,     // changed before the server saw it: in the report and the echo
        kAlterReturn,      // the echo changed on the way back
        kCutEcho,          // the echo loses its last bytes
        kReportInTwo,      // the report in two TCP segments, apart
        kReportInThree,    // ... in three, further apart
        kLyingLength,      // Content-Length larger than the payload
        kMalformedReport,  // a length line without CR LF, and no payload
        kFloodedReport,    // a header so long that the payload cannot fit a 4096-byte buffer
        kNoLoginReply,
    };
    struct Options {
        Fault fault = Fault::kNone;
        int faultyDatagram = -1;      // the datagram (0: the first) the fault applies to; -1: all
        std::string missingHeader{};  // a login header left out, e.g. "Video-RTCP-Port"
        std::string sessionId{};      // empty: " nq-session-NN", one per login
    };

    EchoServer() : EchoServer(Options{}) {}
    explicit EchoServer(Options options) : options_(std::move(options)) {}
    ~EchoServer() { thread_.Stop(); }

    bool Start();  // on 127.0.0.1, system-chosen ports
    uint16_t Port() const { return controlPort_; }
    std::vector<std::string> Datagrams() const;  // received so far, in order
    // Until no control connection is open / one is; false on timeout.
    bool WaitIdle(int timeoutMs) const { return Wait(timeoutMs, true); }
    bool WaitConnected(int timeoutMs) const { return Wait(timeoutMs, false); }

  private:
    struct Connection {
        platform::Socket socket;
        std::string received, sessionId;
    };
    void Run();
    void OnControlData(Connection& c);
    void OnDatagram(platform::SocketHandle s);
    void Report(platform::SocketHandle control, const std::string& payload, Fault fault);
    bool Wait(int timeoutMs, bool idle) const;

    Options options_;
    platform::Socket listener_, udp_[5];
    uint16_t controlPort_ = 0, udpPorts_[5] = {};
    std::vector<Connection> connections_;  // the server thread's
    int logins_ = 0;
    platform::Thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> datagrams_;
    int open_ = 0;
};

}  // namespace testsupport

/*
 * One server thread polls the TCP listener, the five UDP sockets and every accepted control
 * connection. It answers a login with its UDP ports and a session id, echoes each datagram from
 * the socket it came in on, and reports the datagram over a control connection. Options choose a
 * fault and which datagram it hits. connections_ and logins_ belong to the server thread alone.
 * datagrams_ and open_ are shared with test threads under mutex_, and changed_ is signalled after
 * each loop turn.
 */
#include "tests/support/EchoServer.h"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/win32/handle.h"
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdio>

namespace testsupport {

namespace {

// Until a socket is readable (its revents set), false when the thread is asked to stop.
bool WaitReadable(std::vector<pollfd>& fds) {
#ifdef _WIN32
    // Winsock waits on sockets or on handles, not both: the sockets signal one event, which is
    // waited on with the stop request.
    const WSAEVENT ready = WSACreateEvent();
    // Each socket is made to signal the one shared event on accept, read or close.
    for (const pollfd& f : fds) {
        WSAEventSelect(f.fd, ready, FD_ACCEPT | FD_READ | FD_CLOSE);
    }
    int n = 0;
    // A zero-timeout WSAPoll checks readiness. When nothing is ready, the thread blocks on the
    // event together with the stop request, and resets the event before polling again. A stop
    // leaves n at 0, and a poll error leaves it negative.
    while ((n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0)) == 0 &&
           platform::WaitReadable(platform::DescriptorOf(ready), -1) ==
               platform::WaitResult::Signaled) {
        WSAResetEvent(ready);
    }
    for (const pollfd& f : fds) {
        WSAEventSelect(f.fd, nullptr, 0);
        u_long blocking = 0;  // WSAEventSelect left it non-blocking
        ioctlsocket(f.fd, FIONBIO, &blocking);
    }
    WSACloseEvent(ready);
    // True only when WSAPoll found a ready socket.
    return n > 0;
#else
    // The stop descriptor goes last, so a stop request wakes poll like a readable socket.
    fds.push_back({platform::CurrentStopSource()->Descriptor(), POLLIN, 0});
    // Any failed poll is simply retried, still without a time limit.
    while (poll(fds.data(), fds.size(), -1) < 0) {
    }
    // A stop wins even when sockets are ready too. Popping the entry keeps the caller's indexes
    // matched to its own sockets.
    const bool stopped = fds.back().revents != 0;
    fds.pop_back();
    return !stopped;
#endif
}

// Resumes after partial sends until every byte is out, and gives up silently on the first error or
// zero-byte send.
void SendAll(platform::SocketHandle s, const std::string& bytes) {
    for (ssize_t at = 0, n = 0; at < static_cast<ssize_t>(bytes.size()); at += n) {
        if ((n = platform::Send(s, bytes.data() + at, bytes.size() - at)) <= 0) {
            return;
        }
    }
}

// Swaps the middle byte to 'X', or to 'Y' if it already was 'X', so the result always differs:
// "abcde" becomes "abXde". An empty string comes back unchanged.
std::string Altered(std::string bytes) {
    if (!bytes.empty()) {
        char& c = bytes[bytes.size() / 2];
        c = c == 'X' ? 'Y' : 'X';
    }
    return bytes;
}

}  // namespace

bool EchoServer::Start() {
    constexpr uint32_t kLoopback = 0x7F000001;
    listener_ = platform::OpenTcpSocket();
    // Everything is bound on loopback with system-chosen ports, and each port is recorded. The
    // first failure stops the chain.
    bool ok = listener_.IsValid() && platform::SetReuseAddress(listener_.Get(), true) &&
              platform::BindSocket(listener_.Get(), kLoopback, 0) &&
              listen(listener_.Get(), 8) == 0 &&
              platform::GetSocketName(listener_.Get(), nullptr, &controlPort_);
    for (int i = 0; i < 5 && ok; ++i) {
        udp_[i] = platform::OpenUdpSocket();
        ok = udp_[i].IsValid() && platform::BindSocket(udp_[i].Get(), kLoopback, 0) &&
             platform::GetSocketName(udp_[i].Get(), nullptr, &udpPorts_[i]);
    }
    // The thread starts only when every socket is ready.
    return ok && thread_.Start([this] { Run(); });
}

std::vector<std::string> EchoServer::Datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

bool EchoServer::Wait(int timeoutMs, bool idle) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // idle true waits for no open connection, false for at least one. The predicate is rechecked
    // on each notify from Run.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return idle == (open_ == 0); });
}

void EchoServer::Run() {
    for (;;) {
        // Rebuilt every turn in a fixed layout: index 0 is the listener, 1 to 5 the UDP sockets,
        // and 6 onward connections_ in order.
        std::vector<pollfd> fds;
        const auto wait = [&](const platform::Socket& s) {
            fds.push_back({static_cast<decltype(pollfd::fd)>(s.Get()), POLLIN, 0});
        };
        wait(listener_);
        for (auto& u : udp_) {
            wait(u);
        }
        for (auto& c : connections_) {
            wait(c.socket);
        }
        if (!WaitReadable(fds)) {
            return;
        }
        if (fds[0].revents != 0) {
#ifdef _WIN32
            const auto s =
                static_cast<platform::SocketHandle>(accept(listener_.Get(), nullptr, nullptr));
#else
            const int s = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
#endif
            if (s != platform::kInvalidSocket) {
                connections_.push_back(Connection{platform::Socket(s), {}, {}});
            }
        }
        // Other ready sockets wait for the next turn; poll reports them again because their data
        // is still unread.
        for (size_t i = 1; i < fds.size() && fds[0].revents == 0; ++i) {  // else it moved
            if (fds[i].revents != 0) {
                i < 6 ? OnDatagram(udp_[i - 1].Get()) : OnControlData(connections_[i - 6]);
            }
        }
        // Closed connections are dropped only after dispatch, so the indexes stay valid during it.
        std::erase_if(connections_, [](const Connection& c) { return !c.socket.IsValid(); });
        std::lock_guard<std::mutex> lock(mutex_);
        // Published under the lock every turn, waking every waiter.
        open_ = static_cast<int>(connections_.size());
        changed_.notify_all();
    }
}

void EchoServer::OnControlData(Connection& c) {
    char buffer[2048];
    // Zero bytes or an error closes the connection, and Run drops it at the end of the turn.
    const int n = platform::Receive(c.socket.Get(), buffer, sizeof buffer);
    if (n <= 0) {
        c.socket.Close();
        return;
    }
    c.received.append(buffer, static_cast<size_t>(n));
    // Data is kept until "SIP-Mode: Echo" appears. A connection logs in once, and later data on it
    // is read but not answered.
    if (!c.sessionId.empty() || c.received.find("SIP-Mode: Echo\r\n") == std::string::npos) {
        return;
    }
    char number[24];
    // logins_ counts across all connections, so the third login gets " nq-session-03". The leading
    // space lands after the colon of the Session-Id header.
    std::snprintf(number, sizeof number, " nq-session-%02d", ++logins_);
    c.sessionId = options_.sessionId.empty() ? number : options_.sessionId;
    // The session id is already assigned here, so datagrams are still reported over this
    // connection.
    if (options_.fault == Fault::kNoLoginReply) {
        return;
    }
    std::string reply;
    auto add = [&](const std::string& name, const std::string& value) {
        if (name != options_.missingHeader) {
            reply += name + ":" + value + "\r\n";
        }
    };
    add("Status", " 200");
    const char* ports[] = {"SIP-Port", "Audio-RTP-Port", "Audio-RTCP-Port", "Video-RTP-Port",
                           "Video-RTCP-Port"};
    // Ports follow udp_ order, so the fifth socket is Video-RTCP-Port.
    for (int i = 0; i < 5; ++i) {
        add(ports[i], " " + std::to_string(udpPorts_[i]));
    }
    add("Session-Id", c.sessionId);  // last: a too long id still leaves the ports readable
    SendAll(c.socket.Get(), reply);
}

void EchoServer::OnDatagram(platform::SocketHandle s) {
    char buffer[65536];
    uint32_t fromHost = 0;
    uint16_t fromPort = 0;
    const int n = platform::ReceiveFrom(s, buffer, sizeof buffer, &fromHost, &fromPort);
    // Only an error is dropped; an empty datagram is still recorded and echoed.
    if (n < 0) {
        return;
    }
    const std::string payload(buffer, static_cast<size_t>(n));
    std::unique_lock<std::mutex> lock(mutex_);
    // The index counts datagrams across all five sockets, so faultyDatagram 1 hits the second one
    // received on any socket.
    const int index = static_cast<int>(datagrams_.size());
    datagrams_.push_back(payload);
    lock.unlock();
    const bool faulty = options_.faultyDatagram < 0 || options_.faultyDatagram == index;
    const Fault fault = faulty ? options_.fault : Fault::kNone;
    // kAlterInbound changes what both the echo and the report carry. kAlterReturn changes only the
    // echo, below.
    const std::string inbound = fault == Fault::kAlterInbound ? Altered(payload) : payload;
    if (fault != Fault::kNoEcho && fault != Fault::kNoReportNoEcho) {
        std::string echo = fault == Fault::kAlterReturn ? Altered(inbound) : inbound;
        if (fault == Fault::kCutEcho) {
            // Drops the last 10 bytes; a datagram of 10 bytes or fewer is echoed empty.
            echo.resize(echo.size() > 10 ? echo.size() - 10 : 0);
        }
        platform::SendTo(s, echo.data(), echo.size(), fromHost, fromPort);
    }
    // The connection whose session id the payload carries, else the latest login.
    platform::SocketHandle control = platform::kInvalidSocket;
    // Picks the first logged-in open connection whose session id appears in the payload, else the
    // last logged-in one. A connection still waiting for its login header is never chosen.
    for (auto& c : connections_) {
        if (!c.sessionId.empty() && c.socket.IsValid()) {
            control = c.socket.Get();
            if (payload.find(c.sessionId) != std::string::npos) {
                break;
            }
        }
    }
    // Nothing is reported while no connection has logged in.
    if (fault != Fault::kNoReport && fault != Fault::kNoReportNoEcho &&
        control != platform::kInvalidSocket) {
        Report(control, inbound, fault);
    }
}

void EchoServer::Report(platform::SocketHandle control, const std::string& payload, Fault fault) {
    std::string header = "Method: Echo\r\n";
    if (fault == Fault::kFloodedReport) {
        header += "X-Padding: " + std::string(4000, 'p') + "\r\n";
    }
    header += "Content-Length: " +
              std::to_string(payload.size() + (fault == Fault::kLyingLength ? 7 : 0));
    if (fault == Fault::kMalformedReport) {
        SendAll(control, header);  // the line never ends: the payload would bring CR LFs
        return;
    }
    header += "\r\n\r\n";
    const size_t parts = fault == Fault::kReportInTwo ? 2 : fault == Fault::kReportInThree ? 3 : 1;
    // The last part takes the remainder: 10 bytes in three parts go out as 3, 3 and 4.
    const size_t step = payload.size() / parts;
    SendAll(control, header + payload.substr(0, parts == 1 ? payload.size() : step));
    for (size_t part = 1; part < parts; ++part) {
        // Far enough apart that the client reads each segment alone.
        if (platform::Sleep(parts == 3 ? 200 : 50) != platform::WaitResult::Timeout) {
            return;
        }
        SendAll(control, payload.substr(step * part, part == parts - 1 ? std::string::npos : step));
    }
}

}  // namespace testsupport

// Loopback sockets, pools that close their placeholders, and windows of free loopback ports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/net.h"
#include "portmanager/PortMappingPool.h"
#include "tests/support/LogCapture.h"

namespace portmanager::testing {

inline constexpr const char* kLoopback = "127.0.0.1";
inline constexpr uint32_t kLoopbackHost = 0x7F000001;
// Documentation addresses: A, B local (192.0.2.10, .11), P, Q public (198.51.100.7, 203.0.113.9).
inline constexpr uint32_t A = 0xC000020A, B = 0xC000020B, P = 0xC6336407, Q = 0xCB007109;

using testsupport::LogCapture;

// A UDP socket on loopback (or `host`), `port` (0: any), with SO_REUSEADDR if asked.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(uint16_t port = 0, bool reuse = false, uint32_t host = kLoopbackHost)
        : m_handle(platform::OpenUdpSocket()) {
        if (!m_handle || (reuse && !platform::SetReuseAddress(m_handle.Get(), true)) ||
            !platform::BindSocket(m_handle.Get(), host, port) ||
            !platform::GetSocketName(m_handle.Get(), nullptr, &m_port)) {
            m_handle.Close();
        }
    }

    bool IsBound() const { return m_handle.IsValid(); }
    uint16_t Port() const { return m_port; }
    platform::SocketHandle Handle() const { return m_handle.Get(); }

    struct Datagram {
        std::vector<uint8_t> bytes;
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
    };
    std::optional<Datagram> Receive(int timeoutMs = 2000) {
        Datagram d{std::vector<uint8_t>(2048)};
        const int n = platform::WaitSocketReadable(m_handle.Get(), timeoutMs) != 1
                          ? -1
                          : platform::ReceiveFrom(m_handle.Get(), d.bytes.data(), d.bytes.size(),
                                                  &d.fromAddress, &d.fromPort);
        d.bytes.resize(static_cast<size_t>(std::max(n, 0)));
        return n < 0 ? std::nullopt : std::optional(d);
    }

  private:
    platform::Socket m_handle;
    uint16_t m_port = 0;
};

// Every line as "LEVEL function: message".
inline std::vector<std::string> Texts(LogCapture& log) {
    std::vector<std::string> texts;
    for (const auto& line : log.Lines()) {
        texts.push_back(line.level + " " + line.function + ": " + line.message);
    }
    return texts;
}

// The errors a function logged, each cut before the record it names (" - ...").
inline std::vector<std::string> Errors(LogCapture& log, const char* function) {
    std::vector<std::string> errors;
    for (const auto& line : log.LinesOf(function)) {
        if (line.level == "ERROR") {
            errors.push_back(line.message.substr(0, line.message.find(" - ")));
        }
    }
    return errors;
}

struct ScopedPool : PortMappingPool {
    ~ScopedPool() { CloseFree(); }
};

inline std::vector<int32_t> FreeOffsets(const PortMappingPool& pool, int32_t base) {
    std::vector<int32_t> offsets;
    for (const MappedServiceEndpoint& mapping : pool.Free()) {
        offsets.push_back(mapping.m_private.m_port - base);
    }
    return offsets;
}

// An even base, [base, base + size) free now, below the ephemeral range; random for parallel runs.
inline std::optional<int32_t> FindFreeWindow(int32_t size) {
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int32_t> slot(0, 5000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int32_t base = 20000 + 2 * slot(generator);
        bool allFree = true;
        std::deque<LoopbackSocket> probes;
        for (int32_t port = base; port < base + size && allFree; ++port) {
            allFree = probes.emplace_back(static_cast<uint16_t>(port)).IsBound();
        }
        if (allFree) {
            return base;
        }
    }
    return std::nullopt;
}

}  // namespace portmanager::testing

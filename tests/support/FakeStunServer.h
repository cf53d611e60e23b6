// A classic STUN responder for the answers no real server gives, on its own thread; a
// RESPONSE-ADDRESS is answered from the socket asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel.h"
#include "platform/net.h"

namespace testsupport {

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// 127.X.Y.last with X.Y from the pid: fixed ports of parallel test processes do not meet.
uint32_t OwnLoopback(uint8_t last);

class FakeStunServer {
  public:
    enum class Mode {
        kAnswer,            // a Binding Response with MAPPED, SOURCE and CHANGED-ADDRESS
        kSilent,            // count, never answer
        kNoChangedAddress,  // a normal answer without CHANGED-ADDRESS
    };
    // Binds address:port (0: any) and answers in kAnswer mode.
    explicit FakeStunServer(uint32_t address = kLoopback, uint16_t port = 0);
    ~FakeStunServer() { thread_.Stop(); }
    bool IsRunning() const { return running_; }
    uint32_t Address() const { return address_; }
    uint16_t Port() const { return port_; }
    void SetMode(Mode mode) {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
    }
    int RequestCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Waits until at least count requests have arrived; false on timeout.
    bool WaitForRequests(int count, int timeoutMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return requests_ >= count; });
    }

  private:
    void Run();
    platform::Socket socket_;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    bool running_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Mode mode_ = Mode::kAnswer;
    int requests_ = 0;
    platform::Thread thread_;  // last: stopped and joined before the members above go
};

}  // namespace testsupport

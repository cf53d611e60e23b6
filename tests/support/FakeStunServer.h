// A classic STUN responder on its own thread for what no real server gives: an answer with
// MAPPED- and SOURCE-ADDRESS only (so the classification stops after test 1), or silence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel.h"
#include "platform/net.h"

namespace testsupport {

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

class FakeStunServer {
  public:
    // Binds address:port (0: any) and answers until SetSilent(true).
    explicit FakeStunServer(uint32_t address = kLoopback, uint16_t port = 0);
    bool IsRunning() const { return running_; }
    uint32_t Address() const { return address_; }
    uint16_t Port() const { return port_; }
    void SetSilent(bool silent) {  // still counts the requests
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = silent;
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
    bool silent_ = false;
    int requests_ = 0;
    platform::Thread thread_;  // last: stopped and joined before the members above go
};

}  // namespace testsupport

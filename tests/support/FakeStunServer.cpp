/*
 * The constructor binds a UDP socket and, only on success, starts a thread. The thread counts each
 * request under the lock and, unless silent, answers it.
 */
#include "tests/support/FakeStunServer.h"

#include "tests/support/StunBytes.h"

namespace testsupport {

FakeStunServer::FakeStunServer(uint32_t address, uint16_t port) : address_(address) {
    socket_ = platform::OpenUdpSocket();
    // On failure the socket is closed and running_ stays false with no thread. When port is 0,
    // port_ receives the port actually bound.
    if (!socket_ || !platform::BindSocket(socket_.Get(), address, port) ||
        !platform::GetSocketName(socket_.Get(), nullptr, &port_)) {
        socket_.Close();
        return;
    }
    running_ = thread_.Start([this] { Run(); });
}

void FakeStunServer::Run() {
    uint8_t r[2048];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // Waits without a time limit: the owner's stop request ends it.
    while (!platform::CurrentThreadStopRequested()) {
        const int n = platform::WaitSocketReadable(socket_.Get(), -1) == 1
                          ? platform::ReceiveFrom(socket_.Get(), r, sizeof r, &from, &fromPort)
                          : -1;
        // A failed wait or receive counts nothing, and the loop rechecks the stop request.
        if (n < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Counting and notifying happen under the lock SetSilent takes, so silence applies from
        // the next request.
        ++requests_;
        arrived_.notify_all();
        // Needs the 20-byte header. The bytes from offset 4 serve as the transaction id, and the
        // sender goes in the mapped address.
        if (!silent_ && n >= 20) {
            const std::vector<uint8_t> d = StunResponse(0x0101, r + 4)
                                               .Address(0x0001, from, fromPort)
                                               .Address(0x0004, address_, port_)
                                               .Build();
            platform::SendTo(socket_.Get(), d.data(), d.size(), from, fromPort);
        }
    }
}

}  // namespace testsupport

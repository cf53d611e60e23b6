#include "tests/support/FakeStunServer.h"

#include "tests/support/StunBytes.h"
#include "tests/support/os/process.h"

namespace testsupport {

uint32_t OwnLoopback(uint8_t last) {
    if (platform::testing::UnderWine()) {
        return kLoopback;  // Wine binds any other loopback address as the wildcard address
    }
    const int pid = platform::testing::CurrentProcessId();
    return 0x7F000000u | (static_cast<uint32_t>((pid >> 8) & 0x7F) + 128u) << 16 |
           static_cast<uint32_t>(pid & 0xFF) << 8 | last;
}

FakeStunServer::FakeStunServer(uint32_t address, uint16_t port) : address_(address) {
    socket_ = platform::OpenUdpSocket();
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
        if (n < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        arrived_.notify_all();
        if (mode_ == Mode::kSilent || n < 20) {
            continue;
        }
        // The client's order: CHANGE-REQUEST, then RESPONSE-ADDRESS (0x0002) at byte 28.
        const auto at = [&r](int i) { return static_cast<uint32_t>((r[i] << 8) | r[i + 1]); };
        const bool responseAddress = n >= 40 && at(28) == 0x0002;
        const uint32_t sendAddress = responseAddress ? (at(36) << 16) | at(38) : from;
        const auto sendPort = static_cast<uint16_t>(responseAddress ? at(34) : fromPort);
        StunResponse out(0x0101, r + 4);
        out.Address(0x0001, from, fromPort).Address(0x0004, address_, port_);
        if (mode_ != Mode::kNoChangedAddress) {
            out.Address(0x0005, address_, port_);
        }
        if (responseAddress) {
            out.Address(0x000B, from, fromPort);
        }
        const std::vector<uint8_t> d = out.Build();
        platform::SendTo(socket_.Get(), d.data(), d.size(), sendAddress, sendPort);
    }
}

}  // namespace testsupport

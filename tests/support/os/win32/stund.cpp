// Wine starts a Unix program without a handle to stop it by, so the Windows tests use the stund
// that tests/windows/with_stund.sh runs beside them; NQPM_STUND names its primary address.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/net.h"
#include "tests/support/Stund.h"

namespace testsupport {

static uint32_t RunnersStund() {
    const char* text = std::getenv("NQPM_STUND");
    return text != nullptr ? platform::NetToHost32(platform::InetAddrNet(text)) : 0;
}

bool Stund::IsInstalled() {
    return RunnersStund() != 0;
}

bool Stund::Start(std::string* error) {
    const uint32_t primary = RunnersStund();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Listening(primary) != 4) {
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = "no stund listening on its four sockets at NQPM_STUND";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    primary_ = primary;
    return true;
}

}  // namespace testsupport

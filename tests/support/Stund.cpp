#include "tests/support/Stund.h"

#include <chrono>
#include <thread>

#include "foundation/NetUtils.h"

namespace testsupport {

bool Stund::IsInstalled() {
    return !platform::testing::FindExecutable("stund").empty();
}

bool Stund::Start(std::string* error) {
    const unsigned pid = static_cast<unsigned>(platform::testing::CurrentProcessId());
    *error = "no free loopback address pair";
    for (unsigned key = pid; key < pid + 8; ++key) {
        // 127.X.Y.1, X in 1..254 (never 127.0/16, which other tests use). Someone else's sockets
        // there: a stund started now would fail its bind and exit 0.
        const uint32_t primary =
            (127u << 24) | ((1 + (key / 256) % 254) << 16) | ((key % 256) << 8) | 1u;
        if (Listening(primary) != 0) {
            continue;
        }
        const std::string a1 = foundation::FormatHostAddress(primary);
        const std::string a2 = foundation::FormatHostAddress(primary + 1);
        if (!process_.Start({"stund", "-h", a1, "-a", a2, "-p", std::to_string(kPrimaryPort), "-o",
                             std::to_string(kAlternatePort)},
                            "")) {
            *error = "cannot start stund";
            continue;
        }
        // stund reports a failed bind only in its output and still exits 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline && process_.IsRunning()) {
            if (Listening(primary) == 4) {
                primary_ = primary;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *error = "stund on " + a1 + "/" + a2 + " did not bind its four sockets";
        process_.Stop();
    }
    return false;
}

}  // namespace testsupport

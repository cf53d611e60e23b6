// The part of the test processes' helpers that the Windows tests use.
#include <windows.h>

#include "tests/support/os/process.h"

namespace platform::testing {

int CurrentProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}

}  // namespace platform::testing

// The part of the test processes' helpers that the Windows tests use.
#include <windows.h>

#include "tests/support/os/process.h"

namespace platform::testing {

int CurrentProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform::testing

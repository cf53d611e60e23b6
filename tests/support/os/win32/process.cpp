// The test processes' helpers that the Windows tests use, and what the leak check lists.
#include <windows.h>

#include <tlhelp32.h>

#include "tests/support/LeakCheck.h"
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

namespace testsupport {

// The threads only: Toolhelp lists them; handles are not counted.
ProcessResources ProcessResources::Now() {
    ProcessResources r;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            r.threads[std::to_string(entry.th32ThreadID)];
        }
    }
    CloseHandle(snapshot);
    return r;
}

}  // namespace testsupport

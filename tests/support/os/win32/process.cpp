// The test processes' helpers that the Windows tests use, and what the leak check lists.
#include <winsock2.h>
// after winsock2.h
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <memory>

#include "tests/support/LeakCheck.h"
#include "tests/support/os/process.h"

namespace platform::testing {

bool IsUdpListening(uint32_t hostAddress, uint16_t port) {
    ULONG size = 0;
    if (GetUdpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    size += 64 * sizeof(MIB_UDPROW);  // room for sockets bound in between
    auto table = std::make_unique<char[]>(size);
    auto* rows = reinterpret_cast<MIB_UDPTABLE*>(table.get());
    if (GetUdpTable(rows, &size, FALSE) != NO_ERROR) {
        return false;
    }
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_UDPROW& row = rows->table[i];
        if (ntohl(row.dwLocalAddr) == hostAddress &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
            return true;
        }
    }
    return false;
}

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

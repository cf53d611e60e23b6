// NqPortManager.dll registered with Wine's regsvr32 and used as a client uses a registered
// server: ProgID, CoCreateInstance, IDispatch from the registered type library, the connection
// point; then unregistered.
#include <gtest/gtest.h>

#include <string>

#include <nqportmanager/NqPortManager.h>

#include "tests/support/PortManagerDoubles.h"
#include "tests/windows/wine_client.h"

namespace {

using wineclient::WinePath;

// Each test runs with COM initialised apartment-threaded and the DLL registered silently by
// regsvr32; TearDown undoes both in reverse order.
class RegisteredServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(Regsvr32(L"/s"), 0u);
    }
    void TearDown() override {
        // The result is ignored: a test may already have unregistered, and a repeated unregister
        // still exits 0, as UnregisteringRemovesWhatRegistrationWrote checks.
        Regsvr32(L"/u /s");
        CoUninitialize();
    }
    // regsvr32's exit code: 0 when the entry point succeeded.
    static DWORD Regsvr32(const std::wstring& flags) {
        // The DLL path is quoted so that a build path holding spaces stays one argument.
        // command.data() is passed because CreateProcessW may write into its command-line buffer.
        std::wstring command = L"regsvr32.exe " + flags + L" \"" + WinePath(NQ_DLL_PATH) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            // A launch failure returns the Win32 error code, which is nonzero, so a comparison
            // with 0 fails.
            return GetLastError();
        }
        // WAIT_TIMEOUT is nonzero, so a child still running after 60 seconds reads as a failure.
        // That child is not killed.
        DWORD code = WAIT_TIMEOUT;
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }
    // Opens read-only under HKEY_CLASSES_ROOT and closes the key at once. Any failure to open
    // reads as false, not only a missing key.
    static bool KeyExists(const wchar_t* path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return true;
    }
};

TEST_F(RegisteredServer, IsCreatedByProgIdAndDrivenLateBoundFromTheRegisteredLibrary) {
    CLSID clsid{};
    // Both the version-independent ProgID and the ".1" versioned one must resolve to their class
    // IDs.
    ASSERT_EQ(CLSIDFromProgID(L"NqPortManager.AdvancedPortManager", &clsid), S_OK);
    EXPECT_EQ(GuidToString(clsid), GuidToString(CLSID_AdvancedPortManager));
    ASSERT_EQ(CLSIDFromProgID(L"NqPortManager.LocalSipProxy.1", &clsid), S_OK);
    EXPECT_EQ(GuidToString(clsid), GuidToString(CLSID_LocalSipProxy));

    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(LIBID_NqPortManagerLib, 1, 0, LOCALE_NEUTRAL, lib.GetAddressOf()),
              S_OK);
    BSTR path = nullptr;
    ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_NqPortManagerLib, 1, 0, LOCALE_NEUTRAL, &path), S_OK);
    // Compared case-insensitively, the registered library's path must be the DLL itself, whose
    // embedded type library it names.
    EXPECT_EQ(_wcsicmp(path, WinePath(NQ_DLL_PATH).c_str()), 0);
    SysFreeString(path);

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(CoCreateInstance(CLSID_AdvancedPortManager, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IDispatch, dispatch.GetVoidAddressOf()),
              S_OK);
    DISPID id = DISPID_UNKNOWN;
    VARIANT result;
    ASSERT_EQ(wineclient::GetByName(dispatch.Get(), "State", id, result), S_OK);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, PMS_UNINITIALIZED);

    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(dispatch->QueryInterface(IID_IConnectionPointContainer, container.GetVoidAddressOf()),
              S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(
        container->FindConnectionPoint(DIID__IAdvancedPortManagerEvents, point.GetAddressOf()),
        S_OK);
    // Advise must take at least one reference on the sink, and Unadvise must drop them all. A
    // second Unadvise with the same cookie must fail with CONNECT_E_NOCONNECTION.
    testsupport::RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_GT(sink.refs, 0u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 0u);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(RegisteredServer, UnregisteringRemovesWhatRegistrationWrote) {
    const std::string clsidText = GuidToString(CLSID_AdvancedPortManager);
    const std::wstring classKey = L"CLSID\\" + std::wstring(clsidText.begin(), clsidText.end());
    // The key written by SetUp's registration is confirmed first, so its absence afterwards shows
    // the removal.
    ASSERT_TRUE(KeyExists(classKey.c_str()));
    ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
    CLSID clsid{};
    EXPECT_TRUE(FAILED(CLSIDFromProgID(L"NqPortManager.AdvancedPortManager", &clsid)));
    EXPECT_TRUE(FAILED(CLSIDFromProgID(L"NqPortManager.LocalSipProxy.1", &clsid)));
    ComPtr<ITypeLib> lib;
    EXPECT_TRUE(
        FAILED(LoadRegTypeLib(LIBID_NqPortManagerLib, 1, 0, LOCALE_NEUTRAL, lib.GetAddressOf())));
    EXPECT_FALSE(KeyExists(L"AppID\\NqPortManager.DLL"));
    EXPECT_FALSE(KeyExists(classKey.c_str()));
    // The shared parent keys AppID and CLSID must survive; only the module's own entries go.
    EXPECT_TRUE(KeyExists(L"AppID"));
    EXPECT_TRUE(KeyExists(L"CLSID"));
    // Nothing left to remove is no failure.
    EXPECT_EQ(Regsvr32(L"/u /s"), 0u);
}

}  // namespace

// A client's event sink, and a STUN service whose passes end at once with the list set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <nqportmanager/NqPortManager.h>

#include "portmanager/AdvancedPortManager.h"
#include "stun/STUNResult.h"

namespace testsupport {

// Counts its references so a test can see that none leak.
class RecordingSink final : public _IAdvancedPortManagerEvents {
  public:
    struct Received {
        PM_EVENT type;
        IAdvancedPortManager* portManager;  // from the event object (not held)
        PM_STATE state;
    };

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Event(PM_EVENT type, IDispatch* event) override;

    std::vector<Received> received;
    int answerEventQueries = -1;  // how many further queries for the event interface succeed
    std::function<void(PM_EVENT)> onEvent;
    std::atomic<ULONG> refs{0};
};

class FakeStunService final : public stun::ISTUNResult {
  public:
    HRESULT Refresh() override {
        ++refreshes;
        passEnded();
        return S_OK;
    }
    HRESULT Start() override { return S_OK; }
    void Stop() override {}
    bool IsRunning() override { return false; }  // the port manager never asks
    bool IsSTUNResultReady() override { return ready; }
    bool GetSTUNResult(stun::STUNResultList* result) override {
        if (ready) {  // untouched otherwise, as the real service leaves it
            *result = list;
        }
        return ready;
    }

    stun::STUNResultList list;
    bool ready = true;
    int refreshes = 0;
    std::function<void()> passEnded;
};

// A port manager whose STUN service is a FakeStunService (null until InitializeEx2).
struct PortManagerWithFakeStun {
    explicit PortManagerWithFakeStun(portmanager::PortManagerServices services = {});
    // The services capture this: a copy would call into the original.
    PortManagerWithFakeStun(const PortManagerWithFakeStun&) = delete;
    PortManagerWithFakeStun& operator=(const PortManagerWithFakeStun&) = delete;

    DWORD Connect(RecordingSink& sink);  // returns the cookie
    HRESULT Initialize(bool upnp, bool stun, const char* sipProxy = "sip.example.net",
                       const char* mediaProxy = "media.example.net");

    ComPtr<IAdvancedPortManager> pm;
    FakeStunService* stun = nullptr;  // owned by the port manager
    stun::STUNResultList nextList;    // handed to the service when it is created
};

// The system's services but for the network information.
inline portmanager::PortManagerServices ServicesWith(platform::NetworkInfo& net) {
    portmanager::PortManagerServices services;
    services.networkInfo = &net;
    return services;
}

inline std::string ToUtf8(BSTR text) {  // frees text
    std::string s = Utf8FromBstr(text);
    SysFreeString(text);
    return s;
}

}  // namespace testsupport

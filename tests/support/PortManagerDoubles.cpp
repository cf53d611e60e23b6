/*
 * RecordingSink hands out itself for IUnknown and, while answerEventQueries allows, for the event
 * interface, and it records each event with the port manager and state read from the event object.
 * PortManagerWithFakeStun builds the real port manager with a createStunService hook that makes a
 * FakeStunService and keeps a raw pointer to it. The service's Refresh posts the window message
 * the port manager passed to the hook. Connect advises a sink, and Initialize calls InitializeEx2.
 */
#include "tests/support/PortManagerDoubles.h"

namespace testsupport {

HRESULT RecordingSink::QueryInterface(REFIID riid, void** ppv) {
    // A negative answerEventQueries is never decremented, so every query succeeds; with 2, two
    // succeed and the third is refused.
    const bool events = riid == DIID__IAdvancedPortManagerEvents && answerEventQueries != 0;
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = events || riid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
    if (*ppv == nullptr) {
        return E_NOINTERFACE;
    }
    answerEventQueries -= events && answerEventQueries > 0 ? 1 : 0;
    // Each successful answer adds a reference, so refs returns to 0 only if the caller releases
    // each one.
    AddRef();
    return S_OK;
}

HRESULT RecordingSink::Event(PM_EVENT type, IDispatch* event) {
    Received r{type, nullptr, PMS_UNINITIALIZED};
    ComPtr<IPortManagerUpdateEvent> update;
    ComPtr<IAdvancedPortManager> pm;
    if (event != nullptr &&
        SUCCEEDED(event->QueryInterface(IID_IPortManagerUpdateEvent, update.GetVoidAddressOf())) &&
        SUCCEEDED(update->get_PortManager(pm.GetAddressOf())) && pm) {
        // The ComPtrs release at scope end, so the recorded pointer is not held. Without an update
        // event, the port manager stays null and the state stays PMS_UNINITIALIZED.
        r.portManager = pm.Get();
        pm->get_State(&r.state);
    }
    received.push_back(r);
    if (onEvent) {
        onEvent(type);
    }
    return S_OK;
}

PortManagerWithFakeStun::PortManagerWithFakeStun(portmanager::PortManagerServices services) {
    services.createStunService = [this](const char*, platform::WindowHandle window,
                                        platform::UINT message, platform::WPARAM wParam,
                                        platform::NetworkInfo&) {
        auto service = std::make_unique<FakeStunService>();
        service->passEnded = [=] { platform::PostMessage(window, message, wParam, 0); };
        // nextList is copied when the port manager creates the service, so a test sets it
        // beforehand.
        service->list = nextList;
        stun = service.get();
        return std::unique_ptr<stun::ISTUNResult>(std::move(service));
    };
    portmanager::CAdvancedPortManager::CreateInstance(IID_IAdvancedPortManager,
                                                      pm.GetVoidAddressOf(), std::move(services));
}

DWORD PortManagerWithFakeStun::Connect(RecordingSink& sink) {
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (SUCCEEDED(pm.As<IConnectionPointContainer>()->FindConnectionPoint(
            DIID__IAdvancedPortManagerEvents, point.GetAddressOf()))) {
        point->Advise(&sink, &cookie);
    }
    return cookie;
}

HRESULT PortManagerWithFakeStun::Initialize(bool upnp, bool stunEnabled, const char* sipProxy,
                                            const char* mediaProxy) {
    // The BStr temporaries live until the call returns, so the pointers from Get stay valid for
    // it.
    return pm->InitializeEx2(BStr("stun.example.net").Get(), 5004, 16, BStr(sipProxy).Get(),
                             BStr(mediaProxy).Get(), upnp ? VARIANT_FALSE : VARIANT_TRUE,
                             stunEnabled ? VARIANT_FALSE : VARIANT_TRUE, 30000, VARIANT_TRUE,
                             VARIANT_TRUE, VARIANT_TRUE);
}

}  // namespace testsupport

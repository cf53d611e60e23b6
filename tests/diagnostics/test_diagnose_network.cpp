#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "platform/message.h"
#include "portmanager/AdvancedPortManager.h"
#include "portmanager/NetworkDiagnosticEvent.h"
#include "tests/support/EchoServer.h"
#include "tests/support/FakeNetworkInfo.h"
#include "tests/support/PortManagerDoubles.h"
#include "tests/support/Stund.h"

namespace {

using testsupport::ToUtf8;

struct FakeRouteLookup : platform::RouteLookup {
    int BestInterface(uint32_t destinationNet, uint32_t* index) override {
        ++asked;
        lastDestination = destinationNet;
        *index = 1;
        return error;
    }
    std::atomic<int> error{0};
    std::atomic<int> asked{0};
    std::atomic<uint32_t> lastDestination{0};
};

struct Seen {  // of one PME_DIAGNOSTIC_COMPLETED
    PM_DIAGNOSTIC_RESULT code{};
    PM_DIAGNOSTIC_TEST_TYPE type{};
    std::string errorText, typeText, info;
    LONG cookie = 0;
    diagnostics::DiagnosticResult result;
};

struct DiagnosticSink final : _IAdvancedPortManagerEvents {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        const bool ours = riid == IID_IUnknown || riid == DIID__IAdvancedPortManagerEvents;
        *ppv = ours ? static_cast<_IAdvancedPortManagerEvents*>(this) : nullptr;
        return ours ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Event(PM_EVENT type, IDispatch* event) override {
        INetworkDiagnosticEvent* e = nullptr;
        if (type != PME_DIAGNOSTIC_COMPLETED ||
            FAILED(
                event->QueryInterface(IID_INetworkDiagnosticEvent, reinterpret_cast<void**>(&e)))) {
            return S_OK;
        }
        Seen& s = seen.emplace_back();
        BSTR text = nullptr;
        EXPECT_EQ(e->get_errorCode(&s.code), S_OK);
        EXPECT_EQ(e->get_TestType(&s.type), S_OK);
        EXPECT_EQ(e->get_cookie(&s.cookie), S_OK);
        for (auto [get, into] : {std::pair{&INetworkDiagnosticEvent::get_ErrorText, &s.errorText},
                                 {&INetworkDiagnosticEvent::get_TestTypeText, &s.typeText},
                                 {&INetworkDiagnosticEvent::get_AdditionalInfo, &s.info}}) {
            EXPECT_EQ((e->*get)(&text), S_OK);
            *into = ToUtf8(text);
            EXPECT_EQ((e->*get)(nullptr), E_POINTER);
        }
        EXPECT_EQ(e->get_cookie(nullptr), E_POINTER);
        s.result = static_cast<portmanager::NetworkDiagnosticEvent*>(e)->Result();
        e->Release();
        return S_OK;
    }

    std::vector<Seen> seen;
    std::atomic<ULONG> refs{0};
};

// A loopback address nobody answers on: 127.255/16 is left out by the other fixtures.
const std::string kSilent = "127.255." + std::to_string(getpid() % 256) + ".77";

class DiagnoseNetwork : public ::testing::Test {
  protected:
    DiagnoseNetwork() {
        net.AddInterface("127.0.0.1", "127.0.0.254");
        portmanager::PortManagerServices services;
        services.networkInfo = &net;
        services.routeLookup = &routes;
        EXPECT_EQ(portmanager::CAdvancedPortManager::CreateInstance(
                      IID_IAdvancedPortManager, pm.GetVoidAddressOf(), services),
                  S_OK);
    }
    DiagnosticSink& Connect() {
        DiagnosticSink& sink = sinks.emplace_back();
        ComPtr<IConnectionPointContainer> container;
        pm->QueryInterface(IID_IConnectionPointContainer, container.GetVoidAddressOf());
        ComPtr<IConnectionPoint> point;
        container->FindConnectionPoint(DIID__IAdvancedPortManagerEvents, point.GetAddressOf());
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
        return sink;
    }
    HRESULT Diagnose(const char* wellKnown, const std::string& stun, INT port, LONG timeout,
                     LONG cookie) {
        BStr a(wellKnown), b(stun.c_str()), c("127.0.0.1");
        return pm->DiagnoseNetwork(a.Get(), b.Get(), c.Get(), port, timeout, cookie);
    }
    static bool PumpUntil(DiagnosticSink& sink, size_t count) {
        return platform::RunMessageLoopUntil([&] { return sink.seen.size() >= count; }, 15000);
    }

    testsupport::FakeNetworkInfo net;
    FakeRouteLookup routes;
    std::deque<DiagnosticSink> sinks;
    ComPtr<IAdvancedPortManager> pm;  // released before the sinks go
};

TEST_F(DiagnoseNetwork, ArgumentChecksRefuseInOrderBeforeAnyRunStarts) {
    DiagnosticSink& sink = Connect();
    BStr text("127.0.0.1");
    EXPECT_EQ(pm->DiagnoseNetwork(nullptr, text.Get(), text.Get(), 7000, 100, 1), E_POINTER);
    EXPECT_EQ(pm->DiagnoseNetwork(text.Get(), nullptr, text.Get(), 7000, 100, 1), E_POINTER);
    EXPECT_EQ(pm->DiagnoseNetwork(text.Get(), text.Get(), nullptr, 0, -1, 1), E_POINTER);
    for (const auto& [port, timeout] :
         {std::pair{0, 100}, {65535, 100}, {-7000, 100}, {7000, -1}}) {
        EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", port, timeout, 1), E_INVALIDARG) << port;
    }
    routes.error = 65;  // no route: the runs at the passing edges end at once
    EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", 1, 0, 2), S_OK);
    EXPECT_EQ(Diagnose("127.0.0.1", "127.0.0.1", 65534, 0, 3), S_OK);
    ASSERT_TRUE(PumpUntil(sink, 2));
    platform::RunMessageLoopUntil([] { return false; }, 100);
    EXPECT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(routes.asked.load(), 2);
}

TEST_F(DiagnoseNetwork, EarlyStopsNameTheirTestCodeAndInformation) {
    DiagnosticSink& sink = Connect();
    const struct {
        const char* wellKnown;
        const char* gateway;
        int routeError;
        std::string stun;
        int32_t code;
        int32_t type;
        std::string info;
    } cases[] = {
        {"192.0.2.1", "127.0.0.254", 101, "127.0.0.1", 4, 0, "192.0.2.1"},
        {"localhost", "127.0.0.254", 0, "127.0.0.1", 4, 0, "localhost"},  // no name here
        {"192.0.2.1", "", 0, "127.0.0.1", 3, 0, ""},
        {"192.0.2.1", "127.0.0.254", 0, kSilent, 10, 3, kSilent + ":3478"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        net.adapters[0].gateway = c.gateway;
        routes.error = c.routeError;
        sink.seen.clear();
        const int descriptors = platform::CountOpenDescriptors();
        ASSERT_EQ(Diagnose(c.wellKnown, c.stun, 7000, 100, 9), S_OK);
        ASSERT_TRUE(PumpUntil(sink, 1));
        const Seen& s = sink.seen.front();
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.info, c.info);
        EXPECT_EQ(s.errorText, diagnostics::ErrorText(c.code));
        EXPECT_EQ(s.typeText, diagnostics::TestTypeText(c.type));
        EXPECT_EQ(s.cookie, 9);
        for (const auto& [type, record] : s.result.m_tests) {
            const bool ran = type < c.type && type != PMNTT_TEST_PING_GATEWAY;
            EXPECT_EQ(record.m_errorCode, type == c.type ? c.code : ran ? 0 : 1) << type;
        }
        EXPECT_EQ(platform::CountOpenDescriptors(), descriptors) << "a finished run's";
    }
    EXPECT_EQ(routes.lastDestination.load(), platform::InetAddrNet("192.0.2.1"));
}

class DiagnoseNetworkWithPeers : public DiagnoseNetwork {
  protected:
    void SetUp() override {
        if (!testsupport::Stund::IsInstalled()) {
            GTEST_SKIP() << "stund is not installed";
        }
        std::string why;
        ASSERT_TRUE(stund.Start(&why)) << why;
        stunAddress = foundation::FormatHostAddress(stund.PrimaryAddress());
    }
    testsupport::Stund stund;
    std::string stunAddress;
};

TEST_F(DiagnoseNetworkWithPeers, TwoRunsAtOnceEachReachEverySinkWithTheirOwnCookie) {
    testsupport::EchoServer echo;
    ASSERT_TRUE(echo.Start());
    DiagnosticSink& first = Connect();
    DiagnosticSink& second = Connect();
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, echo.Port(), 2000, 11), S_OK);
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, echo.Port(), 2000, 22), S_OK);
    ASSERT_TRUE(PumpUntil(second, 2));
    ASSERT_EQ(first.seen.size(), 2u);
    for (const Seen& s : first.seen) {
        EXPECT_EQ(s.code, 0) << s.errorText << " " << s.typeText << " " << s.info;
        EXPECT_EQ(s.typeText, "Echo Test/Large Packet");
        for (const auto& [type, record] : s.result.m_tests) {
            // The gateway ping never runs; the socket steps record only their failures.
            const bool ran = type != PMNTT_TEST_PING_GATEWAY && type != PMNTT_TEST_ECHO_SIP &&
                             type != PMNTT_TEST_ECHO_MEDIA;
            EXPECT_EQ(record.m_errorCode, ran ? 0 : 1) << type;
        }
    }
    EXPECT_EQ(first.seen[0].cookie + first.seen[1].cookie, 33);
    EXPECT_NE(first.seen[0].cookie, first.seen[1].cookie);
    ASSERT_EQ(second.seen.size(), 2u);
    EXPECT_EQ(second.seen[0].cookie, first.seen[0].cookie);
    EXPECT_EQ(echo.Datagrams().size(), 16u);  // each run logged in and used its own session
}

TEST_F(DiagnoseNetworkWithPeers, ReleaseDuringTheEchoLoginReturnsPromptlyAndLeavesNothing) {
    testsupport::EchoServer echo({testsupport::EchoServer::Fault::kNoLoginReply, -1, "", 200, {}});
    ASSERT_TRUE(echo.Start());
    ASSERT_EQ(Diagnose("192.0.2.1", stunAddress, echo.Port(), 15000, 1), S_OK);
    ASSERT_TRUE(echo.WaitConnected(10000));
    // A second run ends at once; its outcome, posted but never handled, goes with the manager.
    routes.error = 65;
    ASSERT_EQ(Diagnose("198.51.100.1", stunAddress, echo.Port(), 15000, 2), S_OK);
    platform::Sleep(200);
    const auto start = std::chrono::steady_clock::now();
    pm.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(echo.WaitIdle(2000));
}

}  // namespace

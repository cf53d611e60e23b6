// nqpm's options in-process, its exits, usage, JSON and signals; diagnose in a namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nqportmanager/NqPortManager.h>

#include "foundation/NetUtils.h"
#include "tests/support/EchoServer.h"
#include "tests/support/Json.h"
#include "tests/support/Stund.h"
#include "tests/support/os/command.h"
#include "tests/support/os/netns.h"
#include "tests/support/os/process.h"
#include "tools/nqpm/Cli.h"

namespace {

using namespace std::literals;

using testsupport::ParseJson;

const std::string kNqpm = std::string(NQPM_BINARY_DIR) + "/bin/nqpm";
const std::string kModule = std::string(NQPM_BINARY_DIR) + "/lib/libNqPortManager.so";

const std::string kTemp =
    ::testing::TempDir() + "nqpm-" + std::to_string(platform::testing::CurrentProcessId()) + "-";

// Options are declared as name and flags. Only "tag" carries a third true, and it is the option
// given twice and read back with Values in order. The flags -h and --json are not declared, yet
// WantsHelp and Json report them. Every element of argv, the first included, is read as an
// argument.
TEST(NqpmOptions, ParseAcceptsValuesFlagsRepeatsAndSeconds) {
    nqpm::Options options("test", {{"stun", true}, {"tag", true, true}, {"flag", false}}, "usage");
    // The "2.5" after the second --tag is taken as that tag's value, not as an option.
    std::vector<std::string> args = {"--stun=2.5", "--flag", "--tag", "x",
                                     "--tag",      "2.5",    "-h",    "--json"};
    // The pointers come from args' own buffers, so args must outlive Parse.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    options.Parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(options.Value("stun"), "2.5");
    EXPECT_TRUE(options.Has("flag") && options.WantsHelp() && options.Json());
    EXPECT_EQ(options.Values("tag"), (std::vector<std::string>{"x", "2.5"}));
    // Worked: "--stun=2.5" gives 2.5 and the absent "nope" gives its fall-back 7, so 2.5 + 7 =
    // 9.5.
    EXPECT_EQ(options.Seconds("stun", 0) + options.Seconds("nope", 7), 9.5)
        << "absent: the fall-back";
    // Octets pack with the first one highest: 192, 0, 2, 255 are 0xC0, 0x00, 0x02, 0xFF, giving
    // 0xC00002FF.
    EXPECT_EQ(nqpm::ParseDottedQuad("a", "192.0.2.255"), 0xC00002FFu);
    // Rejected in turn: three parts, an octet over 255, a four-digit octet, five parts, and
    // trailing text.
    for (const char* bad : {"10.0.0", "1.2.3.256", "1.2.3.0004", "1.2.3.4.5", "1.2.3.4x"}) {
        EXPECT_THROW(nqpm::ParseDottedQuad("a", bad), nqpm::UsageError) << bad;
    }
    // An explicit port is kept even at the top value 65535. A bare host gets the default passed
    // in, here 5060.
    const nqpm::HostPort hp = nqpm::ParseHostPort("p", "10.0.0.1:65535", 5060);
    EXPECT_EQ(hp.host + ":" + std::to_string(hp.port), "10.0.0.1:65535");
    EXPECT_EQ(nqpm::ParseHostPort("p", "host", 5060).port, 5060);
}

// Runs nqpm with the arguments; its stdout and stderr apart.
struct NqpmRun {
    // The exit status as RunCommand returns it; the tests compare it with 0, 1 and 2.
    int code;
    std::string out, err;
};
// Stdout comes back through RunCommand and stderr through a file. The file path is the same for
// every call, so runs in one process must not overlap.
NqpmRun RunNqpm(const std::vector<std::string>& args) {
    const std::string errFile = kTemp + "stderr";
    // Inside sh -c, kNqpm becomes $0 and the arguments become "$@". Quoting them keeps values such
    // as ";" intact, and exec makes the exit status nqpm's own.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"" + errFile + '"', kNqpm};
    argv.insert(argv.end(), args.begin(), args.end());
    NqpmRun r;
    r.code = platform::testing::RunCommand(argv, &r.out);
    // The child has exited by now. A missing file reads as an empty string.
    std::ifstream in(errFile);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Each bad invocation must exit 2, write nothing to stdout and name the fault on stderr. For every
// case but the bare one, stderr must be a single line starting with "nqpm".
TEST(NqpmExit, BadUsageGivesTwoAndOneLineNamingTheCommandAndTheFault) {
    const std::string in = "--internal", x = "x", s = "--stun", w = "--well-known";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } kBad[] = {
        {{}, "usage: nqpm"},
        {{"frobnicate"}, "frobnicate"},
        {{"binding", s, "h:99999"}, "'99999' is not a port"},
        {{"binding", s, "h:0"}, "'0' is not a port"},
        {{"binding", s, ":5060"}, "--stun needs a host"},
        {{"binding", s, "h:5x"}, "'5x' is not a port"},
        {{"binding", s}, "option --stun needs a value"},
        {{"binding", s, "a", s, "b"}, "option --stun given twice"},
        {{"binding", "stray"}, "unexpected argument 'stray'"},
        {{"discover", s, x, "--timeout", "soon"}, "soon"},
        {{"discover", "--no-upnp=1"}, "option --no-upnp takes no value"},
        {{"profile", s, x, "--no-upnp"}, "--sip-proxy is required"},
        {{"monitor", "--bogus"}, "unknown option --bogus"},
        {{"diagnose", w, "host.example", s, x, "--echo", "e"}, "host.example"},
        {{"diagnose", w, "192.0.2.1", s, x, "--echo", "e", "--timeout", "-1"},
         "must lie from 0 to 600000"},
        {{"proxy", in, "1..2.3", s, x, "--sip-proxy", x, "--media-proxy", x}, "1..2.3"},
        {{"proxy", in, "10.0.0.5", s, x, "--sip-proxy", x, "--media-proxy", x, "--min-port",
          "20000"},
         "--max-port"},
    };
    for (const auto& bad : kBad) {
        const NqpmRun r = RunNqpm(bad.args);
        SCOPED_TRACE(r.err);
        // Comparing tuples reports the code, stdout and the match together when any one is off.
        EXPECT_EQ(std::make_tuple(r.code, r.out, r.err.find(bad.message) != std::string::npos),
                  std::make_tuple(2, ""s, true));
        // A bare nqpm prints the whole usage.
        EXPECT_TRUE(bad.args.empty() ||
                    (r.err.find('\n') == r.err.size() - 1 && r.err.rfind("nqpm", 0) == 0));
    }
    // Help is not an error: exit 0 and the usage on stdout. rfind(prefix, 0) == 0 checks that the
    // output starts with the prefix.
    const NqpmRun help = RunNqpm({"discover", "--help"});
    EXPECT_EQ(std::make_pair(help.code, help.out.rfind("usage: nqpm discover", 0)),
              std::make_pair(0, size_t{0}));
}

// The StundTest fixture supplies stund_, whose primary and alternate addresses the test reads.
class NqpmStund : public testsupport::StundTest {};

TEST_F(NqpmStund, BindingPrintsTheAnswerAsJsonAndFailsWhenUnanswered) {
    const std::string server = foundation::FormatHostAddress(stund_.PrimaryAddress());
    const NqpmRun answered =
        RunNqpm({"binding", "--stun", server, "--local", "127.0.0.1", "--json"});
    ASSERT_EQ(answered.code, 0) << answered.err;
    nlohmann::json j = ParseJson(answered.out);
    EXPECT_EQ(
        nlohmann::json({j["mapped"], j["source"], j["changed"], j["reflected"], j["from"]}),
        nlohmann::json({"127.0.0.1:" + std::to_string(j["local_port"].get<int>()), server + ":3478",
                        foundation::FormatHostAddress(stund_.AlternateAddress()) + ":3479", nullptr,
                        server + ":3478"}));
    // A port nobody answers on: 6 requests over about 4.7 s, then exit 1.
    EXPECT_EQ(RunNqpm({"binding", "--stun", server + ":9", "--local", "127.0.0.1"}).code, 1);
}

TEST(NqpmDiscover, WithBothDiscoveriesOffReportsAtOnceAndAWatchEndsOnSignals) {
    for (const std::string signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        // The report is printed once the loop runs, so the signal finds a loop: an exit 0 within
        // the time limit (the whole group killed after it) means the loop ended on the signal.
        std::string out;
        // timeout bounds the whole run at 10 s. The coproc pipes nqpm's stdout, and read takes
        // only the first line, so the JSON report must fit on one line. wait yields nqpm's status,
        // which is bash's status because it runs last.
        EXPECT_EQ(platform::testing::RunCommand(
                      {"timeout", "10", "bash", "-c",
                       "coproc W { exec \"$0\" discover --no-upnp --no-stun --media-proxy m.example"
                       " --json --watch; }; read -r line <&\"${W[0]}\"; echo \"$line\"; kill -s " +
                           signal + " \"$W_PID\"; wait \"$W_PID\"",
                       kNqpm},
                      &out),
                  0);
        // out holds just the echoed report line.
        nlohmann::json j = ParseJson(out);
        EXPECT_EQ(nlohmann::json(
                      {j["state"], j["recommended_sip_server"], j["recommended_upnp_enabled"]}),
                  nlohmann::json({"PMS_COMPLETED", "m.example", false}))
            << out;
    }
}

// The listing checks the library header, and for each type its kind-specific list size and last
// entry. Enum values must equal their positions.
TEST(NqpmAutomation, TypeinfoPrintsTheLibraryAndInvokeCallsMembersByName) {
    const NqpmRun types = RunNqpm({"typeinfo", "--json"});
    ASSERT_EQ(types.code, 0) << types.err;
    nlohmann::json library = ParseJson(types.out);
    EXPECT_EQ(library["library"], nlohmann::json({{"name", "NqPortManagerLib"},
                                                  {"help", "NqPortManager 1.0 Type Library"},
                                                  {"guid", GuidToString(LIBID_NqPortManagerLib)},
                                                  {"version", "1.0"},
                                                  {"lcid", 0}}));
    // types[5] is the sixth entry in the listing below, IAdvancedPortManager.
    EXPECT_EQ(library["types"][5]["members"][5]["params"][0]["type"], "PM_STATE*");  // State's
    // Each type's member count and last member, a coclass's flags; enum values count up from 0.
    std::string listed;
    // t and all are non-const references. If a type lacks its list, operator[] inserts a null that
    // empty() reports as empty. last then falls back to an empty object, and value() supplies the
    // defaults.
    for (nlohmann::json& t : library["types"]) {
        nlohmann::json& all = t[t["kind"] == "enum"      ? "values"
                                : t["kind"] == "coclass" ? "implements"
                                                         : "members"];
        const nlohmann::json last = all.empty() ? nlohmann::json::object() : all.back();
        for (size_t i = 0; t["kind"] == "enum" && i < all.size(); ++i) {
            EXPECT_EQ(all[i]["value"], i) << all[i];
        }
        // Format: name, "dual" when set, entry count, last entry's name, then its default and
        // source flags. For example, "AdvancedPortManager 3 _IAdvancedPortManagerEvents default
        // source".
        listed += t.value("name", "") + (t.value("dual", false) ? " dual " : " ") +
                  std::to_string(all.size()) + " " + last.value("name", "") +
                  (last.value("default", false) ? " default" : "") +
                  (last.value("source", false) ? " source" : "") + "\n";
    }
    EXPECT_EQ(listed, R"(PM_STATE 3 PMS_COMPLETED
PM_TOPOLOGY 10 PMT_UPNP_ENABLED_NAT_OR_FIREWALL
PM_EVENT 4 PME_DIAGNOSTIC_COMPLETED
PM_DIAGNOSTIC_RESULT 44 PMDR_ECHO_SERVER_LAST_ERROR
PM_DIAGNOSTIC_TEST_TYPE 12 PMNTT_TEST_ECHO_MEDIA_LARGE_PACKET
IAdvancedPortManager dual 22 ErrorCanBeDiagnosed
INqDiagnostics 9 ShutdownLogging
_IAdvancedPortManagerEvents 1 Event
IPortManagerUpdateEvent dual 2 PortManager
INetworkDiagnosticEvent dual 6 cookie
ILocalSipProxy dual 5 Stop
AdvancedPortManager 3 _IAdvancedPortManagerEvents default source
LocalSipProxy 1 ILocalSipProxy default
NetworkDiagnosticEvent 1 INetworkDiagnosticEvent default
)");
    // Registered twice, listed, called by ProgID; unregistered, only the shared keys stay.
    const std::string file = kTemp + "invoke.json";
    // Registering into the same file a second time must also succeed.
    ASSERT_EQ(RunNqpm({"register", "--registry", file}).code +
                  RunNqpm({"register", "--registry", file}).code,
              0);
    // The registry command prints each key path, then its values indented four spaces as name =
    // type 'data', with @ for the unnamed value.
    const std::string keys = RunNqpm({"registry", "--registry", file}).out;
    const std::string clsid = "CLSID\\" + GuidToString(CLSID_AdvancedPortManager);
    const std::string progId = "NqPortManager.AdvancedPortManager";
    // The server path is the canonical module path, the ProgID's CurVer points at the ".1" ProgID,
    // and LocalSipProxy is registered alongside.
    for (const std::string& entry :
         {clsid + "\\InprocServer32\n    @ = s '" + std::filesystem::canonical(kModule).string() +
              "'\n    ThreadingModel = s 'Apartment'\n",
          clsid + "\\TypeLib\n    @ = s '" + GuidToString(LIBID_NqPortManagerLib) + "'\n",
          progId + "\\CurVer\n    @ = s '" + progId + ".1'\n",
          "CLSID\\" + GuidToString(CLSID_LocalSipProxy) + "\\InprocServer32\n"}) {
        EXPECT_NE(keys.find(entry), std::string::npos) << entry << keys;
    }
    EXPECT_EQ(keys.find(GuidToString(CLSID_PortManagerUpdateEvent)), std::string::npos)
        << "not registered";
    // ";" separates calls. State succeeds and its JSON result is still printed.
    // ErrorCanBeDiagnosed with "x" fails, its code goes to stderr, and that failure alone makes
    // the exit 1.
    const NqpmRun calls = RunNqpm(
        {"invoke", "--registry", file, "--json", progId, "State", ";", "ErrorCanBeDiagnosed", "x"});
    EXPECT_EQ(calls.code, 1);
    EXPECT_EQ(ParseJson(calls.out)["result"]["name"], "PMS_UNINITIALIZED") << calls.out;
    EXPECT_NE(calls.err.find("0x80020005"), std::string::npos) << calls.err;
    EXPECT_EQ(RunNqpm({"unregister", "--registry", file}).code, 0);
    // After unregistering, only the three root keys remain, and the ProgID no longer resolves.
    EXPECT_EQ(RunNqpm({"registry", "--registry", file}).out, "AppID\nCLSID\nTypeLib\n");
    EXPECT_EQ(RunNqpm({"invoke", "--registry", file, progId, "State"}).code, 1);
    // A hand-written file in the format's header and version shows how d and b values print.
    std::ofstream(file) << R"({"format":"nqportmanager-registry","version":1,"keys":[)"
                        << R"({"path":"A","values":{"v":{"d":31},"w":{"b":"0aff"}}}]})";
    EXPECT_EQ(RunNqpm({"registry", "--registry", file}).out,
              "A\n    v = d '31'\n    w = b '0aff'\n");
    { std::ofstream(file) << "{"; }
    const NqpmRun broken = RunNqpm({"registry", "--registry", file});
    EXPECT_EQ(std::make_pair(broken.code, RunNqpm({"register", "--registry", file}).code),
              std::make_pair(1, 1));
    EXPECT_NE(broken.err.find(file), std::string::npos) << broken.err;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{");
    std::remove(file.c_str());
    // A module that cannot be loaded fails register with exit 1 and names its path.
    const NqpmRun missing = RunNqpm({"register", "--module", "/nonexistent.so"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("/nonexistent.so"), std::string::npos);
}

TEST(LabNqpmDiagnose, ReportsACleanRunAndAFaultOfEachStageWithItsCodeAndTestType) {
    if (!platform::testing::IsRoot() || !testsupport::Stund::IsInstalled()) {
        GTEST_SKIP() << "needs root and stund";
    }
    platform::testing::ScopedNetns ns("nqcli");
    ASSERT_TRUE(ns.IsValid());
    for (const char* ip :
         {"link add nqc0 type veth peer name nqc1", "addr add 10.78.0.2/24 dev nqc0",
          "link set nqc0 up", "link set nqc1 up", "route add default via 10.78.0.1"}) {
        ASSERT_TRUE(ns.Ip(ip)) << ip;
    }
    ASSERT_TRUE(ns.Enter());  // nqpm and the peers started from here live in the namespace
    testsupport::Stund stund;
    std::string why;
    ASSERT_TRUE(stund.Start(&why)) << why;
    const std::string stun = foundation::FormatHostAddress(stund.PrimaryAddress());
    using Fault = testsupport::EchoServer::Fault;
    // A clean run and a fault as the client sees them (every fault: the echo tests).
    const struct {
        Fault fault;
        int code, type;
    } cases[] = {{Fault::kNone, 0, 11}, {Fault::kNoReport, 33, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        testsupport::EchoServer echo({c.fault});
        ASSERT_TRUE(echo.Start());
        const NqpmRun r =
            RunNqpm({"diagnose", "--well-known", "192.0.2.1", "--stun", stun, "--echo",
                     "127.0.0.1:" + std::to_string(echo.Port()), "--timeout", "500", "--json"});
        // Any nonzero error code maps to exit 1.
        EXPECT_EQ(r.code, c.code == 0 ? 0 : 1) << r.err;
        nlohmann::json j = ParseJson(r.out);  // not const: a missing entry reads null
        // Every run reports cookie 1 and eleven tests, the first being a successful "Interface
        // Location Test".
        EXPECT_EQ(nlohmann::json({j["error_code"], j["test_type"], j["cookie"], j["tests"].size(),
                                  j["tests"][0]["text"], j["tests"][0]["error_code"]}),
                  nlohmann::json({c.code, c.type, 1, 11, "Interface Location Test", 0}));
        if (c.code == 0) {
            EXPECT_EQ(j["error_text"], "Success");
            EXPECT_EQ(j["test_type_text"], "Echo Test/Large Packet");
            EXPECT_EQ(j["additional_info"].get<std::string>().rfind("(10.78.0.2:", 0), 0u);
        }
    }
}

}  // namespace

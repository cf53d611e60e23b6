// `nqpm proxy` behind a port restricted cone NAT: sipp registers through it with a real
// Kamailio registrar, which stores the proxy's public contact, and the 200 OK comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/kernel.h"
#include "tests/support/Json.h"
#include "tests/support/NatLab.h"
#include "tests/support/os/process.h"

namespace {

using platform::testing::FindExecutable;
using platform::testing::Process;

constexpr const char* kServer = "203.0.113.1";  // the lab's server host

// Reads the whole file. A file that does not exist yet gives an empty string, which the polling
// loops below treat as "not ready".
std::string Read(const std::string& file) {
    return {std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {}};
}

TEST(LabProxy, SippRegistersWithThePublicContact) {
    // The whole test is skipped when the lab cannot run or when any of the three tools is not
    // found.
    for (const char* tool : {"kamailio", "kamcmd", "sipp"}) {
        if (!testsupport::NatLab::CanRun() || FindExecutable(tool).empty()) {
            GTEST_SKIP() << "needs root, nftables, stund, kamailio and sipp";
        }
    }
    // One directory per process, ending in a slash because file names are appended to it. It holds
    // Kamailio's control socket, the logs and nqpm's output.
    const std::string dir = ::testing::TempDir() + "nqpm-lab-proxy-" +
                            std::to_string(platform::testing::CurrentProcessId()) + "/";
    std::filesystem::create_directories(dir);
    testsupport::NatLab lab{testsupport::NatLab::UniqueName(41), "port-restricted-cone-nat"};
    ASSERT_TRUE(lab.Up());
    // Kamailio in the server's namespace, ready once its control socket answers.
    const auto kamcmd = [&](const std::string& command, std::string* out) {
        return lab.Run(lab.Info("SERVER_NS"),
                       {"kamcmd", "-s", "unix:" + dir + "kamailio_ctl", command}, out);
    };
    Process kamailio;
    ASSERT_TRUE(
        kamailio.Start({"ip", "netns", "exec", lab.Info("SERVER_NS"), "kamailio", "-f",
                        std::string(NQPM_SOURCE_DIR) + "/tests/sipproxy/kamailio/registrar.cfg",
                        "-l", std::string("udp:") + kServer + ":5060", "-DD", "-E", "-Y", dir},
                       dir + "kamailio.log"));
    // Up to 100 tries 50 ms apart, about 5 s, for the control socket to answer.
    for (int i = 0; i < 100 && kamcmd("core.version", nullptr) != 0; ++i) {
        platform::Sleep(50);
    }
    // If Kamailio never answered, the failure message shows its log.
    ASSERT_EQ(kamcmd("core.version", nullptr), 0) << Read(dir + "kamailio.log");
    const std::string client = lab.Info("CLIENT_ADDR");
    Process nqpm;
    ASSERT_TRUE(nqpm.Start(
        {"ip", "netns", "exec", lab.Info("CLIENT_NS"), std::string(NQPM_BINARY_DIR) + "/bin/nqpm",
         "proxy", "--internal", client, "--stun", lab.Info("STUN1"), "--no-upnp", "--sip-proxy",
         std::string(kServer) + ":5060", "--media-proxy", "203.0.113.2", "--duration", "60",
         "--json"},
        dir + "nqpm.out"));
    std::string first;
    // Polls for up to 200 × 50 ms, about 10 s, until nqpm has written a whole first line: the JSON
    // object it prints on starting.
    for (int i = 0; i < 200 && first.find('\n') == std::string::npos; ++i) {
        platform::Sleep(50);
        first = Read(dir + "nqpm.out");
    }
    ASSERT_NE(first.find('\n'), std::string::npos) << "nqpm proxy printed nothing: " << first;
    const auto started = testsupport::ParseJson(first.substr(0, first.find('\n')));
    ASSERT_TRUE(started.is_object());
    const std::string sender = started["sender_endpoint"].get<std::string>();
    const std::string contact = started["public_contact"].get<std::string>();
    // rfind with position 0 is a starts-with test: the sender endpoint must be on the client
    // address, and the contact on the NAT's public address.
    EXPECT_EQ(sender.rfind(client + ":", 0), 0u) << first;
    EXPECT_EQ(contact.rfind(lab.Info("PUBLIC_ADDR") + ":", 0), 0u) << first;
    EXPECT_EQ(started["server"].get<std::string>(), std::string(kServer) + ":5060");
    const std::string log = dir + "uac.log";
    // sipp sends one REGISTER (-m 1) from client port 5062 to the proxy's sender endpoint. It must
    // exit with 0 within 10 s, and its trace goes to uac.log.
    EXPECT_EQ(
        lab.RunInClient({"sipp", "-sf",
                         std::string(NQPM_SOURCE_DIR) + "/tests/sipproxy/sipp/register_uac.xml",
                         sender, "-i", client, "-p", "5062", "-m", "1", "-nostdin", "-trace_logs",
                         "-log_file", log, "-timeout", "10s"}),
        0)
        << Read(log);
    // The 200 OK reached the client with its own contact again.
    EXPECT_NE(Read(log).find("contact Contact: <sip:alice@" + client + ":5062>"), std::string::npos)
        << Read(log);
    std::string dump;
    // The registrar's location dump must hold the contact the proxy rewrote to, not the client's
    // private address.
    ASSERT_EQ(kamcmd("ul.dump", &dump), 0);
    EXPECT_NE(dump.find("Address: sip:alice@" + contact + "\n"), std::string::npos) << dump;
    EXPECT_EQ(nqpm.Stop(5000), 0);  // SIGTERM ends the relay, the process exits 0
    const std::string out = Read(dir + "nqpm.out");
    // The second JSON object, after the first line, is what nqpm prints on exit, with its relay
    // counts.
    const auto finished = testsupport::ParseJson(out.substr(first.find('\n') + 1));
    ASSERT_TRUE(finished.is_object());
    EXPECT_EQ(std::pair(finished["to_server"].get<int>(), finished["to_client"].get<int>()),
              std::pair(1, 1))
        << out;  // the REGISTER and its 200 OK
    if (!HasFailure()) {
        std::filesystem::remove_all(dir);  // kept for a look when the test failed
    }
}

}  // namespace

// The registrar scripts and the file-backed registry they run against.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "NqPortManager/Registrar.h"
#include "NqPortManager/Registry.h"

namespace {

using registry::RegistryKey;
using registry::RegistryValue;
using Type = registry::RegistryValue::Type;

// The AppID script and a class script as the module carries them.
const char kScript[] = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'NqPortManager'
        'NqPortManager.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
    NqPortManager.AdvancedPortManager.1 = s 'AdvancedPortManager Class'
    {
        CLSID = s '{C1A55000-0000-4000-8000-000000000001}'
    }
    NoRemove CLSID
    {
        ForceRemove {C1A55000-0000-4000-8000-000000000001} = s 'AdvancedPortManager Class'
        {
            ProgID = s 'NqPortManager.AdvancedPortManager.1'
            'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            Flags = d '0x1F'
            Blob = b '00ff10'
        }
    }
    Delete Obsolete
}
)";
// The module path holds a space and an apostrophe, and the check on InprocServer32 below expects
// it back exactly, so substituted text must be taken as it stands and not read again as script
// syntax.
const std::map<std::string, std::string> kReplacements = {
    {"MODULE", "/opt/it's here/libNqPortManager.so"},
    {"APPID", "{A9910000-0000-4000-8000-00000000000A}"}};

// A parse failure is only a non-fatal expectation carrying the parser's message, and the script is
// returned as ParseScript left it, so the calling test carries on and its later checks fail.
registry::Script Parsed(const std::string& text) {
    registry::Script script;
    std::string error;
    EXPECT_TRUE(registry::ParseScript(text, kReplacements, script, error)) << error;
    return script;
}

// Reads the value named value (the default value when empty) of the key at a backslash path. The
// two sentinel strings tell a missing key from a key that lacks the value, and they show up in the
// failure message.
std::string Text(const RegistryKey& root, const std::string& path, const std::string& value = "") {
    const RegistryKey* key = root.FindPath(path);
    // When the key is missing, the iterator is value-initialized and never compared, because the
    // next line tests key first.
    const auto it = key != nullptr ? key->values.find(value) : decltype(key->values.end()){};
    return key == nullptr ? "<no key>" : it == key->values.end() ? "<no value>" : it->second.text;
}

// The register pass must match keys and value names in any case, clear an old subtree under
// ForceRemove and carry out Delete. The unregister pass must keep the NoRemove keys and anything
// another component put under them.
TEST(RegistrarScript, RegisterWritesEveryEntryAndUnregisterLeavesOnlyWhatIsShared) {
    RegistryKey root;
    root.Open("CLSID").Open("{C1A55000-0000-4000-8000-000000000001}").Open("Stale");
    // This lands in the existing CLSID key, as the checks on the first spelling and on the
    // unregister result below require.
    root.Open("clsid").Open("{0THER}");  // another component's class, under the same key
    root.Open("Obsolete").Open("Child");
    const registry::Script script = Parsed(kScript);
    registry::RunScript(script, root, true);
    const std::string clsid = "CLSID\\{c1a55000-0000-4000-8000-000000000001}";  // any case
    EXPECT_EQ(Text(root, "AppID\\{A9910000-0000-4000-8000-00000000000A}"), "NqPortManager");
    // The value was written as AppID, so a lower-case value name must find it too.
    EXPECT_EQ(Text(root, "AppID\\NqPortManager.DLL", "appid"), kReplacements.at("APPID"));
    EXPECT_EQ(Text(root, "NqPortManager.AdvancedPortManager.1\\CLSID"),
              "{C1A55000-0000-4000-8000-000000000001}");
    EXPECT_EQ(Text(root, clsid), "AdvancedPortManager Class");
    EXPECT_EQ(Text(root, clsid + "\\InprocServer32"), kReplacements.at("MODULE"));
    EXPECT_EQ(Text(root, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    // 'Programmable' is a bare key, so it exists but has no default value.
    EXPECT_EQ(Text(root, clsid + "\\Programmable"), "<no value>");
    // Stale sat under the class key before the run, and ForceRemove must have dropped it.
    EXPECT_EQ(Text(root, clsid + "\\Stale"), "<no key>") << "ForceRemove keeps no old subkey";
    const RegistryKey& cls = *root.FindPath(clsid);
    // The DWORD was written as '0x1F', so hex is accepted; it is stored in the number field with
    // empty text.
    EXPECT_EQ(cls.subkeys.at("Flags").values.at(""), (RegistryValue{Type::kDword, "", 0x1F, {}}));
    // The binary form '00ff10' gives three bytes, two hex digits each.
    EXPECT_EQ(cls.subkeys.at("Blob").values.at("").bytes, (std::vector<uint8_t>{0, 0xFF, 0x10}));
    EXPECT_EQ(root.Find("Obsolete"), nullptr);
    EXPECT_EQ(root.subkeys.find("clsid")->first, "CLSID") << "the first spelling stays";
    // Unregistering runs the same parsed script with the flag reversed.
    registry::RunScript(script, root, false);
    // Only AppID and CLSID, both NoRemove, may remain; the ProgID key must be gone.
    ASSERT_EQ(root.subkeys.size(), 2u);
    EXPECT_TRUE(root.FindPath("AppID")->subkeys.empty());
    EXPECT_EQ(root.FindPath("CLSID")->subkeys.size(), 1u);
    EXPECT_NE(root.FindPath("CLSID\\{0THER}"), nullptr);
}

// Each bad text goes into a script that already holds one key. The error must contain the expected
// fragment, and the key count must stay 1, so a refused parse leaves its output untouched.
TEST(RegistrarScript, MalformedScriptsAreRefusedWithTheirLine) {
    std::string nested = "HKCR {";
    // With <= the loop adds kMaxScriptDepth + 1 nested blocks, plus the block opened by HKCR.
    for (int i = 0; i <= registry::kMaxScriptDepth; ++i) {
        nested += " A {";
    }
    const std::pair<std::string, std::string> kBad[] = {
        {"HKCR\n{\n  A\n  {\n", "line 5: '}' missing"},
        {"HKCR\n{\n}\n}", "line 4: a root key (HKCR) expected"},
        {"HKLM\n{\n}", "line 1: only HKCR is served, not 'HKLM'"},
        {"HKCR { 'A = s 'x' }", "unterminated quote"},
        {"HKCR { A = q 'x' }", "line 1: unknown value type 'q'"},
        {"HKCR { A = s }", "a value expected after the type"},
        {"HKCR { A = d '12x' }", "'12x' is not a DWORD"},
        {"HKCR { A = d '4294967296' }", "is not a DWORD"},
        {"HKCR { A = b 'abc' }", "binary value of odd length"},
        {"HKCR { A = b 'zz' }", "'zz' is not hex"},
        {"HKCR { val A = s 'x' }", "a named value directly under the root"},
        {"HKCR { A { val = s 'x' } }", "a name expected"},
        {"HKCR { A = s '%NOPE%' }", "unknown replacement %NOPE%"},
        {"HKCR { A = s '50%' }", "'%' without its closing '%'"},
        {"HKCR { '' }", "an empty name"},
        {"HKCR { A\\B }", "line 1: a backslash in the key name 'A\\B'"},
        {std::string("HKCR { \x01\xff", 9) + std::string(1, '\0') + " = s '\n",
         "line 1: unterminated quote"},
        {nested, "blocks nested too deep"},
    };
    for (const auto& [text, expected] : kBad) {
        SCOPED_TRACE(text.substr(0, 40));
        registry::Script script;
        script.keys.emplace_back();
        std::string error;
        EXPECT_FALSE(registry::ParseScript(text, kReplacements, script, error));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        EXPECT_EQ(script.keys.size(), 1u) << "a refused script changes nothing";
    }
    // Quotes, case-insensitive keywords, %% and braces without spaces.
    const registry::Script ok = Parsed("hkcr { noremove 'it''s' { VAL v=s '100%%' }}");
    ASSERT_EQ(ok.keys.size(), 1u);
    EXPECT_EQ(ok.keys[0].flag, registry::ScriptKey::Flag::kNoRemove);
    EXPECT_EQ(ok.keys[0].name, "it's");
    EXPECT_EQ(ok.keys[0].values.at(0).second.text, "100%");
}

// Each test gets its own directory, named by process id and test name, so runs in parallel never
// share a file. It is removed before and after the test.
class RegistryFile : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::remove_all(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The fixture is built after the test starts, so current_test_info is set when this
    // initializer runs.
    const std::filesystem::path dir_ =
        ::testing::TempDir() + "nqpm-registry-" + std::to_string(::getpid()) + "-" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // SetUp removes the sub directory, so the first EditRegistryFile call has to create the path
    // to the file.
    const std::string path_ = (dir_ / "sub" / "registry.json").string();
};

// A registry built from the script, plus awkward names and bytes, must come back equal after a
// write and a read. Malformed JSON must be refused without touching the target, and an unreadable
// file must be neither passed to the editor nor replaced.
TEST_F(RegistryFile, RoundTripsEveryValueTypeAndRefusesWhatItCannotRead) {
    RegistryKey root;
    registry::RunScript(Parsed(kScript), root, true);
    // A non-ASCII key name, a value name starting with a control byte, and a three-byte string
    // with an embedded NUL.
    root.Open("Ünïcode").values["\x01 name"] = {Type::kString, std::string("a\0b", 3), 0, {}};
    std::string error;
    // The editor replaces the whole registry with root and returns true through the comma
    // operator.
    ASSERT_TRUE(registry::EditRegistryFile(
        path_, [&](RegistryKey& r, std::string&) { return r = root, true; }, error))
        << error;
    RegistryKey back;
    ASSERT_TRUE(registry::ReadRegistryFile(path_, back, error)) << error;
    EXPECT_EQ(back, root);
    // Each "\\\\" in the source is two characters, an escaped backslash in JSON, so the path has
    // kMaxKeyDepth + 1 components, which the parser must refuse.
    std::string deep = "A";
    for (size_t i = 0; i < registry::kMaxKeyDepth; ++i) {
        deep += "\\\\A";
    }
    // In order: not JSON, a wrong format name, version 2, a non-string format, a path with an
    // empty component, a negative DWORD, non-hex bytes, an unknown value tag, and the over-deep
    // path.
    const std::string kBadFiles[] = {
        "not json",
        R"({"format":"other","version":1,"keys":[]})",
        R"({"format":"nqportmanager-registry","version":2,"keys":[]})",
        R"({"format":7,"version":1,"keys":[]})",
        R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":"A\\\\B","values":{}}]})",
        R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":"A","values":{"v":{"d":-1}}}]})",
        R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":"A","values":{"v":{"b":"0g"}}}]})",
        R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":"A","values":{"v":{"x":"1"}}}]})",
        R"({"format":"nqportmanager-registry","version":1,"keys":[{"path":")" + deep +
            R"(","values":{}}]})",
    };
    for (const std::string& bad : kBadFiles) {
        SCOPED_TRACE(bad);
        // Each parse goes into a copy of root and must leave it equal to root.
        RegistryKey untouched = root;
        EXPECT_FALSE(registry::ParseRegistry(bad, untouched, error));
        EXPECT_EQ(untouched, root);
    }
    // A file it cannot parse is neither used nor overwritten.
    { std::ofstream(path_, std::ios::binary) << "{ broken"; }
    bool edited = false;
    // The editor would set edited, so a false edited shows it was never called on the broken file.
    EXPECT_FALSE(registry::EditRegistryFile(
        path_, [&](RegistryKey&, std::string&) { return edited = true; }, error));
    EXPECT_FALSE(edited);
    // The broken text must still be there byte for byte.
    std::ifstream in(path_, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ broken");
    // The error must name the file it came from.
    EXPECT_NE(error.find(path_), std::string::npos) << error;
}

// Two threads each add 25 keys with distinct names, one edit per call. Fifty keys afterwards means
// no read-modify-write lost another thread's edit.
TEST_F(RegistryFile, ConcurrentEditsAreAllKept) {
    const auto write = [this](int w) {
        for (int i = 0; i < 25; ++i) {
            std::string error, name = std::to_string(w) + "-" + std::to_string(i);
            EXPECT_TRUE(registry::EditRegistryFile(
                path_, [&](RegistryKey& root, std::string&) { return root.Open(name), true; },
                error))
                << error;
        }
    };
    std::thread other(write, 1);
    write(0);
    other.join();
    RegistryKey root;
    std::string error;
    ASSERT_TRUE(registry::ReadRegistryFile(path_, root, error)) << error;
    EXPECT_EQ(root.subkeys.size(), 50u);
}

}  // namespace

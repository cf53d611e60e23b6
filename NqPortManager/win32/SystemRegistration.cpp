// Registration on Windows: the module's registrar scripts run against the system's registry, and
// its type library registered with oleaut32.
#include "NqPortManager/Registrar.h"
#include "NqPortManager/Registration.h"
#include "automation/NqPortManagerLib.h"
#include "platform/registry.h"
#include "platform/typeinfo.h"

#include <utility>

namespace registry {

namespace {

// A key of the system's registry as RunScriptKey walks it.
class SystemKey {
  public:
    // Wraps a platform::SystemRegistryKey and forwards each call together with its error text, for
    // RunScriptKey.
    SystemKey() = default;
    explicit SystemKey(platform::SystemRegistryKey key) : key_(std::move(key)) {}

    bool IsOpen() const { return key_.IsOpen(); }
    SystemKey Find(const std::string& name) const { return SystemKey(key_.Find(name)); }
    bool Open(const std::string& name, SystemKey& key, std::string& error) const {
        return key_.Open(name, key.key_, error);
    }
    bool Remove(const std::string& name, std::string& error) const {
        return key_.Remove(name, error);
    }
    bool Set(const std::string& name, const RegistryValue& value, std::string& error) const {
        switch (value.type) {
            case RegistryValue::Type::kDword:
                return key_.SetDword(name, value.dword, error);
            case RegistryValue::Type::kBinary:
                return key_.SetBinary(name, value.bytes, error);
            case RegistryValue::Type::kString:
                break;
        }
        // String values fall out of the switch to SetString, as does any type the switch does not
        // list.
        return key_.SetString(name, value.text, error);
    }
    bool RemoveValue(const std::string& name, std::string& error) const {
        return key_.RemoveValue(name, error);
    }

  private:
    platform::SystemRegistryKey key_;
};

// Parses the script, then runs each top-level key under HKEY_CLASSES_ROOT and stops at the first
// failure. Keys written before that failure remain.
bool RunText(const char* text, const std::map<std::string, std::string>& replacements,
             bool registering, std::string& error) {
    Script script;
    if (!ParseScript(text, replacements, script, error)) {
        return false;
    }
    const SystemKey root(platform::SystemRegistryKey::ClassesRoot());
    for (const ScriptKey& key : script.keys) {
        if (!RunScriptKey(key, root, registering, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

HRESULT UpdateSystemRegistration(bool registering, const std::vector<RegisteredClass>& classes,
                                 const std::string& modulePath, std::string& error) {
    std::map<std::string, std::string> replacements = ScriptReplacements(modulePath);
    if (!RunText(kAppIdScript, replacements, registering, error)) {
        // A failure in the AppID script is reported as SELFREG_E_CLASS as well.
        return SELFREG_E_CLASS;
    }
    for (const RegisteredClass& c : classes) {
        replacements["CLASS"] = c.name;
        replacements["CLSID"] = GuidToString(*c.clsid);
        if (!RunText(kClassScript, replacements, registering, error)) {
            return SELFREG_E_CLASS;
        }
    }
    const automation::LibraryDesc& library = automation::NqPortManagerLibrary();
    // Registering hands the module file to the platform. Unregistering goes by the library's GUID
    // and version instead.
    const HRESULT hr = registering
                           ? platform::RegisterModuleTypeLibrary(modulePath, error)
                           : platform::UnregisterModuleTypeLibrary(
                                 *library.guid, library.majorVersion, library.minorVersion, error);
    // Any failed HRESULT from the type library step becomes SELFREG_E_TYPELIB, and its reason
    // stays in error.
    return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

}  // namespace registry

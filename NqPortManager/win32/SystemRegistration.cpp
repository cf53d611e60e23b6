// Registration on Windows: the module's registrar scripts run against the system's registry, and
// its type library registered with oleaut32.
#include "NqPortManager/Registrar.h"
#include "NqPortManager/Registration.h"
#include "automation/NqPortManagerLib.h"
#include "platform/registry.h"
#include "platform/typeinfo.h"

namespace registry {

namespace {

bool SetValue(const platform::SystemRegistryKey& key, const std::string& name,
              const RegistryValue& value, std::string& error) {
    switch (value.type) {
        case RegistryValue::Type::kDword:
            return key.SetDword(name, value.dword, error);
        case RegistryValue::Type::kBinary:
            return key.SetBinary(name, value.bytes, error);
        case RegistryValue::Type::kString:
            break;
    }
    return key.SetString(name, value.text, error);
}

// What RunScript does to the file's tree, key by key on the system's registry.
bool Run(const ScriptKey& k, const platform::SystemRegistryKey& parent, bool registering,
         std::string& error) {
    if (registering) {
        if ((k.flag == ScriptKey::Flag::kDelete || k.flag == ScriptKey::Flag::kForceRemove) &&
            !parent.Remove(k.name, error)) {
            return false;
        }
        if (k.flag == ScriptKey::Flag::kDelete) {
            return true;
        }
        platform::SystemRegistryKey key;
        if (!parent.Open(k.name, key, error) ||
            (k.defaultValue && !SetValue(key, "", *k.defaultValue, error))) {
            return false;
        }
        for (const auto& [name, value] : k.values) {
            if (!SetValue(key, name, value, error)) {
                return false;
            }
        }
        for (const ScriptKey& sub : k.subkeys) {
            if (!Run(sub, key, true, error)) {
                return false;
            }
        }
        return true;
    }
    const platform::SystemRegistryKey key = parent.Find(k.name);
    if (!key.IsOpen() || k.flag == ScriptKey::Flag::kDelete) {
        return true;
    }
    if (k.flag != ScriptKey::Flag::kNoRemove) {
        return parent.Remove(k.name, error);
    }
    for (const auto& value : k.values) {
        if (!key.RemoveValue(value.first, error)) {
            return false;
        }
    }
    for (const ScriptKey& sub : k.subkeys) {
        if (!Run(sub, key, false, error)) {
            return false;
        }
    }
    return true;
}

bool RunText(const char* text, const std::map<std::string, std::string>& replacements,
             bool registering, std::string& error) {
    Script script;
    if (!ParseScript(text, replacements, script, error)) {
        return false;
    }
    const platform::SystemRegistryKey root = platform::SystemRegistryKey::ClassesRoot();
    for (const ScriptKey& key : script.keys) {
        if (!Run(key, root, registering, error)) {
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
    const HRESULT hr = registering
                           ? platform::RegisterModuleTypeLibrary(modulePath, error)
                           : platform::UnregisterModuleTypeLibrary(
                                 *library.guid, library.majorVersion, library.minorVersion, error);
    return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

}  // namespace registry

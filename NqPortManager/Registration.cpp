/*
 * Holds the three registrar scripts and runs them against the registry file in one edit.
 * ScriptReplacements supplies the module-wide %NAME% values, and UpdateRegistration adds %CLASS%
 * and %CLSID% before each class's run of the class script. Before each stage it sets result to
 * that stage's failure code, so a stage that stops the edit is reported by its own HRESULT.
 */
#include "NqPortManager/Registration.h"

#include <map>

#include "NqPortManager/Registrar.h"
#include "NqPortManager/Registry.h"
#include "automation/NqPortManagerLib.h"

namespace registry {

// The AppID container survives unregistration. Only the module's own keys beneath it are removed.
const char kAppIdScript[] = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'NqPortManager'
        'NqPortManager.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// ForceRemove on the CLSID key clears any earlier registration before it is written. Programmable
// is a key that has no value.
const char kClassScript[] = R"(HKCR
{
    NqPortManager.%CLASS%.1 = s '%CLASS% Class'
    {
        CLSID = s '%CLSID%'
    }
    NqPortManager.%CLASS% = s '%CLASS% Class'
    {
        CLSID = s '%CLSID%'
        CurVer = s 'NqPortManager.%CLASS%.1'
    }
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s '%CLASS% Class'
        {
            ProgID = s 'NqPortManager.%CLASS%.1'
            VersionIndependentProgID = s 'NqPortManager.%CLASS%'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            'TypeLib' = s '%LIBID%'
        }
    }
}
)";

// The version key's name comes from %LIBVERSION%, for example "1.0".
const char kTypeLibScript[] = R"(HKCR
{
    NoRemove TypeLib
    {
        ForceRemove %LIBID%
        {
            %LIBVERSION% = s '%LIBHELP%'
            {
                0
                {
                    linux64 = s '%MODULE%'
                }
                FLAGS = s '0'
                HELPDIR = s '%MODULEDIR%'
            }
        }
    }
}
)";

namespace {

bool Run(const char* text, const std::map<std::string, std::string>& replacements, bool registering,
         RegistryKey& root, std::string& error) {
    Script script;
    // Only parsing can fail here, since RunScript on the file tree cannot.
    if (!ParseScript(text, replacements, script, error)) {
        return false;
    }
    RunScript(script, root, registering);
    return true;
}

}  // namespace

std::map<std::string, std::string> ScriptReplacements(const std::string& modulePath) {
    // Keeps the folder with its trailing slash. "/usr/lib/libx.so" gives "/usr/lib/", and a path
    // with no slash gives an empty folder, written as ".".
    const std::string folder = modulePath.substr(0, modulePath.find_last_of('/') + 1);
    const automation::LibraryDesc& library = automation::NqPortManagerLibrary();
    return {
        {"MODULE", modulePath},
        {"MODULEDIR", folder.empty() ? "." : folder},
        {"APPID", GuidToString(APPID_NqPortManager)},
        {"LIBID", GuidToString(*library.guid)},
        {"LIBVERSION",
         std::to_string(library.majorVersion) + "." + std::to_string(library.minorVersion)},
        {"LIBHELP", library.doc},
    };
}

HRESULT UpdateRegistration(bool registering, const std::vector<RegisteredClass>& classes,
                           const std::string& modulePath, const std::string& registryPath,
                           std::string& error) {
    std::map<std::string, std::string> replacements = ScriptReplacements(modulePath);
    HRESULT result = S_OK;
    const auto edit = [&](RegistryKey& root, std::string& why) {
        // If the edit stops here, this code is what gets reported. When EditRegistryFile fails
        // without running edit, result stays S_OK and E_FAIL is returned instead.
        result = SELFREG_E_CLASS;
        if (!Run(kAppIdScript, replacements, registering, root, why)) {
            return false;
        }
        for (const RegisteredClass& c : classes) {
            // Overwritten for each class, so the last class's values remain in the map during the
            // type library script, which does not use them.
            replacements["CLASS"] = c.name;
            replacements["CLSID"] = GuidToString(*c.clsid);
            if (!Run(kClassScript, replacements, registering, root, why)) {
                return false;
            }
        }
        result = SELFREG_E_TYPELIB;
        if (!Run(kTypeLibScript, replacements, registering, root, why)) {
            return false;
        }
        result = S_OK;
        return true;
    };
    if (EditRegistryFile(registryPath, edit, error)) {
        return S_OK;
    }
    return FAILED(result) ? result : E_FAIL;
}

}  // namespace registry

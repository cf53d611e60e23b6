// The client helper of client.h: registry look-up, loading and the entry points of a module.
#include <nqportmanager/client.h>

#include "NqPortManager/Registry.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace nqportmanager {

namespace {

// Casts the export of that name to the pointer type of function. Load checks the required entry
// points for null afterwards, so a lookup that finds nothing shows up there as a missing entry.
template <typename Function>
void Find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(platform::ModuleSymbol(handle, name));
}

// The default value of a key as registration wrote it: in the system's registry where there is
// one (Windows), else in the registry file.
bool ReadRegistered(const std::string& registryPath, const std::string& keyPath,
                    std::string& text) {
#if defined(_WIN32)
    (void)registryPath;
    // The registry file path has no use here. The key is read under HKEY_CLASSES_ROOT, and the
    // empty name selects its default value.
    return platform::SystemRegistryKey::ClassesRoot().ReadString(keyPath, "", text);
#else
    // An empty registryPath falls back to the default file. If that path is empty too, the read
    // fails.
    const std::string path = registryPath.empty() ? registry::DefaultRegistryPath() : registryPath;
    registry::RegistryKey root;
    std::string why;
    // The reason in why is dropped; the caller only learns that nothing was read.
    if (path.empty() || !registry::ReadRegistryFile(path, root, why)) {
        return false;
    }
    const registry::RegistryKey* key = root.FindPath(keyPath);
    // The empty name is the key's default value. A key that exists without one counts as not
    // registered.
    if (key == nullptr || key->values.count("") == 0) {
        return false;
    }
    text = key->values.at("").text;
    return true;
#endif
}

// error is optional, and a null pointer means the caller does not want the reason.
void Report(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

}  // namespace

// Every entry point except LoadRegTypeLib is required. A library missing any of them is unloaded
// again and refused with E_FAIL.
HRESULT Module::Load(const std::string& path, Module& module, std::string* error) {
    std::string why;
    void* handle = platform::LoadModule(path, why);
    if (handle == nullptr) {
        Report(error, why);
        return E_FAIL;
    }
    // Filling a local Module and assigning it only at the end leaves the caller's module unchanged
    // on every failure.
    Module loaded;
    loaded.m_handle = handle;
    loaded.m_path = path;
    Find(handle, "DllGetClassObject", loaded.m_getClassObject);
    Find(handle, "DllCanUnloadNow", loaded.m_canUnloadNow);
    // This export is optional; without it LoadTypeLibrary answers E_NOTIMPL.
    Find(handle, "LoadRegTypeLib", loaded.m_loadTypeLib);
    Find(handle, "NqMessageQueueDescriptor", loaded.m_queueDescriptor);
    Find(handle, "NqPumpPendingMessages", loaded.m_pump);
    Find(handle, "NqRunMessageLoopUntil", loaded.m_runUntil);
    Find(handle, "NqSetDebugOutputSink", loaded.m_setDebugOutput);
    if (loaded.m_getClassObject == nullptr || loaded.m_canUnloadNow == nullptr ||
        loaded.m_queueDescriptor == nullptr || loaded.m_pump == nullptr ||
        loaded.m_runUntil == nullptr || loaded.m_setDebugOutput == nullptr) {
        platform::UnloadModule(handle);
        Report(error, path + " is not an NqPortManager module");
        return E_FAIL;
    }
    module = loaded;
    return S_OK;
}

// Tries the registered InprocServer32 path first, then fallbackPath, and otherwise returns
// REGDB_E_CLASSNOTREG. For example, if the registered library fails to load and fallbackPath is
// non-empty, the result and reason are those of the fallback's Load, and the first reason is
// dropped.
HRESULT Module::LoadForClass(REFCLSID clsid, const std::string& fallbackPath, Module& module,
                             std::string* error, const std::string& registryPath) {
    std::string why;
    std::string registered;
    // The return value is not used; only whether registered holds text decides the next step.
    ReadRegistered(registryPath, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", registered);
    if (!registered.empty() && SUCCEEDED(Load(registered, module, &why))) {
        return S_OK;
    }
    if (!fallbackPath.empty()) {
        return Load(fallbackPath, module, error);
    }
    // Reports "not registered" when nothing was found, else the reason the registered library
    // failed to load.
    Report(error,
           registered.empty() ? "the class " + GuidToString(clsid) + " is not registered" : why);
    return REGDB_E_CLASSNOTREG;
}

// Clears *ppv before anything can fail, so a failed call leaves the caller's pointer null.
HRESULT Module::CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) const {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (m_getClassObject == nullptr) {
        return E_UNEXPECTED;
    }
    ComPtr<IClassFactory> factory;
    const HRESULT hr = m_getClassObject(clsid, IID_IClassFactory, factory.GetVoidAddressOf());
    // Asks the module for its class factory, then creates the instance through it. The ComPtr
    // releases the factory on return, whichever branch is taken.
    return FAILED(hr) ? hr : factory->CreateInstance(outer, riid, ppv);
}

HRESULT Module::CanUnloadNow() const {
    // A Module with no DllCanUnloadNow pointer answers S_OK.
    return m_canUnloadNow != nullptr ? m_canUnloadNow() : S_OK;
}

bool Module::Unload() {
    // Any answer but S_OK keeps the library loaded, for example S_FALSE while the module still
    // holds locks.
    if (m_handle == nullptr || CanUnloadNow() != S_OK) {
        return false;
    }
    const bool unloaded = platform::UnloadModule(m_handle);
    *this = Module();
    return unloaded;
}

void* Module::Symbol(const char* name) const {
    return platform::ModuleSymbol(m_handle, name);
}

HRESULT Module::LoadTypeLibrary(ITypeLib** library) const {
    if (library == nullptr) {
        return E_POINTER;
    }
    *library = nullptr;
    // Asks for version 1.0 of LIBID_NqPortManagerLib in the neutral locale.
    return m_loadTypeLib != nullptr
               ? m_loadTypeLib(LIBID_NqPortManagerLib, 1, 0, LOCALE_NEUTRAL, library)
               : E_NOTIMPL;
}

int Module::MessageQueueDescriptor() const {
    // Without the export the descriptor is -1, and the next two methods give 0.
    return m_queueDescriptor != nullptr ? m_queueDescriptor() : -1;
}

int Module::PumpPendingMessages() const {
    return m_pump != nullptr ? m_pump() : 0;
}

int Module::RunMessageLoopUntil(int (*done)(void* context), void* context, int timeoutMs) const {
    return m_runUntil != nullptr ? m_runUntil(done, context, timeoutMs) : 0;
}

void Module::SetDebugOutputSink(void (*sink)(const char* line, size_t length, void* context),
                                void* context) const {
    if (m_setDebugOutput != nullptr) {
        m_setDebugOutput(sink, context);
    }
}

// A ProgID containing a backslash would name a deeper key, so it is refused. Otherwise the default
// value of "<progId>\CLSID" is parsed as a GUID, for example
// "NqPortManager.AdvancedPortManager\CLSID".
HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid, const std::string& registryPath) {
    std::string text;
    if (progId.find('\\') != std::string::npos ||
        !ReadRegistered(registryPath, progId + "\\CLSID", text) || !GuidFromString(text, &clsid)) {
        return REGDB_E_CLASSNOTREG;
    }
    return S_OK;
}

}  // namespace nqportmanager

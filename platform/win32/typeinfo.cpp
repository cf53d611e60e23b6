/*
 * Finds, registers and unregisters the type library of this module through the OLE automation
 * calls. ModuleTypeLibrary looks a library up by its GUID text in a process-wide cache guarded by
 * a mutex, loading it on the first request from the registered version 1.0 or, failing that, from
 * the file of the module that holds this code. The cache keeps each pointer, or null for a failed
 * load, until static destruction releases them, so the returned pointer is not AddRef'd for the
 * caller.
 */
#include "platform/typeinfo.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/module.h"
#include "platform/win32/handle.h"

namespace platform {

namespace {

// Prefers the registered version 1.0 under locale 0; otherwise loads the library from the file of
// the module holding this function, without registering it. Null means both attempts failed.
ITypeLib* LoadLibraryOf(REFGUID libid) {
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(LoadRegTypeLib(libid, 1, 0, 0, &lib)) && lib != nullptr) {
        return lib;
    }
    // The address of this very function picks the module it was loaded from.
    const std::string file = ModuleFilePath(reinterpret_cast<const void*>(&LoadLibraryOf));
    if (file.empty() || FAILED(LoadTypeLibEx(Wide(file).c_str(), REGKIND_NONE, &lib)) ||
        lib == nullptr) {
        return nullptr;
    }
    return lib;
}

// Loaded once per library, held until the module unloads; a failure is remembered too.
struct LibraryCache {
    std::mutex mutex;
    std::map<std::string, ITypeLib*> libraries;
    // Runs at static destruction and releases each loaded library, skipping the null entries of
    // failed loads.
    ~LibraryCache() {
        for (auto& entry : libraries) {
            if (entry.second != nullptr) {
                entry.second->Release();
            }
        }
    }
} g_cache;

}  // namespace

ITypeLib* ModuleTypeLibrary(REFGUID libid) {
    const std::string key = GuidToString(libid);
    // The lock also covers the load, so concurrent first requests for one GUID load it only once.
    std::lock_guard<std::mutex> lock(g_cache.mutex);
    auto found = g_cache.libraries.find(key);
    if (found == g_cache.libraries.end()) {
        // A null result is stored too, so a failed load is not retried.
        found = g_cache.libraries.emplace(key, LoadLibraryOf(libid)).first;
    }
    return found->second;
}

HRESULT RegisterModuleTypeLibrary(const std::string& modulePath, std::string& error) {
    std::wstring path = Wide(modulePath);
    // The folder keeps its trailing separator, e.g. "C:\m\x.dll" gives "C:\m\"; a path with no
    // separator gives an empty folder, passed on as a null help directory.
    std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr) || lib == nullptr) {
        error = "cannot load the type library of " + modulePath;
        // A success code with no library still reports E_FAIL.
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = RegisterTypeLib(lib, path.data(), folder.empty() ? nullptr : folder.data());
    lib->Release();
    if (FAILED(hr)) {
        error = "cannot register the type library of " + modulePath;
    }
    return hr;
}

HRESULT UnregisterModuleTypeLibrary(REFGUID libid, WORD major, WORD minor, std::string& error) {
    BSTR path = nullptr;
    // A library that is not registered under this version counts as already unregistered: S_OK,
    // and error untouched.
    if (FAILED(QueryPathOfRegTypeLib(libid, major, minor, LOCALE_NEUTRAL, &path))) {
        return S_OK;
    }
    SysFreeString(path);
    // Removes the 64-bit registration under the neutral locale.
    const HRESULT hr = UnRegisterTypeLib(libid, major, minor, LOCALE_NEUTRAL, SYS_WIN64);
    if (FAILED(hr)) {
        error = "cannot unregister the type library " + GuidToString(libid);
    }
    return hr;
}

}  // namespace platform

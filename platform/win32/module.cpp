/*
 * Windows loader and COM calls. Given an address, it returns the path of the module that holds it.
 * It loads, looks up and frees libraries, converting UTF-8 paths to wide. It also creates
 * registered in-process COM objects and loads registered type libraries.
 */
#include "platform/module.h"

#include <windows.h>

#include "platform/win32/handle.h"

namespace platform {

std::string ModuleFilePath(const void* address) {
    HMODULE module = nullptr;
    // FROM_ADDRESS treats the pointer as an address inside the module. UNCHANGED_REFCOUNT leaves
    // the module's count alone, so nothing needs freeing.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A truncated name fills the whole buffer, so n equal to the size means grow and retry:
        // 260, 520, 1040 and so on.
        if (n < path.size()) {
            path.resize(n);
            return Utf8(path);
        }
        // Doubling stops once the buffer reaches 32768 wide characters.
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

void* LoadModule(const std::string& path, std::string& error) {
    // For an absolute path, the library's dependencies are searched from its own folder first.
    HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        error = "cannot load " + path + ": " + SystemErrorText(GetLastError());
    }
    return reinterpret_cast<void*>(module);
}

void* ModuleSymbol(void* module, const char* name) {
    return module != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name))
               : nullptr;
}

bool UnloadModule(void* module) {
    return module != nullptr && FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

HRESULT CreateRegisteredInstance(REFCLSID clsid, REFIID riid, void** ppv) {
    // Joined once per thread and never left: the objects live as long as the thread's client.
    thread_local const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) {
        return apartment;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

HRESULT LoadRegisteredTypeLibrary(REFGUID libid, WORD major, WORD minor, ITypeLib** library) {
    return LoadRegTypeLib(libid, major, minor, LOCALE_NEUTRAL, library);
}

}  // namespace platform

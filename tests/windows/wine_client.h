// What the Windows tests do as a COM client of the DLL under Wine.
#pragma once

#include <string>

#include <nqportmanager/NqPortManager.h>

namespace wineclient {

// The build tree's path as Wine sees it: drive Z: is the host's root.
inline std::wstring WinePath(const std::string& unixPath) {
    std::wstring path = L"Z:";
    for (const char c : unixPath) {
        path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
    }
    return path;
}

// A property read late-bound, as a script reads it: its DISPID by name into id, then Invoke
// into result (initialised here). The first failure's result.
inline HRESULT GetByName(IDispatch* dispatch, const char* name, DISPID& id, VARIANT& result) {
    VariantInit(&result);
    BStr text(name);
    LPOLESTR names[] = {text.Get()};
    id = DISPID_UNKNOWN;
    const HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_NEUTRAL, &id);
    if (FAILED(hr)) {
        return hr;
    }
    DISPPARAMS none{};
    return dispatch->Invoke(id, IID_NULL, LOCALE_NEUTRAL, DISPATCH_PROPERTYGET, &none, &result,
                            nullptr, nullptr);
}

}  // namespace wineclient

/*
 * Loads the port-manager module, or on Windows without a path leaves object creation to the
 * registered COM server, and serves objects and the type library from whichever source the
 * constructor chose. m_registered, set only by the constructor, selects that source in Create and
 * LoadTypeLibrary. In the registered case Create loads m_module from the first object it gets, so
 * RunUntil and ConfigureLogging then work on the module COM loaded.
 */
#include "tools/nqpm/ModuleClient.h"

#include <cstdio>
#include <stdexcept>

#include "platform/message.h"
#include "platform/module.h"

namespace nqpm {

std::string ModuleBesideNqpm() {
    // The address of this function locates the image nqpm runs from.
    const std::string self =
        platform::ModuleFilePath(reinterpret_cast<const void*>(&ModuleBesideNqpm));
#if defined(_WIN32)
    // With no separator, find_last_of yields npos and npos + 1 wraps to 0, leaving just the file
    // name.
    return self.substr(0, self.find_last_of("\\/") + 1) + "NqPortManager.dll";
#else
    return self.substr(0, self.find_last_of('/') + 1) + "../lib/libNqPortManager.so";
#endif
}

LogSettings LogSettingsOf(const Options& options) {
    LogSettings log;
    // When neither option is given, level stays empty, and ConfigureLogging then does nothing.
    if (options.Has("log-level") || options.Has("log-folder")) {
        // A folder alone still turns logging on, at level 2.
        log.level =
            options.Has("log-level") ? static_cast<int>(options.Integer("log-level", 0, 4)) : 2;
    }
    if (options.Has("log-folder")) {
        log.folder = options.Value("log-folder");
    }
    return log;
}

ModuleClient::ModuleClient(const std::string& modulePath) {
#if defined(_WIN32)
    if (modulePath.empty()) {
        // Nothing is loaded here; Create fills m_module later.
        m_registered = true;
        return;
    }
#endif
    std::string error;
    const HRESULT hr = modulePath.empty()
                           ? nqportmanager::Module::LoadForClass(
                                 CLSID_AdvancedPortManager, ModuleBesideNqpm(), m_module, &error)
                           : nqportmanager::Module::Load(modulePath, m_module, &error);
    if (FAILED(hr)) {
        throw std::runtime_error("cannot load the module: " + error);
    }
}

HRESULT ModuleClient::Create(REFCLSID clsid, REFIID riid, void** ppv) const {
#if defined(_WIN32)
    if (m_registered) {
        const HRESULT hr = platform::CreateRegisteredInstance(clsid, riid, ppv);
        if (hr == REGDB_E_CLASSNOTREG) {
            std::fprintf(stderr,
                         "nqpm: the class is not registered (regsvr32 NqPortManager.dll, "
                         "or --module PATH)\n");
        }
        // The first pointer in a COM object is its vtable pointer, which lies inside the server
        // module. Load's result is ignored, so m_module can stay unloaded.
        if (SUCCEEDED(hr) && !m_module.IsLoaded()) {
            // The module that holds the object's vtable, which COM has loaded already.
            nqportmanager::Module::Load(platform::ModuleFilePath(*static_cast<void**>(*ppv)),
                                        m_module);
        }
        return hr;
    }
#endif
    return m_module.CreateInstance(clsid, nullptr, riid, ppv);
}

HRESULT ModuleClient::LoadTypeLibrary(ITypeLib** library) const {
#if defined(_WIN32)
    if (m_registered) {
        return platform::LoadRegisteredTypeLibrary(LIBID_NqPortManagerLib, 1, 0, library);
    }
#endif
    return m_module.LoadTypeLibrary(library);
}

bool ModuleClient::RunUntil(const std::function<bool()>& done, int timeoutMs) const {
    platform::WatchInMessageLoop(m_module.MessageQueueDescriptor());
    return platform::RunMessageLoopUntil(
        [&] {
            // Pumping first lets module callbacks change what done() checks.
            m_module.PumpPendingMessages();
            return done();
        },
        timeoutMs);
}

void ModuleClient::ConfigureLogging(const LogSettings& settings, IUnknown* object) const {
    if (!settings.level && !settings.folder) {
        return;
    }
    ComPtr<INqDiagnostics> diagnostics;
    if (object == nullptr ||
        FAILED(object->QueryInterface(IID_INqDiagnostics, diagnostics.GetVoidAddressOf()))) {
        return;
    }
    // The sink is set only once the object has answered for INqDiagnostics.
    m_module.SetDebugOutputSink(
        [](const char* line, size_t length, void*) { std::fwrite(line, 1, length, stderr); },
        nullptr);
    // Without a folder an empty BStr is passed.
    BStr folder = settings.folder ? BStr(*settings.folder) : BStr();
    BStr prefix("nqpm");
    BStr extension(".log");
    diagnostics->InitializeLogging(folder.Get(), prefix.Get(), extension.Get(),
                                   settings.level.value_or(2), VARIANT_TRUE);
}

}  // namespace nqpm

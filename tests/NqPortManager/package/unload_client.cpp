// A client that loads the module at run time instead of linking it: the class found by ProgID in
// the registry, created and released, and the module unloaded once it answers S_OK.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <nqportmanager/client.h>

int main() {
    CLSID clsid{};
    nqportmanager::Module module;
    std::string error;
    ComPtr<IAdvancedPortManager> pm;
    PM_STATE state = PMS_COMPLETED;
    const bool works =
        SUCCEEDED(nqportmanager::CLSIDFromProgID("NqPortManager.AdvancedPortManager", clsid)) &&
        SUCCEEDED(nqportmanager::Module::LoadForClass(clsid, "", module, &error)) &&
        module.Symbol("SysAllocString") != nullptr &&
        SUCCEEDED(module.CreateInstance(clsid, nullptr, IID_IAdvancedPortManager,
                                        pm.GetVoidAddressOf())) &&
        SUCCEEDED(pm->get_State(&state)) && state == PMS_UNINITIALIZED;
    const std::string path = module.Path();
    pm.Reset();
    if (!works || module.CanUnloadNow() != S_OK || !module.Unload() ||
        dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "unload_client: %s does not work or stays loaded: %s\n", path.c_str(),
                     error.c_str());
        return 1;
    }
    return 0;
}

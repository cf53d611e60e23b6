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
    if (FAILED(nqportmanager::CLSIDFromProgID("NqPortManager.AdvancedPortManager", clsid)) ||
        FAILED(nqportmanager::Module::LoadForClass(clsid, "", module, &error)) ||
        module.Symbol("SysAllocString") == nullptr ||
        FAILED(module.CreateInstance(clsid, nullptr, IID_IAdvancedPortManager,
                                     pm.GetVoidAddressOf())) ||
        FAILED(pm->get_State(&state)) || state != PMS_UNINITIALIZED) {
        std::fprintf(stderr, "unload_client: the registered class does not work: %s\n",
                     error.c_str());
        return 1;
    }
    const std::string path = module.Path();
    pm.Reset();
    if (module.CanUnloadNow() != S_OK || !module.Unload() ||
        dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        std::fprintf(stderr, "unload_client: %s stays loaded after the last release\n",
                     path.c_str());
        return 1;
    }
    std::printf("unloaded %s\n", path.c_str());
    return 0;
}

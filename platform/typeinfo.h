// The module's type library where the platform keeps type libraries (oleaut32 on Windows): the
// registered library first, else the one embedded in the module's file. IDispatch of the dual
// interfaces is then served by the platform from it. Linux has no such service: the module
// describes its library itself (automation/).
#pragma once

#include "platform/system_names.h"

#include <nqportmanager/com.h>

#include <string>

namespace platform {

// Library libid 1.0, loaded once and held until the module unloads (no reference is added).
// Null where there is none.
ITypeLib* ModuleTypeLibrary(REFGUID libid);

// The library embedded in the module file registered with the platform (its path the module's,
// its help folder the module's folder), and that registration removed again; a library that is
// not registered is no failure to remove. The platform's result, with the reason in error.
HRESULT RegisterModuleTypeLibrary(const std::string& modulePath, std::string& error);
HRESULT UnregisterModuleTypeLibrary(REFGUID libid, WORD major, WORD minor, std::string& error);

}  // namespace platform

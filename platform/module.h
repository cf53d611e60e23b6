// The loaded module a piece of code belongs to.
#pragma once

#include "platform/system_names.h"

#include <string>

#include <nqportmanager/com.h>

namespace platform {

// The full path of the executable or shared library that holds the address; empty when the
// loader does not know it.
std::string ModuleFilePath(const void* address);

}  // namespace platform

namespace platform {

// A shared library loaded for good: it stays loaded until UnloadModule, which the owner calls
// only once the module says it may go. Null with the loader's reason in error.
void* LoadModule(const std::string& path, std::string& error);
void* ModuleSymbol(void* module, const char* name);
bool UnloadModule(void* module);

}  // namespace platform

#if defined(_WIN32)
namespace platform {

// An object of a class registered with the system's COM (Windows): its in-process server
// created by CoCreateInstance, in a single-threaded apartment that the calling thread joins
// for good.
HRESULT CreateRegisteredInstance(REFCLSID clsid, REFIID riid, void** ppv);
// The registered type library libid (major.minor), with a reference for the caller.
HRESULT LoadRegisteredTypeLibrary(REFGUID libid, WORD major, WORD minor, ITypeLib** library);

}  // namespace platform
#endif

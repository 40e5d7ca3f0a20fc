// TAMBRIX01.dll as the hosts under Wine load it: by LoadLibrary and its
// entry points by name, as a program of the library's users would.
#pragma once

#include "tambrix01/FlashTool.h"

#include <windows.h>

struct HostLibrary {
    HMODULE module = nullptr;
    PFN_DestroyFlashTool destroy = nullptr;
    // Null when the DLL or its entry points cannot be had.
    CFlashTool* tool = nullptr;
};

// Through void*: FARPROC casts to no other function type without a warning.
inline void* Symbol(HMODULE module, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// A tool of the DLL at path, logging into flash.log of the current
// directory, where the scripts read it.
inline HostLibrary LoadFlashTool(const char* path)
{
    HostLibrary library;
    library.module = LoadLibraryA(path);
    if (!library.module)
        return library;
    auto create = reinterpret_cast<PFN_CreateFlashTool>(Symbol(library.module, "CreateFlashTool"));
    library.destroy = reinterpret_cast<PFN_DestroyFlashTool>(Symbol(library.module, "DestroyFlashTool"));
    library.tool = create && library.destroy ? create() : nullptr;
    if (library.tool) {
        LogFileSettings log = {LOG_TO_FILE, L"flash.log", 3};
        library.tool->SetSetting(CFS_LOGFILE, &log, sizeof log);
    }
    return library;
}

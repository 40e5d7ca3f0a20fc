// A Windows host program for the real-time flash under Wine: it writes the
// firmware file and the areas the device must hold afterwards into the
// current directory, loads TAMBRIX01.dll with LoadLibrary and flashes the
// file through a COM port. flash_over_com.sh starts the simulator behind the
// port and compares what it dumps.
// Usage: flash_host DLL PORT; exit code: FlashScanner's result, 100 when the
// library or the files cannot be had.
#include "FlashHostFiles.h"
#include "HostLibrary.h"
#include "tambrix01/FlashTool.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kNoLibrary = 100;

std::wstring Widen(const char* text)
{
    std::string narrow = text;
    return std::wstring(narrow.begin(), narrow.end());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: flash_host DLL PORT\n");
        return kNoLibrary;
    }
    if (!WriteFlashHostFiles()) {
        std::printf("cannot write the firmware files\n");
        return kNoLibrary;
    }

    HostLibrary library = LoadFlashTool(argv[1]);
    CFlashTool* tool = library.tool;
    if (!tool) {
        std::printf("cannot load %s\n", argv[1]);
        return kNoLibrary;
    }

    uint64_t interface = INTERFACE_RS232;
    tool->SetSetting(CFS_INTERFACE, &interface, sizeof interface);
    std::wstring port = Widen(argv[2]);
    tool->SetSetting(CFS_PORTNAME, port.data(), port.size());
    WIN32_232_SETTINGS serial{};
    serial.dcb.DCBlength = sizeof serial.dcb;
    serial.dcb.BaudRate = 115200;
    serial.dcb.fBinary = 1;
    serial.dcb.fDtrControl = DTR_CONTROL_ENABLE;
    serial.dcb.fRtsControl = RTS_CONTROL_ENABLE;
    serial.dcb.ByteSize = 8;
    serial.dcb.Parity = NOPARITY;
    serial.dcb.StopBits = ONESTOPBIT;
    tool->SetSetting(CFS_WIN32_232_SETTINGS, &serial, sizeof serial);

    DWORD start = GetTickCount();
    uint32_t result = tool->FlashScanner(0, L"firmware.mocf");
    std::printf("FlashScanner on %s: result %u after %.1f s\n", argv[2], result, (GetTickCount() - start) / 1000.0);
    library.destroy(tool);
    FreeLibrary(library.module);
    return static_cast<int>(result);
}

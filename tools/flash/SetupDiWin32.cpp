/*
 * Turns one device interface enumerated by SetupDi into the path that CreateFile opens.
 */
#include "SetupDiWin32.h"

#include <vector>

namespace flasher {

std::wstring InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data)
{
    DWORD size = 0;
    // The first call, with no buffer, only reports the size that the detail needs.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
    // A size smaller than the fixed header means SetupDi gave no detail, so there is nothing to
    // read.
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return L"";
    std::vector<BYTE> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize must be the size of the fixed structure, not the buffer size; the variable-length
    // DevicePath follows it in the buffer.
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
        return L"";
    return detail->DevicePath;
}

} // namespace flasher

/*
 * Lists the ports a flasher can use on Windows: the serial ports from the registry's serial device
 * map, followed by the present HID device interfaces with the vendor and product ids read from
 * their paths. ListPorts is the only entry point and fills one vector, serial ports first.
 * HidNodeIds exists here only to report that udev rules do not apply on Windows.
 */
#include "Ports.h"
#include "UdevRule.h"

#include "SetupDiWin32.h"
#include "Text.h"

#include <cwctype>
#include <vector>
#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

namespace flasher {

namespace {

// "...vid_f0f0&pid_0a01..." in a device path; -1 when absent.
int IdAfter(const std::wstring& path, const wchar_t* tag)
{
    // Lowercasing lets "VID_" and "PID_" in a path match the lowercase tags.
    std::wstring lower = path;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    size_t at = lower.find(tag);
    // The +4 skips the tag, and both tags used here are four characters long. For
    // "...vid_f0f0&pid_0a01...", wcstol reads "f0f0" and stops at '&', giving 0xF0F0 = 61680. If
    // no hex digits follow, the result is 0.
    return at == std::wstring::npos ? -1 : static_cast<int>(std::wcstol(lower.c_str() + at + 4, nullptr, 16));
}

void AddSerialPorts(std::vector<PortInfo>& ports)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    // Any non-success result ends the loop, including the end of the values.
    for (DWORD index = 0;; ++index) {
        wchar_t driver[256], port[256];
        // driverSize counts characters but portSize counts bytes, because RegEnumValueW measures
        // the value name and the data differently.
        DWORD driverSize = 256, portSize = sizeof port, type = 0;
        LONG r = RegEnumValueW(key, index, driver, &driverSize, nullptr, &type,
                               reinterpret_cast<BYTE*>(port), &portSize);
        if (r != ERROR_SUCCESS)
            break;
        // Only string values name a port, so other types are skipped.
        if (type != REG_SZ)
            continue;
        PortInfo info;
        info.kind = "serial";
        // The byte count returned is turned into characters and bounded by wcsnlen, so data
        // without a terminator does not read past what was returned.
        info.name = Narrow(std::wstring(port, wcsnlen(port, portSize / sizeof(wchar_t))));
        info.description = Narrow(driver);
        ports.push_back(info);
    }
    RegCloseKey(key);
}

void AddHidDevices(std::vector<PortInfo>& ports)
{
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &data); ++index) {
        std::wstring path = InterfacePath(set, data);
        // Interfaces whose detail SetupDi cannot give are left out rather than listed with an
        // empty name.
        if (path.empty())
            continue;
        PortInfo info;
        info.kind = "hid";
        info.name = Narrow(path);
        // Each id is -1 when the path lacks its tag.
        info.vendorId = IdAfter(path, L"vid_");
        info.productId = IdAfter(path, L"pid_");
        ports.push_back(info);
    }
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace

std::vector<PortInfo> ListPorts()
{
    std::vector<PortInfo> ports;
    AddSerialPorts(ports);
    AddHidDevices(ports);
    return ports;
}

} // namespace flasher

namespace flasher {

bool HidNodeIds(const std::string&, UsbIds&, std::string& error)
{
    // Always fails on Windows, with this text as the reason.
    error = "udev rules are for Linux; Windows gives every user its HID devices";
    return false;
}

} // namespace flasher

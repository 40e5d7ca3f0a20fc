// Windows only: what the flasher reads of SetupDi's device interfaces.
#pragma once

#include <string>

#include <windows.h>

#include <setupapi.h>

namespace flasher {

// The device path of one enumerated interface (as CreateFile opens it);
// empty when SetupDi gives no detail for it.
std::wstring InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data);

} // namespace flasher

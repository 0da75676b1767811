// Host build only: what stands behind the Win32 calls that reach the cards'
// driver, the device-interface enumeration, the process token and the shutdown.
// On Windows those are the system's; on the host a driver fills this table (the
// simulator does, as soon as it is linked in). Without one, the host behaves like
// a machine on which the cards' driver is not installed.
#pragma once

#include "platform/DriverCalls.h"
#include "platform/HostWin32.h"

namespace merlox::host {

struct HostDriverTable {
  driver_calls::SetupDiGetClassDevsAFn SetupDiGetClassDevsA;
  driver_calls::SetupDiEnumDeviceInterfacesFn SetupDiEnumDeviceInterfaces;
  driver_calls::SetupDiGetDeviceInterfaceDetailAFn SetupDiGetDeviceInterfaceDetailA;
  driver_calls::SetupDiDestroyDeviceInfoListFn SetupDiDestroyDeviceInfoList;
  driver_calls::CreateFileAFn CreateFileA;
  driver_calls::DeviceIoControlFn DeviceIoControl;
  // Closes the driver's handles (devices, tokens); false for a handle it does not know.
  driver_calls::CloseHandleFn CloseHandle;
  driver_calls::LookupPrivilegeValueAFn LookupPrivilegeValueA;
  driver_calls::OpenProcessTokenFn OpenProcessToken;
  driver_calls::AdjustTokenPrivilegesFn AdjustTokenPrivileges;
  driver_calls::ExitWindowsExFn ExitWindowsEx;
};

// Puts a driver behind the seam (null: none). The table must outlive its use.
void SetHostDriver(const HostDriverTable* table);

}  // namespace merlox::host

// The calls through which the library reaches the cards' driver, the device
// enumeration, the process token and the shutdown: the one place their signatures
// are written. The host's driver table, the simulator's stand-ins, the shared
// simulator's client and the import patch on Windows all take these types, so a
// stand-in whose signature drifts from the call it replaces does not compile, on
// either build. Each type is checked here against the declaration the library
// itself calls: Windows's own headers, or the host's stand-in (HostWin32.h).
#pragma once

#include <type_traits>

#include "platform/Win32.h"

namespace merlox::driver_calls {

using SetupDiGetClassDevsAFn = HDEVINFO(WINAPI*)(const GUID*, PCSTR, HWND, DWORD);
using SetupDiEnumDeviceInterfacesFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                                    PSP_DEVICE_INTERFACE_DATA);
using SetupDiGetDeviceInterfaceDetailAFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD,
                                                         LPDWORD, PSP_DEVINFO_DATA);
using SetupDiDestroyDeviceInfoListFn = BOOL(WINAPI*)(HDEVINFO);
using CreateFileAFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
using DeviceIoControlFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD,
                                        LPOVERLAPPED);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
using LookupPrivilegeValueAFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, PLUID);
using OpenProcessTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using AdjustTokenPrivilegesFn = BOOL(WINAPI*)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD,
                                              PTOKEN_PRIVILEGES, PDWORD);
using ExitWindowsExFn = BOOL(WINAPI*)(UINT, DWORD);

// One call as a module imports it: the DLL it comes from, as the linker writes it
// into MERLOX.dll's import table, and its name there. The type travels with it, so
// that whatever is put in its place is checked against it.
template <typename Fn>
struct Import {
  const char* dll;
  const char* name;
};

inline constexpr Import<SetupDiGetClassDevsAFn> kSetupDiGetClassDevsA{"SETUPAPI.dll",
                                                                      "SetupDiGetClassDevsA"};
inline constexpr Import<SetupDiEnumDeviceInterfacesFn> kSetupDiEnumDeviceInterfaces{
    "SETUPAPI.dll", "SetupDiEnumDeviceInterfaces"};
inline constexpr Import<SetupDiGetDeviceInterfaceDetailAFn> kSetupDiGetDeviceInterfaceDetailA{
    "SETUPAPI.dll", "SetupDiGetDeviceInterfaceDetailA"};
inline constexpr Import<SetupDiDestroyDeviceInfoListFn> kSetupDiDestroyDeviceInfoList{
    "SETUPAPI.dll", "SetupDiDestroyDeviceInfoList"};
inline constexpr Import<CreateFileAFn> kCreateFileA{"KERNEL32.dll", "CreateFileA"};
inline constexpr Import<DeviceIoControlFn> kDeviceIoControl{"KERNEL32.dll", "DeviceIoControl"};
inline constexpr Import<CloseHandleFn> kCloseHandle{"KERNEL32.dll", "CloseHandle"};
inline constexpr Import<LookupPrivilegeValueAFn> kLookupPrivilegeValueA{"ADVAPI32.dll",
                                                                        "LookupPrivilegeValueA"};
inline constexpr Import<OpenProcessTokenFn> kOpenProcessToken{"ADVAPI32.dll", "OpenProcessToken"};
inline constexpr Import<AdjustTokenPrivilegesFn> kAdjustTokenPrivileges{"ADVAPI32.dll",
                                                                        "AdjustTokenPrivileges"};
inline constexpr Import<ExitWindowsExFn> kExitWindowsEx{"USER32.dll", "ExitWindowsEx"};

// The types are those of the functions the library calls.
static_assert(std::is_same_v<SetupDiGetClassDevsAFn, decltype(&::SetupDiGetClassDevsA)>);
static_assert(
    std::is_same_v<SetupDiEnumDeviceInterfacesFn, decltype(&::SetupDiEnumDeviceInterfaces)>);
static_assert(std::is_same_v<SetupDiGetDeviceInterfaceDetailAFn,
                             decltype(&::SetupDiGetDeviceInterfaceDetailA)>);
static_assert(
    std::is_same_v<SetupDiDestroyDeviceInfoListFn, decltype(&::SetupDiDestroyDeviceInfoList)>);
static_assert(std::is_same_v<CreateFileAFn, decltype(&::CreateFileA)>);
static_assert(std::is_same_v<DeviceIoControlFn, decltype(&::DeviceIoControl)>);
static_assert(std::is_same_v<CloseHandleFn, decltype(&::CloseHandle)>);
static_assert(std::is_same_v<LookupPrivilegeValueAFn, decltype(&::LookupPrivilegeValueA)>);
static_assert(std::is_same_v<OpenProcessTokenFn, decltype(&::OpenProcessToken)>);
static_assert(std::is_same_v<AdjustTokenPrivilegesFn, decltype(&::AdjustTokenPrivileges)>);
static_assert(std::is_same_v<ExitWindowsExFn, decltype(&::ExitWindowsEx)>);

}  // namespace merlox::driver_calls

/*
 * Gives each setup, device-file and I/O-control call of Win32 shape a body that forwards to the
 * Driver singleton, and keeps no state of its own. SimCloseHandle is the one routing point: it
 * sends a device handle to the Driver, a token handle to System, and any other handle to the
 * system's CloseHandle on Windows. On other hosts that last case fails with ERROR_INVALID_HANDLE.
 */
#include "model/SimWin32Api.h"

#include "model/SimDriver.h"
#include "model/SimSystem.h"

namespace merlox::sim {

// Arguments pass through unchanged; the return value and any last-error come from Driver.
HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                        DWORD Flags) {
  return Driver::Instance().GetClassDevs(ClassGuid, Enumerator, hwndParent, Flags);
}

BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                           PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  return Driver::Instance().EnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid,
                                                 MemberIndex, DeviceInterfaceData);
}

BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  return Driver::Instance().GetDeviceInterfaceDetail(
      DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
      RequiredSize, DeviceInfoData);
}

BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  return Driver::Instance().DestroyDeviceInfoList(DeviceInfoSet);
}

HANDLE WINAPI SimCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                             HANDLE hTemplateFile) {
  return Driver::Instance().CreateFile(lpFileName, dwDesiredAccess, dwShareMode,
                                       lpSecurityAttributes, dwCreationDisposition,
                                       dwFlagsAndAttributes, hTemplateFile);
}

BOOL WINAPI SimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  return Driver::Instance().IoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                      lpOutBuffer, nOutBufferSize, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI SimCloseHandle(HANDLE hObject) {
  // The driver's range is tested before the token range, so a value that falls in both would be
  // closed by the driver.
  if (Driver::IsDeviceHandle(hObject)) return Driver::Instance().Close(hObject);
  // CloseToken records a violation and fails if the token value is in range but not open.
  if (System::IsTokenHandle(hObject)) return System::Instance().CloseToken(hObject);
#ifdef _WIN32
  // On Windows, a handle in neither simulated range is passed to the system's CloseHandle.
  return CloseHandle(hObject);
#else
  // Off Windows there is no system call to fall back on, so an unrecognised handle returns FALSE.
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
#endif
}

}  // namespace merlox::sim

/*
 * Stands in for the SetupDi, CreateFile, DeviceIoControl, CloseHandle and ExitWindowsEx calls of a
 * process that shares a simulator. Each function encodes its arguments with a wire Writer, sends
 * them through RemoteClient::Call, and decodes the reply with a Reader. The WINAPI forms use the
 * one process-wide client, and the client-taking forms serve the same encoding on any connection.
 * A pointer argument travels as a presence byte, followed by its bytes only where the simulator
 * needs its contents, so the simulator can rebuild null and non-null arguments alike. A missing or
 * short reply becomes failure with kSimulatorGone. A well-formed reply's ok flag and error code go
 * through Outcome, and the caller's memory is written only after the reply has passed its checks.
 */
#include "shared/SimRemoteDriver.h"

#include <cstring>

#include "model/SimDriver.h"
#include "shared/SimRemoteCalls.h"
#include "model/SimSystem.h"
#include "model/SimWin32Api.h"
#include "platform/CallerMemory.h"

namespace merlox::sim {
namespace {

using wire::Kind;
using wire::Reader;
using wire::Writer;

// A device-information buffer the simulator takes; the library's are far smaller.
constexpr DWORD kMaxDetailSize = 65536;

// Sets the last error and returns FALSE, so a failure path is one return; the functions that
// return a handle call SetLastError themselves instead.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Sends the request; the reply's reader, or nothing (last error set) when the
// simulator did not answer.
struct Reply {
  std::vector<uint8_t> payload;
  // The reader is made over this struct's own payload member, and Call fills that member
  // afterwards by assigning into it.
  Reader reader{payload};
};

// Returns null, with kSimulatorGone as the last error, when the client yields no payload (the
// simulator gone or the request refused); the callers then return their own failure value without
// touching the last error again.
std::unique_ptr<Reply> Call(RemoteClient& client, Kind kind, const Writer& request) {
  auto payload = client.Call(kind, request.payload());
  if (!payload) {
    SetLastError(kSimulatorGone);
    return nullptr;
  }
  // Made on the heap before the payload is filled, so the Reply, and the member its reader was
  // made over, keeps one address however the pointer is passed on.
  auto reply = std::make_unique<Reply>();
  reply->payload = std::move(*payload);
  return reply;
}

// The common ending of a reply: success, or failure with the simulator's error.
BOOL Outcome(bool ok, uint32_t error, bool wellFormed) {
  // A reply that ran short, or broke a size rule its caller checks, counts as the simulator being
  // gone whatever ok flag it carried: ok=1 with an over-long detail buffer still fails with
  // kSimulatorGone.
  if (!wellFormed) return Fail(kSimulatorGone);
  return ok ? TRUE : Fail(error);
}

}  // namespace

RemoteClient& SharedSimulator() {
  // Never destroyed: a library thread may still call through it while static
  // destructors run.
  static RemoteClient* client = new RemoteClient;
  return *client;
}

HDEVINFO WINAPI RemoteSetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                           DWORD Flags) {
  // Order on the wire: GUID presence byte and its bytes (none when null), enumerator presence byte
  // and string (empty when null), a presence byte for the window, then the flags; the simulator
  // reads them in this order. The window itself is never sent.
  Writer request;
  request.U8(ClassGuid != nullptr ? 1 : 0)
      .Bytes(ClassGuid, ClassGuid != nullptr ? sizeof(GUID) : 0);
  request.U8(Enumerator != nullptr ? 1 : 0).String(Enumerator != nullptr ? Enumerator : "");
  request.U8(hwndParent != nullptr ? 1 : 0).U32(Flags);
  auto reply = Call(SharedSimulator(), Kind::kGetClassDevs, request);
  if (!reply) return INVALID_HANDLE_VALUE;
  // This reply holds only the set's 64-bit value, with no ok flag or error code.
  const uint64_t set = reply->reader.U64();
  if (!reply->reader.ok()) {
    SetLastError(kSimulatorGone);
    return INVALID_HANDLE_VALUE;
  }
  // Narrowed back through uintptr_t into an opaque handle that the process passes on later calls,
  // where the simulator checks it against its session's sets.
  return reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(set));
}

BOOL WINAPI RemoteSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData,
                                              const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                              PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  Writer request;
  // DeviceInfoData goes as presence only; nothing comes back into it.
  request.U64(reinterpret_cast<uintptr_t>(DeviceInfoSet)).U8(DeviceInfoData != nullptr ? 1 : 0);
  request.U8(InterfaceClassGuid != nullptr ? 1 : 0)
      .Bytes(InterfaceClassGuid, InterfaceClassGuid != nullptr ? sizeof(GUID) : 0);
  request.U32(MemberIndex).U8(DeviceInterfaceData != nullptr ? 1 : 0);
  // The caller's interface data travels whole, cbSize included, so the simulated driver starts
  // from the caller's contents.
  request.Bytes(DeviceInterfaceData,
                DeviceInterfaceData != nullptr ? sizeof(SP_DEVICE_INTERFACE_DATA) : 0);
  auto reply = Call(SharedSimulator(), Kind::kEnumInterfaces, request);
  if (!reply) return FALSE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  // The struct comes back only when the caller gave one; the size check below keeps a reply of any
  // other length from being copied.
  const std::vector<uint8_t> data = reply->reader.Bytes(sizeof(SP_DEVICE_INTERFACE_DATA));
  const bool wellFormed = reply->reader.ok();
  if (wellFormed && DeviceInterfaceData != nullptr && data.size() == sizeof(*DeviceInterfaceData)) {
    std::memcpy(DeviceInterfaceData, data.data(), data.size());
  }
  return Outcome(ok, error, wellFormed);
}

BOOL WINAPI RemoteSetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, LPDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
  // Checked before sending, at the simulator's own limit, since the simulator treats an oversized
  // request as malformed and drops the connection.
  if (DeviceInterfaceDetailDataSize > kMaxDetailSize) return Fail(ERROR_INVALID_PARAMETER);
  Writer request;
  request.U64(reinterpret_cast<uintptr_t>(DeviceInfoSet))
      .U8(DeviceInterfaceData != nullptr ? 1 : 0);
  request.Bytes(DeviceInterfaceData,
                DeviceInterfaceData != nullptr ? sizeof(SP_DEVICE_INTERFACE_DATA) : 0);
  uint32_t cbSize = 0;
  // Only the detail buffer's first four bytes, its cbSize, are sent; the simulator builds a fresh
  // buffer of the caller's stated size around them.
  if (DeviceInterfaceDetailData != nullptr) std::memcpy(&cbSize, DeviceInterfaceDetailData, 4);
  request.U8(DeviceInterfaceDetailData != nullptr ? 1 : 0).U32(cbSize);
  request.U32(DeviceInterfaceDetailDataSize).U8(RequiredSize != nullptr ? 1 : 0);
  // The caller's current RequiredSize is sent so that the simulator can return it unchanged where
  // its driver leaves it alone.
  request.U32(RequiredSize != nullptr ? *RequiredSize : 0).U8(DeviceInfoData != nullptr ? 1 : 0);
  auto reply = Call(SharedSimulator(), Kind::kInterfaceDetail, request);
  if (!reply) return FALSE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  const uint32_t required = reply->reader.U32();
  // The simulator sends detail bytes only on success with a buffer given, and then exactly
  // DeviceInterfaceDetailDataSize of them.
  const std::vector<uint8_t> detail = reply->reader.Bytes(kMaxDetailSize);
  // A detail longer than the caller's buffer would overrun it, so such a reply is malformed: a
  // 200-byte detail against a 100-byte buffer fails with kSimulatorGone, and neither RequiredSize
  // nor the buffer is written.
  const bool wellFormed = reply->reader.ok() && detail.size() <= DeviceInterfaceDetailDataSize;
  if (wellFormed && RequiredSize != nullptr) *RequiredSize = required;
  // An empty detail, as on failure, leaves the caller's buffer as it was.
  if (wellFormed && DeviceInterfaceDetailData != nullptr && !detail.empty()) {
    std::memcpy(DeviceInterfaceDetailData, detail.data(), detail.size());
  }
  return Outcome(ok, error, wellFormed);
}

BOOL WINAPI RemoteSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  Writer request;
  request.U64(reinterpret_cast<uintptr_t>(DeviceInfoSet));
  auto reply = Call(SharedSimulator(), Kind::kDestroyInfoList, request);
  if (!reply) return FALSE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  return Outcome(ok, error, reply->reader.ok());
}

HANDLE WINAPI RemoteCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                HANDLE hTemplateFile) {
  // Goes through the client-taking form with the shared client, so both forms use one encoding.
  return RemoteCreateFile(SharedSimulator(), lpFileName, dwDesiredAccess, dwShareMode,
                          lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                          hTemplateFile);
}

HANDLE RemoteCreateFile(RemoteClient& client, LPCSTR lpFileName, DWORD dwDesiredAccess,
                        DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                        DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                        HANDLE hTemplateFile) {
  Writer request;
  // The path string precedes its presence byte here, the reverse of the enumerator's order in
  // GetClassDevs; the simulator's reader follows this order.
  request.String(lpFileName != nullptr ? lpFileName : "").U8(lpFileName != nullptr ? 1 : 0);
  // Security attributes, and the template handle below, go as presence bytes only.
  request.U32(dwDesiredAccess).U32(dwShareMode).U8(lpSecurityAttributes != nullptr ? 1 : 0);
  request.U32(dwCreationDisposition).U32(dwFlagsAndAttributes);
  request.U8(hTemplateFile != nullptr ? 1 : 0);
  auto reply = Call(client, Kind::kCreateFile, request);
  if (!reply) return INVALID_HANDLE_VALUE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  // The handle field is always present in the reply and is read even on failure; it is used only
  // when Outcome succeeds.
  const uint64_t handle = reply->reader.U64();
  // Outcome has already set the last error, either the simulator's error or kSimulatorGone, so a
  // failed open just returns the invalid handle value.
  if (!Outcome(ok, error, reply->reader.ok())) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

BOOL WINAPI RemoteDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                  DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                  LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  return RemoteDeviceRequest(SharedSimulator(), hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                             lpOutBuffer, nOutBufferSize, lpBytesReturned, lpOverlapped);
}

BOOL RemoteDeviceRequest(RemoteClient& client, HANDLE hDevice, DWORD dwIoControlCode,
                         LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                         DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  RemoteIoControl call;
  call.handle = reinterpret_cast<uintptr_t>(hDevice);
  call.code = dwIoControlCode;
  call.inSize = nInBufferSize;
  call.outSize = nOutBufferSize;
  // When input and output are the same memory, this is flagged and the output is not read from the
  // caller separately below.
  const bool same = lpInBuffer != nullptr && lpInBuffer == lpOutBuffer;
  call.flags = static_cast<uint8_t>((lpInBuffer ? RemoteIoControl::kInput : 0) |
                                    (lpOutBuffer ? RemoteIoControl::kOutput : 0) |
                                    (same ? RemoteIoControl::kSameBuffer : 0) |
                                    (lpOverlapped ? RemoteIoControl::kOverlapped : 0) |
                                    (lpBytesReturned ? RemoteIoControl::kBytesReturned : 0));
  // The size limits apply even when the matching pointer is null, and are checked before any
  // caller memory is read.
  if (nInBufferSize > RemoteIoControl::kMaxBuffer || nOutBufferSize > RemoteIoControl::kMaxBuffer) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The caller's buffers are read as the driver would read user memory.
  if (lpInBuffer != nullptr) {
    call.input.resize(nInBufferSize);
    // If the process cannot read its own buffer, the call fails with ERROR_NOACCESS and nothing is
    // sent.
    if (!CopyFromCaller(call.input.data(), lpInBuffer, nInBufferSize)) return Fail(ERROR_NOACCESS);
  }
  if (lpOutBuffer != nullptr && !same) {
    // The output buffer's current contents are sent too, so the simulated driver starts from what
    // the caller's memory holds.
    call.output.resize(nOutBufferSize);
    if (!CopyFromCaller(call.output.data(), lpOutBuffer, nOutBufferSize)) {
      return Fail(ERROR_NOACCESS);
    }
  }
  Writer request;
  call.Write(request);
  auto reply = Call(client, Kind::kIoControl, request);
  if (!reply) return FALSE;
  const RemoteIoResult result = RemoteIoResult::Read(reply->reader);
  // Output longer than nOutBufferSize cannot fit the caller's buffer, so it counts as malformed;
  // shorter output is copied as far as it goes, and the rest of the buffer keeps its contents.
  const bool wellFormed = reply->reader.ok() && result.output.size() <= nOutBufferSize;
  if (!wellFormed) return Fail(kSimulatorGone);
  // Output is written back before the byte count. A refused write fails the call with
  // ERROR_NOACCESS and leaves lpBytesReturned unset.
  if (lpOutBuffer != nullptr && !result.output.empty() &&
      !CopyToCaller(lpOutBuffer, result.output.data(), result.output.size())) {
    return Fail(ERROR_NOACCESS);
  }
  // Set on failure as well, from whatever count the simulator reported.
  if (lpBytesReturned != nullptr) *lpBytesReturned = result.bytesReturned;
  return Outcome(result.ok, result.error, true);
}

BOOL WINAPI RemoteCloseHandle(HANDLE hObject) {
  // Only device handles travel to the shared simulator; token handles go to System's CloseToken
  // and all others to SimCloseHandle.
  if (System::IsTokenHandle(hObject)) return System::Instance().CloseToken(hObject);
  if (!Driver::IsDeviceHandle(hObject)) return SimCloseHandle(hObject);
  return RemoteClose(SharedSimulator(), hObject);
}

BOOL RemoteClose(RemoteClient& client, HANDLE hObject) {
  Writer request;
  // The simulator refuses a handle that this session did not open, with ERROR_INVALID_HANDLE.
  request.U64(reinterpret_cast<uintptr_t>(hObject));
  auto reply = Call(client, Kind::kCloseHandle, request);
  if (!reply) return FALSE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  return Outcome(ok, error, reply->reader.ok());
}

BOOL WINAPI RemoteExitWindowsEx(UINT uFlags, DWORD dwReason) {
  Writer request;
  request.U32(uFlags).U32(dwReason);
  // The simulator asks its System for the exit and sends back the usual ok flag and error code.
  auto reply = Call(SharedSimulator(), Kind::kExitWindows, request);
  if (!reply) return FALSE;
  const bool ok = reply->reader.U8() != 0;
  const uint32_t error = reply->reader.U32();
  return Outcome(ok, error, reply->reader.ok());
}

}  // namespace merlox::sim

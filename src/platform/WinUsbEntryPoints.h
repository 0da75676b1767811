// The entry points of WinUSB.dll the library looks up at start-up: the Windows build
// binds them, the host stand-in offers them (or some of them, when a test says so).
#pragma once

namespace merlox {

inline constexpr const char* kWinUsbEntryPoints[] = {"WinUsb_Initialize",
                                                     "WinUsb_Free",
                                                     "WinUsb_ControlTransfer",
                                                     "WinUsb_GetDescriptor",
                                                     "WinUsb_QueryInterfaceSettings",
                                                     "WinUsb_QueryPipe",
                                                     "WinUsb_WritePipe",
                                                     "WinUsb_ReadPipe"};

}  // namespace merlox

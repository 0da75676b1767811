#include "boundary/WinUSB.h"

#include <iterator>

#include "platform/WinUsbEntryPoints.h"

namespace merlox {
namespace {

// Written only by the start-up and the unload, which the start lock serialises.
TWinUsbBindings Bindings;

}  // namespace

void BindWinUsb() {
  Bindings = TWinUsbBindings{};
  HMODULE module = LoadLibraryW(MERLOX_WIDE("WinUSB.dll"));
  if (module == nullptr || module == INVALID_HANDLE_VALUE) return;
  FARPROC* const slots[] = {&Bindings.Initialize,
                            &Bindings.Free,
                            &Bindings.ControlTransfer,
                            &Bindings.GetDescriptor,
                            &Bindings.QueryInterfaceSettings,
                            &Bindings.QueryPipe,
                            &Bindings.WritePipe,
                            &Bindings.ReadPipe};
  // The slots in the order of the names.
  static_assert(sizeof(slots) / sizeof(slots[0]) == std::size(kWinUsbEntryPoints));
  for (size_t i = 0; i < std::size(kWinUsbEntryPoints); ++i) {
    *slots[i] = GetProcAddress(module, kWinUsbEntryPoints[i]);
  }
  Bindings.bLoaded = true;
}

// WinUSB.dll itself is never freed: only the record of it is dropped.
void UnbindWinUsb() { Bindings = TWinUsbBindings{}; }

TWinUsbBindings WinUsbBindings() { return Bindings; }

}  // namespace merlox

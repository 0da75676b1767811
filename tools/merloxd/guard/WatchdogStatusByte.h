// The watchdog's status byte, as WDG_ReadStatus reads it from the card: what the
// guard reads back at every step and the fire drill watches.
#pragma once

#include <cstdint>

namespace merloxd {

constexpr int32_t kWatchdogRunning = 1;  // bit 0: the watchdog runs
// Bit 2: the watchdog has reset the host. A real card's reset ends this host with it,
// so only a simulated card is ever read saying so: its reset is a rehearsal's.
constexpr int32_t kWatchdogResetTheHost = 4;

// A simulated card whose watchdog ran out and reset the simulated host.
constexpr bool SimulatedHostReset(int32_t status) {
  return (status & kWatchdogRunning) == 0 && (status & kWatchdogResetTheHost) != 0;
}

}  // namespace merloxd

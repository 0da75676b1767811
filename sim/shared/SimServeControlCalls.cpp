// The shared simulator's side of merloxctl sim: plugging, inputs, sensors, time,
// and what the cards and the log hold. Every reply starts with a merloxsim.h
// status.
#include <stdexcept>

#include "model/SimDriver.h"
#include "shared/SimServer.h"
#include "merloxsim.h"

namespace merlox::sim {
namespace {

using wire::Writer;

// Every control reply opens with this 32-bit status; calls with more to say append their fields
// after it.
std::vector<uint8_t> Status(uint32_t status) {
  Writer out;
  out.U32(status);
  return out.payload();
}

// Runs f on a card the simulator knows; 87 for an unknown id.
template <class F>
uint32_t OnKnownCard(int32_t card, F f) {
  // If WithCard throws std::out_of_range for an unknown id, it becomes INVALID_PARAMETER here
  // instead of reaching Answer. The lambda returns 0 only to give WithCard a result, which is
  // dropped.
  try {
    Driver::Instance().WithCard(card, [&](Card& firmware) {
      f(firmware);
      return 0;
    });
    return MERLOXSIM_STATUS_SUCCESS;
  } catch (const std::out_of_range&) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
}

// Fields per card, in order: id, plugged flag, open-handle count, serial, watchdog running flag,
// timeout, pets, host resets, milliseconds left, stops, and longest unfed time. A reader must take
// them in this order.
void WriteCardState(Writer& out, int card) {
  Driver& driver = Driver::Instance();
  out.U32(static_cast<uint32_t>(card)).U8(driver.IsPlugged(card) ? 1 : 0);
  out.U32(static_cast<uint32_t>(driver.OpenHandles(card)));
  // Unlike OnKnownCard, this lets out_of_range propagate, and Answer turns it into its bare status
  // reply.
  driver.WithCard(card, [&](Card& firmware) {
    const Card::Watchdog& watchdog = firmware.watchdog();
    out.U64(firmware.serialNumber()).U8(watchdog.running ? 1 : 0);
    out.U32(watchdog.timeoutSeconds).U32(watchdog.pets).U32(watchdog.hostResets);
    out.U64(firmware.MillisecondsLeft());
    out.U32(watchdog.stops).U64(watchdog.longestUnfedMilliseconds);
    return 0;
  });
}

}  // namespace

std::optional<std::vector<uint8_t>> Server::AnswerControlCall(wire::Kind kind, wire::Reader& in) {
  Driver& driver = Driver::Instance();
  switch (kind) {
    case wire::Kind::kPlug: {
      const uint32_t productId = in.U32();
      // A short payload returns nothing, which the serving loop treats as malformed and which ends
      // the connection; a readable value that is out of range instead gets an INVALID_PARAMETER
      // status.
      if (!in.ok()) return std::nullopt;
      // Product ids are 16-bit: 0x10000 is refused rather than truncated to 0.
      if (productId > 0xFFFF) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      const int card = PlugCard(static_cast<uint16_t>(productId));
      std::vector<uint8_t> reply = Status(MERLOXSIM_STATUS_SUCCESS);
      Writer tail;
      tail.U32(static_cast<uint32_t>(card));
      // The card id is appended after the status, giving the reply as status then id.
      reply.insert(reply.end(), tail.payload().begin(), tail.payload().end());
      return reply;
    }
    case wire::Kind::kUnplug:
    case wire::Kind::kReplug: {
      const auto card = static_cast<int32_t>(in.U32());
      if (!in.ok()) return std::nullopt;
      // KnowsCard requires both that this server adopted the card and that the driver still has
      // it.
      if (!KnowsCard(card)) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      Writer out;
      out.U32(MERLOXSIM_STATUS_SUCCESS);
      if (kind == wire::Kind::kUnplug) {
        driver.Unplug(card);
      } else {
        // A replug yields a card id, which is adopted so that its host resets are counted, and is
        // returned after the status.
        const int replugged = driver.Replug(card);
        Adopt(replugged);
        out.U32(static_cast<uint32_t>(replugged));
      }
      return out.payload();
    }
    case wire::Kind::kSetInputs: {
      const auto card = static_cast<int32_t>(in.U32());
      const uint32_t inputs = in.U32();
      if (!in.ok()) return std::nullopt;
      // Inputs are an 8-bit mask, so 0x1FF, for example, is refused.
      if (!KnowsCard(card) || inputs > 0xFF) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      // Through the driver, so that a change sends the card's change-of-state packet.
      driver.SetInputs(card, static_cast<uint8_t>(inputs));
      return Status(MERLOXSIM_STATUS_SUCCESS);
    }
    case wire::Kind::kSetSensors: {
      const auto card = static_cast<int32_t>(in.U32());
      uint16_t counts[6];
      // Six 16-bit counts, applied below to SensorCount values 0 to 5 in order.
      for (uint16_t& count : counts) count = in.U16();
      if (!in.ok()) return std::nullopt;
      // KnowsCard refuses a card this server never adopted; OnKnownCard still catches a card
      // forgotten between this check and the call.
      if (!KnowsCard(card)) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      return Status(OnKnownCard(card, [&](Card& firmware) {
        for (int i = 0; i < 6; ++i) {
          firmware.SetSensorCount(static_cast<SensorCount>(i), counts[i]);
        }
      }));
    }
    case wire::Kind::kSetSerial: {
      const auto card = static_cast<int32_t>(in.U32());
      const uint64_t serial = in.U64();
      if (!in.ok()) return std::nullopt;
      if (!KnowsCard(card)) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      return Status(OnKnownCard(card, [&](Card& firmware) { firmware.SetSerialNumber(serial); }));
    }
    case wire::Kind::kExpire: {
      const auto card = static_cast<int32_t>(in.U32());
      if (!in.ok()) return std::nullopt;
      if (!KnowsCard(card)) return Status(MERLOXSIM_STATUS_INVALID_PARAMETER);
      const bool expired = driver.ExpireWatchdog(card);
      // Noted at once, so any host reset the expiry causes is logged before the reply rather than
      // at the next clock tick.
      NoteHostResets();
      return Status(expired ? MERLOXSIM_STATUS_SUCCESS : MERLOXSIM_STATUS_NOT_RUNNING);
    }
    case wire::Kind::kAdvance: {
      const uint64_t milliseconds = in.U64();
      if (!in.ok()) return std::nullopt;
      // This advance comes on top of the clock thread's real-time advance.
      driver.AdvanceClock(milliseconds);
      NoteHostResets();
      return Status(MERLOXSIM_STATUS_SUCCESS);
    }
    case wire::Kind::kState: {
      // There is nothing to read, so this fails only if the reader has already failed.
      if (!in.ok()) return std::nullopt;
      const std::vector<int> cards = KnownCards();
      Writer out;
      out.U32(MERLOXSIM_STATUS_SUCCESS).U32(static_cast<uint32_t>(cards.size()));
      for (const int card : cards) WriteCardState(out, card);
      return out.payload();
    }
    case wire::Kind::kLog: {
      if (!in.ok()) return std::nullopt;
      // The events come back as a vector; each is written as kind, uptime, unix time, card, flags,
      // reason and text.
      const std::vector<SimEvent> events = events_.Events();
      Writer out;
      out.U32(MERLOXSIM_STATUS_SUCCESS).U32(static_cast<uint32_t>(events.size()));
      for (const SimEvent& event : events) {
        out.U8(static_cast<uint8_t>(event.kind)).U64(event.uptimeMilliseconds);
        out.U64(event.unixMilliseconds).U32(static_cast<uint32_t>(event.card));
        out.U32(event.flags).U32(event.reason).String(event.text);
      }
      return out.payload();
    }
    default:
      // A kind outside the control range returns nothing, which Serve then logs as a malformed
      // request.
      return std::nullopt;
  }
}

}  // namespace merlox::sim

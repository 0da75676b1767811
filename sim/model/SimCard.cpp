/*
 * Simulates the firmware of one card: Control splits each control request by the type bits of
 * bmRequestType, answers only the device descriptor among standard requests, and routes vendor
 * requests by bRequest to the watchdog, the analog inputs and speaker, the digital outputs, the
 * inputs, the identity, or the CPU control register. While cpuControl_ is 1 every vendor request
 * but the register write stalls, and Advance and SetInputs neither count time nor latch anything.
 * Advance drives the watchdog through Expire, and SetInputs builds the change-of-state packet from
 * InputStatus. Releasing the register restarts the firmware state through RestartFirmware.
 */
#include "model/SimCard.h"

#include <algorithm>

namespace merlox::sim {
namespace {

constexpr uint8_t kDirectionIn = 0x80;
// Bits 5 and 6 of bmRequestType give the request type: 0x00 standard, 0x40 vendor; class (0x20)
// and reserved (0x60) requests reach the default branch of Control and stall.
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;

constexpr uint8_t kGetDescriptor = 6;
// In a GET_DESCRIPTOR request wValue holds the descriptor type in its high byte and the index in
// its low byte, so 0x0100 asks for device descriptor 0.
constexpr uint16_t kDeviceDescriptorValue = 0x0100;

constexpr uint8_t kFirmwareLoad = 0xA0;
// The only wValue the 0xA0 write is accepted with, and then only with wIndex 0 and exactly one
// data byte; any other 0xA0 request stalls.
constexpr uint16_t kCpuControlAddress = 0xE600;

constexpr uint8_t kWatchdogRequest = 0x40;
constexpr uint16_t kBlockIndex = 0x00;
constexpr uint16_t kStopIndex = 0x44;
constexpr uint16_t kPetIndex = 0x50;
constexpr uint16_t kStartIndex = 0x52;
constexpr uint16_t kSetTimeoutIndex = 0x54;
constexpr uint16_t kEnableEventsIndex = 0x69;
// An IN read of the block with wLength up to 14 gets the configuration; a longer one gets the
// 23-byte status block, whose first 14 bytes repeat the configuration.
constexpr size_t kConfigurationSize = 14;
constexpr size_t kStatusBlockSize = 23;

// Request 0x40 also switches the analog inputs and drives the speaker.
constexpr uint16_t kAnalogSwitchIndex = 0xFF01;
constexpr uint16_t kAnalogEnableIndex = 0x0001;
constexpr uint16_t kSpeakerOffIndex = 0x8000;
constexpr uint16_t kSpeakerOnIndex = 0x8001;

// Identity requests: a name laid out as a USB string descriptor (though asked for
// with a vendor request), and the 64-bit serial number.
constexpr uint16_t kNameValue = 0x0302;
constexpr uint8_t kStringDescriptorType = 3;
constexpr size_t kMaxDescriptorLength = 255;
constexpr uint8_t kSerialNumberRequest = 0xA2;
constexpr uint16_t kSerialNumberValue = 0x1DF8;
constexpr size_t kSerialNumberSize = 8;

// Request 0x10: the input status record (IN, index 0) and the debounce (OUT, index
// 0xFFFF). The other indexes of request 0x10 belong to the digital outputs.
constexpr uint8_t kIoRequest = 0x10;
constexpr uint16_t kInputStatusIndex = 0x0000;
constexpr uint16_t kDebounceIndex = 0xFFFF;
constexpr size_t kInputStatusSize = 21;
// The change-of-state packet is the 21-byte input status record padded with zeros to 32 bytes,
// with some of the padding filled in by SetInputs.
constexpr size_t kChangeOfStatePacketSize = 32;

// Request 0x10, the digital outputs.
constexpr uint16_t kAllOutputsIndex = 0x0000;
constexpr uint16_t kOneOutputIndex = 0x0001;  // IN: the output readback
// Indexes 0x0100 to 0x0107 set the PWM of outputs 0 to 7. Every other 0x01xx index is still routed
// to OutputRequest, which stalls it.
constexpr uint16_t kPwmIndexBase = 0x0100;    // + output number
constexpr unsigned kOutputCount = 8;

// A stall carries no data; the driver turns it into ERROR_GEN_FAILURE.
ControlReply Stall() { return ControlReply{true, {}}; }

// Replies are only cut, never padded: the 18-byte device descriptor asked with wLength 8 yields
// its first 8 bytes, and asked with wLength 64 it yields all 18.
ControlReply Answer(std::vector<uint8_t> data, uint16_t wLength) {
  if (data.size() > wLength) data.resize(wLength);
  return ControlReply{false, std::move(data)};
}

}  // namespace

// Multi-byte fields go low byte first, so the default vendorId 0x0001 becomes the bytes 0x01, 0x00
// and productId 0x8080 the bytes 0x80, 0x80.
std::vector<uint8_t> Card::DeviceDescriptor() const {
  return {18,  // bLength
          1,   // bDescriptorType: device
          0x00,
          0x02,  // bcdUSB 2.00
          0xFF,
          0x00,
          0x00,  // vendor-specific class
          64,    // bMaxPacketSize0
          static_cast<uint8_t>(config_.vendorId),
          static_cast<uint8_t>(config_.vendorId >> 8),
          static_cast<uint8_t>(config_.productId),
          static_cast<uint8_t>(config_.productId >> 8),
          0x00,
          0x01,  // bcdDevice
          1,
          2,
          0,   // string indexes
          1};  // one configuration
}

ControlReply Card::Control(const SetupPacket& setup, const uint8_t* data, size_t length) {
  switch (setup.bmRequestType & kTypeMask) {
    case kTypeStandard:
      return StandardRequest(setup);
    case kTypeVendor:
      return VendorRequest(setup, data, length);
    default:
      return Stall();
  }
}

// Only an IN GET_DESCRIPTOR for device descriptor 0 with wIndex 0 is answered. Every other
// standard request stalls, including any OUT request.
ControlReply Card::StandardRequest(const SetupPacket& setup) {
  const bool in = (setup.bmRequestType & kDirectionIn) != 0;
  if (in && setup.bRequest == kGetDescriptor && setup.wValue == kDeviceDescriptorValue &&
      setup.wIndex == 0) {
    return Answer(DeviceDescriptor(), setup.wLength);
  }
  return Stall();
}

// Bit 2 is set once hostResets is nonzero; it is a count, not a flag. For example, a running
// watchdog with events enabled whose event has been sent gives 1 | 2 | 8 = 11.
uint8_t Card::WatchdogStatus() const {
  return static_cast<uint8_t>((watchdog_.running ? 1 : 0) | (watchdog_.eventsEnabled ? 2 : 0) |
                              (watchdog_.hostResets ? 4 : 0) | (watchdog_.eventSent ? 8 : 0));
}

// With a 10 s timeout and 3500 ms since the last pet, 6500 ms are left. An overdue watchdog gives
// 0 rather than wrapping around.
uint64_t Card::MillisecondsLeft() const {
  if (!watchdog_.running) return 0;
  const uint64_t timeout = uint64_t{watchdog_.timeoutSeconds} * 1000;
  return watchdog_.millisecondsSincePet < timeout ? timeout - watchdog_.millisecondsSincePet : 0;
}

void Card::NoteUnfed(uint64_t milliseconds) {
  watchdog_.longestUnfedMilliseconds = std::max(watchdog_.longestUnfedMilliseconds, milliseconds);
}

// A held controller's clock and watchdog stand still. The timestamp wraps at 16 bits. Tracing
// 25000 ms with events enabled and a 10 s timeout: the first 10000 ms expire with an event, the
// next 10000 ms reset the host and stop the watchdog, and the last 5000 ms are dropped. An
// interval that exactly equals the time left counts as an expiry. A timeout of 0 expires on any
// call, even one of 0 ms. The second expiry always stops the watchdog, so one call yields at most
// one event.
std::optional<std::vector<uint8_t>> Card::Advance(uint64_t milliseconds) {
  if (cpuControl_ == 1) return std::nullopt;
  io_.timestamp = static_cast<uint16_t>(io_.timestamp + milliseconds);
  std::optional<std::vector<uint8_t>> event;
  // One step per expiry: a long stretch of time may hold the event and, a timeout
  // later, the host reset.
  while (watchdog_.running) {
    const uint64_t left = MillisecondsLeft();
    if (milliseconds < left) {
      watchdog_.millisecondsSincePet += milliseconds;
      NoteUnfed(watchdog_.millisecondsSincePet);
      break;
    }
    NoteUnfed(watchdog_.millisecondsSincePet + left);
    milliseconds -= left;
    if (auto packet = Expire()) event = std::move(packet);
  }
  return event;
}

// The event packet has five bytes: 0xE0, the low byte of the event count, the status byte with bit
// 3 already set, and two zeros. The first expiry only sends this packet and leaves the watchdog
// running, so a second full timeout follows; the second expiry resets the host and stops it.
std::optional<std::vector<uint8_t>> Card::Expire() {
  watchdog_.millisecondsSincePet = 0;
  if (watchdog_.eventsEnabled && !watchdog_.eventSent) {
    watchdog_.eventSent = true;
    ++watchdog_.events;
    return std::vector<uint8_t>{0xE0, static_cast<uint8_t>(watchdog_.events), WatchdogStatus(), 0,
                                0};
  }
  watchdog_.running = false;
  watchdog_.eventSent = false;
  ++watchdog_.hostResets;
  return std::nullopt;
}

// IN reads need wIndex 0 and wValue 0. In the status block, bytes 14 and 15 hold the timeout low
// byte first, byte 17 holds WatchdogStatus, and bytes 16 and 18 to 22 stay zero. An OUT write to
// index 0 overwrites the configuration from its first byte; a write of 5 bytes leaves bytes 5 to
// 13 as they were. Every other OUT index must carry no data.
ControlReply Card::WatchdogRequest(const SetupPacket& setup, const uint8_t* data, size_t length) {
  const bool in = (setup.bmRequestType & kDirectionIn) != 0;
  if (in) {
    if (setup.wIndex != kBlockIndex || setup.wValue != 0) return Stall();
    // wLength 14 still gets the bare configuration; wLength 15 gets the status block cut to 15
    // bytes.
    if (setup.wLength <= kConfigurationSize) {
      return Answer({watchdog_.configuration, watchdog_.configuration + kConfigurationSize},
                    setup.wLength);
    }
    std::vector<uint8_t> status(kStatusBlockSize, 0);
    std::copy(watchdog_.configuration, watchdog_.configuration + kConfigurationSize,
              status.begin());
    status[0] = kStatusBlockSize;  // each block starts with its own length
    status[14] = static_cast<uint8_t>(watchdog_.timeoutSeconds);
    status[15] = static_cast<uint8_t>(watchdog_.timeoutSeconds >> 8);
    status[17] = WatchdogStatus();
    return Answer(std::move(status), setup.wLength);
  }
  if (setup.wIndex == kBlockIndex) {
    if (setup.wValue != 0 || length > kConfigurationSize) return Stall();
    std::copy(data, data + length, watchdog_.configuration);
    return ControlReply{};
  }
  if (length != 0) return Stall();
  switch (setup.wIndex) {
    case kSetTimeoutIndex:
      // A new timeout counts from now; after an event it is the time left until
      // the host reset.
      watchdog_.timeoutSeconds = setup.wValue;
      watchdog_.millisecondsSincePet = 0;
      return ControlReply{};
    case kPetIndex:
      // The count rises even when the watchdog is stopped. Clearing eventSent means the next
      // expiry sends an event again instead of resetting the host.
      watchdog_.millisecondsSincePet = 0;
      watchdog_.eventSent = false;
      ++watchdog_.pets;
      return ControlReply{};
    case kStartIndex:
      // hostResets and the other counts are kept; only a firmware restart clears them.
      watchdog_.running = true;
      watchdog_.millisecondsSincePet = 0;
      watchdog_.eventSent = false;
      return ControlReply{};
    case kStopIndex:
      if (watchdog_.running) ++watchdog_.stops;
      watchdog_.running = false;
      watchdog_.eventSent = false;
      return ControlReply{};
    case kEnableEventsIndex:
      // No request turns events off again; only RestartFirmware does.
      watchdog_.eventsEnabled = true;
      return ControlReply{};
    default:
      return Stall();
  }
}

// An IN request counts as an output request only for index 1, so an IN request on index 0 reaches
// InputRequest. OUT index 0xFFFF matches neither test and also goes on to InputRequest.
bool Card::IsOutputRequest(const SetupPacket& setup) {
  if ((setup.bmRequestType & kDirectionIn) != 0) return setup.wIndex == kOneOutputIndex;
  return setup.wIndex == kAllOutputsIndex || setup.wIndex == kOneOutputIndex ||
         (setup.wIndex & 0xFF00) == kPwmIndexBase;
}

// The readback record: its length byte, then three bytes (output, low, high) for
// every output that has a PWM setting, then the output byte. Its length varies, so
// only its last byte says where the outputs are.
std::vector<uint8_t> Card::OutputReadback() const {
  // With output 2 given PWM low 0x10 and high 0x20 and the output byte 0x05, the record is {5, 2,
  // 0x10, 0x20, 0x05}. With no PWM anywhere it is {2, outputs}.
  std::vector<uint8_t> record{0};
  for (unsigned output = 0; output < kOutputCount; ++output) {
    if (!pwm_[output]) continue;
    record.insert(record.end(),
                  {static_cast<uint8_t>(output), pwm_[output]->low, pwm_[output]->high});
  }
  record.push_back(outputs_);
  record[0] = static_cast<uint8_t>(record.size());
  return record;
}

ControlReply Card::OutputRequest(const SetupPacket& setup, size_t length) {
  if ((setup.bmRequestType & kDirectionIn) != 0) {
    if (setup.wValue != 0) return Stall();
    return Answer(OutputReadback(), setup.wLength);
  }
  if (length != 0) return Stall();
  if (setup.wIndex == kAllOutputsIndex) {
    // The output byte arrives in the low byte of wValue, and any value above 0xFF stalls.
    if (setup.wValue > 0xFF) return Stall();
    outputs_ = static_cast<uint8_t>(setup.wValue);
    return ControlReply{};
  }
  if (setup.wIndex == kOneOutputIndex) {
    // wValue 0x0301 turns output 3 on (outputs_ |= 0x08), and 0x0300 turns it off. An output
    // number of 8 or more, or a state other than 0 or 1, stalls.
    const unsigned output = setup.wValue >> 8;
    const unsigned state = setup.wValue & 0xFF;
    if (output >= kOutputCount || state > 1) return Stall();
    const auto bit = static_cast<uint8_t>(1u << output);
    outputs_ = static_cast<uint8_t>(state ? outputs_ | bit : outputs_ & ~bit);
    return ControlReply{};
  }
  // For wIndex 0x0105, output is 5. wValue 0x2010 stores low 0x10 and high 0x20. Indexes 0x0108 to
  // 0x01FF stall.
  const unsigned output = setup.wIndex - kPwmIndexBase;
  if (output >= kOutputCount) return Stall();
  pwm_[output] = Pwm{static_cast<uint8_t>(setup.wValue), static_cast<uint8_t>(setup.wValue >> 8)};
  return ControlReply{};
}

void Card::ReceiveBulk(uint8_t pipe, uint32_t length, std::vector<uint8_t> data) {
  // Only the first 4096 bytes are kept, while length keeps the full transfer size. Once 64
  // transfers are held, each new one drops the oldest.
  if (data.size() > kKeptBulkOutBytes) data.resize(kKeptBulkOutBytes);
  if (bulkOut_.size() == kKeptBulkOut) bulkOut_.pop_front();
  bulkOut_.push_back({pipe, length, std::move(data)});
}

// The terminal change made while held is not latched, and a later restart keeps io_.inputs, so
// that change is never reported at all. Tracing inputs 0b0011 to 0b0101: latchedRising gains
// 0b0100, latchedFalling gains 0b0010, byte 5 is 0b0110 and byte 26 is 0b0100.
std::optional<std::vector<uint8_t>> Card::SetInputs(uint8_t inputs) {
  const uint8_t before = io_.inputs;
  if (cpuControl_ == 1) {
    // The terminals change, but no firmware runs to latch or report it.
    io_.inputs = inputs;
    return std::nullopt;
  }
  io_.latchedRising |= static_cast<uint8_t>(inputs & ~io_.inputs);
  io_.latchedFalling |= static_cast<uint8_t>(io_.inputs & ~inputs);
  io_.inputs = inputs;
  if (inputs == before) return std::nullopt;
  // The record is built after latching, so its bytes 7 and 8 already include this change. The
  // packet counter in byte 24 wraps after 255.
  std::vector<uint8_t> packet = InputStatus();
  packet.resize(kChangeOfStatePacketSize, 0);
  packet[5] = static_cast<uint8_t>(before ^ inputs);
  packet[21] = outputs_;
  packet[24] = static_cast<uint8_t>(++changeOfStatePackets_);
  packet[26] = static_cast<uint8_t>(inputs & ~before);
  return packet;
}

// Layout: byte 0 is the length 21, bytes 2 and 3 are the timestamp low byte first, byte 6 the
// inputs, bytes 7 and 8 the latches, and bytes 9 to 20 the six counts, two bytes each and low byte
// first. Bytes 1, 4 and 5 stay zero. Counts at kAnalog0 and above read 0 while the analog inputs
// are off.
std::vector<uint8_t> Card::InputStatus() const {
  std::vector<uint8_t> record(kInputStatusSize, 0);
  record[0] = kInputStatusSize;
  record[2] = static_cast<uint8_t>(io_.timestamp);
  record[3] = static_cast<uint8_t>(io_.timestamp >> 8);
  record[6] = io_.inputs;
  record[7] = io_.latchedRising;
  record[8] = io_.latchedFalling;
  for (size_t i = 0; i < io_.sensorCounts.size(); ++i) {
    const bool analog = i >= kAnalog0;
    const uint16_t count = analog && !io_.analogOn ? 0 : io_.sensorCounts[i];
    record[9 + 2 * i] = static_cast<uint8_t>(count);
    record[10 + 2 * i] = static_cast<uint8_t>(count >> 8);
  }
  return record;
}

// An IN read with wLength 8 delivers bytes 0 to 7, so latchedRising clears but latchedFalling
// stays for the next read. For debounce, the high byte of wValue selects inputs and the low byte
// is their setting: 0x0305 sets debounce[0] and debounce[1] to 5. Anything else stalls, including
// a debounce write that carries data.
ControlReply Card::InputRequest(const SetupPacket& setup, size_t length) {
  const bool in = (setup.bmRequestType & kDirectionIn) != 0;
  if (in && setup.wIndex == kInputStatusIndex && setup.wValue <= 1) {
    ControlReply reply = Answer(InputStatus(), setup.wLength);
    // A read hands the latched changes over, and only those it delivered.
    if (setup.wValue == 1) {
      if (reply.data.size() > 7) io_.latchedRising = 0;
      if (reply.data.size() > 8) io_.latchedFalling = 0;
    }
    return reply;
  }
  if (!in && setup.wIndex == kDebounceIndex && length == 0) {
    const uint8_t mask = static_cast<uint8_t>(setup.wValue >> 8);
    for (int k = 0; k < 8; ++k) {
      if (mask & (1 << k)) io_.debounce[k] = static_cast<uint8_t>(setup.wValue);
    }
    return ControlReply{};
  }
  return Stall();
}

// VendorRequest routes only OUT requests with these four indexes here. Index 0x0001 must carry
// value 1 and is counted apart from the 0xFF01 switch. A speaker-on request needs a nonzero
// frequency; a speaker-off request needs value 0.
ControlReply Card::AnalogAndSpeakerRequest(const SetupPacket& setup, size_t length) {
  if (length != 0) return Stall();
  switch (setup.wIndex) {
    case kAnalogSwitchIndex:
      if (setup.wValue > 1) return Stall();
      io_.analogOn = setup.wValue == 1;
      return ControlReply{};
    case kAnalogEnableIndex:
      if (setup.wValue != 1) return Stall();
      io_.analogOn = true;
      ++io_.analogEnableRequests;
      return ControlReply{};
    case kSpeakerOffIndex:
      if (setup.wValue != 0) return Stall();
      io_.speakerFrequency = 0;
      ++io_.speakerRequests;
      return ControlReply{};
    case kSpeakerOnIndex:
      if (setup.wValue == 0) return Stall();
      io_.speakerFrequency = setup.wValue;
      ++io_.speakerRequests;
      return ControlReply{};
    default:
      return Stall();
  }
}

// Each UTF-16 unit goes low byte first. The loop stops before the descriptor would pass 255 bytes,
// so at most 126 units fit, in 254 bytes. The default name "MERLOX-8" gives 18 bytes, and an empty
// name gives {2, 3}.
ControlReply Card::NameDescriptor(const SetupPacket& setup) const {
  std::vector<uint8_t> descriptor{0, kStringDescriptorType};
  for (char16_t unit : name_) {
    if (descriptor.size() + 2 > kMaxDescriptorLength) break;
    descriptor.push_back(static_cast<uint8_t>(unit));
    descriptor.push_back(static_cast<uint8_t>(unit >> 8));
  }
  descriptor[0] = static_cast<uint8_t>(descriptor.size());
  return Answer(std::move(descriptor), setup.wLength);
}

ControlReply Card::SerialNumber(const SetupPacket& setup) const {
  std::vector<uint8_t> bytes(kSerialNumberSize);
  for (size_t i = 0; i < kSerialNumberSize; ++i) {
    // Byte i holds bits 8i to 8i+7 of the serial, so the 8 bytes go low byte first.
    bytes[i] = static_cast<uint8_t>(serialNumber_ >> (8 * i));
  }
  return Answer(std::move(bytes), setup.wLength);
}

ControlReply Card::VendorRequest(const SetupPacket& setup, const uint8_t* data, size_t length) {
  const bool in = (setup.bmRequestType & kDirectionIn) != 0;
  // Even a held controller answers the 0xA0 request, but only in the exact form checked further
  // down; any other 0xA0 request falls through to the final stall.
  if (cpuControl_ == 1 && setup.bRequest != kFirmwareLoad) return Stall();
  if (setup.bRequest == kWatchdogRequest) {
    // IN requests with these indexes go to WatchdogRequest, which stalls them because it reads
    // only index 0.
    if (!in && (setup.wIndex == kAnalogSwitchIndex || setup.wIndex == kAnalogEnableIndex ||
                setup.wIndex == kSpeakerOffIndex || setup.wIndex == kSpeakerOnIndex)) {
      return AnalogAndSpeakerRequest(setup, length);
    }
    return WatchdogRequest(setup, data, length);
  }
  if (setup.bRequest == kIoRequest && IsOutputRequest(setup)) return OutputRequest(setup, length);
  if (setup.bRequest == kIoRequest) return InputRequest(setup, length);
  if (in && setup.bRequest == kGetDescriptor && setup.wValue == kNameValue && setup.wIndex == 0) {
    return NameDescriptor(setup);
  }
  if (in && setup.bRequest == kSerialNumberRequest && setup.wValue == kSerialNumberValue &&
      setup.wIndex == 0) {
    return SerialNumber(setup);
  }
  if (!in && setup.bRequest == kFirmwareLoad && setup.wValue == kCpuControlAddress &&
      setup.wIndex == 0 && length == 1) {
    return CpuControlWrite(data);
  }
  return Stall();
}

// The register write is served by the controller's USB core, not by the firmware,
// so it is answered while the firmware is held.
ControlReply Card::CpuControlWrite(const uint8_t* data) {
  const uint8_t previous = cpuControl_;
  // Only bit 0 is kept, so writing 0x03 holds the controller just as 0x01 does. Only a change from
  // 1 to 0 restarts the firmware; writing 0 to a running controller changes nothing.
  cpuControl_ = data[0] & 1;
  if (previous == 1 && cpuControl_ == 0) RestartFirmware();
  return ControlReply{};
}

// What a firmware start sets up: the watchdog stopped with its default settings,
// outputs off without PWM, speaker silent, analog inputs off, no debounce, nothing
// latched. Identity, the terminals' input states and the sensors' counts belong to
// the hardware and stay.
void Card::RestartFirmware() {
  // The watchdog counts (pets, events, resets, stops) start again from zero. The kept bulk OUT
  // transfers, the name, the serial number and config_ are left untouched.
  ++controllerRestarts_;
  watchdog_ = Watchdog{};
  outputs_ = 0;
  for (auto& pwm : pwm_) pwm.reset();
  changeOfStatePackets_ = 0;
  Io io;
  io.inputs = io_.inputs;
  io.sensorCounts = io_.sensorCounts;
  io_ = io;
}

}  // namespace merlox::sim

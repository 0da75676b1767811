// The C interface of include/merloxsim.h over the simulated driver and system
// recorder: what an application's own tests use to drive simulated cards. It is
// compiled into MERLOXSIM.dll on Windows and into the host build's shared library.
//
// Nothing may escape through a C boundary: the simulator names cards by id and
// answers an unknown id by throwing std::out_of_range, which every entry here
// turns into a status.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "merloxsim.h"
#include "shared/SimChannel.h"
#include "model/SimDriver.h"
#include "shared/SimRemoteDriver.h"
#include "model/SimSystem.h"

#ifdef _WIN32
#include "attach/ImportPatch.h"
#else
#include "attach/SimHostSeam.h"
#endif

namespace {

using CardState = merlox::sim::Card;
using merlox::sim::Driver;
using merlox::sim::Fault;
using merlox::sim::System;

// GetRequest compares each logged request with this code to tell control transfers, whose input
// starts with a setup packet, from requests whose input is plain data.
constexpr uint32_t kControlCode = MERLOXSIM_CONTROL_TRANSFER;
// 126 UTF-16 units take 252 bytes, and with the descriptor's two header bytes that makes 254; one
// more unit would make 256, past a one-byte length. SetName cuts longer names to this many units.
constexpr size_t kMaxNameUnits = 126;  // a string descriptor holds 255 bytes

// Runs f on the card's firmware state; false when there is no card with that id.
template <class F>
bool OnCard(int32_t card, F f) {
  // Only std::out_of_range, which WithCard throws for an unknown id, is turned into false; any
  // other exception from WithCard or from f goes on to the caller, and whatever f returns is
  // dropped.
  try {
    Driver::Instance().WithCard(card, f);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// Known probes with a lambda that does nothing, for entries that then call Driver methods directly
// instead of going through OnCard.
bool Known(int32_t card) {
  return OnCard(card, [](CardState&) {});
}

// Maps OnCard's result to the two statuses most setters return: an unknown card is an invalid
// parameter, not a separate code.
uint32_t OnCardStatus(bool known) {
  return known ? MERLOXSIM_STATUS_SUCCESS : MERLOXSIM_STATUS_INVALID_PARAMETER;
}

// Copies bytes out to a caller's buffer of *capacity bytes: 122 with the size
// needed when they do not fit.
uint32_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* capacity) {
  // With no buffer the caller only wants the other outputs, such as GetBulkOut's Pipe and Length,
  // so capacity is never read and may then be null.
  if (data == nullptr) return MERLOXSIM_STATUS_SUCCESS;
  // For 10 bytes and a capacity of 4, the capacity becomes 10 and nothing is copied, so the caller
  // can retry with a buffer of that size.
  if (*capacity < bytes.size()) {
    *capacity = static_cast<uint32_t>(bytes.size());
    return MERLOXSIM_STATUS_INSUFFICIENT_BUFFER;
  }
  // An empty vector may hand back a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return MERLOXSIM_STATUS_SUCCESS;
}

// A fault of the C interface's matching arguments, or none when they are invalid.
std::optional<Fault> MatchingFault(int32_t card, uint32_t ioControlCode, int32_t request,
                                   uint32_t skip) {
  // Request must be MERLOXSIM_ANY_REQUEST or a byte value: 0x100, for example, gives nullopt,
  // which Inject turns into INVALID_PARAMETER.
  if (request < MERLOXSIM_ANY_REQUEST || request > 0xFF) return std::nullopt;
  Fault fault;
  // A negative card id matches any card.
  fault.card = card < 0 ? merlox::sim::kAnyCard : card;
  // A zero code and MERLOXSIM_ANY_REQUEST leave their fields as Fault constructs them.
  if (ioControlCode != 0) fault.ioControlCode = ioControlCode;
  if (request != MERLOXSIM_ANY_REQUEST) fault.request = static_cast<uint8_t>(request);
  fault.skip = skip;
  return fault;
}

// Taking the optional lets each entry set its action fields only when MatchingFault accepted the
// arguments and still pass a refusal straight through to a status.
uint32_t Inject(std::optional<Fault> fault) {
  if (!fault) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  Driver::Instance().InjectFault(*fault);
  return MERLOXSIM_STATUS_SUCCESS;
}

// The violations of the driver and of the shutdown recorder, in that order.
std::vector<std::string> AllViolations() {
  // Indexes up to the driver's count address driver violations and the rest the recorder's; both
  // lists are copied anew on every call.
  std::vector<std::string> all = Driver::Instance().Violations();
  const std::vector<std::string> system = System::Instance().Violations();
  all.insert(all.end(), system.begin(), system.end());
  return all;
}

#ifdef _WIN32
// The one module attached, held loaded so that its import table can always be put
// back. The redirections are destroyed when this DLL is freed, and put the imports
// back then: an application that frees MERLOXSIM.dll while still attached would
// otherwise leave MERLOX.dll calling into code that is gone.
struct Attachment {
  // The two redirections cover the same module and are attached together or not at all, as
  // AttachLocked undoes the driver's when the shutdown's fails.
  merlox::sim::DriverRedirect driver;
  merlox::sim::ShutdownRedirect shutdown;
  // Non-null only after both redirections succeeded; Detach and PointAttachedModule read this to
  // know whether anything is attached.
  HMODULE module = nullptr;
  bool shared = false;  // its driver calls go to a shared simulator
};

// A function-local static is built on first use and destroyed when the DLL is freed, and those
// destructors put the imports back.
Attachment& TheAttachment() {
  static Attachment attachment;
  return attachment;
}

// Lock order: first. Held while MERLOX.dll's imports are rewritten, never while the
// pipe to a shared simulator is waited on (its connection's lock comes after it).
merlox::common::Mutex attachMutex;

// MERLOXSIM_Attach with attachMutex held.
uint32_t AttachLocked(HMODULE module) MERLOX_REQUIRES(attachMutex) {
  Attachment& attachment = TheAttachment();
  // GetModuleHandleA only finds a module that is already loaded; it never loads MERLOX.dll, so a
  // process that has not loaded it gets MOD_NOT_FOUND.
  if (module == nullptr) module = GetModuleHandleA("MERLOX.dll");
  if (module == nullptr) return MERLOXSIM_STATUS_MOD_NOT_FOUND;
  if (attachment.module != nullptr) {
    // Attaching the same module again is a success that changes nothing; a different module while
    // one is attached gives BUSY.
    return attachment.module == module ? MERLOXSIM_STATUS_SUCCESS : MERLOXSIM_STATUS_BUSY;
  }
  // A reference of our own keeps the module's import table in memory until we
  // have put it back, whatever the application frees meanwhile.
  HMODULE pinned = nullptr;
  // With the FROM_ADDRESS flag the handle is treated as an address inside some module, so a handle
  // that is not a loaded module fails here, and success adds a reference that pins the module.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(module),
                          &pinned) ||
      pinned != module) {
    // The address lies in another module than the one asked for: its reference is released and the
    // handle refused.
    if (pinned != nullptr) FreeLibrary(pinned);
    return MERLOXSIM_STATUS_MOD_NOT_FOUND;
  }
  if (!attachment.driver.Attach(module)) {
    // The driver redirect changed nothing, as Attach is all or nothing, so only the pin taken
    // above has to be released.
    FreeLibrary(module);
    return MERLOXSIM_STATUS_PROC_NOT_FOUND;
  }
  if (!attachment.shutdown.Attach(module)) {
    // Undoes the driver redirect so the module is not left half redirected.
    attachment.driver.Detach();
    FreeLibrary(module);
    return MERLOXSIM_STATUS_PROC_NOT_FOUND;
  }
  // Recorded last, only after both redirects and the pin succeeded.
  attachment.module = module;
  return MERLOXSIM_STATUS_SUCCESS;
}

// Points the attached module at the shared simulator or back at this process's
// own, with attachMutex held.
void PointAttachedModule(bool shared) MERLOX_REQUIRES(attachMutex) {
  Attachment& attachment = TheAttachment();
  // Returns when nothing is attached or the slots already point at the wanted set, so a repeated
  // call does not retarget again.
  if (attachment.module == nullptr || attachment.shared == shared) return;
  attachment.driver.Retarget(shared ? merlox::sim::SharedDriverImports()
                                    : merlox::sim::DriverImports());
  attachment.shutdown.Retarget(shared ? merlox::sim::SharedShutdownImports()
                                      : merlox::sim::ShutdownImports());
  // Updated even if Retarget refused, as its results are not checked here.
  attachment.shared = shared;
}
#endif

}  // namespace

extern "C" {

uint32_t MERLOXSIM_API MERLOXSIM_Attach(void* Module) {
#ifdef _WIN32
  // Serializes attaching with Detach and the simulator switches, which also rewrite the same
  // import slots.
  merlox::common::MutexLock lock(attachMutex);
  return AttachLocked(static_cast<HMODULE>(Module));
#else
  (void)Module;
  // The host build has no import table to rewrite, so attaching always reports success there.
  return MERLOXSIM_STATUS_SUCCESS;
#endif
}

uint32_t MERLOXSIM_API MERLOXSIM_Detach(void) {
#ifdef _WIN32
  {
    merlox::common::MutexLock lock(attachMutex);
    Attachment& attachment = TheAttachment();
    // Detaching when nothing is attached succeeds, so the call can be repeated.
    if (attachment.module == nullptr) return MERLOXSIM_STATUS_SUCCESS;
    // The shutdown redirect is undone first, the reverse of the order AttachLocked attached them
    // in.
    attachment.shutdown.Detach();
    attachment.driver.Detach();
    // The pin is released only after both restores, so the import table stays mapped while it is
    // written.
    FreeLibrary(attachment.module);
    attachment.module = nullptr;
    attachment.shared = false;
  }
  // Outside the lock: disconnecting waits on the pipe, and the connection's lock comes after
  // attachMutex.
  merlox::sim::SharedSimulator().Disconnect();
#endif
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_UseSharedSimulator(const char* Name) {
  // The name is checked before any connection is tried, on both builds.
  if (Name == nullptr || !merlox::sim::ValidSimulatorName(Name)) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
#ifdef _WIN32
  // Connecting and disconnecting wait on the pipe: not under the lock.
  const uint32_t status = merlox::sim::SharedSimulator().Connect(Name);
  // Starts as the connection's status, so a failed connect is what the call returns.
  uint32_t attached = status;
  {
    merlox::common::MutexLock lock(attachMutex);
    // Attaches only once connected; with a null module AttachLocked looks up MERLOX.dll, and an
    // existing attachment to it gives success.
    if (status == MERLOXSIM_STATUS_SUCCESS) attached = AttachLocked(nullptr);
    PointAttachedModule(attached == MERLOXSIM_STATUS_SUCCESS);
  }
  // Connected but unable to attach: the connection is dropped so that none stays open with nothing
  // using it.
  if (status == MERLOXSIM_STATUS_SUCCESS && attached != MERLOXSIM_STATUS_SUCCESS) {
    merlox::sim::SharedSimulator().Disconnect();
  }
  return attached;
#else
  const uint32_t status = merlox::sim::UseSharedSimulator(Name);
  // On the host build a failed switch falls back to the in-process simulator explicitly.
  if (status != MERLOXSIM_STATUS_SUCCESS) merlox::sim::UseInProcessSimulator();
  return status;
#endif
}

uint32_t MERLOXSIM_API MERLOXSIM_UseInProcessSimulator(void) {
#ifdef _WIN32
  {
    merlox::common::MutexLock lock(attachMutex);
    // The imports are pointed back before the disconnect below, so the module is not left calling
    // through a connection that is being closed.
    PointAttachedModule(false);
  }
  merlox::sim::SharedSimulator().Disconnect();
#else
  merlox::sim::UseInProcessSimulator();
#endif
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_Reset(void) {
  // Resets the driver and the shutdown recorder together, so a test starts with both cleared.
  Driver::Instance().Reset();
  System::Instance().Reset();
  return MERLOXSIM_STATUS_SUCCESS;
}

int32_t MERLOXSIM_API MERLOXSIM_Plug(uint32_t ProductId) {
  // A product id is 16 bits; a larger value gives -1 instead of a card id.
  if (ProductId > 0xFFFF) return -1;
  merlox::sim::CardConfig config;
  config.productId = static_cast<uint16_t>(ProductId);
  return Driver::Instance().Plug(config);
}

uint32_t MERLOXSIM_API MERLOXSIM_PlugRehearsalCards(uint32_t Count, int32_t* Cards) {
  // Counts up to Driver::kMaxRehearsalCards are accepted, zero included.
  if (Count > static_cast<uint32_t>(Driver::kMaxRehearsalCards)) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  const std::vector<int> cards = Driver::Instance().PlugRehearsalCards(static_cast<int>(Count));
  // When Cards is given it receives every id PlugRehearsalCards returned, in that order.
  if (Cards != nullptr) std::copy(cards.begin(), cards.end(), Cards);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_Unplug(int32_t Card) {
  // Checked first, so an unknown id gives INVALID_PARAMETER before Unplug is reached.
  if (!Known(Card)) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  Driver::Instance().Unplug(Card);
  return MERLOXSIM_STATUS_SUCCESS;
}

int32_t MERLOXSIM_API MERLOXSIM_Replug(int32_t Card) {
  try {
    // Returns the id Replug gives, or -1 for an unknown card.
    return Driver::Instance().Replug(Card);
  } catch (const std::out_of_range&) {
    return -1;
  }
}

uint32_t MERLOXSIM_API MERLOXSIM_SetSerialNumber(int32_t Card, uint64_t SerialNumber) {
  return OnCardStatus(OnCard(Card, [&](CardState& card) { card.SetSerialNumber(SerialNumber); }));
}

uint32_t MERLOXSIM_API MERLOXSIM_SetName(int32_t Card, const uint16_t* Name, uint32_t Length) {
  // A null name is accepted only with length zero, which sets an empty name.
  if (Name == nullptr && Length != 0) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  // Longer names are cut without error: a Length of 200 keeps the first 126 units.
  std::u16string name(Name, Name + std::min<size_t>(Length, kMaxNameUnits));
  return OnCardStatus(OnCard(Card, [&](CardState& card) { card.SetName(name); }));
}

uint32_t MERLOXSIM_API MERLOXSIM_SetInputs(int32_t Card, uint32_t Inputs) {
  // Inputs are one byte wide, one bit per input.
  if (Inputs > 0xFF) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  // Through the driver, so that a change sends the card's change-of-state packet.
  try {
    Driver::Instance().SetInputs(Card, static_cast<uint8_t>(Inputs));
    return MERLOXSIM_STATUS_SUCCESS;
  } catch (const std::out_of_range&) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
}

uint32_t MERLOXSIM_API MERLOXSIM_SetSensorCounts(int32_t Card, const uint16_t Counts[6]) {
  // Counts must point at six values, read by index 0 to 5 as the six SensorCount values.
  if (Counts == nullptr) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  return OnCard(Card,
                [&](CardState& card) {
                  for (int i = 0; i < 6; ++i) {
                    card.SetSensorCount(static_cast<merlox::sim::SensorCount>(i), Counts[i]);
                  }
                })
             ? MERLOXSIM_STATUS_SUCCESS
             : MERLOXSIM_STATUS_INVALID_PARAMETER;
}

uint32_t MERLOXSIM_API MERLOXSIM_GetOutputs(int32_t Card, uint8_t* Outputs) {
  // The output byte is written only when the card exists.
  if (Outputs == nullptr) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  return OnCard(Card, [&](CardState& card) { *Outputs = card.Outputs(); })
             ? MERLOXSIM_STATUS_SUCCESS
             : MERLOXSIM_STATUS_INVALID_PARAMETER;
}

uint32_t MERLOXSIM_API MERLOXSIM_SetLatches(int32_t Card, uint32_t Rising, uint32_t Falling) {
  // Each latch mask is one byte wide, one bit per input.
  if (Rising > 0xFF || Falling > 0xFF) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  return OnCardStatus(OnCard(Card, [&](CardState& card) {
    card.SetLatches(static_cast<uint8_t>(Rising), static_cast<uint8_t>(Falling));
  }));
}

uint32_t MERLOXSIM_API MERLOXSIM_SetTimestamp(int32_t Card, uint32_t Timestamp) {
  // The timestamp is 16 bits wide; larger values are refused, not wrapped.
  if (Timestamp > 0xFFFF) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  return OnCardStatus(
      OnCard(Card, [&](CardState& card) { card.SetTimestamp(static_cast<uint16_t>(Timestamp)); }));
}

uint32_t MERLOXSIM_API MERLOXSIM_SendPacket(int32_t Card, uint32_t Pipe, const uint8_t* Data,
                                            uint32_t Length) {
  // The pipe must be a byte with bit 7 set, the IN direction of a USB endpoint address: 0x81
  // passes, 0x01 is refused.
  if (Pipe > 0xFF || (Pipe & 0x80) == 0 || (Data == nullptr && Length != 0) || !Known(Card)) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  Driver::Instance().SendPacket(Card, static_cast<uint8_t>(Pipe),
                                std::vector<uint8_t>(Data, Data + Length));
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_GetCardState(int32_t Card, MERLOXSIM_CardState* State) {
  // The card is checked first so no field is written for an unknown id.
  if (State == nullptr || !Known(Card)) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  Driver& driver = Driver::Instance();
  *State = MERLOXSIM_CardState{};
  // Plugged and OpenHandles come from the driver, not from the card's firmware state read in the
  // lambda.
  State->Plugged = driver.IsPlugged(Card) ? 1 : 0;
  State->OpenHandles = static_cast<uint32_t>(driver.OpenHandles(Card));
  return OnCardStatus(OnCard(Card, [&](CardState& card) {
    const CardState::Io& io = card.io();
    State->ControllerHeld = card.CpuControl();
    State->ControllerRestarts = card.ControllerRestarts();
    State->Inputs = io.inputs;
    State->LatchedRising = io.latchedRising;
    State->LatchedFalling = io.latchedFalling;
    State->Timestamp = io.timestamp;
    State->AnalogOn = io.analogOn ? 1 : 0;
    State->SpeakerFrequency = io.speakerFrequency;
    State->Outputs = card.Outputs();
    // PwmSet gets one bit per output that has a PWM setting: output 3 set alone gives 0x08.
    for (unsigned output = 0; output < 8; ++output) {
      const auto& pwm = card.PwmOf(output);
      if (!pwm) continue;
      State->PwmSet |= 1u << output;
      State->PwmLow[output] = pwm->low;
      State->PwmHigh[output] = pwm->high;
    }
    // Both copies take their size from the destination field of the C struct.
    std::memcpy(State->Debounce, io.debounce, sizeof(State->Debounce));
    std::memcpy(State->Configuration, card.watchdog().configuration, sizeof(State->Configuration));
    State->BulkOutCount = static_cast<uint32_t>(card.bulkOut().size());
  }));
}

uint32_t MERLOXSIM_API MERLOXSIM_GetBulkOut(int32_t Card, uint32_t Index, uint32_t* Pipe,
                                            uint32_t* Length, uint8_t* Data,
                                            uint32_t* DataCapacity) {
  // A buffer needs its capacity; with no buffer DataCapacity may be null.
  if (Data != nullptr && DataCapacity == nullptr) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  std::optional<CardState::BulkOut> transfer;
  const bool known = OnCard(Card, [&](CardState& card) {
    // The transfer is copied inside the lambda so it can be used after the card access ends.
    if (Index < card.bulkOut().size()) transfer = card.bulkOut()[Index];
  });
  if (!known) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  // An existing card with no transfer at that index gives INVALID_INDEX, not INVALID_PARAMETER.
  if (!transfer) return MERLOXSIM_STATUS_INVALID_INDEX;
  // Pipe and Length are filled before CopyOut, so they are set even when the data buffer is too
  // small.
  if (Pipe != nullptr) *Pipe = transfer->pipe;
  if (Length != nullptr) *Length = transfer->length;
  return CopyOut(transfer->data, Data, DataCapacity);
}

uint32_t MERLOXSIM_API MERLOXSIM_GetWatchdog(int32_t Card, MERLOXSIM_WatchdogState* State) {
  // A null State is refused before the card is looked up.
  if (State == nullptr) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  return OnCard(Card,
                [&](CardState& card) {
                  const CardState::Watchdog& watchdog = card.watchdog();
                  State->Running = watchdog.running ? 1 : 0;
                  State->EventsEnabled = watchdog.eventsEnabled ? 1 : 0;
                  State->TimeoutSeconds = watchdog.timeoutSeconds;
                  State->Pets = watchdog.pets;
                  State->HostResets = watchdog.hostResets;
                  State->Events = watchdog.events;
                  State->ResetPending = watchdog.eventSent ? 1 : 0;
                  // The time left comes from the card itself, not from the watchdog fields copied
                  // above.
                  State->MillisecondsLeft = card.MillisecondsLeft();
                })
             ? MERLOXSIM_STATUS_SUCCESS
             : MERLOXSIM_STATUS_INVALID_PARAMETER;
}

uint32_t MERLOXSIM_API MERLOXSIM_AdvanceClock(uint64_t Milliseconds) {
  Driver::Instance().AdvanceClock(Milliseconds);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_ExpireWatchdog(int32_t Card) {
  try {
    // ExpireWatchdog returning false becomes NOT_RUNNING; an unknown card is an invalid parameter.
    return Driver::Instance().ExpireWatchdog(Card) ? MERLOXSIM_STATUS_SUCCESS
                                                   : MERLOXSIM_STATUS_NOT_RUNNING;
  } catch (const std::out_of_range&) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
}

uint32_t MERLOXSIM_API MERLOXSIM_FailRequest(int32_t Card, uint32_t IoControlCode, int32_t Request,
                                             uint32_t Skip, uint32_t LastError) {
  std::optional<Fault> fault = MatchingFault(Card, IoControlCode, Request, Skip);
  // The error is set only on an accepted fault; a refused one reaches Inject as nullopt.
  if (fault) fault->lastError = LastError;
  return Inject(fault);
}

uint32_t MERLOXSIM_API MERLOXSIM_VanishAtRequest(int32_t Card, uint32_t IoControlCode,
                                                 int32_t Request, uint32_t Skip) {
  std::optional<Fault> fault = MatchingFault(Card, IoControlCode, Request, Skip);
  if (fault) fault->action = Fault::Action::kUnplug;
  return Inject(fault);
}

uint32_t MERLOXSIM_API MERLOXSIM_ReplyToRequest(int32_t Card, uint32_t IoControlCode,
                                                int32_t Request, uint32_t Skip, const uint8_t* Data,
                                                uint32_t Length, int64_t BytesReturned) {
  // BytesReturned ranges from -1 to the DWORD maximum: -1 leaves the fault's count unset, and
  // 0x100000000 is refused.
  if ((Data == nullptr && Length != 0) || BytesReturned < -1 || BytesReturned > 0xFFFFFFFFll) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  std::optional<Fault> fault = MatchingFault(Card, IoControlCode, Request, Skip);
  if (fault) {
    fault->action = Fault::Action::kReply;
    // The reply bytes are copied, so the caller's buffer need not outlive the call.
    fault->replyData = std::vector<uint8_t>(Data, Data + Length);
    if (BytesReturned >= 0) fault->bytesReturned = static_cast<DWORD>(BytesReturned);
  }
  return Inject(fault);
}

uint32_t MERLOXSIM_API MERLOXSIM_PendingFaults(void) {
  return static_cast<uint32_t>(Driver::Instance().PendingFaults());
}

uint32_t MERLOXSIM_API MERLOXSIM_SetVanishedError(uint32_t LastError) {
  // Only these four error values are accepted; any other gives INVALID_PARAMETER.
  if (LastError != 2 && LastError != 6 && LastError != 1167 && LastError != 1617) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  Driver::Instance().SetVanishedError(LastError);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_RefuseOpens(uint32_t Count, uint32_t LastError) {
  // Count and LastError are passed on without any check here.
  Driver::Instance().RefuseOpens(Count, LastError);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_SetRequestDelay(uint32_t Microseconds) {
  Driver::Instance().SetRequestDelay(Microseconds);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_SetAbortCompletion(uint32_t LastError) {
  // Only 0 and 995 are accepted: 0 selects kSuccess and 995 kError.
  if (LastError != 0 && LastError != 995) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  Driver::Instance().SetAbortCompletion(LastError == 0 ? Driver::AbortCompletion::kSuccess
                                                       : Driver::AbortCompletion::kError);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_PendingReads(int32_t Card) {
  // A negative card id counts the pending reads of any card.
  return static_cast<uint32_t>(
      Driver::Instance().PendingReads(Card < 0 ? merlox::sim::kAnyCard : Card));
}

uint32_t MERLOXSIM_API MERLOXSIM_WaitForPendingReads(int32_t Card, uint32_t Count,
                                                     uint32_t TimeoutMilliseconds) {
  // A false result from the wait becomes TIMEOUT.
  return Driver::Instance().WaitForPendingReads(Card < 0 ? merlox::sim::kAnyCard : Card, Count,
                                                TimeoutMilliseconds)
             ? MERLOXSIM_STATUS_SUCCESS
             : MERLOXSIM_STATUS_TIMEOUT;
}

uint32_t MERLOXSIM_API MERLOXSIM_SetRequestLog(uint32_t On) {
  // Any nonzero value turns logging on.
  Driver::Instance().SetRequestLog(On != 0);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_SetRequestLogCapacity(uint32_t Entries) {
  // A capacity of zero is refused; any other count is passed on.
  if (Entries == 0) return MERLOXSIM_STATUS_INVALID_PARAMETER;
  Driver::Instance().SetRequestLogCapacity(Entries);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_RequestCount(void) {
  return static_cast<uint32_t>(Driver::Instance().LoggedRequests());
}

uint32_t MERLOXSIM_API MERLOXSIM_GetRequest(uint32_t Index, MERLOXSIM_Request* Record,
                                            uint8_t* Data, uint32_t* DataCapacity) {
  // Record is required; a data buffer needs its capacity, but with no buffer DataCapacity may be
  // null.
  if (Record == nullptr || (Data != nullptr && DataCapacity == nullptr)) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  const std::optional<merlox::sim::RequestRecord> logged = Driver::Instance().RequestAt(Index);
  if (!logged) return MERLOXSIM_STATUS_INVALID_INDEX;
  const merlox::sim::RequestRecord& entry = *logged;
  // For a control transfer the setup fields and data come from the record's parsed setup packet;
  // for any other request the setup stays zeroed and the raw input is the data.
  const bool control = entry.ioControlCode == kControlCode;
  const merlox::sim::SetupPacket setup = control ? entry.Setup() : merlox::sim::SetupPacket{};
  const std::vector<uint8_t> data = control ? entry.Data() : entry.input;
  *Record = MERLOXSIM_Request{};
  Record->Card = entry.card;
  Record->IoControlCode = entry.ioControlCode;
  Record->Error = entry.error;
  Record->RequestType = setup.bmRequestType;
  Record->Request = setup.bRequest;
  Record->Value = setup.wValue;
  Record->Index = setup.wIndex;
  Record->Length = setup.wLength;
  Record->DataLength = static_cast<uint32_t>(data.size());
  Record->BytesReturned = entry.bytesReturned;
  Record->Pipe = entry.Pipe();
  // The record is filled before the copy, so DataLength is known even when the buffer is too
  // small.
  return CopyOut(data, Data, DataCapacity);
}

uint32_t MERLOXSIM_API MERLOXSIM_ClearRequests(void) {
  Driver::Instance().ClearRequests();
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_ViolationCount(void) {
  // Adds the driver's count to the size of the recorder's list, which is copied in full just to be
  // counted.
  return static_cast<uint32_t>(Driver::Instance().ViolationCount() +
                               System::Instance().Violations().size());
}

uint32_t MERLOXSIM_API MERLOXSIM_GetViolation(uint32_t Index, char* Text, uint32_t* Capacity) {
  // Capacity is always required; Text may be null only with a capacity of 0, a size query that
  // always ends in INSUFFICIENT_BUFFER with the size needed.
  if (Capacity == nullptr || (Text == nullptr && *Capacity != 0)) {
    return MERLOXSIM_STATUS_INVALID_PARAMETER;
  }
  const std::vector<std::string> all = AllViolations();
  if (Index >= all.size()) return MERLOXSIM_STATUS_INVALID_INDEX;
  const std::string& text = all[Index];
  // The terminating zero counts: the text "abc" needs a capacity of 4.
  if (*Capacity < text.size() + 1) {
    *Capacity = static_cast<uint32_t>(text.size() + 1);
    return MERLOXSIM_STATUS_INSUFFICIENT_BUFFER;
  }
  // Copies the terminating zero as well.
  std::memcpy(Text, text.c_str(), text.size() + 1);
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_ShutdownCount(void) {
  // Counts the recorded shutdown and restart requests.
  return static_cast<uint32_t>(System::Instance().ExitRequests().size());
}

uint32_t MERLOXSIM_API MERLOXSIM_GetShutdown(uint32_t Index, uint32_t* Flags, uint32_t* Reason) {
  // The list is copied; Flags and Reason are optional, so a caller can test an index alone.
  const std::vector<merlox::sim::ExitRequest> requests = System::Instance().ExitRequests();
  if (Index >= requests.size()) return MERLOXSIM_STATUS_INVALID_INDEX;
  if (Flags != nullptr) *Flags = requests[Index].flags;
  if (Reason != nullptr) *Reason = requests[Index].reason;
  return MERLOXSIM_STATUS_SUCCESS;
}

uint32_t MERLOXSIM_API MERLOXSIM_WaitForShutdowns(uint32_t Count, uint32_t TimeoutMilliseconds) {
  // A false result from the wait becomes TIMEOUT.
  return System::Instance().WaitForExitRequests(Count, TimeoutMilliseconds)
             ? MERLOXSIM_STATUS_SUCCESS
             : MERLOXSIM_STATUS_TIMEOUT;
}

uint32_t MERLOXSIM_API MERLOXSIM_FailNextShutdown(uint32_t LastError) {
  // The error is passed on without any check here.
  System::Instance().FailNextExit(LastError);
  return MERLOXSIM_STATUS_SUCCESS;
}

}  // extern "C"

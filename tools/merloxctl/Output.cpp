/*
 * Turns each command's outcome into output: JSON when json_ is set, plain text otherwise. Results
 * and time-stamped lines go to out_, while failures, usage errors, warnings and notes go to err_.
 * Every write passes through Write, which holds mutex_ and flushes, so lines from several threads
 * stay whole and appear at once. Failure, Problem and Usage return the exit code the caller hands
 * back. The free helpers at the end give the card, status, hex and two-decimal wording that both
 * modes share.
 */
#include "Output.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>

#include "Clock.h"
#include "merlox.h"

namespace merloxctl {

void Output::Write(std::ostream& stream, const std::string& text) {
  // The lock covers the stream and the flush, so a second thread's line cannot start in the middle
  // of this one.
  std::lock_guard<Mutex> lock(mutex_);
  stream << text << std::flush;
}

void Output::Result(const Json& document, const std::string& text) {
  Write(out_, json_ ? document.dump() + "\n" : text);
}

void Output::Line(Json document, const std::string& text) {
  // The stamp is taken once, before the branch, so JSON and text carry the same moment to the
  // millisecond.
  const std::string time = merlox::common::IsoTimeNow(merlox::common::IsoPrecision::kMilliseconds);
  if (json_) {
    Json line = {{"time", time}};
    // Json is ordered, so "time" stays the first key and the document's keys follow in the order
    // they were added.
    line.update(document);
    Write(out_, line.dump() + "\n");
  } else {
    Write(out_, time + " " + text + "\n");
  }
}

std::string Output::NoCardHint() const {
  // A simulated run gets the list hint whatever the platform, ahead of the platform-specific
  // advice below.
  if (cardsSimulated_) {
    return "the same command with list instead lists the simulated cards there are";
  }
#if defined(_WIN32)
  return "merloxctl list lists the cards this machine sees: is the card plugged in, and its "
         "driver installed? (--simulate: simulated cards)";
#else
  return "on Linux there are only simulated cards: add --simulate or set MERLOX_SIMULATOR=1 "
         "(merloxctl --simulate list lists them)";
#endif
}

int Output::Failure(const std::string& operation, const std::optional<ResolvedCard>& card,
                    uint32_t status) {
  // No open card with that number: what to try is part of the answer.
  const bool noCard = status == MERLOX_STATUS_FILE_NOT_FOUND;
  if (json_) {
    Json error = {{"operation", operation}};
    // With a card, its "card" and "serial" keys come after "operation" and before "status".
    if (card) error.update(CardJson(*card));
    error["status"] = status;
    error["message"] = MERLOX_StatusText(status);
    if (noCard) error["hint"] = NoCardHint();
    Write(err_, Json{{"error", error}}.dump() + "\n");
  } else {
    // Text form, for example "merloxctl: wdg keepalive on card 0: <meaning> (status N)", with "; "
    // and the hint added when no card was found.
    Write(err_, "merloxctl: " + operation + (card ? " on " + DescribeCard(*card) : "") + ": " +
                    DescribeStatus(status) + (noCard ? "; " + NoCardHint() : "") + "\n");
  }
  return kExitFailed;
}

int Output::Problem(const std::string& operation, const std::string& message) {
  if (json_) {
    Write(err_, Json{{"error", {{"operation", operation}, {"message", message}}}}.dump() + "\n");
  } else {
    Write(err_, "merloxctl: " + operation + ": " + message + "\n");
  }
  return kExitFailed;
}

int Output::Usage(const std::string& message) {
  if (json_) {
    Write(err_, Json{{"error", {{"usage", true}, {"message", message}}}}.dump() + "\n");
  } else {
    Write(err_, "merloxctl: " + message + "\n");
  }
  return kExitUsage;
}

void Output::Warning(const std::string& message) {
  if (json_) {
    Write(err_, Json{{"warning", message}}.dump() + "\n");
  } else {
    Write(err_, "merloxctl: warning: " + message + "\n");
  }
}

void Output::Note(const std::string& message) {
  // JSON mode writes nothing, so a script reading err_ sees only error and warning objects.
  if (!json_) Write(err_, "merloxctl: " + message + "\n");
}

std::string DescribeCard(const ResolvedCard& card) {
  return "card " + std::to_string(card.number) +
         (card.serial ? " (serial " + Hex(*card.serial, 16) + ")" : std::string());
}

Json CardJson(const ResolvedCard& card) {
  Json json = {{"card", card.number}};
  // With no serial the key is still present, set to null, so every card object has the same keys.
  json["serial"] = card.serial ? Json(Hex(*card.serial, 16)) : Json(nullptr);
  return json;
}

std::string DescribeStatus(uint32_t status) {
  // For example "<meaning> (status 5)": the library's own text first, then the raw number.
  return std::string(MERLOX_StatusText(status)) + " (status " + std::to_string(status) + ")";
}

std::string Hex(uint64_t value, int digits) {
  char text[32];
  // The width is a minimum with zero padding, so Hex(0x1A, 4) gives "0x001A" and a wider value
  // keeps all its digits.
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Bits(uint8_t value) {
  std::string bits;
  // Most significant bit first: Bits(5) gives "00000101".
  for (int bit = 7; bit >= 0; --bit) bits += (value >> bit) & 1 ? '1' : '0';
  return bits;
}

// Rounded(21.456) computes round(2145.6) = 2146, then 21.46.
double Rounded(double value) { return std::round(value * 100.0) / 100.0; }

std::string Fixed(double value) {
  char text[64];
  // It rounds through Rounded before printing, so the text shows the same 21.46 that the JSON
  // holds.
  std::snprintf(text, sizeof(text), "%.2f", Rounded(value));
  return text;
}

}  // namespace merloxctl

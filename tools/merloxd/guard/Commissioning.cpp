/*
 * Runs the one-shot check that a person commissioning a guard uses, and catches a configuration
 * whose other cards are missing. CheckOnce locates the guard's own card, runs each configured
 * check once, prints one line per check and arms nothing. MissingOtherCard rejects a sensor or
 * input check that names a serial number no open card has. Describe and CardOf give both functions
 * a card's text and the card a check reads.
 */
#include "guard/Commissioning.h"

#include <cstdio>
#include <ostream>

#include "guard/Checks.h"
#include "config/ConfigFile.h"
#include "platform/Accounts.h"
#include "merlox.h"

namespace merloxd {
namespace {

std::string Describe(const CardName& card) {
  // A card named by number prints as "card 3". One named by serial prints as "serial:0x" and
  // sixteen upper-case hex digits: 0x1A gives "serial:0x000000000000001A", 25 characters, well
  // within the buffer.
  if (!card.serial) return "card " + std::to_string(card.number);
  char text[48];
  std::snprintf(text, sizeof(text), "serial:0x%016llX",
                static_cast<unsigned long long>(*card.serial));
  return text;
}

const CardName* CardOf(const CheckSettings& check) {
  if (const auto* sensor = std::get_if<SensorCheck>(&check.kind)) return &sensor->card;
  if (const auto* input = std::get_if<InputCheck>(&check.kind)) return &input->card;
  return nullptr;
}

}  // namespace

std::string MissingOtherCard(const GuardConfig& config) {
  GetNumCards();
  for (const CheckSettings& check : config.checks) {
    const CardName* card = CardOf(check);
    // Skipped here: checks that read no card, cards named by number, and the guard's own card,
    // which CheckOnce reports itself. Only the first mistake found is returned.
    if (card == nullptr || !card->serial || card->serial == config.watchdog.card.serial) continue;
    if (GetCardBySerialNumber(*card->serial) < 0) {
      return check.where + ": [[check]] \"" + check.name + "\": card " + Describe(*card) +
             " is not the guard's card, and no open card has that serial number";
    }
  }
  return "";
}

int CheckOnce(const GuardConfig& config, std::ostream& out, const std::string& whenMissing) {
  GetNumCards();
  bool healthy = true;
  for (const std::string& risk : RiskyChoices(config)) out << "warning: " << risk << std::endl;
  const int32_t card = LocateCard(config.watchdog.card);
  // A missing card fails the run but does not end it: every check still runs and prints its line.
  if (card < 0) {
    out << "card: " << Describe(config.watchdog.card) << " is not there: FAILED; " << whenMissing
        << std::endl;
    healthy = false;
  } else {
    out << "card: " << Describe(config.watchdog.card) << " found as card " << card << std::endl;
  }
  for (const CheckSettings& settings : config.checks) {
    const auto check = MakeCheck(settings, LocateCard);
    // A check MakeCheck does not build here is printed as a heartbeat, from its settings when they
    // are one and from a default HeartbeatCheck otherwise. It never changes the exit code.
    if (!check) {
      const HeartbeatCheck heartbeat = std::get_if<HeartbeatCheck>(&settings.kind)
                                           ? std::get<HeartbeatCheck>(settings.kind)
                                           : HeartbeatCheck{};
      out << settings.name << " (" << settings.type
          << "): fed by an application's pings while the guard runs; not checked here; held by "
          << DescribeHolders(heartbeat) << "; timeout up to "
          << DescribeDuration(heartbeat.maxTimeout) << ", "
          << (heartbeat.maxExtend.count() == 0
                  ? std::string("no extensions")
                  : "extensions up to " + DescribeDuration(heartbeat.maxExtend))
          << std::endl;
      continue;
    }
    const CheckResult result = check->Run();
    healthy = healthy && result.healthy;
    out << settings.name << " (" << settings.type
        << "): " << (result.healthy ? "healthy" : "FAILED") << ": " << result.detail << std::endl;
  }
  out << (healthy ? "all healthy; nothing was armed" : "not all healthy; nothing was armed")
      << std::endl;
  return healthy ? 0 : 1;
}

}  // namespace merloxd

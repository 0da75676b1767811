#include "guard/Checks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "merlox.h"
#include "platform/Probes.h"

namespace merloxd {
namespace {

namespace fs = std::filesystem;

std::string Number(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f%s", value, unit);
  return text;
}

// The file's age is counted on the steady clock from when the check saw its
// modification time change, so that setting the system's clock makes no writer look
// alive: a time stamp ahead of the clock (written while the clock was fast, then set
// back) would otherwise count as fresh until the clock caught up with it. Only at its
// first sighting, and for the moments between two runs, does the file's own time
// stamp say how old it is, and never less than nothing.
class FileChanged : public Check {
 public:
  explicit FileChanged(FileCheck settings) : settings_(std::move(settings)) {}
  CheckResult Run() override {
    std::error_code error;
    const auto written = fs::last_write_time(settings_.path, error);
    if (error) return {false, settings_.path + ": " + error.message()};
    const auto now = std::chrono::steady_clock::now();
    if (!seen_ || *seen_ != written) {
      auto stamped =
          std::chrono::duration_cast<Milliseconds>(fs::file_time_type::clock::now() - written);
      stamped = std::max(stamped, Milliseconds(0));
      // Changed since the last run: at most as long ago as that run.
      if (seen_) stamped = std::min(stamped, std::chrono::duration_cast<Milliseconds>(now - ran_));
      changedAt_ = now - stamped;
      seen_ = written;
    }
    ran_ = now;
    const auto age = std::chrono::duration_cast<Milliseconds>(now - changedAt_);
    const bool fresh = age <= settings_.maxAge;
    return {fresh, "changed " + DescribeDuration(age) + " ago" +
                       (fresh ? "" : ", longer than " + DescribeDuration(settings_.maxAge))};
  }

 private:
  FileCheck settings_;
  std::optional<fs::file_time_type> seen_;  // the modification time last seen
  std::chrono::steady_clock::time_point changedAt_{};
  std::chrono::steady_clock::time_point ran_{};
};

class DiskFree : public Check {
 public:
  explicit DiskFree(DiskCheck settings) : settings_(std::move(settings)) {}
  CheckResult Run() override {
    std::error_code error;
    const fs::space_info space = fs::space(settings_.path, error);
    if (error) return {false, settings_.path + ": " + error.message()};
    const bool enough = space.available >= settings_.minFree;
    return {enough, DescribeSize(space.available) + " free" +
                        (enough ? "" : ", less than " + DescribeSize(settings_.minFree))};
  }

 private:
  DiskCheck settings_;
};

class MemoryAvailable : public Check {
 public:
  explicit MemoryAvailable(MemoryCheck settings) : settings_(settings) {}
  CheckResult Run() override {
    const auto available = AvailableMemory();
    if (!available) return {false, "the available memory cannot be read"};
    const bool enough = *available >= settings_.minAvailable;
    return {enough, DescribeSize(*available) + " available" +
                        (enough ? "" : ", less than " + DescribeSize(settings_.minAvailable))};
  }

 private:
  MemoryCheck settings_;
};

class TcpOpens : public Check {
 public:
  TcpOpens(TcpCheck settings, Milliseconds timeout)
      : settings_(std::move(settings)), timeout_(timeout) {}
  CheckResult Run() override {
    std::string failure;
    const bool opens = TcpConnects(settings_.host, settings_.port, timeout_, failure);
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    return {opens, opens ? where + " accepts connections" : where + ": " + failure};
  }

 private:
  TcpCheck settings_;
  Milliseconds timeout_;
};

class ProcessAlive : public Check {
 public:
  explicit ProcessAlive(ProcessCheck settings) : settings_(std::move(settings)) {}
  CheckResult Run() override {
    if (!settings_.image.empty()) {
      const bool runs = ProcessWithImageRuns(settings_.image);
      return {runs, settings_.image + (runs ? " runs" : " does not run")};
    }
    // Opening a FIFO would wait for a writer that may never come.
    std::error_code error;
    if (!std::filesystem::is_regular_file(settings_.pidfile, error)) {
      return {false, settings_.pidfile + " is not a file"};
    }
    std::ifstream file(settings_.pidfile);
    uint64_t pid = 0;
    if (!(file >> pid) || pid == 0) return {false, settings_.pidfile + " holds no process id"};
    const bool runs = ProcessRuns(pid);
    return {runs, "process " + std::to_string(pid) + (runs ? " runs" : " does not run")};
  }

 private:
  ProcessCheck settings_;
};

class CommandSucceeds : public Check {
 public:
  CommandSucceeds(CommandCheck settings, Milliseconds timeout, const CommandStop* stop)
      : settings_(std::move(settings)), timeout_(timeout), stop_(stop) {}
  CheckResult Run() override {
    const CommandOutcome outcome = RunCommand(settings_.command, timeout_, stop_);
    if (!outcome.failure.empty()) return {false, outcome.failure};
    if (!outcome.finished)
      return {false, "still running after " + DescribeDuration(timeout_) + ": killed"};
    return {outcome.exitCode == 0, "exit code " + std::to_string(outcome.exitCode)};
  }

 private:
  CommandCheck settings_;
  Milliseconds timeout_;
  const CommandStop* stop_;
};

// The card's sensors and inputs, read through the library like any application;
// `Settings` names the card (its `card`) and what the read must find.
template <typename Settings>
class CardCheck : public Check {
 public:
  CardCheck(Settings settings, CardLocator locate)
      : settings_(settings), locate_(std::move(locate)) {}
  CheckResult Run() override {
    const int32_t number = locate_(settings_.card);
    if (number < 0) return {false, "the card is not there", true};
    CheckResult result = Read(number);
    // Gone between the look-up and the read: as unknown as a card not found.
    if (!result.healthy && CardVanished(number)) return {false, "the card is not there", true};
    return result;
  }

 protected:
  virtual CheckResult Read(int32_t number) = 0;
  static bool CardVanished(int32_t number) {
    uint32_t product = 0;
    return QueryCardID(number, &product) != MERLOX_STATUS_SUCCESS;
  }
  // A read that failed says nothing of what the check watches: it is the card's own
  // state (a USB re-enumeration breaks the transfers in flight), which the guard
  // reports and handles as such. Unknown, then: no failure that counts toward the
  // grace, and no health either.
  static CheckResult Failed(const char* what, uint32_t status) {
    return {false,
            std::string(what) + ": " + MERLOX_StatusText(status) + " (status " +
                std::to_string(status) + ")",
            true};
  }

  const Settings settings_;

 private:
  CardLocator locate_;
};

class SensorInRange : public CardCheck<SensorCheck> {
 public:
  using CardCheck::CardCheck;

 protected:
  CheckResult Read(int32_t number) override {
    TSensorRecord values;
    const uint32_t status = AI_ReadAll(number, &values);
    if (status != MERLOX_STATUS_SUCCESS) return Failed("reading the sensors", status);
    const bool temperature = settings_.quantity == SensorCheck::Quantity::kTemperature;
    const double value = temperature ? values.Temperature : values.Humidity;
    const char* unit = temperature ? " C" : " %";
    if (settings_.min && value < *settings_.min) {
      return {false, Number(value, unit) + ", below " + Number(*settings_.min, unit)};
    }
    if (settings_.max && value > *settings_.max) {
      return {false, Number(value, unit) + ", above " + Number(*settings_.max, unit)};
    }
    return {true, Number(value, unit)};
  }
};

class InputState : public CardCheck<InputCheck> {
 public:
  using CardCheck::CardCheck;

 protected:
  CheckResult Read(int32_t number) override {
    // A peek: the latched changes stay for the application that reads them.
    uint8_t inputs = 0;
    const uint32_t status = DI_PeekAll(number, &inputs);
    if (status != MERLOX_STATUS_SUCCESS) return Failed("reading the inputs", status);
    const unsigned state = (inputs >> settings_.channel) & 1u;
    return {state == settings_.healthy,
            "input " + std::to_string(settings_.channel) + " is " + std::to_string(state)};
  }
};

class HeartbeatFresh : public Check {
 public:
  HeartbeatFresh(std::string name, Heartbeats& heartbeats)
      : name_(std::move(name)), heartbeats_(heartbeats) {}
  CheckResult Run() override {
    const HeartbeatResult result = heartbeats_.Judge(name_, Heartbeats::Clock::now());
    CheckResult answer{result.healthy, result.detail};
    answer.unknown = result.unknown;
    answer.declaredFailed = result.declaredFailed;
    return answer;
  }

 private:
  std::string name_;
  Heartbeats& heartbeats_;
};

}  // namespace

int32_t LocateCard(const CardName& card) {
  if (card.serial) return GetCardBySerialNumber(*card.serial);
  uint32_t pid = 0;
  return QueryCardID(card.number, &pid) == MERLOX_STATUS_SUCCESS ? card.number : -1;
}

std::unique_ptr<Check> MakeCheck(const CheckSettings& settings, const CardLocator& locate,
                                 Heartbeats* heartbeats, const CommandStop* stop) {
  struct Maker {
    const CheckSettings& settings;
    const CardLocator& locate;
    Heartbeats* heartbeats;
    const CommandStop* stop;
    std::unique_ptr<Check> operator()(const HeartbeatCheck&) const {
      if (heartbeats == nullptr) return nullptr;
      return std::make_unique<HeartbeatFresh>(settings.name, *heartbeats);
    }
    std::unique_ptr<Check> operator()(const ProcessCheck& c) const {
      return std::make_unique<ProcessAlive>(c);
    }
    std::unique_ptr<Check> operator()(const FileCheck& c) const {
      return std::make_unique<FileChanged>(c);
    }
    std::unique_ptr<Check> operator()(const CommandCheck& c) const {
      return std::make_unique<CommandSucceeds>(c, settings.timeout, stop);
    }
    std::unique_ptr<Check> operator()(const TcpCheck& c) const {
      return std::make_unique<TcpOpens>(c, settings.timeout);
    }
    std::unique_ptr<Check> operator()(const MemoryCheck& c) const {
      return std::make_unique<MemoryAvailable>(c);
    }
    std::unique_ptr<Check> operator()(const DiskCheck& c) const {
      return std::make_unique<DiskFree>(c);
    }
    std::unique_ptr<Check> operator()(const SensorCheck& c) const {
      return std::make_unique<SensorInRange>(c, locate);
    }
    std::unique_ptr<Check> operator()(const InputCheck& c) const {
      return std::make_unique<InputState>(c, locate);
    }
  };
  return std::visit(Maker{settings, locate, heartbeats, stop}, settings.kind);
}

}  // namespace merloxd

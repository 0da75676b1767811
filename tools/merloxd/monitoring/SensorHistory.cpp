/*
 * Keeps one sample queue per card, keyed by label. Add appends at most one sample per spacing to
 * each card that is up. It then prunes every queue by the window and erases any queue left empty.
 */
#include "monitoring/SensorHistory.h"

namespace merloxd {

void SensorHistory::Add(int64_t nowMs, const std::vector<CardReading>& cards) {
  for (const CardReading& card : cards) {
    if (!card.up) continue;
    std::deque<Sample>& samples = cards_[card.label];
    // With a 4500 ms spacing, a reading 4000 ms after the last sample is skipped; one 4600 ms
    // after it is kept.
    if (!samples.empty() && nowMs - samples.back().ms < spacing_.count()) continue;
    samples.push_back({nowMs, card.temperature, card.humidity});
  }
  for (auto card = cards_.begin(); card != cards_.end();) {
    std::deque<Sample>& samples = card->second;
    while (!samples.empty() && nowMs - samples.front().ms > window_.count()) samples.pop_front();
    // Pruning also covers cards that were absent from this call, so a vanished card's queue
    // empties and its entry goes.
    card = samples.empty() ? cards_.erase(card) : std::next(card);
  }
}

nlohmann::json SensorHistory::Json() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, samples] : cards_) {
    nlohmann::json& list = json[label] = nlohmann::json::array();
    for (const Sample& sample : samples) {
      list.push_back({sample.ms, sample.temperature, sample.humidity});
    }
  }
  return json;
}

}  // namespace merloxd

/*
 * Writes each feed's lateness over the oldest slot of the ring and summarizes only the filled
 * slots, sorting a copy for nearest-rank percentiles.
 */
#include "guard/LatenessRecord.h"

#include <algorithm>
#include <cmath>

namespace merloxd {

void LatenessRecord::Add(double milliseconds) {
  ring_[next_] = milliseconds;
  next_ = (next_ + 1) % kSamples;
  count_ = std::min(count_ + 1, kSamples);
  worst_ = std::max(worst_, milliseconds);
}

FeedLateness LatenessRecord::Summary() const {
  FeedLateness summary;
  summary.samples = count_;
  if (count_ == 0) return summary;
  std::vector<double> sorted(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count_));
  std::sort(sorted.begin(), sorted.end());
  // The nearest rank: the smallest sample that at least p of them do not exceed.
  const auto rank = [&sorted](double p) {
    // With 10 samples, p50 is the ceil(5) = 5th smallest, and p99 is the ceil(9.9) = 10th, the
    // largest.
    const auto index = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(index, 1) - 1];
  };
  summary.p50 = rank(0.50);
  summary.p99 = rank(0.99);
  summary.max = sorted.back();
  // The slot just before next_, wrapping to the ring's end.
  summary.last = ring_[(next_ + kSamples - 1) % kSamples];
  summary.worst = worst_;
  return summary;
}

}  // namespace merloxd

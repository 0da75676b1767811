// What became of the notices handed to the notifier since the guard started, one
// count per notice an event went to: what the status and the metrics show.
#pragma once

#include <cstdint>

namespace merloxd {

struct NoticeCounts {
  uint64_t sent = 0;     // went out, at the first attempt or after retries
  uint64_t failed = 0;   // still failing after their retries ("notice_failed")
  uint64_t dropped = 0;  // dropped unsent from a full queue ("notices_dropped")
};

}  // namespace merloxd

// merloxctl takes its threads, its pause and its Ctrl+C from the tools' common
// platform code (common/).
#pragma once

#include "Interrupt.h"
#include "Threads.h"

namespace merloxctl {

using merlox::common::CatchInterrupt;
using merlox::common::ClearInterrupt;
using merlox::common::Interrupted;
using merlox::common::InterruptHandled;
using merlox::common::Mutex;
using merlox::common::RequestInterrupt;
using merlox::common::SleepMilliseconds;
using merlox::common::Thread;

}  // namespace merloxctl

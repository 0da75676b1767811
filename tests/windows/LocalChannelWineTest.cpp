// The local channel over a named pipe, under Wine: the cases both builds run. That a
// held pipe name is refused is Windows's to enforce (FILE_FLAG_FIRST_PIPE_INSTANCE),
// which Wine does not: the simulator and merloxd each tell a second server apart
// their own way, and their Wine tests check that.
#include <windows.h>

#include "LocalChannelCases.h"

namespace merlox::test {
namespace local_channel_cases {

std::string FreshAddress() {
  static std::atomic<unsigned> next{0};
  return "\\\\.\\pipe\\merlox-local-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(next++);
}

}  // namespace local_channel_cases
}  // namespace merlox::test

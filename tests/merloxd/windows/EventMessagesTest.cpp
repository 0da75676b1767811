// Every event ID the guard reports resolves to its text through the message table
// in merloxd.exe, as Event Viewer resolves it, with each insertion string in place.
// Usage: merloxd_events_test PATH\TO\merloxd.exe
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "records/EventIds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: merloxd_events_test PATH\\TO\\merloxd.exe\n");
    return 2;
  }
  // Loading as a data file and image resource maps only the executable's resources, without
  // running its code, which is all FormatMessage needs to reach the message table.
  const HMODULE module =
      LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::printf("FAILED: %s cannot be loaded (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  int failures = 0;
  for (const merloxd::EventKind& kind : merloxd::kEventKinds) {
    // Each kind gets three distinct markers, so the text shows which insertions it used;
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes %1 to %3 read from this array rather than a va_list.
    const std::vector<std::string> strings = {"<first>", "<second>", "<third>"};
    const char* arguments[3] = {strings[0].c_str(), strings[1].c_str(), strings[2].c_str()};
    char text[2048] = "";
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
        merloxd::MessageId(kind.id), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
        sizeof(text), reinterpret_cast<va_list*>(const_cast<char**>(arguments)));
    const std::string message(text, length);
    bool right = length > 0;
    // A marker must appear exactly when its index is below kind.strings: with strings = 2, <first>
    // and <second> must be present and <third> absent.
    for (size_t i = 0; i < 3; ++i) {
      const bool present = message.find(strings[i]) != std::string::npos;
      right = right && present == (i < kind.strings);
    }
    // A '%' left over marks an insertion that was not replaced.
    right = right && message.find('%') == std::string::npos;
    std::printf("%s event %u: %s", right ? "ok" : "FAILED", static_cast<unsigned>(kind.id),
                length > 0 ? text : "(no text)\n");
    failures += right ? 0 : 1;
  }
  FreeLibrary(module);
  std::printf(failures == 0 ? "every event has its text: ok\n" : "%d events without their text\n",
              failures);
  return failures == 0 ? 0 : 1;
}

/*
 * Starts detached threads that keep the module holding this code loaded while they run:
 * StartLibraryThread takes a reference from the address of ReferenceLibrary and packs it with body
 * and argument into a heap record. LibraryThreadProc copies the record, frees it, runs body, then
 * gives the reference back as the thread exits.
 */
#include "platform/LibraryThread.h"

#include <new>

namespace merlox {
namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
  HMODULE module;
};

DWORD WINAPI LibraryThreadProc(LPVOID parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  // The record is freed before body runs, because a thread that ends through EndLibraryThread
  // never returns here.
  delete static_cast<ThreadStart*>(parameter);
  start.body(start.argument);
  EndLibraryThread(start.module);
  return 0;
}

}  // namespace

HMODULE ReferenceLibrary() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&ReferenceLibrary), &module);
  return module;
}

void EndLibraryThread(HMODULE module) {
  // Releasing and exiting in one call means the thread never returns into code the release may
  // unmap.
  if (module) FreeLibraryAndExitThread(module, 0);
}

bool StartLibraryThread(void (*body)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{body, argument, nullptr};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  start->module = ReferenceLibrary();
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, &LibraryThreadProc, start, 0, &threadId);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    // No thread will give this reference back, so it is released here.
    if (start->module) FreeLibrary(start->module);
    delete start;
    SetLastError(error);
    return false;
  }
  // Nothing waits for the thread: its handle is not needed once it runs.
  CloseHandle(thread);
  return true;
}

}  // namespace merlox

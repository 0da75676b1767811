// Threads the library starts for work of its own. Each holds a reference on the
// library for as long as it runs, so that an application freeing the library while
// such a thread still works cannot unmap the code the thread runs.
#pragma once

#include "platform/Win32.h"

namespace merlox {

// A reference on the module this code lives in (null when none could be taken);
// a thread gives it back as it ends with EndLibraryThread.
HMODULE ReferenceLibrary();
// Ends the calling thread, giving back its reference on the library.
void EndLibraryThread(HMODULE module);

// Runs body(argument) on a thread of its own. False, with the last-error value
// set, when no thread could be started; body has then not run.
bool StartLibraryThread(void (*body)(void*), void* argument);

}  // namespace merlox

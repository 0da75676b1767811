// The library's load-time frame: the work that runs once per load, on the first
// entry into any operation, and its undoing at unload. The frame decides when that
// work runs and what the caller sees of it; the first discovery, which stands
// above the frame, decides what finding the cards means.
#pragma once

namespace merlox {

// Runs the load-time work once: caller memory guard, WinUSB binding,
// operating-system probe, first discovery. The export boundary calls it first; the
// caller's last-error value is left as it was.
void EnterLibrary();
// Puts the guard of the caller-memory copies in place before the load-time work,
// for the value checks that run ahead of it.
void PrepareCallerMemory();
// Process detach: releases the registrations, their strings and handle lists,
// without closing handles or telling cards; the next entry starts the library
// afresh. No call and no thread of the library may still be running.
void LeaveLibrary();

// The first discovery of a load, run by EnterLibrary under the start lock; it
// registers what it can and never throws. Declared here and defined by discovery
// (registry/Discovery.cpp): the frame stands below discovery, which cannot be
// included from here.
void RunFirstDiscovery() noexcept;

}  // namespace merlox

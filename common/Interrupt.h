// A stop for the tools that go on until the operator stops them. From CatchInterrupt
// on, what would otherwise end the process sets a flag instead, so that the program
// can end its waits, leave the card as it should be, and exit cleanly:
//
// - elsewhere: SIGINT (Ctrl+C), SIGTERM, and SIGHUP, which is what a terminal that
//   closes (or an ssh session that drops) sends: a closed terminal is a stop, never a
//   kill that leaves the card armed;
// - on Windows, the console's events: Ctrl+C, Ctrl+Break, the console closed
//   (CTRL_CLOSE_EVENT), the user logging off (CTRL_LOGOFF_EVENT) and Windows shutting
//   down (CTRL_SHUTDOWN_EVENT). For the last three Windows ends the process as soon as
//   the handler returns, so the handler holds it until InterruptHandled says the
//   program's clean stop is done, or for at most kCleanStopBoundMilliseconds.
//
// Only for a console program. A service's process must not call CatchInterrupt:
// Windows sends a service CTRL_LOGOFF_EVENT whenever any user logs off, and its own
// default handler then lets the service run on, whereas this one would stop it. A
// service learns of a stop or a shutdown from the service manager instead.
#pragma once

namespace merlox::common {

// How long a console that closes, a log-off or a shutdown waits for the program's
// clean stop before Windows may end the process; Windows itself waits about as long
// for a console that closes.
constexpr unsigned kCleanStopBoundMilliseconds = 5000;

void CatchInterrupt();
bool Interrupted();
// Blocks until a stop (or RequestInterrupt), without polling.
void WaitForInterrupt();
// The program has finished its clean stop: a console's end that waits in the handler
// may now let Windows end the process. Call it last, once the card is left as it
// should be; nothing after it is sure to run. Nothing waits for it elsewhere.
void InterruptHandled();
// What Ctrl+C does, for a program that runs a tool's commands in its own process
// (the tests); ClearInterrupt makes the next command go on again.
void RequestInterrupt();
void ClearInterrupt();

}  // namespace merlox::common

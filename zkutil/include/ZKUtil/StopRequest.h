/// @file
/// Util::StopRequest, the wait for a program's stop request.
#ifndef ZKUTIL_STOPREQUEST_H_
#define ZKUTIL_STOPREQUEST_H_

#include <cstdint>

#include "ZKUtil/Export.h"

namespace Util {

/// StopRequest: waits for the request to stop that a user or the system
/// gives a program from outside: SIGINT or SIGTERM on Linux; Ctrl-C,
/// Ctrl-Break or the console closing on Windows (and the session's logoff
/// or shutdown, which only services see).
///
/// Make one at the start of main, before any thread starts, and wait on it
/// once the program serves:
///
/// @code
/// Util::StopRequest stop;                   // before the exchange's threads
/// ... exchange.Host(...) ...
/// const char* why = stop.Wait();            // "SIGINT", "Ctrl-C", ...
/// exchange.Leave();
/// @endcode
///
/// One object at a time in a process. On Linux the constructor blocks the
/// two signals in the calling thread, which the threads started afterwards
/// inherit, so that they stay pending until Wait takes them; a thread
/// started before would take them with their default action and end the
/// program. A program that a shell started in the background with SIGINT
/// ignored takes it all the same. The destructor gives the calling thread
/// its former signal mask and the signals their former actions. On Windows
/// the constructor adds a console control handler, which the system calls
/// on a thread of its own; for the console closing it keeps the process
/// alive until the object goes (the system's own limit aside), so that what
/// the program does between Wait and the object's end, leaving an exchange
/// and removing its socket or pipe, is done before the process ends.
///
/// Thread safety: on Linux the object is made, waited on and destroyed on
/// one thread; on Windows any one thread at a time may wait on it. Its
/// state is the process's (signal actions, the console's handlers), hence
/// one object at a time.
class ZKUTIL_API StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  /// Waits until a stop is requested and returns the name of what asked:
  /// "SIGINT", "SIGTERM", "Ctrl-C", "Ctrl-Break", "the console closing",
  /// "logoff" or "shutdown". A request that came before the call is taken
  /// at once.
  const char* Wait();
  /// As Wait, for at most `milliseconds`; null when no request came in that
  /// time (0 only looks).
  const char* WaitFor(std::uint32_t milliseconds);
};

}  // namespace Util

#endif  // ZKUTIL_STOPREQUEST_H_

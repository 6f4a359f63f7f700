// The one way the host layer repeats a system call that a signal
// interrupted. The break handlers are installed without SA_RESTART (so that
// a console write blocked on a stalled pipe comes back and the break is
// acted on); every other call the program makes is simply repeated, through
// this helper, never by a loop of its own.
//
// Not for close(2): after EINTR the descriptor is already gone, and a
// second close could hit a descriptor that another open has just been
// given (see CloseFd in files.cpp). Not for the console's write either,
// which looks at the break flag when it is interrupted.
#pragma once
#include <cerrno>

// Calls call() until it gives anything but -1 with errno EINTR; gives that
// result, errno as the call left it.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

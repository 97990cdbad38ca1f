#pragma once
// Where an exception was thrown. Once traces are on, every throw of the process first notes the
// throwing thread's backtrace (the return addresses only, into storage of that thread), so that
// a handler that contains the fault can still show where it came from, after the stack between
// the throw and the handler has been unwound.
//
// The cost falls on throws alone: a call that throws nothing runs no code of this module.

#include <span>

namespace orvix {

// Turns the traces on for the rest of the process. Safe to call more than once.
void enable_throw_traces() noexcept;

// Inside a catch handler: the frames noted when the exception in hand was thrown, innermost
// first (the first is the throw itself). Empty when that is not known: traces were off, the
// exception came from another thread, or this thread has thrown another one since. The frames
// stay valid until the thread's next throw.
std::span<void* const> caught_exception_trace() noexcept;

}  // namespace orvix

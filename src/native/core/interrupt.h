// Honouring the user's interrupt (SIGINT) inside long native loops. The
// Python boundary installs a check that runs the interpreter's pending signal
// handlers; loops over repository-driven data poll `interrupt_requested()`
// and stop with `interrupted_error()`, and the boundary then raises the
// exception the handler raised (KeyboardInterrupt) instead of any result.
// The flag is atomic; the check runs only on threads that hold the
// interpreter lock (a worker thread opts out of both).
#pragma once

#include <cstdint>

#include "core/errors.h"

namespace norvo {

// Returns true when a pending interrupt was found; it has then saved the
// exception to raise when the call ends.
using InterruptCheck = bool (*)();

void install_interrupt_check(InterruptCheck check);

// True once an interrupt was seen during the current call (sticky until
// `take_interrupt`); otherwise runs the installed check. Cheap enough to
// call per loop step.
bool interrupt_requested();

// For a worker thread that holds no interpreter lock and runs bounded jobs
// for a calling thread: from now on interrupt_requested() on this thread is
// false. The calling thread sees the interrupt and decides what the worker
// still finishes, so that the worker never stops halfway through a job.
void ignore_interrupts_on_this_thread();

// Records an interrupt observed elsewhere (a KeyboardInterrupt raised by a
// Python callee), so that the whole call stops, not only that step.
void note_interrupt();

// Returns and clears the sticky flag: the boundary, as a call ends.
bool take_interrupt();

// The error a loop returns when it stops for an interrupt.
AtlasError interrupted_error();

// True for interrupted_error() (and only for it).
bool is_interrupted(const AtlasError& e);

// For hot loops: interrupt_requested(), run on every `every`-th call only
// (counted in `steps`). A loop that stops for it may leave partial results:
// the boundary raises the interrupt instead of returning them.
inline bool interrupt_polled(uint64_t& steps, uint64_t every = 1024) {
  return ++steps % every == 0 && interrupt_requested();
}

}  // namespace norvo

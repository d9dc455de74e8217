/*
 * Keeps the installed Python check and a process-wide sticky flag. interrupt_requested runs the
 * check only while the flag is clear, and once set, the flag answers every thread until
 * take_interrupt clears it at the end of a call.
 */
#include "core/interrupt.h"

#include <atomic>

namespace norvo {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
std::atomic<bool> g_interrupted{false};
// Per-thread opt-out: a worker that set it never runs the check and never reads the flag.
thread_local bool t_without_check = false;
}  // namespace

void install_interrupt_check(InterruptCheck check) { g_check.store(check); }

bool interrupt_requested() {
  if (t_without_check) return false;
  if (g_interrupted.load(std::memory_order_relaxed)) return true;
  InterruptCheck check = g_check.load(std::memory_order_relaxed);
  if (check && check()) g_interrupted.store(true);
  return g_interrupted.load(std::memory_order_relaxed);
}

void ignore_interrupts_on_this_thread() { t_without_check = true; }

void note_interrupt() { g_interrupted.store(true); }

bool take_interrupt() { return g_interrupted.exchange(false); }

AtlasError interrupted_error() { return AtlasError::unavailable("Interrupted", true); }

bool is_interrupted(const AtlasError& e) {
  return e.kind == ErrorKind::AtlasUnavailable && e.recoverable && e.message == "Interrupted";
}

}  // namespace norvo

// Interruptible waits: a SIGINT or SIGTERM (once the host installs the handlers) or
// request_interrupt() / request_termination() makes every sleep on any thread end with
// gleanstack::Interrupted; a termination's Interrupted is not a user break.
#pragma once

#include <chrono>

namespace gleanstack {

// Installs a SIGINT handler that marks an interrupt as pending. Opt-in; idempotent.
void install_interrupt_handler();

// Installs a SIGTERM handler that marks a termination as pending. Opt-in; idempotent.
void install_termination_handler();

// Marks an interrupt as pending, as SIGINT would (async-signal-safe).
void request_interrupt() noexcept;

// Marks a termination as pending, as SIGTERM would (async-signal-safe). It outranks a pending
// user break.
void request_termination() noexcept;

// True while an interrupt is pending and not yet consumed.
bool interrupt_pending() noexcept;

// Throws Interrupted (and consumes the pending interrupt) when one is pending: a user break,
// or Interrupted(Interrupted::kTermination) for a termination.
void check_interrupt();

// Clears a pending interrupt without throwing.
void clear_interrupt() noexcept;

// A descriptor that becomes readable while an interrupt is pending, for poll(). It may also be
// readable with nothing pending (a wake-up that raced a check): a waiter that finds it readable
// calls take_interrupt_wakeup() and waits on when that answers false.
int interrupt_fd() noexcept;

// Empties interrupt_fd() and answers whether an interrupt is pending (then check_interrupt()
// throws it, unless another thread consumes it first). Never blocks.
bool take_interrupt_wakeup() noexcept;

// Blocks the calling thread; throws Interrupted when an interrupt arrives meanwhile.
void sleep_for(std::chrono::milliseconds duration);
void sleep_ms(double milliseconds);
void sleep_seconds(double seconds);

}  // namespace gleanstack

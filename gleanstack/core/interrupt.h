// Interruptible waits: a SIGINT (once the host installs the handler) or request_interrupt()
// makes every sleep on any thread end with gleanstack::Interrupted.
#pragma once

#include <chrono>

namespace gleanstack {

// Installs a SIGINT handler that marks an interrupt as pending. Opt-in; idempotent.
void install_interrupt_handler();

// Marks an interrupt as pending, as SIGINT would (async-signal-safe).
void request_interrupt() noexcept;

// True while an interrupt is pending and not yet consumed.
bool interrupt_pending() noexcept;

// Throws Interrupted (and consumes the pending interrupt) when one is pending.
void check_interrupt();

// Clears a pending interrupt without throwing.
void clear_interrupt() noexcept;

// A descriptor that becomes readable while an interrupt is pending, for poll().
int interrupt_fd() noexcept;

// Blocks the calling thread; throws Interrupted when an interrupt arrives meanwhile.
void sleep_for(std::chrono::milliseconds duration);
void sleep_ms(double milliseconds);
void sleep_seconds(double seconds);

}  // namespace gleanstack

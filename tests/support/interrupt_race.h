// Races of interrupts and checks, and the state that a waiter may meet during one: a wake-up
// byte in the interrupt descriptor with no interrupt pending. Waits must neither spin on it nor
// miss a later interrupt.
#pragma once

namespace gleanstack::testing {

// One thread loops on check_interrupt() (taking each Interrupted) while another calls
// request_interrupt() `requests` times; the checker stops after a last check once the other is
// done, so nothing is pending afterwards. Answers how many Interrupted the checker took.
int race_interrupts_against_checks(int requests);

// Writes a wake-up byte into the interrupt descriptor without marking an interrupt pending.
// Throws std::runtime_error when it cannot.
void leave_stale_interrupt_wakeup();

}  // namespace gleanstack::testing

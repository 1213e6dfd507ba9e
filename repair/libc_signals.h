// The signals the C library keeps for itself, out of the tool's reach.
#ifndef TRIMLEAD_REPAIR_LIBC_SIGNALS_H
#define TRIMLEAD_REPAIR_LIBC_SIGNALS_H

// Holds off, in the calling thread and for good, the signals the C library keeps for itself,
// which no handler of the tool's can take: set_signal_policy does it for the copy's thread, and
// each thread the run starts does it first.
void hold_libcs_own_signals();

#endif

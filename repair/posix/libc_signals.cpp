// Elsewhere the C library keeps no signal of its own from a program's handlers: nothing to hold.
#include "repair/libc_signals.h"

void hold_libcs_own_signals() {}

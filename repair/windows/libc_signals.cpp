// The C library on Windows keeps no signals of its own from the run's threads.
#include "repair/libc_signals.h"

void hold_libcs_own_signals() {}

// What the process needs in place before a run prints or opens anything.
#ifndef TRIMLEAD_REPAIR_PROCESS_SETUP_H
#define TRIMLEAD_REPAIR_PROCESS_SETUP_H

// Readies the process for a run, before anything is printed: descriptors 0, 1 and 2 are open (on
// /dev/null when the caller closed one), the signal policy is set (see set_signal_policy), and the
// clean-ups that an interruption runs are registered, in the order they run.
void prepare_run();

#endif

// The repair pass: copies a damaged file without its stray first byte.
#ifndef TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H
#define TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H

// Readies the process for a run, before anything is printed: descriptors 0, 1 and 2 are open (on
// /dev/null when the caller closed one), and the signal policy is set (see set_signal_policy).
void prepare_run();

// Writes the file input_name, from its second byte on, to the file output_name, and reports the
// outcome in exactly one message on standard output. The input file is never written; on any
// failure, and when the run is interrupted, no partial output is left behind.
void strip_first_byte(const char* input_name, const char* output_name);

#endif

// The repair pass: copies a damaged file without its stray first byte.
#ifndef TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H
#define TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H

// Writes the file input_name, from its second byte on, to the file output_name, and reports the
// outcome in exactly one message on standard output (on standard error when standard output is the
// input, see input_is_standard_output). The input file is never written; on any
// failure, and when the run is interrupted, no partial output is left behind.
void strip_first_byte(const char* input_name, const char* output_name);

// Whether the file input_name is the file or pipe that standard output goes to
// (`trimlead in.zip out.zip >> in.zip`, or `1<>in.zip`): then nothing may be printed there, as it
// would be written into the damaged file itself. A terminal or /dev/null may be both, harmlessly.
bool input_is_standard_output(const char* input_name);

#endif

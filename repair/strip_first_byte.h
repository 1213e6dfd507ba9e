// The repair pass: copies a damaged file without its stray first byte.
#ifndef TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H
#define TRIMLEAD_REPAIR_STRIP_FIRST_BYTE_H

// Writes the file input_name, from its second byte on, to the file output_name, and reports the
// outcome in exactly one message on standard output. The input file is never written; on any
// failure, and when the run is interrupted, no partial output is left behind.
void strip_first_byte(const char* input_name, const char* output_name);

#endif

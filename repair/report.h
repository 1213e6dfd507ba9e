// The messages a run ends with: one for each outcome, printed in one place.
#ifndef TRIMLEAD_REPAIR_REPORT_H
#define TRIMLEAD_REPAIR_REPORT_H

#include "repair/outcome.h"

// Prints the message of outcome, naming the files input_name and output_name (which may be null
// where the message names only the input). Asks nothing of the file system and allocates nothing:
// a run short of memory or descriptors still says how it ended. A console that cannot take the
// message changes nothing.
void report(Outcome outcome, const char* input_name, const char* output_name);

#endif

// The repair pass itself, one for each family of systems: what repair_and_report runs.
#ifndef TRIMLEAD_REPAIR_PASS_H
#define TRIMLEAD_REPAIR_PASS_H

#include "repair/outcome.h"

// Writes the file input_name, from its second byte on, to the file output_name, and says how
// that ended; prints nothing. On any failure, and when the run is interrupted, no partial output
// is left behind.
Outcome repair(const char* input_name, const char* output_name);

#endif

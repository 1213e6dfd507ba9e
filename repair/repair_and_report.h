// The repair pass: copies a damaged file without its stray first byte and says how that ended.
#ifndef TRIMLEAD_REPAIR_REPAIR_AND_REPORT_H
#define TRIMLEAD_REPAIR_REPAIR_AND_REPORT_H

#include <optional>

#include "repair/outcome.h"

// Writes the file input_name, from its second byte on, to the file output_name, and reports the
// outcome in exactly one message (see report.h). The input file is never written; on any failure,
// and when the run is interrupted, no partial output is left behind. early_refusal is what the
// front end already refused before the banner (the input's name, no memory for the output's
// name): then it is reported, and nothing is opened.
void repair_and_report(const char* input_name, const char* output_name,
                       std::optional<Outcome> early_refusal);

#endif

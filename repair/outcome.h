// How a run ends: the one result every stage of the repair gives.
#ifndef TRIMLEAD_REPAIR_OUTCOME_H
#define TRIMLEAD_REPAIR_OUTCOME_H

// Each outcome prints exactly one message (see report.h), or, where the input is every stream a
// person reads, none at all.
enum class Outcome {
    saved,
    not_opened,
    not_created,
    output_name_not_made,  // no memory for the derived name "Fixed_IN"
    same_file,
    output_on_standard_output,
    output_on_standard_input,  // the pipe or FIFO standard input comes from
    input_on_standard_output,  // said on standard error instead
    input_on_both_streams,     // standard output and standard error are the input: said nowhere
    locked,
    input_in_use,  // open for writing by another program: the input has no one version yet
    empty,
    not_read,
    changed,
    not_written
};

#endif

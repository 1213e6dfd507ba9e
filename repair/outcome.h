// How a run ends: the one result every stage of the repair gives, and the message it prints.
#ifndef TRIMLEAD_REPAIR_OUTCOME_H
#define TRIMLEAD_REPAIR_OUTCOME_H

// Each outcome prints exactly one message, on the stream its row of the table in report.cpp
// names, or none at all.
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

// Prints the message of outcome, naming the files input_name and output_name (which may be null
// where the message names only the input). Asks nothing of the file system and allocates nothing:
// a run short of memory or descriptors still says how it ended. A console that cannot take the
// message changes nothing.
void report(Outcome outcome, const char* input_name, const char* output_name);

#endif

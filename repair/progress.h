// A progress line on standard error, for a person at a terminal watching a long copy.
#ifndef TRIMLEAD_REPAIR_PROGRESS_H
#define TRIMLEAD_REPAIR_PROGRESS_H

#include <sys/types.h>

// Starts the clock of a copy that will write total bytes (-1: not known beforehand). Nothing is
// ever shown unless standard error is a terminal.
void progress_start(off_t total);

// Called once per block with the bytes written so far. After the copy's first second, the line
// is redrawn a few times a second; before that, and between redraws, nothing is written.
void progress_update(unsigned long long written);

// Erases the line, if one is shown, so that the screen holds only the tool's messages.
void progress_end();

// The same, for a signal handler: only async-signal-safe calls.
void progress_end_in_signal_handler();

#endif

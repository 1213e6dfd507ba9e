// The files a system names twice, which the same-file question alone would not catch.
#ifndef TRIMLEAD_REPAIR_DEVICE_FILES_H
#define TRIMLEAD_REPAIR_DEVICE_FILES_H

#include <sys/stat.h>

// Whether file is standard output's terminal under another name (/dev/tty on Linux).
bool is_standard_outputs_terminal(const struct stat& file);

// Whether output is the file that the loop device input reads from.
bool is_backing_file_of(const struct stat& input, const struct stat& output);

#endif

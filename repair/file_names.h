// What the system does for the output's names: a directory held to name files in, the path a
// descriptor was opened by, a rename that never replaces.
#ifndef TRIMLEAD_REPAIR_FILE_NAMES_H
#define TRIMLEAD_REPAIR_FILE_NAMES_H

#include <climits>

// The flags of an open that holds a directory only to name files in it.
int held_directory_flags();

// The path the file open at fd was opened by, as the kernel recorded it (a link's text is never
// read: another user may change it meanwhile), copied into path. False where the system keeps
// no such record, for a file no path leads to any more, and for a path longer than path holds.
bool opened_path(int fd, char (&path)[PATH_MAX]);

// Renames from to to in the directory at, unless to is there already. False with errno set,
// ENOSYS where the system cannot rename so. Only async-signal-safe calls.
bool rename_unless_there(int at, const char* from, const char* to);

#endif

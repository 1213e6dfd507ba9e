// The output's names by POSIX alone: directories held open for reading, no path read back.
#include "repair/file_names.h"

#include <climits>

#include <fcntl.h>

int held_directory_flags() {
    return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
}

// POSIX keeps no record of the path a descriptor was opened by: a file reached through a link is
// only emptied on failure, never removed.
bool opened_path(int fd, char (&path)[PATH_MAX]) {
    (void)fd;
    (void)path;
    return false;
}

// The output's names by POSIX alone: directories held open for reading, no path read back.
#include "repair/file_names.h"

#include <climits>
#include <ctime>

#include <fcntl.h>
#include <time.h>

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

// The real-time clock, which may be finer than the one the file system stamps with: a file just
// made can then look older than the open, and is emptied on failure rather than removed.
bool file_clock_now(struct timespec& now) {
    return clock_gettime(CLOCK_REALTIME, &now) == 0;
}

// The output's names on Linux: directories held by O_PATH, paths read back from /proc.
#include "repair/file_names.h"

#include <climits>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// A directory is held only to name files in it: O_PATH asks for no right to read it, as the
// shell writing a file there needs none.
int held_directory_flags() {
    return O_PATH | O_DIRECTORY | O_CLOEXEC;
}

bool opened_path(int fd, char (&path)[PATH_MAX]) {
    char link[32];
    const int length = std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = length > 0 && static_cast<std::size_t>(length) < sizeof link
                             ? readlink(link, path, sizeof path)
                             : -1;
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof path || path[0] != '/') {
        return false;
    }
    path[size] = '\0';
    return true;
}

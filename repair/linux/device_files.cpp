// The files Linux gives other names or numbers to: /dev/tty, and a loop device's backing file.
#include "repair/device_files.h"

#include <climits>
#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

// /dev/tty is the controlling terminal under a name of its own, with numbers of its own: it is
// standard output's terminal when that is the controlling one.
bool is_standard_outputs_terminal(const struct stat& file) {
    struct stat controlling {};
    return S_ISCHR(file.st_mode) && stat("/dev/tty", &controlling) == 0 &&
           S_ISCHR(controlling.st_mode) && controlling.st_rdev == file.st_rdev &&
           isatty(STDOUT_FILENO) == 1 && tcgetsid(STDOUT_FILENO) == getsid(0);
}

// Whether output is the file a loop device input reads from: a copy written there would empty the
// very bytes the device hands over, and then be removed as a failed copy.
bool is_backing_file_of(const struct stat& input, const struct stat& output) {
    if (!S_ISBLK(input.st_mode) || !S_ISREG(output.st_mode)) {
        return false;
    }
    char name[64];
    const int length = std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file",
                                     major(input.st_rdev), minor(input.st_rdev));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
        return false;
    }
    char path[PATH_MAX];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t size = read(fd, path, sizeof path - 1);
    (void)close(fd);
    if (size <= 1) {
        return false;
    }
    path[size - 1] = '\0';  // the line's end
    struct stat backing {};
    return stat(path, &backing) == 0 && backing.st_dev == output.st_dev &&
           backing.st_ino == output.st_ino;
}

// No rename that never replaces in POSIX: the clean-up checks its entry and removes it by name.
#include "repair/file_names.h"

#include <cerrno>

bool rename_unless_there(int at, const char* from, const char* to) {
    (void)at;
    (void)from;
    (void)to;
    errno = ENOSYS;
    return false;
}

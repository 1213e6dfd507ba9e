// Renaming without replacing on Linux: renameat2's RENAME_NOREPLACE.
#include "repair/file_names.h"

#include <cstdio>

#include <fcntl.h>

bool rename_unless_there(int at, const char* from, const char* to) {
    return renameat2(at, from, at, to, RENAME_NOREPLACE) == 0;
}

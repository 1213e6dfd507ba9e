// No reserving ahead by POSIX alone (its one call sets the size) or on Windows: the writes take
// the space.
#include "repair/reserve.h"

#include <sys/types.h>

bool reserving_helps(int output) {
    (void)output;
    return false;
}

bool reserve_space(int output, off_t offset, off_t size) {
    (void)output;
    (void)offset;
    (void)size;
    return false;
}

// Reserving ahead on Linux: fallocate, which keeps the size, on any file system but tmpfs.
#include "repair/reserve.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include "repair/interrupt.h"

// tmpfs has no blocks to lay out: there a reservation only takes and zeroes the pages that the
// writes then fill.
bool reserving_helps(int output) {
    constexpr decltype(statfs::f_type) TMPFS_MAGIC = 0x01021994;
    struct statfs file_system {};
    return fstatfs(output, &file_system) != 0 || file_system.f_type != TMPFS_MAGIC;
}

bool reserve_space(int output, off_t offset, off_t size) {
    return retry_interrupted(
               [&] { return fallocate(output, FALLOC_FL_KEEP_SIZE, offset, size); }) == 0;
}

// The POSIX side tells neither a terminal's other name nor a loop device's file: only the same
// file under the same numbers is caught.
#include "repair/device_files.h"

#include <sys/stat.h>

bool is_standard_outputs_terminal(const struct stat& file) {
    (void)file;
    return false;
}

bool is_backing_file_of(const struct stat& input, const struct stat& output) {
    (void)input;
    (void)output;
    return false;
}

// Readies the process for a run: its standard descriptors, its signal policy, its clean-ups.
#include "repair/process_setup.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "repair/interrupt.h"
#include "repair/output.h"
#include "repair/progress.h"

namespace {

// A descriptor among 0, 1 and 2 that the caller closed would be the first one the run opens: the
// copy would take the messages, or be refused as standard output. /dev/null holds the place.
void open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number, so fd itself.
            (void)open("/dev/null", O_RDWR);
        }
    }
}

}  // namespace

void prepare_run() {
    open_standard_descriptors();
    // The copy's removal first, the line's erase after it: a terminal whose output is paused holds
    // up the erase, and must not hold up the removal with it.
    at_interruption(Output::remove_claimed);
    at_interruption(erase_progress_line);
    set_signal_policy();
}

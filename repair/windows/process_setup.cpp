// Readies the process for a run on Windows: no dialog for a missing disk, the console's events,
// the clean-ups they run.
#include "repair/process_setup.h"

#include <cstdlib>
#include <exception>

#include <windows.h>

#include "repair/interrupt.h"
#include "repair/progress.h"
#include "repair/terminal.h"
#include "repair/windows/output.h"

namespace {

// A run that ever ended in std::terminate leaves no partial copy either.
[[noreturn]] void clean_up_and_abort() {
    Output::remove_claimed();
    std::abort();
}

}  // namespace

void prepare_run() {
    // A name on a drive with no medium (an empty card reader) fails as any missing file does,
    // instead of waiting for a person to answer a dialog.
    (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The copy's removal first, the line's erase after it: a console whose output is paused holds
    // up the erase, and must not hold up the removal with it.
    at_interruption(Output::remove_claimed);
    at_interruption(erase_progress_line);
    at_interruption(restore_terminal);
    set_signal_policy();
    (void)std::set_terminate(clean_up_and_abort);
}

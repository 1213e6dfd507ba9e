// No lease on Windows: the input is opened sharing reading alone, so no writer can open it while
// the run holds it, and there is no break to hear.
#include "repair/input_check.h"

bool lease_broken() {
    return false;
}

bool lease_break_heard() {
    return false;
}

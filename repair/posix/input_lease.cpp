// No lease where the system has none: a writer holding the input is not seen.
#include "repair/input_check.h"

bool lease_break_heard() {
    return false;
}

bool lease_broken() {
    return false;
}

InputCheck::Lease InputCheck::take_lease() {
    return Lease::not_had;
}

void InputCheck::let_lease_go() {}

bool InputCheck::lease_held_to_the_end() {
    return true;
}

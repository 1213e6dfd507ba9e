// The input's watch where the system gives none to try: its size and times tell a change alone.
#include "repair/input_watch.h"

bool InputWatch::start(int input, int room) {
    (void)input;
    (void)room;
    return false;
}

bool InputWatch::written() {
    return false;
}

// Process entry of trimlead; all the work is in the front end.
#include "cli/cli.h"

int main(int argc, char* argv[]) {
    return trimlead_main(argc, argv);
}

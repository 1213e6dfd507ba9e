// Process entry of trimlead on Windows: the command line in UTF-16, handed on as UTF-8.
#include <cstdlib>

#include "cli/cli.h"
#include "repair/windows/wide_names.h"

int wmain(int argc, wchar_t* argv[]) {
    // Made before anything is printed; a name with no memory for it is given as none at all, which
    // opens nothing.
    char** const names =
        static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    if (names == nullptr) {
        return 0;
    }
    char empty[] = "";
    for (int i = 0; i < argc; ++i) {
        names[i] = to_utf8(argv[i]);
        if (names[i] == nullptr) {
            names[i] = empty;
        }
    }
    return trimlead_main(argc, names);
}

// The front end of trimlead: writes the banner, dispatches on the names given, names the output.
#include "cli/cli.h"

#include <cstdio>

#include "repair/process_setup.h"
#include "repair/strip_first_byte.h"

namespace {

// The mirror whose downloads arrive with the stray byte.
constexpr const char* DOWNLOAD_HOST = "downloads.example.org";
constexpr const char* RULE = "=====================================================\n";

// Console text. A console that cannot take it must not change what the run does (see
// trimlead_main), so what the writes return is not looked at.
void put(const char* text) {
    (void)std::fputs(text, stdout);
}

void print_usage(const char* example_line) {
    put("You must specify filename\n");
    put(example_line);
}

}  // namespace

void print_banner() {
    put("trimLead 0.001 - January, 25 2002\n");
    (void)std::printf("Fix files downloaded from %s\n", DOWNLOAD_HOST);
    put(RULE);
    put("This fix is used to remove an extra byte infront of\n");
    (void)std::printf("files downloaded from %s.\n", DOWNLOAD_HOST);
    put("\n");
    put("Lets hope its no longer needed really soon...\n");
    put(RULE);
    put("Written by the trimlead authors, free to use and to share.\n\n");
}

std::string make_output_name(const char* input_name, const char* output_name) {
    if (output_name != nullptr) {
        return output_name;
    }
    return std::string("Fixed_") + input_name;
}

int trimlead_main(int argc, char* argv[]) {
    prepare_run();
    // Not a byte of text goes into the damaged file, should standard output be that very file.
    if (argc < 2 || argc > 3 || !input_is_standard_output(argv[1])) {
        print_banner();
    }
    if (argc < 2) {
        print_usage("For example: trimlead file.zip fixed.zip \n");
        return 0;
    }
    if (argc > 3) {
        print_usage("For example: trimlead file.zip (newname.zip) \n");
        return 0;
    }
    const std::string output_name = make_output_name(argv[1], argc == 3 ? argv[2] : nullptr);
    strip_first_byte(argv[1], output_name.c_str());
    return 0;
}

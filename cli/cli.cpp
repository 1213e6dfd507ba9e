// The front end of trimlead: writes the banner, dispatches on the names given, names the output.
#include "cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "repair/outcome.h"
#include "repair/process_setup.h"
#include "repair/repair_and_report.h"
#include "repair/streams.h"

namespace {

// The mirror whose downloads arrive with the stray byte.
constexpr const char* DOWNLOAD_HOST = "downloads.example.org";
constexpr const char* OUTPUT_PREFIX = "Fixed_";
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

char* make_output_name(const char* input_name, const char* output_name) {
    const char* const prefix = output_name != nullptr ? "" : OUTPUT_PREFIX;
    const char* const name = output_name != nullptr ? output_name : input_name;
    const std::size_t size = std::strlen(prefix) + std::strlen(name) + 1;
    auto* const made = static_cast<char*>(std::malloc(size));
    // The names are data, filled into a format of the tool's own.
    if (made != nullptr && std::snprintf(made, size, "%s%s", prefix, name) < 0) {
        std::free(made);
        return nullptr;
    }
    return made;
}

int trimlead_main(int argc, char* argv[]) {
    prepare_run();
    if (argc < 2 || argc > 3) {
        print_banner();
        print_usage(argc < 2 ? "For example: trimlead file.zip fixed.zip \n"
                             : "For example: trimlead file.zip (newname.zip) \n");
        return 0;
    }
    const char* const input_name = argv[1];
    // Asked once, before anything is printed: not a byte of text may go into the damaged file,
    // should standard output be that very file.
    std::optional<Outcome> early_refusal = input_name_refusal(input_name);
    // Made before the banner, the one thing a run allocates outside its own buffers, and without
    // an exception, whose own allocation fails as well when memory is that short: once the banner
    // is out, a run short of memory must still end with its message.
    const std::unique_ptr<char, decltype(&std::free)> derived(
        argc == 2 && !early_refusal ? make_output_name(input_name, nullptr) : nullptr, &std::free);
    if (argc == 2 && !early_refusal && !derived) {
        early_refusal = Outcome::output_name_not_made;
    }
    if (early_refusal != Outcome::input_on_standard_output &&
        early_refusal != Outcome::input_on_both_streams) {
        print_banner();
    }
    repair_and_report(input_name, argc == 3 ? argv[2] : derived.get(), early_refusal);
    return 0;
}

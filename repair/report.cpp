// Every message a run ends with, and the one place where each is printed.
#include "repair/report.h"

#include <cstddef>
#include <cstdio>

#include "repair/printable_name.h"

namespace {

// The value none is for an outcome that ends in silence: when both output streams are the damaged
// file, any message would be written into it.
enum class Stream { standard_output, standard_error, none };
enum class Name { input, output };

struct Message {
    Outcome outcome;
    Stream stream;
    const char* text;  // names are only ever data, filled into each "%s" in order
    // A text with a single "%s" gives the same name as first and second, so a row that names only
    // the input never hands on output_name, which may be null then.
    Name first;
    Name second;
};

// Each outcome needs exactly one row: one without a row would end the run with no message, and one
// with two would print both. The order of the rows does not matter.
constexpr Message MESSAGES[] = {
    {Outcome::saved, Stream::standard_output, "Data in file %s saved to %s.\n", Name::input,
     Name::output},
    {Outcome::not_opened, Stream::standard_output, "File %s could not be opened !!\n\n",
     Name::input, Name::input},
    {Outcome::not_created, Stream::standard_output, "File %s could not be created !!\n\n",
     Name::output, Name::output},
    // The name that could not be made, given as the front end would have made it.
    {Outcome::output_name_not_made, Stream::standard_output,
     "File Fixed_%s could not be created !!\n\n", Name::input, Name::input},
    {Outcome::same_file, Stream::standard_output, "Files %s and %s are the same file !!\n\n",
     Name::input, Name::output},
    {Outcome::output_on_standard_output, Stream::standard_output,
     "File %s is the standard output, where the messages go !!\n\n", Name::output, Name::output},
    {Outcome::output_on_standard_input, Stream::standard_output,
     "File %s is the standard input's pipe, which this run does not read !!\n\n", Name::output,
     Name::output},
    // Printed on standard output, the message would go into the damaged file itself.
    {Outcome::input_on_standard_output, Stream::standard_error,
     "File %s is the standard output, where the messages go !!\n\n", Name::input, Name::input},
    {Outcome::input_on_both_streams, Stream::none, "", Name::input, Name::input},
    {Outcome::locked, Stream::standard_output, "File %s is in use by another program !!\n\n",
     Name::output, Name::output},
    {Outcome::input_in_use, Stream::standard_output, "File %s is in use by another program !!\n\n",
     Name::input, Name::input},
    {Outcome::empty, Stream::standard_output,
     "File %s is empty, it has no first byte to remove !!\n\n", Name::input, Name::input},
    {Outcome::not_read, Stream::standard_output, "File %s could not be read !!\n\n", Name::input,
     Name::input},
    {Outcome::changed, Stream::standard_output, "File %s changed while it was copied !!\n\n",
     Name::input, Name::input},
    {Outcome::not_written, Stream::standard_output, "File %s could not be written !!\n\n",
     Name::output, Name::output},
};

}  // namespace

// Scans the whole table for the row of outcome and fills in its names. For Outcome::locked with
// in.zip and out.zip, the row picks the output, giving "File out.zip is in use by another program
// !!".
void report(Outcome outcome, const char* input_name, const char* output_name) {
    for (const Message& message : MESSAGES) {
        if (message.outcome != outcome || message.stream == Stream::none) {
            continue;
        }
        // Only chooses between the two pointers and never reads through them, so a null
        // output_name does no harm here.
        const auto name = [&](Name which) {
            return which == Name::input ? input_name : output_name;
        };
        // Rows with Stream::none were skipped above, so whatever is not standard output here is
        // standard error.
        print_message(message.stream == Stream::standard_output ? stdout : stderr, message.text,
                      name(message.first), name(message.second));
    }
}

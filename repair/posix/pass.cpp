// The repair pass, in the order a run takes: the input, its first block, the output, the copy,
// the input's check, the close.
#include "repair/pass.h"

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

#include "repair/copy.h"
#include "repair/descriptor.h"
#include "repair/input_check.h"
#include "repair/interrupt.h"
#include "repair/output.h"
#include "repair/progress.h"
#include "repair/streams.h"

Outcome repair(const char* input_name, const char* output_name) {
    // The damaged file, read and never written: closing it cannot lose data.
    const Descriptor input(
        retry_interrupted([&] { return open(input_name, O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
    struct stat input_stat {};
    // A directory opens for reading, but it holds no bytes to copy.
    if (!input.valid() || fstat(input.get(), &input_stat) != 0 || S_ISDIR(input_stat.st_mode)) {
        return Outcome::not_opened;
    }
    // Asked again of the file opened, for one put under the name after the front end asked.
    if (const std::optional<Outcome> refused = input_refusal(input_stat)) {
        return *refused;
    }
    Copy copy(input.get(), S_ISREG(input_stat.st_mode), input_stat.st_size);
    // Started before the first read, so that no write between the two goes unseen. A watch in
    // the lease's place leaves room for the output's descriptors.
    std::optional<InputCheck> check;
    if (S_ISREG(input_stat.st_mode)) {
        check.emplace(input.get(), input_stat);
        if (const std::optional<Outcome> in_use =
                check->start(copy.takes_one_read(), Output::descriptors_for(output_name))) {
            return *in_use;
        }
    }
    // The input is tried before the output is touched: an empty or unreadable input leaves an
    // existing output as it was, and creates none.
    if (const std::optional<Outcome> failed = copy.take_first_block()) {
        return *failed;
    }
    // A writer that broke the lease by now did so before the output is opened: from here on, a
    // break that comes with opening an existing output is that open's own doing.
    if (check && lease_broken()) {
        return Outcome::changed;
    }
    Output output;
    std::optional<Outcome> failed =
        output.open(output_name, input_stat, check ? lease_broken : nullptr);
    if (failed) {
        return *failed;
    }
    // Erased when the pass returns, after the copy is removed or closed: a terminal whose output
    // is paused holds up the erase, and must not hold those up with it.
    ProgressLine line(copy.total());
    failed = copy.copy_rest(output.descriptor(), line);
    if (!failed && check) {
        failed = check->after_copy(copy.written());
    }
    if (failed) {
        output.abandon();
        return *failed;
    }
    // Writing is not done until closing succeeded: a full disk or a lost server shows here.
    return output.close() ? Outcome::saved : Outcome::not_written;
}

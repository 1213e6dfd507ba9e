// The repair pass: opens the damaged file, has the copy made and reports the outcome once.
#include "repair/strip_first_byte.h"

#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/copy.h"
#include "repair/descriptor.h"
#include "repair/input_watch.h"
#include "repair/interrupt.h"
#include "repair/output.h"
#include "repair/printable_name.h"
#include "repair/progress.h"

namespace {

enum class Outcome {
    saved,
    not_opened,
    not_created,
    same_file,
    is_stdout,
    is_stdin,
    input_is_stdout,
    locked,
    empty,
    not_read,
    changed,
    not_written
};

// Whether the file name names is the one standard error goes to.
bool standard_error_is(const char* name) {
    struct stat file_stat {};
    return stat(name, &file_stat) == 0 && is_standard_error(file_stat);
}

// Every message of the repair pass, and the one place where each is printed. Names are always
// data, never part of a format, and printed without allocating: a run short of memory still
// says how it ended. A console that cannot take the message changes nothing.
void report(Outcome outcome, const char* in, const char* out) {
    switch (outcome) {
        case Outcome::saved:
            print_message(stdout, "Data in file %s saved to %s.\n", in, out);
            break;
        case Outcome::not_opened:
            print_message(stdout, "File %s could not be opened !!\n\n", in);
            break;
        case Outcome::not_created:
            print_message(stdout, "File %s could not be created !!\n\n", out);
            break;
        case Outcome::same_file:
            print_message(stdout, "Files %s and %s are the same file !!\n\n", in, out);
            break;
        case Outcome::is_stdout:
            print_message(stdout, "File %s is the standard output, where the messages go !!\n\n",
                          out);
            break;
        case Outcome::is_stdin:
            print_message(
                stdout, "File %s is the standard input's pipe, which this run does not read !!\n\n",
                out);
            break;
        case Outcome::input_is_stdout:
            // Standard output is the damaged file: the one other stream a person reads, unless
            // that is the damaged file too (`>> in.zip 2>&1`), and then nothing is printed.
            if (!standard_error_is(in)) {
                print_message(stderr,
                              "File %s is the standard output, where the messages go !!\n\n", in);
            }
            break;
        case Outcome::locked:
            print_message(stdout, "File %s is in use by another program !!\n\n", out);
            break;
        case Outcome::empty:
            print_message(stdout, "File %s is empty, it has no first byte to remove !!\n\n", in);
            break;
        case Outcome::not_read:
            print_message(stdout, "File %s could not be read !!\n\n", in);
            break;
        case Outcome::changed:
            print_message(stdout, "File %s changed while it was copied !!\n\n", in);
            break;
        case Outcome::not_written:
            print_message(stdout, "File %s could not be written !!\n\n", out);
            break;
    }
}

// The failure a status of the copy stands for; nullopt while the run goes on.
std::optional<Outcome> failure_of(CopyStatus status) {
    switch (status) {
        case CopyStatus::done:
        case CopyStatus::end_of_input:
            break;
        case CopyStatus::empty_input:
            return Outcome::empty;
        case CopyStatus::read_failed:
            return Outcome::not_read;
        case CopyStatus::write_failed:
            return Outcome::not_written;
    }
    return std::nullopt;
}

std::optional<Outcome> failure_of(OutputStatus status) {
    switch (status) {
        case OutputStatus::opened:
            break;
        case OutputStatus::not_created:
            return Outcome::not_created;
        case OutputStatus::same_file:
            return Outcome::same_file;
        case OutputStatus::is_stdout:
            return Outcome::is_stdout;
        case OutputStatus::is_stdin:
            return Outcome::is_stdin;
        case OutputStatus::not_emptied:
            // The file still holds what it held, but the copy could not go in.
            return Outcome::not_written;
        case OutputStatus::locked:
            return Outcome::locked;
    }
    return std::nullopt;
}

// The damaged file, read and never written: closing it cannot lose data.
Descriptor open_input(const char* name) {
    return Descriptor(
        retry_interrupted([&] { return open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
}

// A regular input that a download still writes, or a restarted one, changes its size or its
// modification time; a copy of it would be neither the old file nor the new one. The watch tells
// every write by a process of this system, even one that a coarse clock hides (a rewrite in place
// within the second); the size and time, compared as well, tell where there is no watch. The bytes
// copied tell a file grown and cut back to its size meanwhile: the copy took more than the file
// held at the start. The change time is left out: removing, renaming or linking the input moves
// it too, and the copy, perhaps the only one left, would be thrown away for a change of name.
std::optional<Outcome> check_unchanged(int input, const struct stat& at_start, off_t copied,
                                       InputWatch& watch) {
    if (watch.written()) {
        return Outcome::changed;
    }
    struct stat now {};
    if (fstat(input, &now) != 0) {
        return Outcome::not_read;
    }
    // The files of /proc and /sys hold no blocks, and their size says nothing of what they hold
    // (0, or 4096 for a few bytes): their count is not compared.
    const bool size_tells = at_start.st_size > 0 && at_start.st_blocks > 0;
    const bool same = now.st_size == at_start.st_size &&
                      now.st_mtim.tv_sec == at_start.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == at_start.st_mtim.tv_nsec &&
                      (!size_tells || copied == at_start.st_size - 1);
    if (!same) {
        return Outcome::changed;
    }
    return std::nullopt;
}

// Whether the input's modification time is in whole seconds: its file system keeps no finer
// clock (ext4 with small inodes, FAT, some network file systems), or a program set the time (tar,
// unzip, rsync -t, touch -d). Either way the time may not move with a write. A finer time set
// by a clock that kept it moves with every write.
bool time_in_whole_seconds(const struct stat& input_stat) {
    return input_stat.st_mtim.tv_nsec == 0;
}

// Whether what is printed would end up in the input: it is the file or the pipe that standard
// output goes to.
bool is_message_stream(const struct stat& input_stat) {
    return (S_ISREG(input_stat.st_mode) || S_ISFIFO(input_stat.st_mode)) &&
           is_standard_output(input_stat);
}

Outcome repair(const char* input_name, const char* output_name) {
    const Descriptor input = open_input(input_name);
    struct stat input_stat {};
    // A directory opens for reading, but it holds no bytes to copy.
    if (!input.valid() || fstat(input.get(), &input_stat) != 0 || S_ISDIR(input_stat.st_mode)) {
        return Outcome::not_opened;
    }
    if (is_message_stream(input_stat)) {
        return Outcome::input_is_stdout;
    }
    Copy copy(input.get(), input_stat);
    // Taken before the first read, so that no write between the two goes unseen. Closing it
    // makes the kernel wait until its watch is torn down, 10 to 20 ms, as long as a copy of
    // 100 MiB takes, so it is taken only where the input's own time may not tell a write: an
    // input read in one call is copied as it was at that read, whatever is written after, and
    // a time finer than the second moves with every write.
    InputWatch watch;
    if (copy.takes_more_than_one_read() && time_in_whole_seconds(input_stat)) {
        watch.start(input.get());
    }
    // The input is tried before the output is touched: an empty or unreadable input leaves an
    // existing output as it was, and creates none.
    if (const std::optional<Outcome> failed = failure_of(copy.take_first_block())) {
        return *failed;
    }
    Output output;
    OutputStatus opened = output.open(output_name, input_stat);
    // The watch takes a descriptor the copy could do without. Where the limit leaves room for
    // only one of the two, the output has it, and the size and time tell a change alone.
    if (opened == OutputStatus::not_created && watch.holds_the_last_descriptor()) {
        watch.stop();
        opened = output.open(output_name, input_stat);
    }
    if (const std::optional<Outcome> failed = failure_of(opened)) {
        return *failed;
    }
    // Erased when the pass returns, after the output's removal or its closing and before the
    // outcome is printed.
    ProgressLine line(copy.total());
    auto update = [&line](unsigned long long written) { line.update(written); };
    std::optional<Outcome> failed =
        failure_of(copy.copy_rest(output.descriptor(), WrittenReport(update)));
    if (!failed && S_ISREG(input_stat.st_mode)) {
        failed = check_unchanged(input.get(), input_stat, copy.written(), watch);
    }
    if (failed) {
        output.abandon();
        return *failed;
    }
    // Writing is not done until closing succeeded: a full disk or a lost server shows here.
    return output.close() ? Outcome::saved : Outcome::not_written;
}

}  // namespace

void strip_first_byte(const char* input_name, const char* output_name) {
    // Out before the copy starts, so that a run that is interrupted has still shown the banner.
    (void)std::fflush(stdout);
    // Asked of the name before the input is opened, so that no message of a failed open goes into
    // the input either; asked again of the file opened, for one put under the name meanwhile.
    report(input_is_standard_output(input_name) ? Outcome::input_is_stdout
                                                : repair(input_name, output_name),
           input_name, output_name);
}

bool input_is_standard_output(const char* input_name) {
    struct stat input_stat {};
    return stat(input_name, &input_stat) == 0 && is_message_stream(input_stat);
}

// The repair pass: opens the damaged file, has the copy made and reports the outcome once.
#include "repair/strip_first_byte.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair/copy.h"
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
    empty,
    not_read,
    not_written
};

// Every message of the repair pass, and the one place where each is printed. Names are always
// arguments, never part of a format. A console that cannot take the message changes nothing.
void report(Outcome outcome, const char* input_name, const char* output_name) {
    progress_end();
    const std::string in = printable_name(input_name);
    const std::string out = printable_name(output_name);
    switch (outcome) {
        case Outcome::saved:
            (void)std::printf("Data in file %s saved to %s.\n", in.c_str(), out.c_str());
            break;
        case Outcome::not_opened:
            (void)std::printf("File %s could not be opened !!\n\n", in.c_str());
            break;
        case Outcome::not_created:
            (void)std::printf("File %s could not be created !!\n\n", out.c_str());
            break;
        case Outcome::same_file:
            (void)std::printf("Files %s and %s are the same file !!\n\n", in.c_str(), out.c_str());
            break;
        case Outcome::is_stdout:
            (void)std::printf("File %s is the standard output, where the messages go !!\n\n",
                              out.c_str());
            break;
        case Outcome::empty:
            (void)std::printf("File %s is empty, it has no first byte to remove !!\n\n",
                              in.c_str());
            break;
        case Outcome::not_read:
            (void)std::printf("File %s could not be read !!\n\n", in.c_str());
            break;
        case Outcome::not_written:
            (void)std::printf("File %s could not be written !!\n\n", out.c_str());
            break;
    }
}

Outcome outcome_of(CopyStatus status) {
    switch (status) {
        case CopyStatus::done:
            break;
        case CopyStatus::empty:
            return Outcome::empty;
        case CopyStatus::read_failed:
            return Outcome::not_read;
        case CopyStatus::write_failed:
            return Outcome::not_written;
    }
    return Outcome::saved;
}

Outcome outcome_of(OutputStatus status) {
    switch (status) {
        case OutputStatus::opened:
            break;
        case OutputStatus::not_created:
            return Outcome::not_created;
        case OutputStatus::same_file:
            return Outcome::same_file;
        case OutputStatus::is_stdout:
            return Outcome::is_stdout;
        case OutputStatus::not_emptied:
            // The file still holds what it held, but the copy could not go in.
            return Outcome::not_written;
    }
    return Outcome::saved;
}

// The damaged file, read and never written: closing it cannot lose data.
class Input {
  public:
    explicit Input(const char* name)
        : fd_(retry_interrupted([&] { return open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC); })) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        if (fd_ >= 0) {
            (void)close(fd_);
        }
    }
    int descriptor() const { return fd_; }

  private:
    int fd_;
};

Outcome repair(const char* input_name, const char* output_name) {
    const Input input(input_name);
    struct stat input_id {};
    // A directory opens for reading, but it holds no bytes to copy.
    if (input.descriptor() < 0 || fstat(input.descriptor(), &input_id) != 0 ||
        S_ISDIR(input_id.st_mode)) {
        return Outcome::not_opened;
    }
    // The input is tried before the output is touched: an empty or unreadable input leaves an
    // existing output as it was, and creates none.
    Copy copy(input.descriptor(), input_id);
    const CopyStatus first = copy.take_first_block();
    if (first != CopyStatus::done) {
        return outcome_of(first);
    }
    Output output;
    const OutputStatus opened = output.open(output_name, input_id);
    if (opened != OutputStatus::opened) {
        return outcome_of(opened);
    }
    progress_start(copy.total());
    const Outcome copied = outcome_of(copy.copy_rest(output.descriptor(), progress_update));
    if (copied != Outcome::saved) {
        output.abandon();
        return copied;
    }
    // Writing is not done until closing succeeded: a full disk or a lost server shows here.
    return output.close() ? Outcome::saved : Outcome::not_written;
}

}  // namespace

void prepare_run() {
    set_signal_policy();
    at_interruption(progress_end_in_signal_handler);
}

void strip_first_byte(const char* input_name, const char* output_name) {
    // Out before the copy starts, so that a run that is interrupted has still shown the banner.
    (void)std::fflush(stdout);
    report(repair(input_name, output_name), input_name, output_name);
}

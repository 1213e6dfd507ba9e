// The repair pass: opens the damaged file, has the copy made and reports the outcome once.
#include "repair/strip_first_byte.h"

#include <cerrno>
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
    input_is_stdout,
    locked,
    empty,
    not_read,
    changed,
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
        case Outcome::input_is_stdout:
            (void)std::printf("File %s is the standard output, where the messages go !!\n\n",
                              in.c_str());
            break;
        case Outcome::locked:
            (void)std::printf("File %s is being written by another run !!\n\n", out.c_str());
            break;
        case Outcome::empty:
            (void)std::printf("File %s is empty, it has no first byte to remove !!\n\n",
                              in.c_str());
            break;
        case Outcome::not_read:
            (void)std::printf("File %s could not be read !!\n\n", in.c_str());
            break;
        case Outcome::changed:
            (void)std::printf("File %s changed while it was copied !!\n\n", in.c_str());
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
        case OutputStatus::moved:
            return Outcome::not_created;
        case OutputStatus::same_file:
            return Outcome::same_file;
        case OutputStatus::is_stdout:
            return Outcome::is_stdout;
        case OutputStatus::not_emptied:
            // The file still holds what it held, but the copy could not go in.
            return Outcome::not_written;
        case OutputStatus::locked:
            return Outcome::locked;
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

// A regular input that a download still writes, or a restarted one, changes its size or its
// modification time; a copy of it would be neither the old file nor the new one. The change time
// is left out: removing, renaming or linking the input moves it too, and the copy, perhaps the
// only one left, would be thrown away for a change of name.
Outcome check_unchanged(int input, const struct stat& at_start) {
    struct stat now {};
    if (fstat(input, &now) != 0) {
        return Outcome::not_read;
    }
    const bool same = now.st_size == at_start.st_size &&
                      now.st_mtim.tv_sec == at_start.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == at_start.st_mtim.tv_nsec;
    return same ? Outcome::saved : Outcome::changed;
}

// A descriptor among 0, 1 and 2 that the caller closed would be the first one the run opens: the
// copy would take the messages, or be refused as standard output. /dev/null holds the place.
void open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number, so fd itself.
            (void)open("/dev/null", O_RDWR);
        }
    }
}

Outcome repair(const char* input_name, const char* output_name) {
    const Input input(input_name);
    struct stat input_id {};
    // A directory opens for reading, but it holds no bytes to copy.
    if (input.descriptor() < 0 || fstat(input.descriptor(), &input_id) != 0 ||
        S_ISDIR(input_id.st_mode)) {
        return Outcome::not_opened;
    }
    // What is printed would end up in the input: `trimlead in.zip out.zip >> in.zip`, or the
    // pipe that standard output goes to. A terminal or /dev/null may be both, harmlessly.
    if ((S_ISREG(input_id.st_mode) || S_ISFIFO(input_id.st_mode)) && is_standard_output(input_id)) {
        return Outcome::input_is_stdout;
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
    // Erased after the output's removal, which the clean-up registered first: a terminal whose
    // output is paused holds up the erase, not the removal.
    static const bool registered = (at_interruption(progress_end_in_signal_handler), true);
    (void)registered;
    progress_start(copy.total());
    Outcome copied = outcome_of(copy.copy_rest(output.descriptor(), progress_update));
    if (copied == Outcome::saved && S_ISREG(input_id.st_mode)) {
        copied = check_unchanged(input.descriptor(), input_id);
    }
    if (copied != Outcome::saved) {
        output.abandon();
        return copied;
    }
    // Writing is not done until closing succeeded: a full disk or a lost server shows here.
    return output.close() ? Outcome::saved : Outcome::not_written;
}

}  // namespace

void prepare_run() {
    open_standard_descriptors();
    set_signal_policy();
}

void strip_first_byte(const char* input_name, const char* output_name) {
    // Out before the copy starts, so that a run that is interrupted has still shown the banner.
    (void)std::fflush(stdout);
    report(repair(input_name, output_name), input_name, output_name);
}

// Opens the damaged file and its copy, checks who they are, has the copy made and reports once.
#include "repair/strip_first_byte.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "repair/copy.h"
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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The output this run is writing, from the moment it created or emptied it until the copy is
// closed: the one file that a failure or an interruption removes. The signal handler reads it.
volatile std::sig_atomic_t output_claimed = 0;
const char* claimed_name = nullptr;  // the name that reaches it, links followed
dev_t claimed_device = 0;
ino_t claimed_inode = 0;
volatile std::sig_atomic_t claimed_descriptor = -1;  // while it is open for the copy
std::string claimed_link_target;                     // holds the name when the output's is a link

// Empties and removes the claimed output, if the name still leads to that very regular file: a
// device, a FIFO, or a file put there meanwhile stays. Emptied first, so that another hard link
// to it, or a name that cannot be removed (in a directory the user may not write), is left with
// nothing rather than half a copy. Does nothing while no output is claimed. Only
// async-signal-safe calls.
void remove_claimed_output() {
    struct stat now {};
    if (output_claimed == 0 || lstat(claimed_name, &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != claimed_device || now.st_ino != claimed_inode) {
        return;
    }
    int fd = claimed_descriptor;
    if (fd < 0) {
        // Closed already, when closing is what failed.
        fd = open(claimed_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 &&
            (fstat(fd, &now) != 0 || now.st_dev != claimed_device || now.st_ino != claimed_inode)) {
            (void)close(fd);
            fd = -1;
        }
    }
    // Should either call fail, the failure message already says the output is not to be used.
    if (fd >= 0) {
        (void)ftruncate(fd, 0);
        if (fd != claimed_descriptor) {
            (void)close(fd);
        }
    }
    (void)unlink(claimed_name);
}

void claim_output(const char* name, const struct stat& id, int fd) {
    claimed_name = name;
    claimed_device = id.st_dev;
    claimed_inode = id.st_ino;
    claimed_descriptor = fd;
    // The handler must see the name and identity before it sees the claim.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    output_claimed = 1;
}

// SIGHUP (the terminal closed), SIGINT (Ctrl-C) and SIGTERM: remove the half-written copy, then
// end by the same signal, so that the shell sees the interruption. The signal stays blocked while
// the handler runs, so raising it again takes effect, with the default action, on return.
extern "C" void on_interruption(int signal_number) {
    remove_claimed_output();
    progress_end_in_signal_handler();
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

constexpr int INTERRUPTIONS[] = {SIGHUP, SIGINT, SIGTERM};

sigset_t interruption_set() {
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal_number : INTERRUPTIONS) {
        (void)sigaddset(&set, signal_number);
    }
    return set;
}

// A signal ignored when the tool started (nohup, a background job) stays ignored.
void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_interruption;
    action.sa_mask = interruption_set();
    // Asked first, so that an ignored signal is never caught, not even for a moment.
    for (const int signal_number : INTERRUPTIONS) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            (void)sigaction(signal_number, &action, nullptr);
        }
    }
}

// Between creating or emptying a file and claiming it, an interruption would leave it behind.
void block_interruptions(sigset_t& previous) {
    const sigset_t set = interruption_set();
    (void)sigprocmask(SIG_BLOCK, &set, &previous);
}

void unblock_interruptions(const sigset_t& previous) {
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int open_retrying(const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = open(name, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// The name under which the file that name leads to can be removed: name itself, or where the
// links it goes through end. Built from the links' own text, so no path-length limit applies.
std::string final_name(std::string name) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return name;
        }
        std::string target(256, '\0');
        ssize_t length = 0;
        while ((length = readlink(name.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<std::size_t>(length) == target.size()) {
            target.resize(target.size() * 2);
        }
        if (length <= 0) {
            return name;
        }
        target.resize(static_cast<std::size_t>(length));
        // A relative target is relative to the link's own directory.
        const std::size_t slash = name.rfind('/');
        if (target[0] != '/' && slash != std::string::npos) {
            target.insert(0, name, 0, slash + 1);
        }
        name.swap(target);
    }
    return name;
}

// Creates the output and claims it in one step, interruptions held off meanwhile, so that none can
// leave it behind. removal_name leads to the same file as name, links followed.
Outcome create_output(const char* name, const char* removal_name, int flags, mode_t mode, int& fd) {
    sigset_t unblocked;
    block_interruptions(unblocked);
    Outcome outcome = Outcome::not_created;
    fd = open_retrying(name, flags, mode);
    if (fd >= 0) {
        struct stat id {};
        if (fstat(fd, &id) == 0) {
            claim_output(removal_name, id, fd);
            outcome = Outcome::saved;
        } else {
            // Created a moment ago and still empty: nobody else's file.
            (void)close(fd);
            fd = -1;
            (void)unlink(removal_name);
        }
    }
    const int error = errno;
    unblock_interruptions(unblocked);
    errno = error;
    return outcome;
}

// Opens the output for writing, and claims it once this run has created or emptied it. An
// existing file is opened without emptying it, so that the input or standard output under
// another name is recognised before a byte of it is lost.
Outcome open_output(const char* name, const struct stat& input_id, int& fd) {
    // A new copy gets the input's permission bits, less the umask, as cp gives them.
    const mode_t mode = S_ISREG(input_id.st_mode) ? (input_id.st_mode & 0777) : 0666;
    if (create_output(name, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode, fd) ==
        Outcome::saved) {
        return Outcome::saved;
    }
    if (errno != EEXIST) {
        return Outcome::not_created;
    }
    fd = open_retrying(name, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
        // A link that leads nowhere, as one whose file a failed run removed: the copy is created
        // where it leads. Should that file appear meanwhile, it is emptied, not written over.
        claimed_link_target = final_name(name);
        return create_output(name, claimed_link_target.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, mode, fd);
    }
    if (fd < 0) {
        return Outcome::not_created;
    }
    struct stat id {};
    struct stat standard_output {};
    Outcome outcome = Outcome::saved;
    if (fstat(fd, &id) != 0) {
        outcome = Outcome::not_created;
    } else if (same_file(input_id, id)) {
        outcome = Outcome::same_file;
    } else if (fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(standard_output, id)) {
        // The copy and the messages would end up in one file.
        outcome = Outcome::is_stdout;
    } else if (S_ISREG(id.st_mode)) {
        // Only a regular file can be emptied, and only one that holds bytes needs it: emptying a
        // file makes ext4 write all of it out at close.
        claimed_link_target = final_name(name);
        sigset_t unblocked;
        block_interruptions(unblocked);
        int emptied = 0;
        if (id.st_size > 0) {
            do {
                emptied = ftruncate(fd, 0);
            } while (emptied != 0 && errno == EINTR);
        }
        if (emptied == 0) {
            claim_output(claimed_link_target.c_str(), id, fd);
        } else {
            // Not emptied, so the file still holds what it held.
            outcome = Outcome::not_written;
        }
        unblock_interruptions(unblocked);
    }
    if (outcome != Outcome::saved) {
        (void)close(fd);
        fd = -1;
    }
    return outcome;
}

Outcome write_output(Copy& copy, const struct stat& input_id, const char* output_name) {
    catch_interruptions();
    int fd = -1;
    Outcome outcome = open_output(output_name, input_id, fd);
    if (outcome != Outcome::saved) {
        return outcome;
    }
    outcome = outcome_of(copy_rest(copy, fd));
    if (outcome != Outcome::saved) {
        remove_claimed_output();
    }
    claimed_descriptor = -1;
    // Writing is not done until closing succeeded: a full disk or a lost server shows here.
    if (close(fd) != 0 && outcome == Outcome::saved) {
        outcome = Outcome::not_written;
        remove_claimed_output();
    }
    output_claimed = 0;
    return outcome;
}

Outcome repair(const char* input_name, const char* output_name) {
    const int input = open_retrying(input_name, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (input < 0) {
        return Outcome::not_opened;
    }
    struct stat input_id {};
    Outcome outcome = Outcome::not_opened;
    // A directory opens for reading here, but it holds no bytes to copy.
    if (fstat(input, &input_id) == 0 && !S_ISDIR(input_id.st_mode)) {
        // The input is tried before the output is touched: an empty or unreadable input leaves an
        // existing output as it was, and creates none.
        Copy copy;
        const CopyStatus first = take_first_block(copy, input, input_id);
        outcome = first == CopyStatus::done ? write_output(copy, input_id, output_name)
                                            : outcome_of(first);
        end_copy(copy);
    }
    // Nothing was written through the input, so closing it cannot lose data.
    (void)close(input);
    return outcome;
}

}  // namespace

namespace {

void append_escape(std::string& text, unsigned char byte) {
    constexpr char LETTERS[] = "abtnvfr";  // the C escapes of bytes 7 to 13
    if (byte >= 7 && byte <= 13) {
        text += '\\';
        text += LETTERS[byte - 7];
        return;
    }
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "\\%03o", byte);
    text += octal;
}

// The length of the well-formed UTF-8 character at text (RFC 3629: no overlong forms, nothing past
// U+10FFFF, no surrogates), or 0 when there is none there.
std::size_t utf8_length(const unsigned char* text) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range the second byte must fall in
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xbf) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string printable_name(const char* name) {
    const auto* at = reinterpret_cast<const unsigned char*>(name);
    std::string text;
    while (*at != '\0') {
        const std::size_t length = utf8_length(at);
        // The C1 controls, U+0080 to U+009F, and bytes 0x80 to 0x9f outside a character: some
        // terminals obey them as they obey the C0 ones (NEL starts a line, CSI a command).
        const bool c1 = length == 2 && at[0] == 0xc2 && at[1] <= 0x9f;
        if (length > 0 && !c1) {
            text.append(reinterpret_cast<const char*>(at), length);
            at += length;
            continue;
        }
        if (c1) {
            append_escape(text, at[0]);
            append_escape(text, at[1]);
            at += 2;
            continue;
        }
        const unsigned char byte = *at++;
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
            append_escape(text, byte);
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

void strip_first_byte(const char* input_name, const char* output_name) {
    report(repair(input_name, output_name), input_name, output_name);
}

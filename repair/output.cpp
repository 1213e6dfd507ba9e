// Opens the copy's file without losing what it held too early, and removes it when the run fails.
#include "repair/output.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "repair/descriptor.h"
#include "repair/interrupt.h"

namespace {

// The output this run is writing, from the moment it created or emptied it until the copy is
// closed. The signal handler reads it.
struct Claim {
    volatile std::sig_atomic_t held = 0;
    const char* name = nullptr;  // the name that reaches it, links followed
    dev_t device = 0;
    ino_t inode = 0;
    volatile std::sig_atomic_t descriptor = -1;  // while it is open for the copy
};

Claim claim;

bool is_claimed(const struct stat& id) {
    return id.st_dev == claim.device && id.st_ino == claim.inode;
}

// Takes the advisory lock that keeps a second run off the file, as long as the file system keeps
// locks; where it does not, the run goes on as if it held one. Only async-signal-safe calls.
bool lock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP;
        }
    }
    return true;
}

// Empties and removes the claimed output, if the name still leads to that very regular file: a
// device, a FIFO, or a file put there meanwhile stays. Emptied first, so that another hard link
// to it, or a name that cannot be removed (in a directory the user may not write), is left with
// nothing rather than half a copy. Does nothing while no output is claimed. Only
// async-signal-safe calls: the signal handler runs it.
void remove_claimed() {
    struct stat now {};
    if (claim.held == 0 || lstat(claim.name, &now) != 0 || !S_ISREG(now.st_mode) ||
        !is_claimed(now)) {
        return;
    }
    int fd = claim.descriptor;
    if (fd < 0) {
        // Closed already, when closing is what failed, and the lock went with it: the file is
        // removed only if no other run has taken it since.
        fd = open(claim.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && (fstat(fd, &now) != 0 || !is_claimed(now) || !lock(fd))) {
            (void)close(fd);
            return;
        }
    }
    // Should either call fail, the failure message already says the output is not to be used.
    if (fd >= 0) {
        const int emptied = ftruncate(fd, 0);
        (void)emptied;
        if (fd != claim.descriptor) {
            (void)close(fd);
        }
    }
    (void)unlink(claim.name);
}

void record_claim(const char* name, const struct stat& id, int fd) {
    claim.name = name;
    claim.device = id.st_dev;
    claim.inode = id.st_ino;
    claim.descriptor = fd;
    // The handler must see the name and identity before it sees the claim.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    claim.held = 1;
}

// The name under which the file that name leads to can be removed: name itself, or where the
// links it goes through end. A relative link text is taken from the link's own directory. Done
// with readlink rather than std::filesystem, whose code and start-up (it brings the C++ locale
// in) cost a small copy a tenth of its time.
std::string final_name(std::string name) {
    for (int hop = 0; hop < 40; ++hop) {
        // Linux keeps a link's text under a page; a text that fills the buffer is not trusted.
        char text[PATH_MAX];
        const ssize_t size = readlink(name.c_str(), text, sizeof text);
        if (size <= 0 || static_cast<std::size_t>(size) >= sizeof text) {
            // Not a link (or one that cannot be read): the walk ends here.
            return name;
        }
        const std::size_t slash = name.rfind('/');
        if (text[0] == '/' || slash == std::string::npos) {
            name.clear();
        } else {
            name.resize(slash + 1);
        }
        name.append(text, static_cast<std::size_t>(size));
    }
    return name;
}

int open_retrying(const char* name, int flags, mode_t mode = 0) {
    return retry_interrupted([&] { return ::open(name, flags, mode); });
}

}  // namespace

bool is_standard_output(const struct stat& id) {
    struct stat standard_output {};
    return fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(standard_output, id);
}

Output::~Output() {
    if (fd_ >= 0) {
        abandon();
    }
}

OutputStatus Output::open(const char* name, const struct stat& input_id) {
    static const bool registered = (at_interruption(remove_claimed), true);
    (void)registered;
    // Refused before any open for writing, which the input may not allow (read-only, a running
    // program) and which tells watchers of the input that it was written. Asked again of the
    // file opened, for one put there meanwhile.
    struct stat named {};
    if (stat(name, &named) == 0) {
        if (same_file(input_id, named)) {
            return OutputStatus::same_file;
        }
        if (is_standard_output(named)) {
            return OutputStatus::is_stdout;
        }
    }
    // A new copy gets the input's permission bits, less the umask, as cp gives them.
    const mode_t mode = S_ISREG(input_id.st_mode) ? (input_id.st_mode & 0777) : 0666;
    // A run that fails removes its file, perhaps between this run's opening it and locking it:
    // this run then starts over with what the name leads to by then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const OutputStatus status = open_once(name, input_id, mode);
        if (status != OutputStatus::moved) {
            return status;
        }
    }
    // The name never led to the file opened through it (a link to a deleted file, as
    // /dev/fd/N can be, or one replaced again and again).
    return OutputStatus::not_created;
}

OutputStatus Output::open_once(const char* name, const struct stat& input_id, mode_t mode) {
    removal_name_ = name;
    {
        // From its creation on, a new file is this run's to remove: no interruption between.
        const HeldInterruptions held;
        fd_ = open_retrying(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            return take(input_id, true);
        }
    }
    if (errno != EEXIST) {
        return OutputStatus::not_created;
    }
    // Opened without emptying it: it may yet be the input, or standard output, under another name.
    fd_ = open_retrying(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    removal_name_ = final_name(name);
    if (fd_ < 0 && error == ENOENT) {
        // A link that leads nowhere, as one whose file a failed run removed: the copy is created
        // where it leads. Should a file appear there meanwhile, it is taken as an existing one.
        const HeldInterruptions held;
        fd_ = open_retrying(removal_name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            return take(input_id, true);
        }
        return errno == EEXIST ? OutputStatus::moved : OutputStatus::not_created;
    }
    if (fd_ < 0) {
        return OutputStatus::not_created;
    }
    const HeldInterruptions held;
    return take(input_id, false);
}

// Checks who the file just opened is, locks it, empties it and claims it; closes it on a refusal.
// A file this run created a moment ago is empty, and nobody else's unless another run has locked
// it since: one it cannot keep is removed.
OutputStatus Output::take(const struct stat& input_id, bool created) {
    struct stat id {};
    struct stat now {};
    OutputStatus status = OutputStatus::opened;
    if (fstat(fd_, &id) != 0) {
        status = OutputStatus::not_created;
    } else if (same_file(input_id, id)) {
        status = OutputStatus::same_file;
    } else if (is_standard_output(id)) {
        // The copy and the messages would end up in one file.
        status = OutputStatus::is_stdout;
    } else if (!S_ISREG(id.st_mode)) {
        // A device or a FIFO is written as it is, never emptied, locked or removed.
        return OutputStatus::opened;
    } else if (!lock(fd_)) {
        status = errno == EWOULDBLOCK ? OutputStatus::locked : OutputStatus::not_created;
        created = created && status != OutputStatus::locked;
    } else if (lstat(removal_name_.c_str(), &now) != 0 || !same_file(now, id)) {
        // Removed or replaced before the lock was had: not the file the name leads to.
        status = OutputStatus::moved;
        created = false;
    } else if (id.st_size > 0 && retry_interrupted([&] { return ftruncate(fd_, 0); }) != 0) {
        // Only a file that holds bytes needs emptying (emptying makes ext4 write all of the file
        // out at close). Not emptied, it still holds what it held.
        status = OutputStatus::not_emptied;
    } else {
        record_claim(removal_name_.c_str(), id, fd_);
        return OutputStatus::opened;
    }
    if (created) {
        (void)unlink(removal_name_.c_str());
    }
    (void)::close(fd_);
    fd_ = -1;
    return status;
}

bool Output::close() {
    // Closing lets the lock go, and another run may take the file at once: a signal between the
    // close and the end of the claim would remove that run's copy.
    const HeldInterruptions held;
    const int fd = fd_;
    fd_ = -1;
    const bool closed = ::close(fd) == 0;
    if (!closed) {
        // POSIX leaves a descriptor whose closing failed either open or closed. Still open, it
        // still holds the lock and serves to empty the file; gone, the removal opens the file
        // anew, and removes it only if no other run has locked it since.
        const bool still_open = fcntl(fd, F_GETFD) != -1;
        if (!still_open) {
            claim.descriptor = -1;
        }
        remove_claimed();
        if (still_open) {
            (void)::close(fd);
        }
    }
    claim.held = 0;
    claim.descriptor = -1;
    return closed;
}

void Output::abandon() {
    remove_claimed();
    claim.descriptor = -1;
    claim.held = 0;
    (void)::close(fd_);
    fd_ = -1;
}

// Opens the copy's file without losing what it held too early, and removes it when the run fails.
#include "repair/output.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_claimed(const struct stat& id) {
    return id.st_dev == claim.device && id.st_ino == claim.inode;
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
        // Closed already, when closing is what failed.
        fd = open(claim.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && (fstat(fd, &now) != 0 || !is_claimed(now))) {
            (void)close(fd);
            fd = -1;
        }
    }
    // Should either call fail, the failure message already says the output is not to be used.
    if (fd >= 0) {
        (void)ftruncate(fd, 0);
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
// links it goes through end. Built from the links' own text, so no path-length limit applies.
std::string final_name(std::string name) {
    namespace fs = std::filesystem;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(name, error))) {
            return name;
        }
        fs::path target = fs::read_symlink(name, error);
        if (error || target.empty()) {
            return name;
        }
        // A relative target is relative to the link's own directory.
        if (target.is_relative()) {
            target = fs::path(name).parent_path() / target;
        }
        name = target.string();
    }
    return name;
}

int open_retrying(const char* name, int flags, mode_t mode = 0) {
    return retry_interrupted([&] { return ::open(name, flags, mode); });
}

// Creates the output and claims it in one step, interruptions held off meanwhile, so that none can
// leave it behind. removal_name leads to the same file as name, links followed.
int create_claimed(const char* name, const char* removal_name, int flags, mode_t mode) {
    const HeldInterruptions held;
    const int fd = open_retrying(name, flags, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat id {};
    if (fstat(fd, &id) != 0) {
        // Created a moment ago and still empty: nobody else's file.
        (void)close(fd);
        (void)unlink(removal_name);
        return -1;
    }
    record_claim(removal_name, id, fd);
    return fd;
}

}  // namespace

Output::~Output() {
    if (fd_ >= 0) {
        abandon();
    }
}

OutputStatus Output::open(const char* name, const struct stat& input_id) {
    static const bool registered = (at_interruption(remove_claimed), true);
    (void)registered;
    const mode_t mode = S_ISREG(input_id.st_mode) ? (input_id.st_mode & 0777) : 0666;
    fd_ = create_claimed(name, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        return OutputStatus::opened;
    }
    if (errno != EEXIST) {
        return OutputStatus::not_created;
    }
    fd_ = open_retrying(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        // A link that leads nowhere, as one whose file a failed run removed: the copy is created
        // where it leads. Should that file appear meanwhile, it is emptied, not written over.
        removal_name_ = final_name(name);
        fd_ = create_claimed(name, removal_name_.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, mode);
        return fd_ >= 0 ? OutputStatus::opened : OutputStatus::not_created;
    }
    if (fd_ < 0) {
        return OutputStatus::not_created;
    }
    struct stat id {};
    struct stat standard_output {};
    OutputStatus status = OutputStatus::opened;
    if (fstat(fd_, &id) != 0) {
        status = OutputStatus::not_created;
    } else if (same_file(input_id, id)) {
        status = OutputStatus::same_file;
    } else if (fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(standard_output, id)) {
        // The copy and the messages would end up in one file.
        status = OutputStatus::is_stdout;
    } else if (S_ISREG(id.st_mode)) {
        // Only a regular file can be emptied, and only one that holds bytes needs it: emptying a
        // file makes ext4 write all of it out at close.
        removal_name_ = final_name(name);
        const HeldInterruptions held;
        if (id.st_size > 0 && retry_interrupted([&] { return ftruncate(fd_, 0); }) != 0) {
            // Not emptied, so the file still holds what it held.
            status = OutputStatus::not_emptied;
        } else {
            record_claim(removal_name_.c_str(), id, fd_);
        }
    }
    if (status != OutputStatus::opened) {
        (void)::close(fd_);
        fd_ = -1;
    }
    return status;
}

bool Output::close() {
    const int fd = fd_;
    fd_ = -1;
    claim.descriptor = -1;
    const bool closed = ::close(fd) == 0;
    if (!closed) {
        remove_claimed();
    }
    claim.held = 0;
    return closed;
}

void Output::abandon() {
    remove_claimed();
    claim.descriptor = -1;
    claim.held = 0;
    (void)::close(fd_);
    fd_ = -1;
}

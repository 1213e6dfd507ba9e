// A file descriptor with one owner, and the calls on descriptors that the tool and its tests share.
#ifndef TRIMLEAD_REPAIR_DESCRIPTOR_H
#define TRIMLEAD_REPAIR_DESCRIPTOR_H

#include <cstddef>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

// Owns one open descriptor (or none: -1) and closes it when it goes. Where closing can lose data
// (a file that was written), the owner calls close() and looks at what it returns.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes what it holds, not looking at the result, and takes fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = fd;
    }

    // Closes what it holds: false when closing failed. Holds nothing afterwards either way.
    bool close() { return ::close(release()) == 0; }

  private:
    int fd_ = -1;
};

// Writes all of size bytes at data, going on after a short write or a signal; false once a write
// fails.
bool write_all(int fd, const char* data, std::size_t size);

// Whether two stats are of one file: the same device and inode, whatever the names. Two nodes of
// one device (a second node made with mknod for a disk) are one file too: what is written through
// either reaches the same bytes.
inline bool same_file(const struct stat& a, const struct stat& b) {
    const bool same_device =
        (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
           (same_device && a.st_rdev == b.st_rdev);
}

// Whether file_stat is of the file or pipe that standard output goes to, where the messages go.
bool is_standard_output(const struct stat& file_stat);

// The same for standard error.
bool is_standard_error(const struct stat& file_stat);

#endif

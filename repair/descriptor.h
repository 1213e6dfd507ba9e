// A file descriptor with one owner, and the write that every part of the tool makes the same way.
#ifndef TRIMLEAD_REPAIR_DESCRIPTOR_H
#define TRIMLEAD_REPAIR_DESCRIPTOR_H

#include <cstddef>
#include <utility>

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

#endif

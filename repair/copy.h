// The copy engine: moves an input, less its first byte, to an output through one buffer.
#ifndef TRIMLEAD_REPAIR_COPY_H
#define TRIMLEAD_REPAIR_COPY_H

#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

enum class CopyStatus {
    done,
    empty_input,   // the input holds no byte at all
    end_of_input,  // the input has no more bytes to give
    read_failed,
    write_failed
};

// What the copy tells of its headway: a callable the caller keeps alive for the copy, taking the
// bytes written so far. Only refers to it, so that nothing is allocated or copied.
class WrittenReport {
  public:
    template <class Callable>
    explicit WrittenReport(Callable& callable)
        : callable_(&callable),
          call_([](void* c, unsigned long long bytes) { (*static_cast<Callable*>(c))(bytes); }) {}

    void operator()(unsigned long long bytes) const { call_(callable_, bytes); }

  private:
    void* callable_;
    void (*call_)(void*, unsigned long long);
};

// One copy of one input. The bytes taken from the input and not yet written wait in the buffer.
class Copy {
  public:
    // input stays the caller's: it is read, never closed.
    Copy(int input, const struct stat& input_stat);

    // The bytes the output will hold, when the input's size is known beforehand; -1 otherwise.
    off_t total() const { return total_; }

    // Whether the input's size says it takes more than the first read: only then can a write
    // during the copy leave it with bytes of two versions.
    bool takes_more_than_one_read() const;

    // Reads the input's first block into the buffer and steps over its first byte, before the
    // output is opened: an empty or unreadable input is then known while the output is still
    // untouched.
    CopyStatus take_first_block();

    // Writes what take_first_block took, then the rest of the input, to output, and tells
    // written the bytes written so far after every block: done once the input has ended.
    CopyStatus copy_rest(int output, WrittenReport written);

    // The bytes written to the output so far.
    off_t written() const { return written_; }

  private:
    CopyStatus read_block();
    CopyStatus write_block(int output);
    void reserve_ahead(int output);
    bool release_reserve(int output) const;

    int input_;
    bool regular_;
    off_t input_size_;
    off_t total_ = -1;
    off_t written_ = 0;
    off_t reserved_ = 0;  // the output's bytes reserved ahead, from its start
    bool reserving_ = false;
    const char* data_ = nullptr;
    std::size_t pending_ = 0;  // in the buffer at data_
};

#endif

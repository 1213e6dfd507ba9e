// Copies a damaged file without its first byte, block by block, and reports the outcome once.
#include "repair/strip_first_byte.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

enum class Outcome { saved, not_opened, not_created, same_file, empty, not_read, not_written };

// Every message of the repair pass, and the one place where each is printed. Names are always
// arguments, never part of a format. A console that cannot take the message changes nothing.
void report(Outcome outcome, const char* input_name, const char* output_name) {
    switch (outcome) {
        case Outcome::saved:
            (void)std::printf("Data in file %s saved to %s.\n", input_name, output_name);
            break;
        case Outcome::not_opened:
            (void)std::printf("File %s could not be opened !!\n\n", input_name);
            break;
        case Outcome::not_created:
            (void)std::printf("File %s could not be created !!\n\n", output_name);
            break;
        case Outcome::same_file:
            (void)std::printf("Files %s and %s are the same file !!\n\n", input_name, output_name);
            break;
        case Outcome::empty:
            (void)std::printf("File %s is empty, it has no first byte to remove !!\n\n",
                              input_name);
            break;
        case Outcome::not_read:
            (void)std::printf("File %s could not be read !!\n\n", input_name);
            break;
        case Outcome::not_written:
            (void)std::printf("File %s could not be written !!\n\n", output_name);
            break;
    }
}

// Large blocks keep the number of system calls low; memory stays the same whatever the input's
// size. The kernel copies into and out of a page-aligned buffer about twice as fast.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
alignas(4096) char block[BLOCK_SIZE];

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ssize_t read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Works on the descriptors under the two streams: stdio would copy every block once more
// through its own buffer, and it gives up on a write cut short by a signal.
Outcome copy_without_first_byte(int input, int output) {
    // The first byte is dropped whatever it holds: the tool is only run on files known to carry it.
    std::size_t skip = 1;
    for (;;) {
        const ssize_t got = read_some(input, block, BLOCK_SIZE);
        if (got < 0) {
            return Outcome::not_read;
        }
        if (got == 0) {
            return skip == 1 ? Outcome::empty : Outcome::saved;
        }
        if (!write_all(output, block + skip, static_cast<std::size_t>(got) - skip)) {
            return Outcome::not_written;
        }
        skip = 0;
    }
}

// Removes what a failed run left under the output name, but only a regular file and only the one
// this run wrote to: the name is resolved and its identity checked again, so a device, a FIFO, or
// a file put there meanwhile stays, and a link under the name loses its target, not itself.
void discard_output(const char* output_name, const struct stat& output_id) {
    if (!S_ISREG(output_id.st_mode)) {
        return;
    }
    char* path = realpath(output_name, nullptr);
    if (path == nullptr) {
        return;
    }
    struct stat now {};
    if (stat(path, &now) == 0 && same_file(now, output_id)) {
        // Should the removal fail, the failure message already says the output is not to be used.
        (void)unlink(path);
    }
    std::free(path);
}

Outcome write_output(std::FILE* input, const struct stat& input_id, const char* output_name) {
    // Opened without emptying it first, so that an output that is the input under another name
    // is recognised before a byte of the input is lost.
    const int fd = open(output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return Outcome::not_created;
    }
    struct stat output_id {};
    if (fstat(fd, &output_id) != 0) {
        (void)close(fd);
        return Outcome::not_created;
    }
    if (same_file(input_id, output_id)) {
        (void)close(fd);
        return Outcome::same_file;
    }
    Outcome outcome = Outcome::not_created;
    std::FILE* output = fdopen(fd, "wb");
    if (output == nullptr) {
        (void)close(fd);
    } else {
        // Only a regular file can be emptied; a device or a FIFO is written as it is.
        if (S_ISREG(output_id.st_mode) && ftruncate(fd, 0) != 0) {
            outcome = Outcome::not_written;
        } else {
            outcome = copy_without_first_byte(fileno(input), fd);
        }
        // Writing is not done until closing succeeded: a full disk or a lost server shows here.
        if (std::fclose(output) != 0 && outcome == Outcome::saved) {
            outcome = Outcome::not_written;
        }
    }
    if (outcome != Outcome::saved) {
        discard_output(output_name, output_id);
    }
    return outcome;
}

Outcome repair(const char* input_name, const char* output_name) {
    std::FILE* input = std::fopen(input_name, "rb");
    if (input == nullptr) {
        return Outcome::not_opened;
    }
    struct stat input_id {};
    Outcome outcome = Outcome::not_opened;
    // A directory opens for reading here, but it holds no bytes to copy.
    if (fstat(fileno(input), &input_id) == 0 && !S_ISDIR(input_id.st_mode)) {
        outcome = write_output(input, input_id, output_name);
    }
    // Nothing was written through the input, so closing it cannot lose data.
    (void)std::fclose(input);
    return outcome;
}

}  // namespace

void strip_first_byte(const char* input_name, const char* output_name) {
    report(repair(input_name, output_name), input_name, output_name);
}

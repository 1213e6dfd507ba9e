// Runs a progress line in this process, with standard error on a pseudo-terminal, and counts what
// is allocated while it draws and ends: a line that allocates could fail a copy short of memory.
#include "repair/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Every allocation through operator new made while counting is on, on any thread.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void* allocate(std::size_t size) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}

void* operator new[](std::size_t size) {
    return allocate(size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace {

// Standard error on the terminal side of a new pseudo-terminal for as long as it lives, and
// what reached the other side.
class TerminalStderr {
  public:
    TerminalStderr() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << errno;
            return;
        }
        const int side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (side < 0 || tcgetattr(side, &mode) != 0) {
            ADD_FAILURE() << "no terminal side: " << errno;
            return;
        }
        // Raw mode: the bytes arrive as written.
        cfmakeraw(&mode);
        EXPECT_EQ(tcsetattr(side, TCSANOW, &mode), 0);
        saved_ = dup(STDERR_FILENO);
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(dup2(side, STDERR_FILENO), STDERR_FILENO);
        EXPECT_EQ(close(side), 0);
    }
    TerminalStderr(const TerminalStderr&) = delete;
    TerminalStderr& operator=(const TerminalStderr&) = delete;
    ~TerminalStderr() {
        restore();
        if (master_ >= 0) {
            (void)close(master_);
        }
    }

    // Puts standard error back, then returns what was written on the terminal.
    std::string written() {
        restore();
        std::string bytes;
        if (master_ < 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0) {
            return bytes;
        }
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(master_, chunk, sizeof chunk)) > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            EXPECT_EQ(dup2(saved_, STDERR_FILENO), STDERR_FILENO);
            (void)close(saved_);
            saved_ = -1;
        }
    }

    int master_ = -1;
    int saved_ = -1;
};

// Once its thread runs, a line draws and is erased without allocating: the first line after one
// second, then redraws, then the erase, with the copy's figures as they come.
TEST(ProgressClock, DrawsAndEndsWithoutAllocating) {
    constexpr long long TOTAL = 4LL << 20;
    TerminalStderr terminal;
    {
        ProgressLine line(TOTAL);
        counting.store(true);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(PROGRESS_FIRST_DRAW + 2 * PROGRESS_REDRAW);
        for (unsigned long long written = 0; std::chrono::steady_clock::now() < until;
             written += 4096) {
            line.update(written);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        line.end();
        counting.store(false);
    }
    const std::string bytes = terminal.written();
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_NE(bytes.find(" of 4.0 MiB ("), std::string::npos) << ::testing::PrintToString(bytes);
    EXPECT_EQ(bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 4)), "\r\033[K")
        << ::testing::PrintToString(bytes);
}

}  // namespace

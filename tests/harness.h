// What the end-to-end tests share: the texts trimlead prints, file fixtures, and a way to run it.
#ifndef TRIMLEAD_TESTS_HARNESS_H
#define TRIMLEAD_TESTS_HARNESS_H

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

extern const std::string BANNER;
extern const std::string USAGE_A;
extern const std::string USAGE_B;

std::string saved(const std::string& in, const std::string& out);
std::string not_opened(const std::string& in);
std::string not_created(const std::string& out);
std::string not_read(const std::string& in);
std::string not_written(const std::string& out);
std::string same_file(const std::string& in, const std::string& out);
std::string is_stdout(const std::string& out);
std::string empty(const std::string& in);

// The size of the blocks trimlead copies in; the tests put sizes around it.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

// A damaged archive: a stray NUL, then bytes that a text-mode copy would change.
extern const std::string ZIP;
extern const std::string REPAIRED;

// size bytes that differ from their neighbours, so that a lost or doubled block shows.
std::string pattern(std::size_t size = 3 * BLOCK + 7);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// A directory's contents: relative path -> bytes, or "<dir>", "<fifo>", "-> link target".
using Tree = std::map<std::string, std::string>;
Tree tree_of(const fs::path& dir);
void make_tree(const fs::path& dir, const Tree& tree);

struct Result {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + the signal that ended the process
};

struct Io {
    int in = -1;                      // standard input; /dev/null when not set
    int out = -1;                     // standard output; captured when not set
    int err = -1;                     // standard error; captured when not set
    std::vector<std::string> prefix;  // a command that runs trimlead, such as setpriv or strace
    std::function<void()> in_child;   // runs in the child just before exec: umask, limits
};

// A scratch directory per test: trimlead runs in work_, its stdout and stderr go beside it.
class Trimlead : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts trimlead with args in the work directory, and returns at once.
    pid_t start(const std::vector<std::string>& args, const Io& io = {});
    // Waits for a run that start began.
    Result finish(pid_t pid, const Io& io = {});
    Result run(const std::vector<std::string>& args, const Io& io = {}) {
        return finish(start(args, io), io);
    }

    // Every run prints the banner, then the text expected, only on stdout, and exits with 0.
    void expect_run(const std::vector<std::string>& args, const std::string& text,
                    const Io& io = {});
    // The same, with standard input a pipe that a thread fills with data meanwhile.
    void expect_run_fed(const std::vector<std::string>& args, const std::string& data,
                        const std::string& text);

    fs::path base_;
    fs::path work_;
};

#endif

// Runs trimlead under every address-space limit from too small to load up to enough, and checks
// that each run ends in a whole copy, or in a message and no partial copy, or touches nothing.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "repair/descriptor.h"

namespace {

using case_printing::operator<<;

constexpr rlim_t KIB = 1024;
constexpr rlim_t MIB = KIB * 1024;
constexpr rlim_t STEP = 64 * KIB;
// Below this not even the loader gets the run going; a run that never succeeds under the largest
// is broken in another way.
constexpr rlim_t FROM = MIB;
constexpr rlim_t UP_TO = 256 * MIB;
// On a terminal the run starts a thread for its progress line, whose stack and heap the limit
// must hold as well; the sweep goes on past the first success until they surely fit.
constexpr rlim_t THREAD_MARGIN = 16 * MIB;

const std::string OLD_CONTENT = "an older copy";

// Names far past what a string holds without allocating, so that every name a run makes or copies
// is made under the limit too.
const std::string LONG_INPUT = "a-damaged-download-" + std::string(200, 'i') + ".zip";
const std::string LONG_OUTPUT = "its-repaired-copy-" + std::string(200, 'o') + ".zip";

struct LimitCase {
    const char* what;
    bool from_pipe;
    bool on_terminal;
    bool existing_output;
    bool one_name = false;  // the output named after the input ("Fixed_" in front)
};

// What a run may leave: the whole copy and its message; a failure message after the banner and
// no partial copy; or, when it could not start at all, nothing printed and nothing touched.
enum class Ending { saved, failed, did_not_start };

class AddressSpaceLimit : public Trimlead, public ::testing::WithParamInterface<LimitCase> {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
        // A run that fails early leaves the pipe's feeder writing to nobody.
        previous_pipe_action_ = std::signal(SIGPIPE, SIG_IGN);
        data_ = pattern(3 * BLOCK + 7);
        write_file(work_ / LONG_INPUT, data_);
    }
    void TearDown() override {
        (void)std::signal(SIGPIPE, previous_pipe_action_);
        Trimlead::TearDown();
    }

    // One run under limit bytes of address space; how it ended, or a failure of the test.
    Ending run_limited(const LimitCase& c, rlim_t limit) {
        const std::string input = c.from_pipe ? "/dev/stdin" : LONG_INPUT;
        const std::string output_name = c.one_name ? "Fixed_" + input : LONG_OUTPUT;
        const fs::path output = work_ / output_name;
        fs::remove(output);
        if (c.existing_output) {
            write_file(output, OLD_CONTENT);
        }
        Io io;
        io.in_child = [limit] {
            const rlimit cap{limit, limit};
            if (setrlimit(RLIMIT_AS, &cap) != 0) {
                _exit(125);
            }
        };
        Descriptor terminal;
        Descriptor terminal_side;
        if (c.on_terminal) {
            terminal.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            char name[128];
            if (!terminal.valid() || grantpt(terminal.get()) != 0 ||
                unlockpt(terminal.get()) != 0 ||
                ptsname_r(terminal.get(), name, sizeof name) != 0) {
                ADD_FAILURE() << "no pseudo-terminal";
                return Ending::did_not_start;
            }
            terminal_side.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
            io.err = terminal_side.get();
        }
        Descriptor pipe_read;
        Descriptor pipe_write;
        std::thread feeder;
        if (c.from_pipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "no pipe";
                return Ending::did_not_start;
            }
            pipe_read.reset(ends[0]);
            pipe_write.reset(ends[1]);
            io.in = pipe_read.get();
            feeder = std::thread([&] {
                (void)write_all(pipe_write.get(), data_.data(), data_.size());
                pipe_write.reset();
            });
        }
        const pid_t pid = c.one_name ? start({input}, io) : start({input, output_name}, io);
        pipe_read.reset();
        const Result result = finish(pid, io);
        if (feeder.joinable()) {
            feeder.join();
        }
        return judge(result, input, output_name, c.existing_output);
    }

    Ending judge(const Result& result, const std::string& input, const std::string& output_name,
                 bool existing_output) {
        const fs::path output = work_ / output_name;
        const std::string left = fs::exists(output) ? read_file(output) : "<none>";
        const std::string before = existing_output ? OLD_CONTENT : "<none>";
        if (result.out.empty()) {
            // The loader gave up (status 127, or a fault), before the tool's own code ran.
            EXPECT_EQ(digest(left), digest(before)) << "a run that printed nothing touched it";
            return Ending::did_not_start;
        }
        EXPECT_EQ(result.status, 0)
            << "a run that printed the banner ended by itself: " << result.err;
        if (result.out == BANNER + saved(input, output_name)) {
            EXPECT_EQ(digest(left), digest(data_.substr(1))) << "saved, but not the whole copy";
            return Ending::saved;
        }
        const bool message = result.out.size() > BANNER.size() &&
                             result.out.compare(0, BANNER.size(), BANNER) == 0 &&
                             result.out.size() >= 5 &&
                             result.out.compare(result.out.size() - 5, 5, " !!\n\n") == 0;
        if (message) {
            // An existing output is left as it was when the run failed before claiming it, and
            // removed when it failed after.
            EXPECT_TRUE(left == before || left == "<none>")
                << "a failed run left " << digest(left) << " after " << result.out;
            return Ending::failed;
        }
        ADD_FAILURE() << "no outcome after the banner: " << result.out;
        return Ending::failed;
    }

    std::string data_;

  private:
    void (*previous_pipe_action_)(int) = SIG_DFL;
};

TEST_P(AddressSpaceLimit, EveryRunEndsInACopyOrAMessage) {
    const LimitCase& c = GetParam();
    rlim_t first_success = 0;
    bool started = false;
    for (rlim_t limit = FROM; limit <= UP_TO; limit += STEP) {
        const Ending ending = run_limited(c, limit);
        if (HasFailure()) {
            FAIL() << "under a limit of " << limit / KIB << " KiB";
        }
        started = started || ending != Ending::did_not_start;
        if (ending == Ending::saved && first_success == 0) {
            first_success = limit;
        }
        if (first_success != 0 && limit >= first_success + (c.on_terminal ? THREAD_MARGIN : 0)) {
            break;
        }
    }
    EXPECT_NE(first_success, 0U) << "no run succeeded under " << UP_TO / KIB << " KiB";
    EXPECT_TRUE(started);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AddressSpaceLimit,
    ::testing::Values(
        LimitCase{"a regular input into a new file", false, false, false},
        LimitCase{"a regular input over an existing file", false, false, true},
        LimitCase{"a pipe into a new file", true, false, false},
        LimitCase{"a pipe over an existing file", true, false, true},
        LimitCase{"a regular input into a new file on a terminal", false, true, false},
        LimitCase{"a regular input over an existing file on a terminal", false, true, true},
        LimitCase{"a pipe into a new file on a terminal", true, true, false},
        LimitCase{"a pipe over an existing file on a terminal", true, true, true},
        LimitCase{"one name, into a new file", false, false, false, true},
        LimitCase{"one name, over an existing file", false, false, true, true},
        LimitCase{"one name, into a new file on a terminal", false, true, false, true}),
    case_name<LimitCase>);

}  // namespace

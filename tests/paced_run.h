// Runs trimlead slowly enough for a test to act mid-copy: a FIFO input it feeds, or strace delays.
#ifndef TRIMLEAD_TESTS_PACED_RUN_H
#define TRIMLEAD_TESTS_PACED_RUN_H

#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace paced {

using Clock = std::chrono::steady_clock;

// How long a run may take to reach the state a test waits for: only a hang comes near.
constexpr auto SETTLE = std::chrono::seconds(60);
constexpr auto POLL_STEP = std::chrono::milliseconds(1);

// What an input FIFO hands over before it stalls: more than one block, less than two.
constexpr std::size_t STALL_AT = BLOCK + BLOCK / 2;

// Every signal whose default action ends a process and that trimlead catches, with the two it
// ignores: the test process may have inherited any of them ignored or blocked.
constexpr int RUN_SIGNALS[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                               SIGPROF, SIGVTALRM, SIGXCPU, SIGIO,   SIGPWR,  SIGPIPE, SIGXFSZ};

// In the child before exec: every signal at its default action and unblocked, as an interactive
// shell starts a command.
inline void default_signals() {
    sigset_t set;
    if (sigemptyset(&set) != 0) {
        _exit(126);
    }
    for (const int number : RUN_SIGNALS) {
        if (std::signal(number, SIG_DFL) == SIG_ERR || sigaddset(&set, number) != 0) {
            _exit(126);
        }
    }
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        _exit(126);
    }
}

// On a mismatch gtest diffs the two values, which for megabytes of bytes takes more memory than
// the machine has: large contents are compared by their size and a hash instead.
inline std::string digest(const std::string& bytes) {
    constexpr std::size_t SHOWN = 256;
    if (bytes.size() <= SHOWN) {
        return bytes;
    }
    return "<" + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes)) + ">";
}

inline Tree digests(Tree tree) {
    for (auto& entry : tree) {
        entry.second = digest(entry.second);
    }
    return tree;
}

// The size of the file that path leads to, or -1 while there is none.
inline off_t size_of(const fs::path& path) {
    struct stat id {};
    return stat(path.c_str(), &id) == 0 ? id.st_size : -1;
}

// strace may be missing, or the system may not let a process trace another (a container).
inline bool strace_works() {
    static const bool works = [] {
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            return false;
        }
        bool ok = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                   0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                                   0) == 0;
        std::string words[] = {"strace", "-f", "-e", "inject=getpid:delay_exit=1", "true"};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                        words[3].data(), words[4].data(), nullptr};
        pid_t pid = -1;
        ok = ok && posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
        (void)posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return ok && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return works;
}

// A command that runs trimlead with every call to `call` held up by microseconds on its return,
// strace's own log going nowhere, so stdout and stderr stay trimlead's.
inline std::vector<std::string> delaying(const std::string& call, long microseconds) {
    // A sanitized build: LeakSanitizer cannot stop the threads of a traced process, so it would
    // end every run with an error of its own. The last setting given wins.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    return {
        "strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-E",
        "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0",
        "-e",
        "trace=" + call,
        "-e",
        "inject=" + call + ":delay_exit=" + std::to_string(microseconds)};
}

// Keeps track of the runs a test started, so that none outlives it, and of the test's end of an
// input FIFO.
class PacedRun : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        // The test's end of a FIFO outlives a run that ended: a write must then fail with EPIPE,
        // not end the test.
        previous_pipe_action_ = std::signal(SIGPIPE, SIG_IGN);
        ASSERT_NE(previous_pipe_action_, SIG_ERR);
    }

    void TearDown() override {
        // A run that a failed assertion left behind must not outlive the test.
        for (const pid_t pid : pids_) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
        if (writer_ >= 0) {
            (void)close(writer_);
        }
        for (const int fd : files_) {
            (void)close(fd);
        }
        (void)std::signal(SIGPIPE, previous_pipe_action_);
        Trimlead::TearDown();
    }

    // Starts a run with its signals at their default action, then io's own set-up in the child.
    pid_t start_run(const std::vector<std::string>& args, Io io = {}) {
        const std::function<void()> own = io.in_child;
        io.in_child = [own] {
            default_signals();
            if (own) {
                own();
            }
        };
        const pid_t pid = start(args, io);
        if (pid > 0) {
            pids_.push_back(pid);
        }
        return pid;
    }

    // True until the run ends; the run stays unreaped, for collect() to reap.
    static bool running(pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    static void wait_for(pid_t pid, const std::function<bool()>& condition,
                         const std::string& what) {
        const Clock::time_point deadline = Clock::now() + SETTLE;
        while (!condition()) {
            ASSERT_TRUE(running(pid)) << "trimlead ended before " << what;
            ASSERT_LT(Clock::now(), deadline) << "timed out waiting until " << what;
            std::this_thread::sleep_for(POLL_STEP);
        }
    }

    // Opens the test's end of the input FIFO once the run has opened its own. Without O_NONBLOCK
    // the open would wait forever for a run that never gets that far.
    void open_input(pid_t pid, const fs::path& fifo) {
        int error = 0;
        wait_for(
            pid,
            [&] {
                writer_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                error = errno;
                return writer_ >= 0 || error != ENXIO;
            },
            "trimlead opens its input");
        ASSERT_GE(writer_, 0) << std::strerror(error);
    }

    // Hands bytes to the run through the input FIFO, as fast as it takes them. With until_gone,
    // a run that ends meanwhile (it is meant to fail) ends the feeding.
    void feed(pid_t pid, const std::string& bytes, bool until_gone = false) {
        std::size_t done = 0;
        bool gone = false;
        wait_for(
            pid,
            [&] {
                const ssize_t put = write(writer_, bytes.data() + done, bytes.size() - done);
                if (put > 0) {
                    done += static_cast<std::size_t>(put);
                }
                gone = until_gone && put < 0 && errno == EPIPE;
                return done == bytes.size() || gone;
            },
            "trimlead reads its input");
    }

    void close_input() {
        ASSERT_EQ(close(writer_), 0);
        writer_ = -1;
    }

    // Waits for the run to end and reaps it; a run still going after SETTLE is killed.
    Result collect(pid_t pid) {
        const Clock::time_point deadline = Clock::now() + SETTLE;
        while (running(pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(POLL_STEP);
        }
        if (running(pid)) {
            ADD_FAILURE() << "trimlead still runs after a minute";
            EXPECT_EQ(kill(pid, SIGKILL), 0);
        }
        Result result = finish(pid);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        return result;
    }

    // Standard output and error of their own, in files named after the run, for a run that
    // goes on beside another: the harness's files are one pair per test.
    Io own_files(const std::string& name) {
        Io io;
        io.out =
            open((base_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        io.err =
            open((base_ / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(io.out, 0);
        EXPECT_GE(io.err, 0);
        files_.push_back(io.out);
        files_.push_back(io.err);
        return io;
    }

    // What a run started with own_files(name) printed.
    Result collect_own(pid_t pid, const std::string& name) {
        Result result = collect(pid);
        result.out = read_file(base_ / (name + ".out"));
        result.err = read_file(base_ / (name + ".err"));
        return result;
    }

    int writer_ = -1;  // the test's end of an input FIFO

  private:
    std::vector<int> files_;
    std::vector<pid_t> pids_;
    void (*previous_pipe_action_)(int) = SIG_DFL;
};

}  // namespace paced

#endif

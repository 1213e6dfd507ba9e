// Every signal that ends a run, sent by another process while the run copies a leased file: each
// removes the copy, and the run ends by that very signal; a fault of the run's own ends it at once.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// How another process sends a signal: kill gives the handler si_code SI_USER, sigqueue SI_QUEUE,
// tgkill SI_TKILL, and none of them names a file, as a break of the lease does.
enum class Sender { kill, sigqueue, tgkill };

int send(pid_t pid, int number, Sender sender) {
    switch (sender) {
        case Sender::sigqueue:
            return sigqueue(pid, number, sigval{});
        case Sender::tgkill:
            // The process's first thread, the one that copies, has the process's own number.
            return static_cast<int>(syscall(SYS_tgkill, pid, pid, number));
        case Sender::kill:
            break;
    }
    return kill(pid, number);
}

struct SentSignal {
    std::string what;
    int number;
    Sender sender;
};

// Every caught signal by kill; the lease's own, SIGRTMIN+1, by the other two ways as well, and a
// fault by sigqueue, as a watchdog may send one.
std::vector<SentSignal> sent_signals() {
    std::vector<SentSignal> all;
    for (const SignalCase& c : every_caught_signal()) {
        all.push_back({std::string(c.what) + " by kill", c.number, Sender::kill});
    }
    const int lease_signal = SIGRTMIN + 1;
    all.push_back({"SIGRTMIN+1 by sigqueue", lease_signal, Sender::sigqueue});
    all.push_back({"SIGRTMIN+1 by tgkill", lease_signal, Sender::tgkill});
    all.push_back({"SIGSEGV by sigqueue", SIGSEGV, Sender::sigqueue});
    return all;
}

// The faults and SIGQUIT make a core where the system is set to: none may land in the work
// directory.
void no_core() {
    const rlimit limit{0, 0};
    if (setrlimit(RLIMIT_CORE, &limit) != 0) {
        _exit(126);
    }
}

class SignalMidCopy : public HeldRun, public ::testing::WithParamInterface<SentSignal> {};

// The run is held just after its first block, its input leased: the copy it began is removed, and
// the run ends by the signal, with nothing said after the banner.
TEST_P(SignalMidCopy, RemovesTheCopyAndEndsByTheSignal) {
    const SentSignal& c = GetParam();
    const auto sent_so = [&c](pid_t pid) { return send(pid, c.number, c.sender); };
    // What the emulator itself writes when a signal ends a process there.
    std::string emulator_says;
    if (under_emulator()) {
        const EmulatedEnd end = end_under_emulator(c.number, sent_so);
        if (!end.by_the_signal) {
            GTEST_SKIP() << end.why;
        }
        emulator_says = end.said;
    }
    const std::string data = pattern(4 * BLOCK + 7);
    write_file(work_ / "in.zip", data);
    const pid_t run = start_held_run({"in.zip", "out.zip"}, COPYING, {}, no_core);
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));
    ASSERT_EQ(sent_so(run), 0) << std::strerror(errno);

    const Result result = complete("after the signal");
    EXPECT_EQ(result.status, 128 + c.number);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, emulator_says);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidCopy, ::testing::ValuesIn(sent_signals()),
                         case_name<SentSignal>);

// The real-time signals the C library keeps for itself (32 and 33 with glibc), which no handler of
// the tool's can take, end nothing when another process sends them mid-copy: held off for the
// whole run, they wait, and the copy is saved, whole, as though none had come.
TEST_F(HeldRun, TheCLibrarysOwnSignalsEndNothing) {
    constexpr int FIRST_REAL_TIME = 32;
    if (SIGRTMIN == FIRST_REAL_TIME) {
        GTEST_SKIP() << "this C library keeps no real-time signal for itself";
    }
    if (under_emulator()) {
        GTEST_SKIP() << "an emulator keeps the first real-time signals of the host for itself";
    }
    if (const std::string missing =
            linux_extra_missing("hold on the C library's signals below the library");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string data = pattern(4 * BLOCK + 7);
    write_file(work_ / "in.zip", data);
    const pid_t run = start_held_run({"in.zip", "out.zip"});
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));
    for (int signal_number = FIRST_REAL_TIME; signal_number < SIGRTMIN; ++signal_number) {
        ASSERT_EQ(kill(run, signal_number), 0) << std::strerror(errno);
    }

    const Result result = complete("after the signals");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(digests(tree_of(work_)),
              digests(Tree{{"in.zip", data}, {"out.zip", data.substr(1)}}));
}

// A second signal that comes while the first one's clean-up runs, held just after its removal of
// the copy, waits: the clean-up is not run again, and the run ends by the first signal.
TEST_F(HeldRun, ASecondSignalDuringTheCleanUpWaitsAndTheRunEndsByTheFirst) {
    const std::string data = pattern(4 * BLOCK + 7);
    write_file(work_ / "in.zip", data);
    const pid_t run = start_held_run({"in.zip", "out.zip"}, std::string(COPYING) + ",unlinkat");
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));
    ASSERT_EQ(kill(run, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(hold_at(
        [](const std::vector<std::string>& calls) {
            return calls.back().rfind("unlinkat(", 0) == 0;
        },
        "the clean-up removes the copy"));
    // To the copying thread itself, as a SIGINT of a lower number than SIGTERM: a run that ended
    // by raising the first signal again as its handler returned would find both waiting there,
    // and the lower would come first.
    ASSERT_EQ(send(run, SIGINT, Sender::tgkill), 0) << std::strerror(errno);

    const Result result = complete("after the signals");
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
}

// For Io::in_child. Every write to a descriptor above 2, the first of them the copy's first block,
// raises SIGSYS: a fault the kernel raises in the process itself (si_code SYS_SECCOMP).
void trap_the_copys_writes() {
    // Where the low 32 bits of a 64-bit argument lie.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr std::size_t LOW_WORD = 4;
#else
    constexpr std::size_t LOW_WORD = 0;
#endif
    // Made before the child forks in the one that runs it: here it is only installed.
    static const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + LOW_WORD),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, STDERR_FILENO, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static const sock_fprog filter = {static_cast<unsigned short>(std::size(program)),
                                      const_cast<sock_filter*>(program)};
    no_core();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(126);
    }
}

// A fault the kernel raises in the run itself means the process went wrong: it ends at once, by
// the fault's default action, and no clean-up runs from it. What the run began is left, here the
// copy it created and had written nothing into yet.
TEST_F(Trimlead, AFaultTheKernelRaisesEndsTheRunAtOnce) {
    if (under_emulator()) {
        GTEST_SKIP() << "needs a seccomp filter on trimlead's own calls, and under an emulator "
                        "it would judge the emulator's";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    Io io;
    io.in_child = trap_the_copys_writes;
    const Result result = run({"in.zip", "out.zip"}, io);
    EXPECT_EQ(result.status, 128 + SIGSYS);
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}, {"out.zip", ""}}));
}

}  // namespace

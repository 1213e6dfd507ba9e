// What the end-to-end tests share: the texts trimlead prints, file fixtures, ways to run it.
#ifndef TRIMLEAD_TESTS_HARNESS_H
#define TRIMLEAD_TESTS_HARNESS_H

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "repair/descriptor.h"
#include "repair/streams.h"
#include "tests/expected.h"

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
// The tool's own write_all (descriptor.h), for the bytes of a string.
inline bool write_all(int fd, const std::string& bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}
// The size of the file that path leads to, or -1 while there is none.
off_t size_of(const fs::path& path);
// A pipe's two ends, closed on exec; neither is valid when the system has no pipe to give.
struct Pipe {
    Descriptor read;
    Descriptor write;
};
Pipe make_pipe();

// Bytes as a comparison shows them: in full when short, by size and hash when large, since
// gtest's diff of two strings of megabytes takes more memory than the machine has.
std::string digest(const std::string& bytes);

// A directory's contents: relative path -> bytes, or "<dir>", "<fifo>", "-> link target".
using Tree = std::map<std::string, std::string>;
Tree tree_of(const fs::path& dir);
// Makes the files, directories and links of tree (no FIFOs) in dir.
void make_tree(const fs::path& dir, const Tree& tree);
// The tree with every file's bytes digested.
Tree digests(Tree tree);
// The setup of a table row that needs none.
void nothing(const fs::path& dir);

// Why dir cannot take a file of bytes written out in full, with 1 GiB to spare: too little free
// space, a file-size limit (ulimit -f), a file system whose files stop short of that size.
// Empty when it can. The tests of large copies skip with that reason.
std::string no_room_for(const fs::path& dir, off_t bytes);

// A signal that ends a run, by name.
struct SignalCase {
    const char* what;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* os);

// The signals trimlead catches that every system has, to remove its copy and then end by the
// signal: each one whose default action ends a process, but SIGKILL and SIGSTOP, which cannot be
// caught, SIGPIPE and SIGXFSZ, which it ignores so that the write fails instead, and those that
// every_caught_signal adds. The tool sets up its handling signal by signal, so each of them ends
// one run (process_test.cpp).
inline constexpr SignalCase CAUGHT_SIGNALS[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT},
    {"SIGALRM", SIGALRM}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGVTALRM", SIGVTALRM},
    {"SIGPROF", SIGPROF}, {"SIGXCPU", SIGXCPU}, {"SIGIO", SIGIO},     {"SIGPWR", SIGPWR},
};

// Every signal trimlead catches, in the order of their numbers: CAUGHT_SIGNALS, SIGSTKFLT where
// the system has it, the faults (SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGSYS, SIGILL, SIGFPE), which
// end a run as any other when another process sends them, and every real-time signal from
// SIGRTMIN to SIGRTMAX, named as `kill -l` names them ("SIGRTMIN+3", "SIGRTMAX-1"); those below
// SIGRTMIN are the C library's own. Each one ignored at the start stays ignored
// (interruption_test.cpp).
const std::vector<SignalCase>& every_caught_signal();

// The first three of them, a hang-up, Ctrl-C and a shutdown's: the ones a user sends. Each table
// of interruptions has a row for every one of these.
std::vector<SignalCase> common_signals();
// The others, each the end of one run only.
std::vector<SignalCase> other_signals();

// Every case once for each common signal, named after it; Case has a std::string what and an int
// signal.
template <class Case>
std::vector<Case> by_every_signal(const std::vector<Case>& cases) {
    std::vector<Case> all;
    for (const SignalCase& signal : common_signals()) {
        for (Case c : cases) {
            c.what += std::string(" by ") + signal.what;
            c.signal = signal.number;
            all.push_back(c);
        }
    }
    return all;
}

// While it lives, SIGPIPE is ignored in the tests' process, and the action it had is put back
// after: the test's end of a pipe or FIFO may outlive a run that ended early, and a write to it
// must then fail with EPIPE, not end the tests.
class PipeSignalIgnored {
  public:
    PipeSignalIgnored();
    ~PipeSignalIgnored();
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

  private:
    struct sigaction previous_ {};
};

// For Io::in_child. Every caught signal (every_caught_signal), and SIGPIPE and SIGXFSZ, at its
// default action and unblocked, as an interactive shell starts a command, whatever the tests
// inherited (nohup, a background job).
void reset_signals();
// For Io::in_child. Writes past size bytes fail with EFBIG; SIGXFSZ is left at its default, which
// would end trimlead, should trimlead not ignore it.
void limit_file_size(std::size_t size);
// Runs probe in a child of the tests' process, which runs as trimlead does (under a cross build's
// emulator, if there is one), and returns what probe returned, or -1 when the child ended without
// telling. probe keeps to what Io::in_child keeps to.
int in_a_child(const std::function<int()>& probe);

// For Io::in_child. Every read lease the process asks for is refused, so that the checks made in
// its place are what a run shows: a seccomp filter answers EINVAL, as a file system without
// leases does; where no filter can be installed (qemu-user refuses them), the process gives up
// CAP_LEASE, and an input that refuse_leases_on gave to another owner is refused (EACCES), as
// another user's file is. The way is the one lease_refusal_missing found.
void refuse_leases();
// Why refuse_leases has no way here, found once by trying each in a child (in_a_child); empty
// when one works. A test that needs it skips with that reason.
std::string lease_refusal_missing();

// Why a test of one of Linux's extras (what: a read lease, the inotify watch, ...) cannot run on
// this build, which has only the POSIX side; empty where it can.
std::string linux_extra_missing(const std::string& what);
// Makes input, once written, one that a run with refuse_leases gets no lease on: given to another
// owner where that is the way. Returns why it cannot be, empty when input is ready.
std::string refuse_leases_on(const fs::path& input);

// Whether the kernel is breaking a lease that process pid holds, as /proc/locks shows it.
bool lease_breaking(pid_t pid);

// A loop device set up over file, by losetup (which needs root): its name, or "" where none can be
// had.
std::string attach_loop_device(const fs::path& file);

// Whether strace is here and the system lets a process trace another (a container may not).
bool strace_works();
// An Io::prefix: strace, following every process, with the options given (what it traces, where
// its log goes, what it injects).
std::vector<std::string> strace_prefix(const std::vector<std::string>& options);
// The call a copy moves its bytes with.
inline constexpr const char* COPYING = "write";

struct Result {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + the signal that ended the process
};

// How a process is started. The descriptors stay the test's: the child gets copies of them.
struct Io {
    int in = -1;                      // standard input; /dev/null when not set
    int out = -1;                     // standard output; captured by Trimlead when not set
    int err = -1;                     // standard error; captured by Trimlead when not set
    std::vector<std::string> prefix;  // a command that runs the one started: setpriv, strace
    // Runs in the child just before exec: a umask, a limit, a descriptor closed. The tests'
    // process has threads (a feed, a terminal's reader), and fork copies only the one that calls
    // it: a lock another thread held at that moment (malloc's, a stream's, gtest's) stays taken
    // in the child for good. So in_child must be async-signal-safe: system calls and
    // signal-safe functions only, nothing allocated (what it needs is made and captured in the
    // parent), no stream written, no gtest assertion (a failure would be counted in the child,
    // never seen); a call that fails ends the child with _exit(126).
    std::function<void()> in_child;
};

// Starts command, its first word looked up in PATH, in the directory dir, with the descriptors
// of io (/dev/null for one not set); returns its pid, or -1.
pid_t start_process(const std::vector<std::string>& command, const Io& io,
                    const fs::path& dir = ".");
// True until the process ends. It stays unreaped, for a waitpid to collect.
bool running(pid_t pid);

// A system call, as Linux shows in /proc/PID/syscall the one a process sleeps in or is held in
// by a tracer: its number and its first arguments.
struct SystemCall {
    long number = -1;
    unsigned long long args[3] = {};
};
// The call process pid is in; false while it runs, or is in none.
bool system_call_of(pid_t pid, SystemCall& call);
// Whether trimlead runs under an emulator (qemu-user, as the tests of a cross build run it): the
// kernel then sees the emulator, not the tool. /proc/PID/exe names the emulator, /proc/PID/syscall
// shows the emulator's own calls by the host's numbers, and the emulator reports a fatal signal on
// standard error itself. The tests that look through these skip there, saying which they need.
bool under_emulator();
// What a process under the emulator shows when another process ends it by a signal, sent as send
// sends it, at its default action: whether it ends by that very signal, and what the emulator
// writes on its standard error meanwhile (qemu reports a core-dumping signal there itself). Asked
// of a process forked from the tests, which a cross build runs under the same emulator as trimlead.
struct EmulatedEnd {
    bool by_the_signal = false;
    std::string said;  // on standard error
    std::string why;   // what shows instead, when it does not end by the signal
};
EmulatedEnd end_under_emulator(int signal_number, const std::function<int(pid_t)>& send);
// Whether signal_number, ignored by a process under the emulator, is ignored for the kernel too,
// so that a program started from there begins with it ignored: empty when it is, otherwise why
// not (qemu keeps a handler of its own for SIGSEGV and SIGBUS, which an exec sets back to the
// default; it has no host signal for the last real-time ones).
std::string ignored_under_emulator(int signal_number);
// How a process under the emulator is told of a break of its read lease, taken as trimlead takes
// it: empty where it is told as the kernel tells it (the lease's signal, SIGRTMIN+1, with si_code
// POLL_MSG; or, with no_room, with RLIMIT_SIGPENDING at 0, plain SIGIO with si_code SI_KERNEL),
// otherwise what it is told instead. file is a scratch file of the test's.
std::string lease_break_under_emulator(const fs::path& file, bool no_room);
// Whether descriptor fd of process pid is open on the file at path.
bool descriptor_is(pid_t pid, unsigned long long fd, const fs::path& path);
// Whether process pid is held in a call that moves bytes of its copy: a write to output. A run
// looks at its input for the last time after its last such call.
bool writing_to(pid_t pid, const fs::path& output);

// A scratch directory per test: trimlead runs in work_, its stdout and stderr go beside it.
class Trimlead : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts trimlead with args in the work directory, and returns at once.
    pid_t start(const std::vector<std::string>& args, const Io& io = {});
    // Starts any command the same way; its first word is looked up in PATH.
    pid_t start_command(const std::vector<std::string>& command, const Io& io = {});
    // Waits for a run that start began.
    Result finish(pid_t pid, const Io& io = {});
    Result run(const std::vector<std::string>& args, const Io& io = {}) {
        return finish(start(args, io), io);
    }
    Result run_command(const std::vector<std::string>& command, const Io& io = {}) {
        return finish(start_command(command, io), io);
    }

    // From now on the tool is run from a copy of the binary beside the work directory, where
    // any user may reach it: for a run as another user, who may not enter the build tree's
    // directories (a private home, a mktemp -d directory).
    void run_a_copy_others_can_reach();

    // Every run prints the banner, then the text expected, only on stdout, and exits with 0.
    void expect_run(const std::vector<std::string>& args, const std::string& text,
                    const Io& io = {});
    // The same, with standard input a pipe that a thread fills with data meanwhile.
    void expect_run_fed(const std::vector<std::string>& args, const std::string& data,
                        const std::string& text);

    fs::path base_;
    fs::path work_;
    std::string binary_ = TRIMLEAD_BINARY;  // the tool that start runs
    // A command that start runs the tool through, after any Io::prefix and before the emulator, if
    // there is one: one that sets a limit of the tool's alone and execs it ("prlimit",
    // "--sigpending=0").
    std::vector<std::string> launcher_;
};

// What an input FIFO hands over before it stalls: more than one block, less than two.
constexpr std::size_t STALL_AT = BLOCK + BLOCK / 2;

// Runs trimlead where the test holds it: its input or output a FIFO held by the test, so that the
// copy stalls where the test wants it cut short, or stopped by strace just after the calls the
// test names, until the test lets it go on.
class PacedRun : public Trimlead {
  protected:
    void TearDown() override;

    // Starts trimlead with the signals reset (reset_signals), then io.in_child run, if given.
    void start_run(const std::vector<std::string>& args, Io io);
    void start_run(const std::vector<std::string>& args,
                   const std::function<void()>& in_child = {}) {
        Io io;
        io.in_child = in_child;
        start_run(args, io);
    }
    // Starts trimlead on a FIFO input in.fifo into out.zip, hands it the first STALL_AT bytes of
    // data and waits until all of them but the stray one are in out.zip: the copy then waits for
    // more, its output open.
    void stall_mid_copy(const std::string& data, const std::function<void()>& in_child = {});
    // Starts trimlead under strace, which stops it (SIGSTOP) just after each of the calls named
    // (strace's set: "write", "openat,close"), and returns its pid once it is held at the first
    // of them. It stays stopped there until the test lets it go on: hold_at, hold_once_copied,
    // complete. injected: more of strace's injections, each "call:what"
    // ("inotify_init1:error=EMFILE"); in_child, as Io::in_child, run before strace starts.
    pid_t start_held_run(const std::vector<std::string>& args, const std::string& calls = COPYING,
                         const std::vector<std::string>& injected = {},
                         const std::function<void()>& in_child = {});
    // Lets a held run go on, stop by stop, until is_it picks the stop it is held at, and leaves it
    // stopped there. is_it is given the calls the run made so far, as strace logs them
    // ("openat(4, \"out.zip\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0644) = 5"), the last of them
    // the one it is held just after. Whatever the test does while the run is held comes after
    // that call and before the next, however loaded the machine.
    void hold_at(const std::function<bool(const std::vector<std::string>& calls)>& is_it,
                 const std::string& what);
    // Holds a run started at its writes once output holds at least bytes. A copy reads its input
    // again after every write, and looks at it for the last time after its last read.
    void hold_once_copied(const fs::path& output, off_t bytes);
    // What strace logged of the held run whose pid start_held_run returned, so far, or to its end
    // once it is collected: its calls, and the signals it was sent, each as strace shows it
    // ("SIGIO {si_signo=SIGIO, si_code=SI_KERNEL}").
    std::vector<std::string> logged_calls(pid_t held) const;
    std::vector<std::string> logged_signals(pid_t held) const;
    // Runs trimlead to its end beside the held or paced one, its messages in files of their own.
    Result run_beside(const std::vector<std::string>& args);
    // Waits until condition holds; fails if the run ends first or it takes far too long.
    void wait_for(const std::function<bool()>& condition, const std::string& what) const;
    // Opens the test's end of the input FIFO once trimlead has opened its own.
    void open_input(const fs::path& fifo);
    // Hands bytes to trimlead through the input FIFO, as fast as it takes them. With until_gone,
    // a run that ends meanwhile (it is meant to fail) ends the feeding.
    void feed(const std::string& bytes, bool until_gone = false);
    // Closes the test's end of the input FIFO: the input ends there.
    void close_input();

    // Sends the signal and collects the run, which must end at once, by that signal, having
    // written nothing on stderr and left exactly these files.
    void expect_interrupted(int signal_number, const Tree& after);
    // Collects a run that is meant to go on to its end by itself; a held one is let go on from
    // each stop.
    Result complete(const char* when = "after its input ended");
    // Ends a run that a failed assertion left behind, which must not outlive the test.
    void end_run();
    // Ends the run, which must not hold the file system, points work_ back beside base_, and
    // unmounts the file system the test mounted at mount_point (lazily, should it be busy).
    void unmount_work(const fs::path& mount_point);

    pid_t pid_ = -1;
    Io io_;              // how the run was started
    Descriptor writer_;  // the test's end of an input FIFO
    Descriptor reader_;  // the test's end of an output FIFO

  private:
    // Waits for the run to end, killing it when it takes longer than limit.
    Result collect(std::chrono::steady_clock::duration limit, const char* when);
    // Whether a held run is stopped at a stop that the test has not let it go on from.
    bool held() const;
    // The held run's calls that strace logged before it was held at stop number stop.
    std::vector<std::string> calls_before(std::size_t stop) const;
    // Lets a held run go on from the stop it is held at; false if it is gone.
    bool go_on();

    PipeSignalIgnored pipe_signal_ignored_;
    pid_t held_ = -1;         // the pid strace runs, trimlead's own, while a held run lasts
    std::size_t let_go_ = 0;  // the stops of the held run that it was let go on from
};

// A paced run that the tests hold at its calls (start_held_run): skipped where strace cannot
// hold one.
class HeldRun : public PacedRun {
  protected:
    void SetUp() override;
};

// A held run whose tests also read what the kernel shows of trimlead (/proc/PID/syscall, its
// descriptors): under an emulator that is the emulator's own.
class HeldNativeRun : public HeldRun {
  protected:
    void SetUp() override;
};

#endif

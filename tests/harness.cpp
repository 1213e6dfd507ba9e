// The shared fixtures of the end-to-end tests: expected texts, files, running the binary, paced.
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "repair/interrupt.h"

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    ASSERT_TRUE(file.flush()) << path;
}

off_t size_of(const fs::path& path) {
    struct stat id {};
    return stat(path.c_str(), &id) == 0 ? id.st_size : -1;
}

Pipe make_pipe() {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

std::string digest(const std::string& bytes) {
    constexpr std::size_t SHOWN = 256;
    if (bytes.size() <= SHOWN) {
        return bytes;
    }
    return "<" + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes)) + ">";
}

Tree digests(Tree tree) {
    for (auto& entry : tree) {
        entry.second = digest(entry.second);
    }
    return tree;
}

Tree tree_of(const fs::path& dir) {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[name] = "<dir>";
        } else if (entry.is_fifo()) {
            tree[name] = "<fifo>";
        } else {
            tree[name] = read_file(entry.path());
        }
    }
    return tree;
}

void make_tree(const fs::path& dir, const Tree& tree) {
    const std::string link = "-> ";
    for (const auto& [name, bytes] : tree) {
        if (bytes == "<dir>") {
            fs::create_directories(dir / name);
        } else if (bytes.rfind(link, 0) == 0) {
            fs::create_directories((dir / name).parent_path());
            fs::create_symlink(bytes.substr(link.size()), dir / name);
        } else {
            fs::create_directories((dir / name).parent_path());
            write_file(dir / name, bytes);
        }
    }
}

void nothing(const fs::path& /*dir*/) {}

std::string no_room_for(const fs::path& dir, off_t bytes) {
    const auto gib = [](double size) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(1) << size / (1 << 30) << " GiB";
        return text.str();
    };
    const double wanted = static_cast<double>(bytes);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(bytes)) {
        return "needs a file of " + gib(wanted) + ", over the file-size limit (ulimit -f)";
    }
    struct statvfs disk {};
    if (statvfs(dir.c_str(), &disk) != 0) {
        return "cannot tell the free space in " + dir.string();
    }
    const double free_bytes =
        static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
    if (free_bytes < wanted + (1 << 30)) {
        return "needs " + gib(wanted + (1 << 30)) + " free under TMPDIR, and " + dir.string() +
               " has " + gib(free_bytes);
    }
    // A file of that size that holds no blocks yet: some file systems take none that large.
    const fs::path probe = dir / "size-probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create " + probe.string() + ": " + std::strerror(errno);
    }
    const int grown = ftruncate(fd, bytes) == 0 ? 0 : errno;
    (void)close(fd);
    (void)unlink(probe.c_str());
    if (grown != 0) {
        return "the file system under " + dir.string() + " takes no file of " + gib(wanted) + ": " +
               std::strerror(grown);
    }
    return {};
}

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.what;
}

namespace {

constexpr std::size_t COMMON_SIGNALS = 3;

// The caught signals of a name of their own beyond CAUGHT_SIGNALS.
constexpr SignalCase MORE_CAUGHT_SIGNALS[] = {
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
    {"SIGABRT", SIGABRT},     {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGTRAP", SIGTRAP},
    {"SIGSYS", SIGSYS},       {"SIGILL", SIGILL},   {"SIGFPE", SIGFPE},
};

// As `kill -l` names it: counted from the nearer end of the range.
std::string real_time_name(int number) {
    const int above = number - SIGRTMIN;
    const int below = SIGRTMAX - number;
    if (above == 0) {
        return "SIGRTMIN";
    }
    if (below == 0) {
        return "SIGRTMAX";
    }
    return above <= below ? "SIGRTMIN+" + std::to_string(above)
                          : "SIGRTMAX-" + std::to_string(below);
}

}  // namespace

const std::vector<SignalCase>& every_caught_signal() {
    static const std::vector<std::string> real_time_names = [] {
        std::vector<std::string> names;
        for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
            names.push_back(real_time_name(number));
        }
        return names;
    }();
    static const std::vector<SignalCase> all = [] {
        std::vector<SignalCase> cases(std::begin(CAUGHT_SIGNALS), std::end(CAUGHT_SIGNALS));
        cases.insert(cases.end(), std::begin(MORE_CAUGHT_SIGNALS), std::end(MORE_CAUGHT_SIGNALS));
        std::stable_sort(cases.begin(), cases.end(), [](const SignalCase& a, const SignalCase& b) {
            return a.number < b.number;
        });
        for (std::size_t i = 0; i < real_time_names.size(); ++i) {
            cases.push_back({real_time_names[i].c_str(), SIGRTMIN + static_cast<int>(i)});
        }
        return cases;
    }();
    return all;
}

std::vector<SignalCase> common_signals() {
    return {std::begin(CAUGHT_SIGNALS), std::begin(CAUGHT_SIGNALS) + COMMON_SIGNALS};
}

std::vector<SignalCase> other_signals() {
    return {std::begin(CAUGHT_SIGNALS) + COMMON_SIGNALS, std::end(CAUGHT_SIGNALS)};
}

PipeSignalIgnored::PipeSignalIgnored() {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    EXPECT_EQ(sigaction(SIGPIPE, &ignored, &previous_), 0);
}

PipeSignalIgnored::~PipeSignalIgnored() {
    (void)sigaction(SIGPIPE, &previous_, nullptr);
}

void reset_signals() {
    sigset_t set;
    if (sigemptyset(&set) != 0) {
        _exit(126);
    }
    auto reset = [&set](int number) {
        if (std::signal(number, SIG_DFL) == SIG_ERR || sigaddset(&set, number) != 0) {
            _exit(126);
        }
    };
    for (const SignalCase& caught : CAUGHT_SIGNALS) {
        reset(caught.number);
    }
    for (const SignalCase& caught : MORE_CAUGHT_SIGNALS) {
        reset(caught.number);
    }
    // An emulator may have no host signal to give some of the last real-time ones: those it
    // cannot set are left as they are.
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        if (std::signal(number, SIG_DFL) != SIG_ERR && sigaddset(&set, number) != 0) {
            _exit(126);
        }
    }
    reset(SIGPIPE);
    reset(SIGXFSZ);
    if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        _exit(126);
    }
}

void limit_file_size(std::size_t size) {
    const rlimit limit{size, size};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(126);
    }
    (void)std::signal(SIGXFSZ, SIG_DFL);
}

int in_a_child(const std::function<int()>& probe) {
    Pipe answer = make_pipe();
    if (!answer.write.valid()) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int value = probe();
        _exit(write_all(answer.write.get(), reinterpret_cast<const char*>(&value), sizeof value)
                  ? 0
                  : 126);
    }
    answer.write.reset();
    int value = -1;
    const bool told = pid > 0 && retry_interrupted([&] {
                                     return read(answer.read.get(), &value, sizeof value);
                                 }) == static_cast<ssize_t>(sizeof value);
    if (pid > 0) {
        (void)retry_interrupted([&] { return waitpid(pid, nullptr, 0); });
    }
    return told ? value : -1;
}

namespace {

// The ways refuse_leases has of keeping a run from its lease, as lease_refusal_missing found.
enum class LeaseRefusal { unprobed, by_filter, by_owner, none };
LeaseRefusal lease_refusal = LeaseRefusal::unprobed;

// The owner of an input refused by owner: nobody, on Debian.
constexpr uid_t OTHER_OWNER = 65534;

// fcntl(fd, F_SETLEASE, ...) answered EINVAL; every other call goes through.
bool install_lease_filter() {
    // Where the low 32 bits of a 64-bit argument lie.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr std::size_t LOW_WORD = 4;
#else
    constexpr std::size_t LOW_WORD = 0;
#endif
    // The program is made before the child forks in the one that runs it: here it is only
    // installed.
    static const sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef SYS_fcntl64
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl64, 1, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 1, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + LOW_WORD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETLEASE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static const sock_fprog filter = {static_cast<unsigned short>(std::size(program)),
                                      const_cast<sock_filter*>(program)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// CAP_LEASE given up for good: out of the bounding set, so that no program run later gets it
// back, and out of the process's own sets (and with them the ambient one).
bool drop_lease_capability() {
    if (prctl(PR_CAPBSET_DROP, CAP_LEASE, 0, 0, 0) != 0) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return false;
    }
    const auto lease = static_cast<std::uint32_t>(CAP_TO_MASK(CAP_LEASE));
    __user_cap_data_struct& word = sets[CAP_TO_INDEX(CAP_LEASE)];
    word.effective &= ~lease;
    word.permitted &= ~lease;
    word.inheritable &= ~lease;
    return syscall(SYS_capset, &header, sets) == 0;
}

// What a probe of one way found, in one int: how far it got, and the errno it saw there.
enum ProbeStep { REFUSED_AS_MEANT = 0, NOT_SET_UP = 1, GRANTED = 2, REFUSED_OTHERWISE = 3 };
constexpr int STEP_SHIFT = 16;

// Sets the way up in a child, then asks there for a read lease on file, which must fail with
// error. Empty when it does; otherwise what went wrong, for the reason a test skips with.
std::string probe_lease_refusal(bool (*set_up)(), const fs::path& file, int error,
                                const std::string& way) {
    const std::string name = file.string();
    const int found = in_a_child([&] {
        if (!set_up()) {
            return NOT_SET_UP << STEP_SHIFT | errno;
        }
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return NOT_SET_UP << STEP_SHIFT | errno;
        }
        const int leased = fcntl(fd, F_SETLEASE, F_RDLCK);
        const int refusal = errno;
        (void)close(fd);
        if (leased == 0) {
            return GRANTED << STEP_SHIFT;
        }
        return refusal == error ? REFUSED_AS_MEANT << STEP_SHIFT
                                : REFUSED_OTHERWISE << STEP_SHIFT | refusal;
    });
    const int step = found < 0 ? -1 : found >> STEP_SHIFT;
    const int seen = found < 0 ? 0 : found & ((1 << STEP_SHIFT) - 1);
    switch (step) {
        case REFUSED_AS_MEANT:
            return {};
        case NOT_SET_UP:
            return way + " cannot be set up here (" + std::strerror(seen) + ")";
        case GRANTED:
            return way + " still leaves a lease to be had here";
        case REFUSED_OTHERWISE:
            return way + " makes a lease fail here with " + std::strerror(seen) + ", not with " +
                   std::strerror(error);
        default:
            return "a probe of " + way + " ended without telling";
    }
}

// Why the input of a run without CAP_LEASE cannot be given to another owner, or empty.
std::string cannot_give_away(const fs::path& file) {
    if (geteuid() != 0) {
        return "giving the input to another owner needs root";
    }
    if (chown(file.c_str(), OTHER_OWNER, static_cast<gid_t>(-1)) != 0) {
        return "the input cannot be given to user " + std::to_string(OTHER_OWNER) + " (" +
               std::strerror(errno) + ")";
    }
    return {};
}

}  // namespace

void refuse_leases() {
    switch (lease_refusal) {
        case LeaseRefusal::by_filter:
            if (install_lease_filter()) {
                return;
            }
            break;
        case LeaseRefusal::by_owner:
            if (drop_lease_capability()) {
                return;
            }
            break;
        case LeaseRefusal::unprobed:
        case LeaseRefusal::none:
            break;
    }
    _exit(126);
}

std::string lease_refusal_missing() {
    static const std::string missing = [] {
        std::string dir = (fs::temp_directory_path() / "trimlead-lease-probe-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) {
            return "needs a directory to probe leases in, and none can be made (" +
                   std::string(std::strerror(errno)) + ")";
        }
        const fs::path file = fs::path(dir) / "probe";
        std::string why;
        write_file(file, "a file to lease");
        const std::string by_filter = probe_lease_refusal(install_lease_filter, file, EINVAL,
                                                          "a seccomp filter that refuses leases");
        if (by_filter.empty()) {
            lease_refusal = LeaseRefusal::by_filter;
        } else {
            std::string by_owner = cannot_give_away(file);
            if (by_owner.empty()) {
                by_owner = probe_lease_refusal(drop_lease_capability, file, EACCES,
                                               "giving up CAP_LEASE on another owner's input");
            }
            if (by_owner.empty()) {
                lease_refusal = LeaseRefusal::by_owner;
            } else {
                lease_refusal = LeaseRefusal::none;
                why = "needs the run's lease refused: " + by_filter + "; " + by_owner;
            }
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return why;
    }();
    return missing;
}

std::string linux_extra_missing(const std::string& what) {
#if TRIMLEAD_POSIX_ONLY
    return "the POSIX build has no " + what;
#else
    (void)what;
    return {};
#endif
}

std::string refuse_leases_on(const fs::path& input) {
    std::string missing = lease_refusal_missing();
    if (missing.empty() && lease_refusal == LeaseRefusal::by_owner) {
        return cannot_give_away(input);
    }
    return missing;
}

bool strace_works() {
    // Injection is what the tests need of it, and what a restricted system refuses.
    static const bool works = [] {
        const pid_t pid =
            start_process({"strace", "-f", "-e", "inject=getpid:delay_exit=1", "true"}, Io{});
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return works;
}

std::vector<std::string> strace_prefix(const std::vector<std::string>& options) {
    std::vector<std::string> prefix{"strace", "-f", "-qq"};
    prefix.insert(prefix.end(), options.begin(), options.end());
    // LeakSanitizer cannot stop the threads of a traced process, so in a sanitized build it
    // would end every run with an error of its own. The last setting given wins.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    prefix.insert(prefix.end(),
                  {"-E", "ASAN_OPTIONS=" + std::string(sanitizer != nullptr ? sanitizer : "") +
                             ":detect_leaks=0"});
    return prefix;
}

pid_t start_process(const std::vector<std::string>& command, const Io& io, const fs::path& dir) {
    std::vector<std::string> words = io.prefix;
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& arg : words) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string dir_name = dir.string();

    const pid_t pid = fork();
    if (pid == 0) {
        // What Io::in_child must keep to holds here as well: only async-signal-safe calls.
        const int in = io.in >= 0 ? io.in : open("/dev/null", O_RDONLY);
        const int out = io.out >= 0 ? io.out : open("/dev/null", O_WRONLY);
        const int err = io.err >= 0 ? io.err : open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || chdir(dir_name.c_str()) != 0) {
            _exit(126);
        }
        // A test thread may have opened a descriptor without O_CLOEXEC; a pipe end kept
        // open here would stop trimlead from ever seeing the end of its input.
        if (close_range(3, ~0U, 0) != 0) {
            _exit(126);
        }
        if (io.in_child) {
            io.in_child();
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool system_call_of(pid_t pid, SystemCall& call) {
    std::ifstream shown("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string args[3];
    if (!(shown >> number >> args[0] >> args[1] >> args[2]) || number == "running" ||
        number == "-1") {
        return false;
    }
    call.number = std::stol(number);
    for (std::size_t i = 0; i < 3; ++i) {
        call.args[i] = std::stoull(args[i], nullptr, 16);
    }
    return true;
}

namespace {

// The command that runs trimlead with args: through the emulator that a cross build's tests run
// under (CMAKE_CROSSCOMPILING_EMULATOR), if there is one, as the tests themselves are.
std::vector<std::string> trimlead_command(const std::string& binary,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> command{TRIMLEAD_EMULATOR};
    command.emplace_back(binary);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

bool under_emulator() {
    // A run held in its first read of an empty pipe: the banner it prints first tells that it has
    // left the exec behind, and its /proc/PID/exe is then the program the kernel runs: the
    // emulator, whether the build names it (above) or the kernel starts it itself (binfmt_misc).
    static const bool emulated = [] {
        Pipe input = make_pipe();
        Pipe output = make_pipe();
        if (!input.write.valid() || !output.write.valid()) {
            return false;
        }
        Io io;
        io.in = input.read.get();
        io.out = output.write.get();
        const pid_t pid =
            start_process(trimlead_command(TRIMLEAD_BINARY, {"/dev/stdin", "/dev/null"}), io);
        output.write.reset();
        input.read.reset();
        if (pid <= 0) {
            return false;
        }
        // A run that never prints is no answer either way; it ends once its input does.
        pollfd printed{output.read.get(), POLLIN, 0};
        constexpr int PRINT_WITHIN_MS = 30000;
        char first = 0;
        const ssize_t got =
            retry_interrupted([&] { return poll(&printed, 1, PRINT_WITHIN_MS); }) == 1
                ? retry_interrupted([&] { return read(output.read.get(), &first, 1); })
                : -1;
        struct stat running_id {};
        struct stat tool_id {};
        const bool other =
            got == 1 && stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running_id) == 0 &&
            stat(TRIMLEAD_BINARY, &tool_id) == 0 && !same_file(running_id, tool_id);
        // The input ends empty, and the run with it.
        input.write.reset();
        int status = 0;
        (void)retry_interrupted([&] { return waitpid(pid, &status, 0); });
        return other;
    }();
    return emulated;
}

namespace {

// Waits for the process to end, and says how: "exit status 3", "signal 11".
std::string ending_of(pid_t pid, int& status) {
    status = 0;
    if (retry_interrupted([&] { return waitpid(pid, &status, 0); }) != pid) {
        return "no end to be seen";
    }
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                               : "exit status " + std::to_string(WEXITSTATUS(status));
}

// All that is left in a pipe whose every write end is closed.
std::string rest_of(const Descriptor& pipe_end) {
    std::string text;
    char chunk[256];
    for (ssize_t got = 0; (got = retry_interrupted(
                               [&] { return read(pipe_end.get(), chunk, sizeof chunk); })) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

EmulatedEnd end_under_emulator(int signal_number, const std::function<int(pid_t)>& send) {
    constexpr int NOT_SET = 3;
    constexpr int LIVED_ON = 4;
    EmulatedEnd end;
    Pipe ready = make_pipe();
    Pipe sent = make_pipe();
    Pipe said = make_pipe();
    if (!ready.write.valid() || !sent.write.valid() || !said.write.valid()) {
        end.why = "no pipe to ask a process under the emulator through";
        return end;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The test's ends are closed, so that a test that has gone leaves nothing to wait for.
        (void)close(sent.write.get());
        (void)close(ready.read.get());
        (void)close(said.read.get());
        const rlimit no_core{0, 0};
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        if (dup2(said.write.get(), STDERR_FILENO) < 0 || setrlimit(RLIMIT_CORE, &no_core) != 0 ||
            sigemptyset(&default_action.sa_mask) != 0 ||
            sigaction(signal_number, &default_action, nullptr) != 0) {
            _exit(NOT_SET);
        }
        // A signal that came is taken as the read returns, before the exit: the kernel, or the
        // emulator after the call, acts on it first.
        char byte = 0;
        if (write(ready.write.get(), &byte, 1) != 1 || read(sent.read.get(), &byte, 1) != 1) {
            _exit(126);
        }
        _exit(LIVED_ON);
    }
    said.write.reset();
    char byte = 0;
    if (child < 0 || read(ready.read.get(), &byte, 1) != 1) {
        int status = 0;
        end.why = child < 0 ? "no process to ask under the emulator"
                            : "a process under the emulator cannot set signal " +
                                  std::to_string(signal_number) +
                                  " to its default: " + ending_of(child, status);
        return end;
    }
    const int sent_error = send(child) == 0 ? 0 : errno;
    // Closed at once: a child that got no byte reads the pipe's end, and exits.
    const ssize_t told = write(sent.write.get(), &byte, 1);
    (void)told;
    sent.write.reset();
    int status = 0;
    const std::string ending = ending_of(child, status);
    end.said = rest_of(said.read);
    const std::string signal_name = std::to_string(signal_number);
    if (sent_error != 0) {
        end.why = "the emulator sends no signal " + signal_name + ": " + std::strerror(sent_error);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == LIVED_ON) {
        end.why = "signal " + signal_name + ", sent to a process under the emulator, ends nothing";
    } else if (!WIFSIGNALED(status) || WTERMSIG(status) != signal_number) {
        end.why =
            "a process under the emulator that signal " + signal_name + " ends shows " + ending;
    } else {
        end.by_the_signal = true;
    }
    return end;
}

namespace {

// The signals process pid ignores, as the kernel sees them: what an exec keeps.
std::string ignored_by_the_kernel(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return line;
        }
    }
    return {};
}

}  // namespace

std::string ignored_under_emulator(int signal_number) {
    Pipe asked = make_pipe();
    Pipe told = make_pipe();
    if (!asked.write.valid() || !told.write.valid()) {
        return "no pipe to ask a process under the emulator through";
    }
    const pid_t child = fork();
    if (child == 0) {
        // Told once at its default, once ignored, each time waiting to be looked at. The test's
        // ends are closed, so that a test that has gone leaves nothing to wait for.
        (void)close(asked.write.get());
        (void)close(told.read.get());
        char byte = 0;
        if (std::signal(signal_number, SIG_DFL) == SIG_ERR ||
            write(told.write.get(), &byte, 1) != 1 || read(asked.read.get(), &byte, 1) != 1 ||
            std::signal(signal_number, SIG_IGN) == SIG_ERR ||
            write(told.write.get(), &byte, 1) != 1 || read(asked.read.get(), &byte, 1) != 1) {
            _exit(126);
        }
        _exit(0);
    }
    std::string before;
    std::string after;
    char byte = 0;
    const bool looked =
        child > 0 && read(told.read.get(), &byte, 1) == 1 &&
        !(before = ignored_by_the_kernel(child)).empty() &&
        write(asked.write.get(), &byte, 1) == 1 && read(told.read.get(), &byte, 1) == 1 &&
        !(after = ignored_by_the_kernel(child)).empty() && write(asked.write.get(), &byte, 1) == 1;
    asked.write.reset();
    int status = 0;
    (void)ending_of(child, status);
    const std::string signal_name = std::to_string(signal_number);
    if (!looked) {
        return "a process under the emulator cannot be seen ignoring signal " + signal_name;
    }
    if (before == after) {
        return "signal " + signal_name +
               " ignored under the emulator is not ignored for the kernel: a program started from "
               "there, trimlead too, begins with it at its default";
    }
    return {};
}

namespace {

// Where the lease probe's handler tells what it was told, and the descriptor it lets go.
volatile sig_atomic_t probe_report = -1;
volatile sig_atomic_t probe_leased = -1;

extern "C" void tell_the_break(int signal_number, siginfo_t* info, void* /*context*/) {
    const int told[3] = {signal_number, info->si_code, info->si_fd};
    const ssize_t put = write(probe_report, told, sizeof told);
    (void)put;
    (void)fcntl(probe_leased, F_SETLEASE, F_UNLCK);
    _exit(0);
}

}  // namespace

std::string lease_break_under_emulator(const fs::path& file, bool no_room) {
    write_file(file, "a file to lease");
    const int lease_signal = SIGRTMIN + 1;
    const std::string name = file.string();
    Pipe report = make_pipe();
    if (!report.write.valid()) {
        return "no pipe to ask a process under the emulator through";
    }
    const pid_t child = fork();
    if (child == 0) {
        (void)close(report.read.get());
        probe_report = report.write.get();
        const rlimit none{0, 0};
        struct sigaction action {};
        action.sa_sigaction = tell_the_break;
        action.sa_flags = SA_SIGINFO;
        sigset_t both;
        const int fd = open(name.c_str(), O_RDONLY);
        probe_leased = fd;
        int leased[3] = {0, 0, fd};
        if ((no_room && setrlimit(RLIMIT_SIGPENDING, &none) != 0) || fd < 0 ||
            sigemptyset(&action.sa_mask) != 0 || sigaction(lease_signal, &action, nullptr) != 0 ||
            sigaction(SIGIO, &action, nullptr) != 0 || sigemptyset(&both) != 0 ||
            sigaddset(&both, lease_signal) != 0 || sigaddset(&both, SIGIO) != 0 ||
            sigprocmask(SIG_UNBLOCK, &both, nullptr) != 0 ||
            fcntl(fd, F_SETSIG, lease_signal) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            leased[1] = errno;
            leased[2] = -1;
        }
        if (write(probe_report, leased, sizeof leased) != sizeof leased || leased[2] < 0) {
            _exit(1);
        }
        for (;;) {
            (void)pause();
        }
    }
    report.write.reset();
    int leased[3] = {};
    if (child < 0 || read(report.read.get(), leased, sizeof leased) != sizeof leased ||
        leased[2] < 0) {
        int status = 0;
        (void)ending_of(child, status);
        return std::string("a process under the emulator gets no read lease: ") +
               std::strerror(leased[1]);
    }
    {
        // Waits until the lease is let go, or for lease-break-time when the break is never told.
        const Descriptor writer(open(name.c_str(), O_WRONLY | O_CLOEXEC));
    }
    pollfd told_now{report.read.get(), POLLIN, 0};
    int told[3] = {};
    const bool was_told =
        poll(&told_now, 1, 0) == 1 && read(report.read.get(), told, sizeof told) == sizeof told;
    if (!was_told) {
        (void)kill(child, SIGKILL);
    }
    int status = 0;
    (void)ending_of(child, status);
    if (!was_told) {
        return "a process under the emulator is never told that its lease broke";
    }
    const int expected_signal = no_room ? SIGIO : lease_signal;
    const int expected_code = no_room ? static_cast<int>(SI_KERNEL) : static_cast<int>(POLL_MSG);
    if (told[0] == expected_signal && told[1] == expected_code) {
        return {};
    }
    std::ostringstream what;
    what << "under the emulator a break of the lease on descriptor " << leased[2]
         << " is told by signal " << told[0] << ", si_code " << told[1]
         << ", where the kernel tells it by signal " << expected_signal << ", si_code "
         << expected_code
         << ": trimlead cannot take it for its lease's break, and ends by the signal";
    return what.str();
}

bool descriptor_is(pid_t pid, unsigned long long fd, const fs::path& path) {
    const std::string held = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat held_id {};
    struct stat path_id {};
    return stat(held.c_str(), &held_id) == 0 && stat(path.c_str(), &path_id) == 0 &&
           same_file(held_id, path_id);
}

bool writing_to(pid_t pid, const fs::path& output) {
    SystemCall call;
    return system_call_of(pid, call) && call.number == SYS_write &&
           descriptor_is(pid, call.args[0], output);
}

void Trimlead::SetUp() {
    std::string name = (fs::temp_directory_path() / "trimlead-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    base_ = name;
    work_ = base_ / "work";
    fs::create_directory(work_);
}

void Trimlead::TearDown() {
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base_);
}

pid_t Trimlead::start(const std::vector<std::string>& args, const Io& io) {
    std::vector<std::string> command = launcher_;
    const std::vector<std::string> tool = trimlead_command(binary_, args);
    command.insert(command.end(), tool.begin(), tool.end());
    return start_command(command, io);
}

void Trimlead::run_a_copy_others_can_reach() {
    const fs::path bin = base_ / "bin";
    fs::create_directory(bin);
    fs::copy_file(TRIMLEAD_BINARY, bin / "trimlead", fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod((bin / "trimlead").c_str(), 0755), 0);
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    // Others may pass through the test's directory to the copy, but not list it.
    struct stat base_stat {};
    ASSERT_EQ(stat(base_.c_str(), &base_stat), 0);
    ASSERT_EQ(chmod(base_.c_str(), (base_stat.st_mode & 07777) | 0111), 0);
    binary_ = (bin / "trimlead").string();
}

pid_t Trimlead::start_command(const std::vector<std::string>& command, const Io& io) {
    // What the run writes on a descriptor the test does not give goes to a file beside work_.
    const auto capture = [this](int& fd, Descriptor& file, const char* name) {
        if (fd < 0) {
            file.reset(
                open((base_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            EXPECT_TRUE(file.valid()) << name;
            fd = file.get();
        }
    };
    Io captured = io;
    Descriptor out;
    Descriptor err;
    capture(captured.out, out, "stdout");
    capture(captured.err, err, "stderr");
    const pid_t pid = start_process(command, captured, work_);
    EXPECT_GT(pid, 0);
    return pid;
}

Result Trimlead::finish(pid_t pid, const Io& io) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = io.out >= 0 ? "" : read_file(base_ / "stdout");
    result.err = io.err >= 0 ? "" : read_file(base_ / "stderr");
    return result;
}

void Trimlead::expect_run(const std::vector<std::string>& args, const std::string& text,
                          const Io& io) {
    const Result result = run(args, io);
    EXPECT_EQ(result.out, BANNER + text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

void Trimlead::expect_run_fed(const std::vector<std::string>& args, const std::string& data,
                              const std::string& text) {
    Pipe input = make_pipe();
    ASSERT_TRUE(input.write.valid());
    std::thread writer([&] {
        write_file("/dev/fd/" + std::to_string(input.write.get()), data);
        input.write.reset();
    });
    Io io;
    io.in = input.read.get();
    expect_run(args, text, io);
    input.read.reset();
    writer.join();
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a run may take to reach the state a test cuts it short in: only a hang comes near.
constexpr auto SETTLE = std::chrono::seconds(30);
// A signal ends the run at once; the margin is for a loaded machine.
constexpr auto PROMPTLY = std::chrono::seconds(2);
constexpr auto POLL_STEP = std::chrono::milliseconds(1);

}  // namespace

void PacedRun::TearDown() {
    end_run();
    writer_.reset();
    reader_.reset();
    Trimlead::TearDown();
}

void PacedRun::start_run(const std::vector<std::string>& args, Io io) {
    const std::function<void()> own = io.in_child;
    io.in_child = [own] {
        reset_signals();
        if (own) {
            own();
        }
    };
    io_ = io;
    pid_ = start(args, io);
    ASSERT_GT(pid_, 0);
}

void PacedRun::stall_mid_copy(const std::string& data, const std::function<void()>& in_child) {
    ASSERT_EQ(mkfifo((work_ / "in.fifo").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start_run({"in.fifo", "out.zip"}, in_child));
    ASSERT_NO_FATAL_FAILURE(open_input(work_ / "in.fifo"));
    ASSERT_NO_FATAL_FAILURE(feed(data.substr(0, STALL_AT)));
    ASSERT_NO_FATAL_FAILURE(
        wait_for([&] { return size_of(work_ / "out.zip") == static_cast<off_t>(STALL_AT - 1); },
                 "the output holds all the input so far"));
}

namespace {

// What strace's log tells of a held run: the calls it made, and where it was held.
struct HoldLog {
    std::vector<std::string> calls;    // as strace logs them, in order
    std::vector<std::size_t> stops;    // for each stop, how many of the calls came before it
    std::vector<std::string> signals;  // each one delivered, as strace shows it
    bool killed = false;               // ended by a signal, perhaps in a stop
};

// Each line starts with the pid, padded with spaces to a width of its own. A call that another
// thread's line cut in two is logged as "... <unfinished ...>", then "<... NAME resumed>...".
HoldLog read_hold_log(const fs::path& log_file, pid_t pid) {
    HoldLog log;
    std::istringstream lines(read_file(log_file));
    std::string unfinished;
    const std::string cut = " <unfinished ...>";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        pid_t of = -1;
        std::string event;
        if (!(words >> of) || of != pid || !std::getline(words >> std::ws, event)) {
            continue;
        }
        if (event.rfind("+++ killed by ", 0) == 0) {
            log.killed = true;
        } else if (event == "--- stopped by SIGSTOP ---") {
            log.stops.push_back(log.calls.size());
        } else if (event.rfind("--- ", 0) == 0 && event.size() > 8) {
            log.signals.push_back(event.substr(4, event.size() - 8));
        } else if (event.rfind("---", 0) == 0 || event.rfind("+++", 0) == 0) {
            continue;
        } else if (event.size() > cut.size() &&
                   event.compare(event.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished = event.substr(0, event.size() - cut.size());
        } else if (event.rfind("<... ", 0) == 0) {
            const std::size_t resumed = event.find("resumed>");
            log.calls.push_back(unfinished +
                                (resumed == std::string::npos ? event : event.substr(resumed + 8)));
            unfinished.clear();
        } else {
            log.calls.push_back(event);
        }
    }
    return log;
}

// The process whose calls strace logged first: the one it runs (strace may start others of its own
// first, to try what the kernel lets it do), or -1 while there is none.
pid_t first_logged(const fs::path& log_file) {
    std::istringstream log(read_file(log_file));
    pid_t pid = -1;
    return log >> pid ? pid : -1;
}

}  // namespace

pid_t PacedRun::start_held_run(const std::vector<std::string>& args, const std::string& calls,
                               const std::vector<std::string>& injected,
                               const std::function<void()>& in_child) {
    // strace's log tells when it has seen each stop, and the calls before it.
    std::vector<std::string> options{"-o", (base_ / "holds.log").string()};
    std::string traced = calls;
    for (const std::string& injection : injected) {
        traced += "," + injection.substr(0, injection.find(':'));
        options.insert(options.end(), {"-e", "inject=" + injection});
    }
    options.insert(options.end(),
                   {"-e", "trace=" + traced, "-e", "inject=" + calls + ":signal=SIGSTOP"});
    Io io;
    io.prefix = strace_prefix(options);
    io.in_child = in_child;
    let_go_ = 0;
    held_ = -1;
    start_run(args, io);
    // The run: the emulator, if there is one, then trimlead.
    wait_for([this] { return (held_ = first_logged(base_ / "holds.log")) > 0; },
             "strace logs the run's first call");
    wait_for([this] { return held(); }, "the run is held at its first call");
    return held_;
}

void PacedRun::hold_at(const std::function<bool(const std::vector<std::string>& calls)>& is_it,
                       const std::string& what) {
    for (;;) {
        ASSERT_NO_FATAL_FAILURE(
            wait_for([this] { return held(); }, "the run is held on its way until " + what));
        if (is_it(calls_before(let_go_))) {
            return;
        }
        ASSERT_TRUE(go_on()) << std::strerror(errno);
    }
}

void PacedRun::hold_once_copied(const fs::path& output, off_t bytes) {
    hold_at([&](const std::vector<std::string>&) { return size_of(output) >= bytes; },
            "the output holds " + std::to_string(bytes) + " bytes");
}

std::vector<std::string> PacedRun::logged_calls(pid_t held) const {
    return read_hold_log(base_ / "holds.log", held).calls;
}

std::vector<std::string> PacedRun::logged_signals(pid_t held) const {
    return read_hold_log(base_ / "holds.log", held).signals;
}

Result PacedRun::run_beside(const std::vector<std::string>& args) {
    const auto create = [this](const char* name) {
        return Descriptor(
            open((base_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    };
    const Descriptor out = create("beside.out");
    const Descriptor err = create("beside.err");
    EXPECT_TRUE(out.valid());
    EXPECT_TRUE(err.valid());
    Io io;
    io.out = out.get();
    io.err = err.get();
    Result result = run(args, io);
    result.out = read_file(base_ / "beside.out");
    result.err = read_file(base_ / "beside.err");
    return result;
}

bool PacedRun::held() const {
    const HoldLog log = read_hold_log(base_ / "holds.log", held_);
    return !log.killed && log.stops.size() > let_go_;
}

std::vector<std::string> PacedRun::calls_before(std::size_t stop) const {
    HoldLog log = read_hold_log(base_ / "holds.log", held_);
    if (stop >= log.stops.size()) {
        return {};
    }
    log.calls.resize(log.stops[stop]);
    return log.calls;
}

bool PacedRun::go_on() {
    // Only ever from a stop strace has seen: a SIGCONT that came before the stop would cancel it,
    // or be spent before it and leave the run stopped for good.
    ++let_go_;
    return kill(held_, SIGCONT) == 0;
}

void PacedRun::wait_for(const std::function<bool()>& condition, const std::string& what) const {
    const Clock::time_point deadline = Clock::now() + SETTLE;
    while (!condition()) {
        ASSERT_TRUE(running(pid_)) << "trimlead ended before " << what;
        ASSERT_LT(Clock::now(), deadline) << "timed out waiting until " << what;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

// Without O_NONBLOCK the open would wait forever for a run that never gets that far.
void PacedRun::open_input(const fs::path& fifo) {
    int error = 0;
    wait_for(
        [&] {
            writer_.reset(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            error = errno;
            return writer_.valid() || error != ENXIO;
        },
        "trimlead opens its input");
    ASSERT_TRUE(writer_.valid()) << std::strerror(error);
}

void PacedRun::feed(const std::string& bytes, bool until_gone) {
    std::size_t done = 0;
    wait_for(
        [&] {
            const ssize_t put = write(writer_.get(), bytes.data() + done, bytes.size() - done);
            if (put > 0) {
                done += static_cast<std::size_t>(put);
            }
            // A run that ended between two writes may leave the last one EAGAIN, not EPIPE.
            return done == bytes.size() ||
                   (until_gone && ((put < 0 && errno == EPIPE) || !running(pid_)));
        },
        "trimlead reads its input");
}

void PacedRun::close_input() {
    ASSERT_TRUE(writer_.close());
}

void PacedRun::expect_interrupted(int signal_number, const Tree& after) {
    EXPECT_EQ(kill(pid_, signal_number), 0);
    const Result result = collect(PROMPTLY, "after the signal");
    EXPECT_EQ(result.status, 128 + signal_number);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree_of(work_), after);
}

Result PacedRun::complete(const char* when) {
    return collect(SETTLE, when);
}

Result PacedRun::collect(Clock::duration limit, const char* when) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (running(pid_) && Clock::now() < deadline) {
        // A run the test killed in a stop may be gone before strace logs its end.
        if (held_ > 0 && held()) {
            (void)go_on();
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    if (running(pid_)) {
        ADD_FAILURE() << "trimlead still runs "
                      << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s "
                      << when;
        if (held_ > 0) {
            (void)kill(held_, SIGKILL);
        }
        EXPECT_EQ(kill(pid_, SIGKILL), 0);
    }
    Result result = finish(pid_, io_);
    pid_ = -1;
    held_ = -1;
    return result;
}

void PacedRun::end_run() {
    if (pid_ > 0) {
        // Killing strace would leave its tracee running, or stopped for good: trimlead goes first.
        if (held_ > 0 && running(pid_)) {
            (void)kill(held_, SIGKILL);
        }
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    held_ = -1;
}

void HeldRun::SetUp() {
    PacedRun::SetUp();
    if (!HasFatalFailure() && !strace_works()) {
        GTEST_SKIP() << "holding a run at its calls needs strace, allowed to trace";
    }
}

void HeldNativeRun::SetUp() {
    HeldRun::SetUp();
    if (!HasFatalFailure() && !IsSkipped() && under_emulator()) {
        GTEST_SKIP() << "strace and /proc/PID see the emulator's own calls, not trimlead's";
    }
}

// A loop device set up over file, by losetup: its name, or "" where none can be had.
std::string attach_loop_device(const fs::path& file) {
    Pipe shown = make_pipe();
    if (!shown.write.valid()) {
        return {};
    }
    Io io;
    io.out = shown.write.get();
    const pid_t pid = start_process({"losetup", "-f", "--show", file.string()}, io);
    shown.write.reset();
    std::string device;
    char chunk[256];
    for (ssize_t got = 0; (got = read(shown.read.get(), chunk, sizeof chunk)) > 0;) {
        device.append(chunk, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return {};
    }
    device.erase(device.find_last_not_of('\n') + 1);
    return device;
}

// Whether the kernel is breaking a lease that process pid holds, as /proc/locks shows it:
// "3: LEASE  BREAKING  UNLCK 27468 fe:00:10953616 0 EOF".
bool lease_breaking(pid_t pid) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number;
        std::string kind;
        std::string state;
        std::string type;
        pid_t holder = 0;
        if (words >> number >> kind >> state >> type >> holder && kind == "LEASE" &&
            state == "BREAKING" && holder == pid) {
            return true;
        }
    }
    return false;
}

void PacedRun::unmount_work(const fs::path& mount_point) {
    end_run();
    work_ = base_ / "work";
    const Result unmounted = run_command({"umount", mount_point.string()});
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    if (unmounted.status != 0) {
        (void)run_command({"umount", "-l", mount_point.string()});
    }
}

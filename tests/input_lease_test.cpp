// The input's read lease: an input open for writing is told at once, an open for writing during
// the copy ends it as changed without holding the writer up, an output whose opening breaks it is
// a view of the input, and where no lease can be had the watch still tells a write.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

std::string in_use(const std::string& in) {
    return "File " + in + " is in use by another program !!\n\n";
}

// What holds the input open for writing while the run starts, for as long as it lives.
class Writer {
  public:
    virtual ~Writer() = default;
};

// A program with the file open for writing, as a download still under way.
class OpenWriter : public Writer {
  public:
    explicit OpenWriter(const fs::path& in) : fd_(open(in.c_str(), O_WRONLY | O_CLOEXEC)) {
        EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
    }

  private:
    Descriptor fd_;
};

// A shared writable mapping, whose descriptor is closed: the mapping alone may still write.
class MappingWriter : public Writer {
  public:
    explicit MappingWriter(const fs::path& in) {
        const Descriptor fd(open(in.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << std::strerror(errno);
        size_ = static_cast<std::size_t>(size_of(in));
        mapping_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        EXPECT_NE(mapping_, MAP_FAILED) << std::strerror(errno);
    }
    ~MappingWriter() override {
        if (mapping_ != MAP_FAILED) {
            EXPECT_EQ(munmap(mapping_, size_), 0);
        }
    }

  private:
    void* mapping_ = MAP_FAILED;
    std::size_t size_ = 0;
};

struct InUseCase {
    const char* what;
    std::function<std::unique_ptr<Writer>(const fs::path& in)> writer;
    bool had_output;
};

class InputOpenForWriting : public Trimlead, public ::testing::WithParamInterface<InUseCase> {};

// Told before the output is touched: a copy of a file being written would hold no one version of
// it.
TEST_P(InputOpenForWriting, IsInUseAndNoOutputIsTouched) {
    const InUseCase& c = GetParam();
    if (const std::string missing =
            linux_extra_missing("read lease, which tells a writer holding the input");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    Tree left{{"in.zip", data}};
    if (c.had_output) {
        write_file(work_ / "out.zip", "bytes of an older copy");
        left["out.zip"] = "bytes of an older copy";
    }
    {
        const std::unique_ptr<Writer> writer = c.writer(work_ / "in.zip");
        ASSERT_FALSE(HasFailure());
        expect_run({"in.zip", "out.zip"}, in_use("in.zip"));
    }
    EXPECT_EQ(digests(tree_of(work_)), digests(left));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, InputOpenForWriting,
    ::testing::Values(
        InUseCase{"a program holding it open",
                  [](const fs::path& in) { return std::make_unique<OpenWriter>(in); }, false},
        InUseCase{"a program holding it open, over an older output",
                  [](const fs::path& in) { return std::make_unique<OpenWriter>(in); }, true},
        InUseCase{"a shared writable mapping",
                  [](const fs::path& in) { return std::make_unique<MappingWriter>(in); }, false}),
    case_name<InUseCase>);

// A loop device over the input writes to it from the kernel, where no inotify watch hears it.
TEST_F(Trimlead, AnInputUnderALoopDeviceIsInUse) {
    if (const std::string missing =
            linux_extra_missing("read lease, which tells a loop device writing the input");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting up a loop device needs root";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    const std::string device = attach_loop_device(work_ / "in.zip");
    if (device.empty()) {
        GTEST_SKIP() << "no loop device to be had here";
    }
    expect_run({"in.zip", "out.zip"}, in_use("in.zip"));
    EXPECT_EQ(run_command({"losetup", "-d", device}).status, 0);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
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

// What the handler of a probe's lease signal saw.
volatile std::sig_atomic_t break_code = 0;
volatile std::sig_atomic_t break_fd = -1;

extern "C" void on_probed_break(int /*signal_number*/, siginfo_t* info, void* /*context*/) {
    break_code = info->si_code;
    break_fd = info->si_fd;
}

// Whether the signal that tells a lease's holder of its break names the leased descriptor, as
// trimlead's handler asks of it: an emulator that passes a real-time signal on as one sent by a
// program (qemu-user) may lose si_fd. Probed once, in a child, on a file in dir, whose own open for
// writing breaks its lease. Empty when it does.
std::string lease_break_unnamed(const fs::path& dir) {
    static const std::string unnamed = [&dir] {
        const fs::path file = dir / "lease-probe";
        write_file(file, "a file to lease");
        const std::string name = file.string();
        enum { NAMED, NO_LEASE, NOT_TOLD, UNNAMED };
        const int found = in_a_child([&name] {
            const int signal_number = SIGRTMIN + 1;
            struct sigaction action {};
            action.sa_sigaction = on_probed_break;
            action.sa_flags = SA_SIGINFO;
            sigset_t blocked;
            sigset_t pending;
            const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || sigemptyset(&action.sa_mask) != 0 ||
                sigaction(signal_number, &action, nullptr) != 0 || sigemptyset(&blocked) != 0 ||
                sigaddset(&blocked, signal_number) != 0 ||
                sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 ||
                fcntl(fd, F_SETSIG, signal_number) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
                return static_cast<int>(NO_LEASE);
            }
            // The break is told while the open is refused, before it returns.
            const int writer = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0 || sigpending(&pending) != 0 ||
                sigismember(&pending, signal_number) != 1) {
                return static_cast<int>(NOT_TOLD);
            }
            sigset_t none;
            (void)sigemptyset(&none);
            (void)sigsuspend(&none);
            return static_cast<int>(break_code == POLL_MSG && break_fd == fd ? NAMED : UNNAMED);
        });
        fs::remove(file);
        switch (found) {
            case NAMED:
                return std::string();
            case UNNAMED:
                return std::string(
                    "needs the signal of a lease's break to name the leased descriptor, and here, "
                    "as trimlead runs, its si_fd names another");
            case NO_LEASE:
                return std::string("needs a read lease, and a probe here got none");
            default:
                return std::string(
                    "needs a lease's break told to its holder, and a probe here was not told");
        }
    }();
    return unnamed;
}

// How a writer opens the input while the copy is under way.
struct OpenerCase {
    const char* what;
    int flags;
    int error;  // what the open fails with, or 0
};

class WriterDuringTheCopy : public HeldRun, public ::testing::WithParamInterface<OpenerCase> {};

// The writer's open breaks the lease while the run is held mid-copy: once it goes on, the run lets
// the lease go at once, so that the writer goes on (an open with O_NONBLOCK is told to try again,
// by the kernel's rule, while the lease is being broken), and the copy, which may now mix two
// versions, is removed.
TEST_P(WriterDuringTheCopy, EndsItAsChangedAndTheWriterGoesOn) {
    const OpenerCase& c = GetParam();
    if (const std::string missing = linux_extra_missing("read lease, which a writer's open breaks");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string unnamed = lease_break_unnamed(base_);
    if (!unnamed.empty()) {
        GTEST_SKIP() << unnamed;
    }
    const std::string data = pattern(4 * BLOCK + 7);
    write_file(work_ / "in.zip", data);
    const pid_t run = start_held_run({"in.zip", "out.zip"});
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));

    using Clock = std::chrono::steady_clock;
    Clock::duration waited{};
    int error = 0;
    std::thread writer([&] {
        const Clock::time_point started = Clock::now();
        const Descriptor opened(open((work_ / "in.zip").c_str(), c.flags | O_CLOEXEC));
        error = opened.valid() ? 0 : errno;
        waited = Clock::now() - started;
    });
    // The kernel has told the run, which is still held mid-copy, before it goes on.
    wait_for([&] { return lease_breaking(run); }, "the writer's open breaks the lease");
    const Result result = complete();
    writer.join();
    EXPECT_EQ(error, c.error) << std::strerror(error);
    // The kernel would let the writer go by itself only after lease-break-time, 45 s by default.
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the writer was held until the lease timed out";
    EXPECT_EQ(result.out, BANNER + changed("in.zip"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
}

INSTANTIATE_TEST_SUITE_P(Opens, WriterDuringTheCopy,
                         ::testing::Values(OpenerCase{"a blocking open", O_WRONLY, 0},
                                           OpenerCase{"an open with O_NONBLOCK",
                                                      O_WRONLY | O_NONBLOCK, EWOULDBLOCK}),
                         case_name<OpenerCase>);

// For Io::in_child: the run as the ordinary user nobody.
void become_nobody() {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
        _exit(126);
    }
}

// An input of another user's may not be leased (EACCES): the watch is taken in its place, whatever
// its time, and a rewrite in place that sets the time back to the nanosecond is still told.
TEST_F(HeldRun, WithoutALeaseTheWatchTellsARewrite) {
    if (const std::string missing = linux_extra_missing("inotify watch"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "running trimlead on another user's input needs root, to run it as nobody";
    }
    const fs::path in = work_ / "in.zip";
    const std::string data = pattern(4 * BLOCK + 7);
    write_file(in, data);
    const struct timespec old_time[2] = {{1000000000, 100}, {1000000000, 100}};
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), old_time, 0), 0);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    ASSERT_EQ(chown(work_.c_str(), 65534, 65534), 0);
    // The run's own files beside the work directory, which nobody writes.
    ASSERT_EQ(chmod(base_.c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(run_a_copy_others_can_reach());

    ASSERT_GT(start_held_run({"in.zip", "out.zip"}, COPYING, {}, become_nobody), 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(2 * BLOCK)));
    {
        const Descriptor writer(open(in.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer.valid());
        ASSERT_EQ(pwrite(writer.get(), "REWRITE!", 8, 1), 8);
        ASSERT_EQ(futimens(writer.get(), old_time), 0);
    }

    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + changed("in.zip"));
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(fs::exists(work_ / "out.zip"));
}

// The run's own standard error appending to the input (`2>>in.zip`) is no other program: the
// kernel refuses the lease all the same, and the run goes on with the checks made in its place.
TEST_F(Trimlead, ItsOwnStandardStreamOnTheInputIsNoOtherProgram) {
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    const Descriptor appending(open((work_ / "in.zip").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(appending.valid());
    Io io;
    io.err = appending.get();
    const Result result = run({"in.zip", "out.zip"}, io);
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(digests(tree_of(work_)),
              digests(Tree{{"in.zip", data}, {"out.zip", data.substr(1)}}));
}

// A loop device's own file, as the output of a copy of the device: writing it would empty the
// bytes the device reads, and the failed copy would then be removed, and the file with it.
TEST_F(Trimlead, RefusesTheFileALoopDeviceInputReadsFrom) {
    if (const std::string missing = linux_extra_missing("loop device's backing file (/sys)");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting up a loop device needs root";
    }
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    const std::string device = attach_loop_device(work_ / "in.zip");
    if (device.empty()) {
        GTEST_SKIP() << "no loop device to be had here";
    }
    expect_run({device, "in.zip"}, same_file(device, "in.zip"));
    EXPECT_EQ(run_command({"losetup", "-d", device}).status, 0);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", data}}));
}

// view: a FUSE view of the directory src (bindfs), in which every file is one of src's under other
// numbers: writing view/in.zip writes src/in.zip.
class FuseView : public Trimlead {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a FUSE view (bindfs) for the tests needs root";
        }
        src_ = work_ / "src";
        view_ = work_ / "view";
        fs::create_directory(src_);
        fs::create_directory(view_);
        const Result mounted = run_command({"bindfs", src_.string(), view_.string()});
        if (mounted.status == 127) {
            GTEST_SKIP() << "a FUSE view needs bindfs, which is missing";
        }
        if (mounted.status != 0) {
            GTEST_SKIP() << "no FUSE view can be mounted here: " << mounted.err;
        }
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) {
            const Result unmounted = run_command({"umount", view_.string()});
            EXPECT_EQ(unmounted.status, 0) << unmounted.err;
            if (unmounted.status != 0) {
                (void)run_command({"umount", "-l", view_.string()});
            }
        }
        Trimlead::TearDown();
    }

    fs::path src_;
    fs::path view_;
    bool mounted_ = false;
};

struct ViewCase {
    const char* what;
    std::size_t size;
    const char* output;  // in the view
    Tree before;         // in src, beside in.zip
    bool same;           // the output is the input; otherwise it takes the copy
};

class ViewOfTheInput : public FuseView, public ::testing::WithParamInterface<ViewCase> {};

// Opening a file of the view for writing opens src's file for writing, and where that is the
// input, it breaks the run's own lease on it: the run refuses the output as the input, before a
// byte of it is emptied or written. Other files of the view take the copy as any file.
TEST_P(ViewOfTheInput, IsRefusedWhereItIsTheInputAndLeftAsItWas) {
    const ViewCase& c = GetParam();
    if (const std::string missing =
            linux_extra_missing("read lease, which a FUSE view's open of the input breaks");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string data = pattern(c.size);
    write_file(src_ / "in.zip", data);
    make_tree(src_, c.before);
    struct stat before {};
    ASSERT_EQ(stat((src_ / "in.zip").c_str(), &before), 0);

    const std::string output = std::string("view/") + c.output;
    expect_run({"src/in.zip", output},
               c.same ? same_file("src/in.zip", output) : saved("src/in.zip", output));

    Tree left = c.before;
    left["in.zip"] = data;
    if (!c.same) {
        left[c.output] = data.substr(1);
    }
    EXPECT_EQ(digests(tree_of(src_)), digests(left));
    struct stat after {};
    ASSERT_EQ(stat((src_ / "in.zip").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Bindfs, ViewOfTheInput,
    ::testing::Values(ViewCase{"the input of several blocks", 3 * BLOCK + 7, "in.zip", {}, true},
                      ViewCase{"the input read in one call", 1000, "in.zip", {}, true},
                      ViewCase{"a new file", 3 * BLOCK + 7, "new.zip", {}, false},
                      ViewCase{"another existing file", 3 * BLOCK + 7, "other.zip",
                               Tree{{"other.zip", "bytes of an older copy"}}, false}),
    case_name<ViewCase>);

// The lease's signal ignored when the tool started stays ignored: no lease is taken, and the
// signal sent meanwhile ends nothing.
TEST_F(HeldRun, TheLeasesSignalIgnoredAtTheStartEndsNothing) {
    const std::string data = pattern();
    write_file(work_ / "in.zip", data);
    const int lease_signal = SIGRTMIN + 1;
    const pid_t run = start_held_run({"in.zip", "out.zip"}, COPYING, {}, [lease_signal] {
        if (std::signal(lease_signal, SIG_IGN) == SIG_ERR) {
            _exit(126);
        }
    });
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));
    ASSERT_EQ(kill(run, lease_signal), 0);
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.zip"));
    EXPECT_EQ(result.status, 0);
}

}  // namespace

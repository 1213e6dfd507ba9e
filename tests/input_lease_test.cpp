// The input's read lease: an input open for writing is told at once, an open for writing during
// the copy ends it as changed without holding the writer up, an output whose opening breaks it is
// a view of the input, and where no lease can be had the watch still tells a write.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// How a writer opens the input while the copy is under way, and how the run is told.
struct OpenerCase {
    const char* what;
    int flags;
    int error;             // what the open fails with, or 0
    bool no_room = false;  // the run's RLIMIT_SIGPENDING at 0: the kernel tells it by plain SIGIO
    bool blocked =
        false;  // the lease's signal blocked when the run starts, as a launcher may leave it
};

class WriterDuringTheCopy : public HeldRun, public ::testing::WithParamInterface<OpenerCase> {};

// How many of the calls from the first one on are writes on the descriptor that call made, a
// write as strace logs it: "write(5, \"...\"..., 1048576) = 1048576".
std::size_t writes_like(const std::vector<std::string>& calls, std::size_t first,
                        const std::string& call) {
    const std::string on = call.substr(0, call.find(',') + 1);
    std::size_t count = 0;
    for (std::size_t i = first; i < calls.size(); ++i) {
        if (calls[i].rfind(on, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// The writer's open breaks the lease while the run is held just after its first block: once it
// goes on, the run lets the lease go at once, so that the writer goes on (an open with O_NONBLOCK
// is told to try again, by the kernel's rule, while the lease is being broken), stops at its next
// block rather than copy the rest, and removes the copy, which may now mix two versions. So it goes
// however the kernel tells the break: by the lease's signal, or by SIGIO where the user's queue of
// signals has no room left; and with the lease's signal blocked when the run started.
TEST_P(WriterDuringTheCopy, EndsItAsChangedAndTheWriterGoesOn) {
    const OpenerCase& c = GetParam();
    if (const std::string missing = linux_extra_missing("read lease, which a writer's open breaks");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (c.no_room) {
        if (run_command({"prlimit", "--sigpending=0", "true"}).status != 0) {
            GTEST_SKIP() << "needs prlimit (util-linux) to set the run's RLIMIT_SIGPENDING";
        }
        launcher_ = {"prlimit", "--sigpending=0"};
    }
    if (under_emulator()) {
        const std::string told = lease_break_under_emulator(base_ / "lease-probe", c.no_room);
        if (!told.empty()) {
            GTEST_SKIP() << told;
        }
    }
    const std::string data = pattern(8 * BLOCK + 7);
    write_file(work_ / "in.zip", data);
    std::function<void()> in_child;
    if (c.blocked) {
        const int lease_signal = SIGRTMIN + 1;
        in_child = [lease_signal] {
            sigset_t set;
            if (sigemptyset(&set) != 0 || sigaddset(&set, lease_signal) != 0 ||
                sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
                _exit(126);
            }
        };
    }
    const pid_t run = start_held_run({"in.zip", "out.zip"}, COPYING, {}, in_child);
    ASSERT_GT(run, 0);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", static_cast<off_t>(BLOCK)));
    // The call it is held just after: the write of the first block.
    const std::vector<std::string> before = logged_calls(run);
    ASSERT_FALSE(before.empty());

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
    // Seven blocks were left to copy; the run heard the break as soon as it went on.
    EXPECT_LE(writes_like(logged_calls(run), before.size(), before.back()), 1U)
        << "blocks written after the break";
    if (c.no_room) {
        const std::vector<std::string> signals = logged_signals(run);
        EXPECT_NE(std::find_if(signals.begin(), signals.end(),
                               [](const std::string& signal) {
                                   return signal.rfind("SIGIO ", 0) == 0 &&
                                          signal.find("si_code=SI_KERNEL") != std::string::npos;
                               }),
                  signals.end())
            << "the kernel did not tell the break by plain SIGIO";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, WriterDuringTheCopy,
    ::testing::Values(OpenerCase{"a blocking open", O_WRONLY, 0},
                      OpenerCase{"an open with O_NONBLOCK", O_WRONLY | O_NONBLOCK, EWOULDBLOCK},
                      OpenerCase{"a blocking open, told by SIGIO with no room to queue a signal",
                                 O_WRONLY, 0, true},
                      OpenerCase{"a blocking open, SIGRTMIN+1 blocked when the run started",
                                 O_WRONLY, 0, false, true}),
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

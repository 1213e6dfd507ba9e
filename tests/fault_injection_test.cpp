// Fails, one run at a time, each system call trimlead makes on its input, its output or the input's
// watch, and checks after every run that the message it printed is true, that no half-written
// copy is left, and that a file that was there before is never removed.
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

enum class Side { input, output, watch };

const char* side_name(Side side) {
    switch (side) {
        case Side::input:
            break;
        case Side::output:
            return "output";
        case Side::watch:
            return "input's watch";
    }
    return "input";
}

// How strace shows the descriptor of an inotify instance, the input's watch.
const std::string WATCH = "anon_inode:inotify";

// Calls that take neither a file nor a descriptor, which strace's -P cannot pick out: they are
// traced by name instead, in runs of their own.
const std::vector<std::string> UNNAMED_CALLS = {"inotify_init1"};

bool is_unnamed(const std::string& name) {
    return std::find(UNNAMED_CALLS.begin(), UNNAMED_CALLS.end(), name) != UNNAMED_CALLS.end();
}

// A call as the tests judge it, whatever the word size: where off_t once had 32 bits, the calls
// that take a file's size or offset have a second entry for 64-bit ones, which a program built
// with 64-bit offsets makes in their place and strace names with the suffix (fcntl64, fstatfs64,
// ftruncate64 on i386, armhf and armel). The calls named so on 64-bit systems too, as pread64,
// lose the suffix alike.
std::string kind_of(const std::string& name) {
    const std::string suffix = "64";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

// One line of strace's log, with -y: every descriptor is shown with its file's name, so a call on
// a descriptor names the file it touches.
struct Call {
    std::string name;  // as strace names it, which is what its injection takes
    std::string kind;  // the name without a 64-bit suffix (kind_of)
    Side side = Side::input;
    std::string line;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Reads "PID  name(arguments) = result"; anything else (a signal, say) is no call.
bool parse_call(const std::string& line, const std::string& in, const std::string& out,
                Call& call) {
    const std::size_t name_start =
        line.find_first_not_of(' ', line.find_first_not_of("0123456789"));
    if (name_start == std::string::npos) {
        return false;
    }
    const std::size_t paren = line.find('(', name_start);
    if (paren == std::string::npos || paren == name_start) {
        return false;
    }
    call.name = line.substr(name_start, paren - name_start);
    if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        return false;
    }
    call.kind = kind_of(call.name);
    const auto touches = [&line](const std::string& path) {
        return line.find('"' + path + '"') != std::string::npos ||
               line.find('<' + path + '>') != std::string::npos;
    };
    if (touches(in)) {
        call.side = Side::input;
    } else if (touches(out)) {
        call.side = Side::output;
    } else if (touches(WATCH) || is_unnamed(call.name)) {
        call.side = Side::watch;
    } else {
        return false;
    }
    call.line = line;
    return true;
}

// The errors each call gets. Either file can fail or be interrupted; only the output can be full.
// The watch is refused where the system is short of descriptors, memory or watches.
std::vector<std::string> errors_for(const Call& call) {
    if (call.kind == "inotify_init1") {
        return {"EMFILE", "ENFILE", "ENOMEM"};
    }
    if (call.kind == "inotify_add_watch") {
        return {"ENOSPC", "ENOMEM", "ENOENT"};
    }
    std::vector<std::string> errors = {"EIO", "EINTR"};
    if (call.side == Side::output) {
        errors.emplace_back("ENOSPC");
    }
    return errors;
}

enum class Outcome { success, failure, either };

// How a run must end when call failed with error.
Outcome allowed_outcome(const Call& call, const std::string& error, const std::string& out) {
    const bool stat_call = call.kind.find("stat") != std::string::npos;
    // Linux releases the descriptor even when close says EINTR, so it cannot be called again, and
    // whether the bytes reached the file is not known; POSIX gives a stat no EINTR at all. For
    // both it is a failure, not a call to repeat.
    const bool restartable = call.kind != "close" && !stat_call;
    // The lock only keeps runs apart: a file system that cannot give it still takes the copy.
    // Without its watch, the copy goes on and a change is told by the input's size and time.
    // The second descriptor of the output, which keeps its lock should closing it fail, is a
    // safeguard; without it the copy is still closed and looked at.
    const bool duplicate = call.kind == "fcntl" && call.line.find("F_DUPFD") != std::string::npos;
    // Without the input's lease, the watch, the size and the time tell a change in its place; a
    // lease whose state cannot be asked leaves it to them too, and one not let go ends with the
    // input's close.
    const bool lease = call.kind == "fcntl" && (call.line.find("LEASE") != std::string::npos ||
                                                call.line.find("F_SETSIG") != std::string::npos);
    // The file system is asked only whether reserving ahead helps; without an answer the copy
    // reserves, as on any file system but tmpfs. The saved copy's mode only opens it to others:
    // refused (FAT keeps no modes), it stays its owner's alone, and whole.
    if (call.side == Side::watch || (error == "EINTR" && restartable) || call.kind == "flock" ||
        duplicate || lease || call.kind == "fstatfs" || call.kind == "fchmod") {
        return Outcome::success;
    }
    // The input's close comes after the copy is complete, and nothing was written through it. A
    // stat or readlink of the output's name, rather than of its descriptor, only finds where links
    // lead, so that a failed copy can be removed; the copy itself does not depend on it.
    // Reserving the copy's space is only a hint: the writes that follow find out for themselves.
    if (call.kind == "fallocate") {
        return Outcome::either;
    }
    // A stat of the input's name only asks, before the banner, whether standard output is the
    // input; the run asks again of the file it opens.
    if ((call.side == Side::input && call.kind == "close") ||
        (call.side == Side::output && (stat_call || call.kind.rfind("readlink", 0) == 0) &&
         call.line.find('"' + out + '"') != std::string::npos) ||
        (call.side == Side::input && stat_call &&
         call.line.find("AT_EMPTY_PATH") == std::string::npos)) {
        return Outcome::either;
    }
    return Outcome::failure;
}

// What a regular file under the output's name holds before a run, when there is one: longer than
// some copies, so that a copy written over it without emptying it first shows.
const std::string OLD_OUTPUT = "the bytes of an earlier copy, which a new one replaces\n";

struct FaultCase {
    const char* what;
    std::size_t size;
    bool output_exists;
    bool lease = true;  // false: none to be had, and the input's watch is taken in its place
};

class FaultInjection : public Trimlead, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void SetUp() override {
        Trimlead::SetUp();
        if (!strace_works()) {
            GTEST_SKIP() << "strace is missing or may not trace here";
        }
        if (!GetParam().lease && !lease_refusal_missing().empty()) {
            GTEST_SKIP() << lease_refusal_missing();
        }
        // strace compares the names a call is given with these, so they must be spelt the way
        // the tool is given them, links resolved.
        const fs::path work = fs::canonical(work_);
        in_ = (work / "damaged.zip").string();
        out_ = (work / "repaired.zip").string();
        log_ = (base_ / "strace.log").string();
        input_ = pattern(GetParam().size);
        copy_ = input_.substr(1);
    }

    // Every run finds the files as the first did.
    void prepare() {
        write_file(in_, input_);
        if (!GetParam().lease) {
            const std::string not_refused = refuse_leases_on(in_);
            ASSERT_EQ(not_refused, "");
        }
        // A time in whole seconds, as an unpacked download has it.
        const struct timespec whole_second[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, in_.c_str(), whole_second, 0), 0);
        fs::remove(out_);
        if (GetParam().output_exists) {
            write_file(out_, OLD_OUTPUT);
        }
    }

    // With unnamed, only the calls so named are traced; otherwise those on the two files and the
    // input's watch.
    Result traced(const std::vector<std::string>& injection, const std::string& unnamed = "") {
        Io io;
        std::vector<std::string> options{"-y", "-o", log_};
        if (unnamed.empty()) {
            options.insert(options.end(), {"-P", in_, "-P", out_, "-P", WATCH});
        } else {
            options.insert(options.end(), {"-e", "trace=" + unnamed});
        }
        options.insert(options.end(), injection.begin(), injection.end());
        io.prefix = strace_prefix(options);
        if (!GetParam().lease) {
            io.in_child = refuse_leases;
        }
        return run({in_, out_}, io);
    }

    std::vector<Call> calls_in(const std::string& log) const {
        std::vector<Call> calls;
        for (const std::string& line : lines_of(log)) {
            Call call;
            if (parse_call(line, in_, out_, call)) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    std::string describe(const std::string& bytes) const {
        if (bytes == copy_) {
            return "the complete copy";
        }
        if (bytes == OLD_OUTPUT) {
            return "its old bytes";
        }
        if (bytes == input_) {
            return "the input's bytes";
        }
        return std::to_string(bytes.size()) + " other bytes";
    }

    void check_run(const Call& planned, const std::string& error, std::size_t n);

    std::string in_;
    std::string out_;
    std::string log_;
    std::string input_;
    std::string copy_;
};

// Checks one run in which the n-th call named planned.name failed with error.
void FaultInjection::check_run(const Call& planned, const std::string& error, std::size_t n) {
    const Result result =
        traced({"-e", "inject=" + planned.name + ":error=" + error + ":when=" + std::to_string(n)},
               is_unnamed(planned.name) ? planned.name : "");
    const std::vector<std::string> lines = lines_of(read_file(log_));
    const auto injected = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("(INJECTED)") != std::string::npos;
    });

    const Tree files = tree_of(work_);
    const std::string in_entry = fs::path(in_).filename().string();
    const std::string out_entry = fs::path(out_).filename().string();
    std::string left;
    for (const auto& [name, bytes] : files) {
        left += "\n  " + name + ": " + describe(bytes);
    }
    std::string context = GetParam().what + std::string(": ") + planned.name + " #" +
                          std::to_string(n) + " (on the " + side_name(planned.side) +
                          ") fails with " + error + "\nlog near the failed call:";
    const std::ptrdiff_t at = injected - lines.begin();
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(at - 3, 0);
         i < std::min<std::ptrdiff_t>(at + 4, static_cast<std::ptrdiff_t>(lines.size())); ++i) {
        context += "\n  " + lines[static_cast<std::size_t>(i)];
    }
    context += "\nprinted after the banner:\n" +
               (result.out.compare(0, BANNER.size(), BANNER) == 0 ? result.out.substr(BANNER.size())
                                                                  : result.out) +
               "files left:" + left;
    SCOPED_TRACE(context);

    ASSERT_NE(injected, lines.end()) << "the call was never made, so nothing failed";
    Call hit;
    ASSERT_TRUE(parse_call(*injected, in_, out_, hit));
    EXPECT_EQ(hit.name, planned.name);
    EXPECT_EQ(side_name(hit.side), std::string(side_name(planned.side)));

    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.out.compare(0, BANNER.size(), BANNER), 0);
    const std::string message = result.out.substr(BANNER.size());

    const auto input_file = files.find(in_entry);
    ASSERT_NE(input_file, files.end()) << "the input is gone";
    EXPECT_TRUE(input_file->second == input_) << "the input was changed";
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(name == in_entry || name == out_entry) << "a stray file: " << name;
    }
    const auto output_file = files.find(out_entry);

    const Outcome allowed = allowed_outcome(hit, error, out_);
    if (message == saved(in_, out_)) {
        EXPECT_NE(allowed, Outcome::failure) << "a failed call was reported as a success";
        ASSERT_NE(output_file, files.end()) << "success reported, but no copy";
        EXPECT_TRUE(output_file->second == copy_) << "success reported, but the copy is wrong";
        return;
    }
    const bool true_failure = hit.side == Side::input
                                  ? message == not_opened(in_) || message == not_read(in_)
                                  : message == not_created(out_) || message == not_written(out_);
    EXPECT_TRUE(true_failure) << "the message does not fit a failure on the "
                              << side_name(hit.side);
    EXPECT_NE(allowed, Outcome::success) << "the tool gave up where it could have gone on";
    if (!GetParam().output_exists) {
        EXPECT_TRUE(output_file == files.end()) << "a failure left the file the run created";
        return;
    }
    // A file that was there before the run is never removed: it stays as it was when the failure
    // came before the tool emptied it, and empty once it had.
    ASSERT_NE(output_file, files.end()) << "a failure removed the file that was there before";
    const bool emptied = std::any_of(lines.begin(), injected, [this](const std::string& line) {
        Call call;
        return parse_call(line, in_, out_, call) && call.side == Side::output &&
               call.kind == "ftruncate" && line.size() >= 4 &&
               line.compare(line.size() - 4, 4, " = 0") == 0;
    });
    EXPECT_TRUE(output_file->second == (emptied ? std::string() : OLD_OUTPUT))
        << "a failure left " << output_file->second.size() << " bytes in the file that was there "
        << (emptied ? "before, once the run had emptied it" : "before, which it never emptied");
}

TEST_P(FaultInjection, EachFailingCallEndsInATrueMessageAndNoPartialCopy) {
    prepare();
    const Result plain = traced({});
    ASSERT_EQ(plain.out, BANNER + saved(in_, out_)) << plain.err;
    std::vector<Call> calls = calls_in(read_file(log_));
    ASSERT_FALSE(calls.empty()) << "strace saw no call on the two files";
    for (const std::string& name : UNNAMED_CALLS) {
        prepare();
        const Result by_name = traced({}, name);
        ASSERT_EQ(by_name.out, BANNER + saved(in_, out_)) << by_name.err;
        const std::vector<Call> made = calls_in(read_file(log_));
        calls.insert(calls.end(), made.begin(), made.end());
    }

    std::vector<std::string> names;
    for (const Call& call : calls) {
        if (std::find(names.begin(), names.end(), call.name) == names.end()) {
            names.push_back(call.name);
        }
    }
    for (const std::string& name : names) {
        std::vector<Call> made;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(made),
                     [&name](const Call& call) { return call.name == name; });
        for (std::size_t n = 1; n <= made.size(); ++n) {
            for (const std::string& error : errors_for(made[n - 1])) {
                prepare();
                check_run(made[n - 1], error, n);
            }
        }
        // The first call the run without failures did not make: it is not reached now either.
        prepare();
        (void)traced(
            {"-e", "inject=" + name + ":error=EIO:when=" + std::to_string(made.size() + 1)},
            is_unnamed(name) ? name : "");
        EXPECT_EQ(read_file(log_).find("(INJECTED)"), std::string::npos)
            << name << " #" << made.size() + 1 << " was made, but not in the run without failures";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultInjection,
    ::testing::Values(
        FaultCase{"one byte into a new file", 1, false},
        FaultCase{"one byte over an existing file", 1, true},
        FaultCase{"one block into a new file", BLOCK, false},
        FaultCase{"one block over an existing file", BLOCK, true},
        FaultCase{"one block and a byte into a new file", BLOCK + 1, false},
        FaultCase{"one block and a byte over an existing file", BLOCK + 1, true},
        FaultCase{"three blocks and 7 bytes into a new file", 3 * BLOCK + 7, false},
        FaultCase{"three blocks and 7 bytes over an existing file", 3 * BLOCK + 7, true},
        // The watch's calls, where the lease cannot be had.
        FaultCase{"three blocks and 7 bytes with no lease", 3 * BLOCK + 7, false, false},
        FaultCase{"three blocks and 7 bytes over an existing file with no lease", 3 * BLOCK + 7,
                  true, false}),
    case_name<FaultCase>);

}  // namespace

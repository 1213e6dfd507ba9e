// Sparse inputs: the copy holds every byte but the first and keeps the input's holes, on each file
// system at hand; where holes are not told, or the output takes every byte, it is written in full.
#include "repair/holes.h"
#include "tests/case_name.h"
#include "tests/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

constexpr off_t KIB = 1024;
constexpr off_t PAGE = 4 * KIB;
constexpr off_t MIB = off_t{1} << 20;
constexpr off_t GIB = off_t{1} << 30;
constexpr off_t TIB = off_t{1} << 40;
constexpr off_t COPY_BLOCK = off_t{BLOCK};

// Which parts of the copy a hole leaves unwritten.

struct UnwrittenCase {
    const char* what;
    InputHole hole;
    off_t block;
    CopyRange expected;
};

class UnwrittenPart : public ::testing::TestWithParam<UnwrittenCase> {};

TEST_P(UnwrittenPart, IsTheCopysWholeBlocksInsideTheHole) {
    const UnwrittenCase& c = GetParam();
    const CopyRange part = unwritten_part(c.hole, c.block);
    EXPECT_EQ(part.from, c.expected.from);
    EXPECT_EQ(part.to, c.expected.to);
}

INSTANTIATE_TEST_SUITE_P(
    Holes, UnwrittenPart,
    ::testing::Values(
        // The copy's byte n is the input's n + 1: a hole from 8 KiB to 24 KiB is the copy's from
        // 8 KiB - 1 to 24 KiB - 1, whose whole blocks are from 8 KiB to 20 KiB.
        UnwrittenCase{
            "whole blocks in the middle", {8 * KIB, 24 * KIB, false}, PAGE, {8 * KIB, 20 * KIB}},
        UnwrittenCase{
            "two blocks leave one", {8 * KIB, 16 * KIB, false}, PAGE, {8 * KIB, 12 * KIB}},
        UnwrittenCase{"one block leaves none", {8 * KIB, 12 * KIB, false}, PAGE, {}},
        UnwrittenCase{"less than a block", {100, 1000, false}, PAGE, {}},
        UnwrittenCase{"off the blocks' edges", {5000, 20000, false}, PAGE, {8 * KIB, 16 * KIB}},
        UnwrittenCase{"at the input's start", {0, 16 * KIB, false}, PAGE, {0, 12 * KIB}},
        UnwrittenCase{"from the input's second byte", {1, 16 * KIB, false}, PAGE, {0, 12 * KIB}},
        UnwrittenCase{"at the start, one block long", {0, 4 * KIB, false}, PAGE, {}},
        UnwrittenCase{
            "the last, up to the copy's end", {8 * KIB, MIB + 5, true}, PAGE, {8 * KIB, MIB + 4}},
        UnwrittenCase{"the last, within the copy's last block",
                      {8 * KIB + 10, 8 * KIB + 100, true},
                      PAGE,
                      {}},
        UnwrittenCase{"the whole input", {0, GIB, true}, PAGE, {0, GIB - 1}},
        UnwrittenCase{"across the first read's end",
                      {MIB - 8 * KIB, MIB + 8 * KIB + 1, false},
                      PAGE,
                      {MIB - 8 * KIB, MIB + 8 * KIB}},
        UnwrittenCase{
            "blocks of 64 KiB", {64 * KIB, 256 * KIB, false}, 64 * KIB, {64 * KIB, 192 * KIB}},
        UnwrittenCase{"past 4 GiB", {4 * GIB + 1, 8 * GIB + 1, false}, PAGE, {4 * GIB, 8 * GIB}}),
    case_name<UnwrittenCase>);

// The same, worked out block by block for every hole in a small file of blocks of 4 bytes: a block
// is left unwritten when it lies wholly in the hole as the copy has it, or, for the last hole,
// when it starts in the hole; the copy stops at its size.
TEST(UnwrittenPartSweep, AgreesBlockByBlock) {
    constexpr off_t SMALL = 4;
    constexpr off_t SIZE = 40;
    for (off_t start = 0; start < SIZE; ++start) {
        for (off_t end = start + 1; end <= SIZE; ++end) {
            for (const bool last : {false, true}) {
                if (last && end != SIZE) {
                    continue;
                }
                const off_t hole_from = start > 0 ? start - 1 : 0;
                const off_t hole_to = end - 1;
                off_t from = -1;
                off_t to = -1;
                for (off_t at = 0; at < SIZE; at += SMALL) {
                    if (at >= hole_from && (last ? at < hole_to : at + SMALL <= hole_to)) {
                        from = from < 0 ? at : from;
                        to = last ? hole_to : at + SMALL;
                    }
                }
                const CopyRange part = unwritten_part(InputHole{start, end, last}, SMALL);
                const CopyRange expected = from < 0 ? CopyRange{} : CopyRange{from, to};
                EXPECT_TRUE(part.from == expected.from && part.to == expected.to)
                    << "hole " << start << " to " << end << (last ? ", the last" : "") << ": "
                    << part.from << " to " << part.to << ", not " << expected.from << " to "
                    << expected.to;
            }
        }
    }
}

struct BlockCase {
    const char* what;
    long file_system_block;
    off_t expected;
};

class CopyBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CopyBlock, IsAWholeNumberOfPages) {
    EXPECT_EQ(copy_block(GetParam().file_system_block, PAGE), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CopyBlock,
                         ::testing::Values(BlockCase{"a block of one page", 4096, PAGE},
                                           BlockCase{"a block of several pages", 65536, 64 * KIB},
                                           BlockCase{"a block of a megabyte", 1 << 20, MIB},
                                           BlockCase{"a block smaller than a page", 1024, PAGE},
                                           BlockCase{"a block that is no whole number of pages",
                                                     6144, PAGE},
                                           BlockCase{"no block told", 0, PAGE}),
                         case_name<BlockCase>);

// Sparse inputs, copied end to end.

// A run of data in the input; between runs, and around them, holes.
struct Extent {
    off_t at;
    off_t size;
};

// Never 0, so that a hole left where data was shows in the copy.
char data_byte(off_t offset) {
    return static_cast<char>(1 + offset % 251);
}

// Writes the runs of data into the file at path, in place.
void make_sparse_at(const fs::path& path, const std::vector<Extent>& data) {
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << path << ": " << std::strerror(errno);
    std::string bytes;
    for (const Extent& extent : data) {
        for (off_t at = extent.at; at < extent.at + extent.size; at += COPY_BLOCK) {
            const off_t part = std::min(COPY_BLOCK, extent.at + extent.size - at);
            bytes.resize(static_cast<std::size_t>(part));
            for (off_t i = 0; i < part; ++i) {
                bytes[static_cast<std::size_t>(i)] = data_byte(at + i);
            }
            ASSERT_TRUE(pwrite(file.get(), bytes.data(), bytes.size(), at) ==
                        static_cast<ssize_t>(bytes.size()))
                << std::strerror(errno);
        }
    }
}

// A file of size bytes, all hole but the runs of data.
void make_sparse(const fs::path& path, off_t size, const std::vector<Extent>& data) {
    {
        const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid()) << path << ": " << std::strerror(errno);
        ASSERT_EQ(ftruncate(file.get(), size), 0) << std::strerror(errno);
    }
    make_sparse_at(path, data);
}

// Runs of size bytes, every step bytes from from up to to.
std::vector<Extent> every(off_t step, off_t size, off_t from, off_t to) {
    std::vector<Extent> runs;
    for (off_t at = from; at + size <= to; at += step) {
        runs.push_back({at, size});
    }
    return runs;
}

off_t allocated(const fs::path& path) {
    struct stat id {};
    return stat(path.c_str(), &id) == 0 ? static_cast<off_t>(id.st_blocks) * 512 : -1;
}

// Where the file open at fd holds data next, from its byte at on: its end where it holds none
// after at, and at itself where its file system does not say.
off_t next_data(int fd, off_t at) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data >= 0) {
        return data;
    }
    struct stat id {};
    return errno == ENXIO && fstat(fd, &id) == 0 ? std::max(at, id.st_size) : at;
}

// Whether copy holds in's bytes from its second on, and no more; compared a block at a time, as
// the files may be larger than the memory.
::testing::AssertionResult holds_all_but_the_first_byte(const fs::path& in, const fs::path& copy) {
    const Descriptor input(open(in.c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor output(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid() || !output.valid()) {
        return ::testing::AssertionFailure() << "cannot open " << (input.valid() ? copy : in);
    }
    std::string want(BLOCK, '\0');
    std::string got(BLOCK, '\0');
    for (off_t at = 0;;) {
        // Where both files hold a hole, both read as zeros, which the file systems promise:
        // stepped over to where either holds data.
        at =
            std::max(at, std::min(next_data(input.get(), at + 1) - 1, next_data(output.get(), at)));
        const ssize_t wanted = pread(input.get(), want.data(), want.size(), at + 1);
        const ssize_t had = pread(output.get(), got.data(), got.size(), at);
        if (wanted < 0 || had < 0) {
            return ::testing::AssertionFailure() << "cannot read: " << std::strerror(errno);
        }
        if (wanted != had || std::memcmp(want.data(), got.data(), static_cast<size_t>(had)) != 0) {
            off_t differ = 0;
            while (differ < std::min(wanted, had) && want[static_cast<std::size_t>(differ)] ==
                                                         got[static_cast<std::size_t>(differ)]) {
                ++differ;
            }
            return ::testing::AssertionFailure()
                   << "the copy differs from its byte " << at + differ;
        }
        if (had == 0) {
            return ::testing::AssertionSuccess();
        }
        at += had;
    }
}

struct SparseCase {
    const char* what;
    off_t size;
    std::vector<Extent> data;
};

// What the copy may take on disk: the blocks that its data lies in, and one block more at each
// edge of every run of data, as the copy is a byte off the input and each of the input's blocks of
// data lies across two of the copy's. A copy's edges are a page at least.
off_t may_take(const SparseCase& c, off_t file_system_block) {
    const off_t block = std::max(file_system_block, PAGE);
    off_t bytes = 0;
    for (const Extent& extent : c.data) {
        bytes +=
            round_up(extent.at + extent.size, block) - round_down(extent.at, block) + 2 * block;
    }
    // The file system's own record of where the runs lie (ext4's and xfs's extent blocks), once
    // there are more of them than the file's inode holds.
    if (c.data.size() > 4) {
        bytes += 2 * block;
    }
    return bytes;
}

// A file system to copy on: the work directory's own, or one made for the test and mounted in it.
struct FileSystemCase {
    const char* what;
    const char* type;               // for mount -t; nullptr for the work directory's own
    std::vector<std::string> mkfs;  // made on an image file of image_size bytes; empty: none
    const char* options;            // for mount -o; an image is mounted by loop
    off_t image_size;
    bool tells_holes;  // for the work directory's, found out by asking
};

const FileSystemCase WORK_DIRECTORY{"the work directory", nullptr, {}, "", 0, true};
// The images are small: a copy that kept no holes fills them up and fails, rather than filling
// up the machine's disk. Sparse files, so that they take only what their file system writes.
const FileSystemCase EXT4{"ext4", "ext4",   {"mkfs.ext4", "-q", "-F", "-b", "4096"},
                          "loop", 64 * MIB, true};
const FileSystemCase EXT4_1K{"ext4 with 1 KiB blocks",
                             "ext4",
                             {"mkfs.ext4", "-q", "-F", "-b", "1024"},
                             "loop",
                             64 * MIB,
                             true};
const FileSystemCase XFS{"xfs", "xfs", {"mkfs.xfs", "-q", "-f"}, "loop", 320 * MIB, true};
const FileSystemCase BTRFS{"btrfs", "btrfs", {"mkfs.btrfs", "-q", "-f"}, "loop", 256 * MIB, true};
const FileSystemCase TMPFS{"tmpfs", "tmpfs", {}, "size=64m", 0, true};
// Whose lseek takes every file for data, as a file system without SEEK_HOLE does.
const FileSystemCase RAMFS{"ramfs", "ramfs", {}, "", 0, false};

void PrintTo(const FileSystemCase& c, std::ostream* os) {
    *os << c.what;
}

// Whether the file system of dir tells a file's holes: one all hole says it starts with one.
bool tells_holes(const fs::path& dir) {
    const fs::path probe = dir / "hole-probe";
    const Descriptor file(open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const bool told =
        file.valid() && ftruncate(file.get(), 2 * MIB) == 0 && lseek(file.get(), 0, SEEK_HOLE) == 0;
    (void)unlink(probe.c_str());
    return told;
}

class OnFileSystem : public PacedRun {
  protected:
    void TearDown() override {
        if (mounted_) {
            unmount_work(mount_point_);
        }
        PacedRun::TearDown();
    }

    // Moves the work directory onto a file system of the kind given, made and mounted for the
    // test; skips, saying why, where none can be.
    void work_on(const FileSystemCase& file_system) {
        holes_told_ = file_system.tells_holes;
        if (file_system.type == nullptr) {
            holes_told_ = tells_holes(work_);
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting " << file_system.what << " for the test needs root";
        }
        mount_point_ = base_ / "mnt";
        fs::create_directory(mount_point_);
        std::vector<std::string> mount{"mount", "-t", file_system.type};
        if (!file_system.mkfs.empty()) {
            const fs::path image = base_ / "image";
            write_file(image, "");
            fs::resize_file(image, static_cast<std::uintmax_t>(file_system.image_size));
            std::vector<std::string> make = file_system.mkfs;
            make.push_back(image.string());
            const Result made = run_command(make);
            // 127: not found to run (Debian's e2fsprogs, xfsprogs and btrfs-progs have them).
            if (made.status == 127) {
                GTEST_SKIP() << make.front() << " is missing";
            }
            if (made.status != 0) {
                GTEST_SKIP() << make.front() << " failed (status " << made.status
                             << "): " << made.err;
            }
            mount.push_back(image.string());
        } else {
            mount.emplace_back("trimlead-test");
        }
        if (*file_system.options != '\0') {
            mount.insert(mount.begin() + 1, {"-o", file_system.options});
        }
        mount.push_back(mount_point_.string());
        const Result mounted = run_command(mount);
        if (mounted.status != 0) {
            GTEST_SKIP() << file_system.what << " cannot be mounted here: " << mounted.err;
        }
        mounted_ = true;
        work_ = mount_point_ / "work";
        fs::create_directory(work_);
    }

    // The block size of the file system the copy is on.
    off_t file_system_block() const {
        struct stat id {};
        return stat(work_.c_str(), &id) == 0 ? static_cast<off_t>(id.st_blksize) : PAGE;
    }

    bool holes_told_ = false;
    bool mounted_ = false;
    fs::path mount_point_;
};

using SparseParam = std::tuple<FileSystemCase, SparseCase>;

class SparseCopy : public OnFileSystem, public ::testing::WithParamInterface<SparseParam> {};

TEST_P(SparseCopy, IsExactAndTakesOnlyItsDataAndTheEdgesBlocks) {
    const FileSystemCase& file_system = std::get<0>(GetParam());
    const SparseCase& c = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(work_on(file_system));
    if (IsSkipped()) {
        return;
    }
    if (c.size >= GIB) {
        // Where the copy may have to be written in full.
        if (!file_system.tells_holes) {
            GTEST_SKIP() << file_system.what << " tells no holes: the copy would take "
                         << c.size / GIB << " GiB of the machine's memory";
        }
        if (file_system.type == nullptr) {
            const std::string no_room = no_room_for(base_, c.size);
            if (!no_room.empty()) {
                GTEST_SKIP() << no_room;
            }
        }
    }
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"));
    EXPECT_EQ(size_of(work_ / "out.zip"), c.size - 1);
    EXPECT_TRUE(holds_all_but_the_first_byte(work_ / "in.zip", work_ / "out.zip"));
    // Without reservations in windows, xfs lays out blocks past the data ahead of the writes.
    const std::string unreserved = linux_extra_missing(
        "fallocate, whose windows keep xfs to the "
        "data's blocks");
    if (holes_told_ && std::string(file_system.what) == "xfs" && !unreserved.empty()) {
        GTEST_SKIP() << unreserved;
    }
    if (holes_told_) {
        EXPECT_LE(allocated(work_ / "out.zip"), may_take(c, file_system_block()))
            << "the input takes " << allocated(work_ / "in.zip");
    }
}

const SparseCase SPARSE_CASES[] = {
    {"a hole at the start", 3 * MIB, {{2 * MIB + 5, MIB - 5}}},
    {"a hole in the middle", 3 * MIB + 7, {{0, MIB}, {2 * MIB + 5, MIB + 2}}},
    {"a hole at the end", 3 * MIB, {{0, MIB + 3}}},
    {"all holes", 3 * MIB, {}},
    {"holes smaller than a file system block", 64 * KIB + 3, every(1000, 900, 0, 64 * KIB + 3)},
    {"holes of a few blocks, many in one copy block", 3 * MIB,
     every(64 * KIB, 4 * KIB, 0, 3 * MIB)},
    {"data in the first byte alone", 2 * MIB, {{0, 1}}},
    {"the first byte, then a hole", 2 * MIB + 1, {{0, 1}, {2 * MIB - 4 * KIB, 4 * KIB + 1}}},
    {"a hole over the whole first read", 2 * MIB, {{MIB + 1, MIB - 1}}},
    {"a hole that ends where the first read ends", 2 * MIB, {{0, 64 * KIB}, {MIB + 1, MIB - 1}}},
    {"a hole that starts where the first read ends", 2 * MIB + 100, {{0, MIB + 1}, {2 * MIB, 100}}},
    {"a hole across the first read's end",
     2 * MIB + 3,
     {{0, MIB - 8 * KIB}, {MIB + 8 * KIB + 1, MIB - 8 * KIB + 2}}},
    {"data off every block's edge", 3 * MIB + 1, {{5000, 100}, {MIB + 3, 70000}}},
    {"a gibibyte holding 4 KiB", GIB, {{GIB / 2, 4 * KIB}}},
};

const FileSystemCase FILE_SYSTEMS[] = {WORK_DIRECTORY, EXT4, EXT4_1K, XFS, BTRFS, TMPFS, RAMFS};

std::string sparse_name(const ::testing::TestParamInfo<SparseParam>& info) {
    struct Named {
        std::string what;
    };
    const auto name = [](const char* what) {
        return case_name(::testing::TestParamInfo<Named>(Named{what}, 0));
    };
    return name(std::get<0>(info.param).what) + "_" + name(std::get<1>(info.param).what);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SparseCopy,
                         ::testing::Combine(::testing::ValuesIn(FILE_SYSTEMS),
                                            ::testing::ValuesIn(SPARSE_CASES)),
                         sparse_name);

// What another user makes in a second: an input of 15 TiB holding two pages. Only on a small file
// system made for the test, where a copy written in full fails at once for want of room, rather
// than fill the machine's disk or memory.
class HugeInput : public OnFileSystem, public ::testing::WithParamInterface<FileSystemCase> {};

TEST_P(HugeInput, TakesNoMoreThanItsData) {
    ASSERT_NO_FATAL_FAILURE(work_on(GetParam()));
    if (IsSkipped()) {
        return;
    }
    const SparseCase c{"15 TiB", 15 * TIB, {{7 * TIB + 5, 4 * KIB}, {15 * TIB - 4 * KIB, 4 * KIB}}};
    {
        const fs::path probe = work_ / "size-probe";
        const Descriptor file(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        if (ftruncate(file.get(), c.size) != 0) {
            GTEST_SKIP() << GetParam().what << " takes no file of 15 TiB: " << std::strerror(errno);
        }
        ASSERT_EQ(unlink(probe.c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"));
    EXPECT_EQ(size_of(work_ / "out.zip"), c.size - 1);
    EXPECT_TRUE(holds_all_but_the_first_byte(work_ / "in.zip", work_ / "out.zip"));
    EXPECT_LE(allocated(work_ / "out.zip"), may_take(c, file_system_block()));
}

std::string file_system_name(const ::testing::TestParamInfo<FileSystemCase>& info) {
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HugeInput, ::testing::Values(EXT4, XFS, BTRFS, TMPFS),
                         file_system_name);

// Where the input's holes are not told (a kernel or a file system without SEEK_HOLE, here its
// lseek failing with EINVAL), the copy is written in full, and is as exact.
TEST_F(Trimlead, AnInputWhoseHolesAreNotToldIsCopiedInFull) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    const SparseCase c{"a hole in the middle", 3 * MIB + 7, {{0, MIB}, {2 * MIB + 5, MIB + 2}}};
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    Io io;
    // On the input alone, so that an emulator's own calls go through.
    io.prefix =
        strace_prefix({"-o", "/dev/null", "-P", fs::canonical(work_ / "in.zip").string(), "-e",
                       "trace=lseek,_llseek", "-e", "inject=lseek,_llseek:error=EINVAL"});
    expect_run({"in.zip", "out.zip"}, saved("in.zip", "out.zip"), io);
    EXPECT_EQ(size_of(work_ / "out.zip"), c.size - 1);
    EXPECT_TRUE(holds_all_but_the_first_byte(work_ / "in.zip", work_ / "out.zip"));
    if (tells_holes(work_)) {
        EXPECT_GT(allocated(work_ / "out.zip"), may_take(c, PAGE)) << "the holes were kept";
    }
}

// A FIFO as the output takes every byte, the holes' zeros with the rest.
TEST_F(PacedRun, ASparseInputGivesAFifoEveryByte) {
    const SparseCase c{"holes", 3 * MIB + 7, {{0, MIB}, {2 * MIB + 5, MIB - 5}}};
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    ASSERT_EQ(mkfifo((work_ / "out.fifo").c_str(), 0600), 0);
    // Open first, so that trimlead's open for writing finds a reader.
    reader_.reset(open((work_ / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader_.valid());
    ASSERT_NO_FATAL_FAILURE(start_run({"in.zip", "out.fifo"}));
    std::string got(BLOCK, '\0');
    ssize_t size = 0;
    ASSERT_NO_FATAL_FAILURE(wait_for(
        [&] {
            size = read(reader_.get(), got.data(), got.size());
            return size > 0;
        },
        "trimlead writes into the FIFO"));
    got.resize(static_cast<std::size_t>(size));
    // The rest as it comes, until trimlead closes its end.
    ASSERT_EQ(fcntl(reader_.get(), F_SETFL, 0), 0);
    char chunk[65536];
    for (ssize_t more = 0; (more = read(reader_.get(), chunk, sizeof chunk)) != 0;) {
        ASSERT_GT(more, 0) << std::strerror(errno);
        got.append(chunk, static_cast<std::size_t>(more));
    }
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + saved("in.zip", "out.fifo"));
    EXPECT_EQ(digest(got), digest(read_file(work_ / "in.zip").substr(1)));
}

// A device's blocks keep what they held where they are not written: a copy onto a device writes
// the holes' zeros over them.
TEST_F(Trimlead, ASparseInputOntoADeviceOverwritesWhatItHeld) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "setting up a loop device needs root";
    }
    const fs::path disk = base_ / "disk";
    const std::string old_bytes(4 * MIB, '\xff');
    write_file(disk, old_bytes);
    Result attached = run_command({"losetup", "--find", "--show", disk.string()});
    if (attached.status != 0) {
        GTEST_SKIP() << "no loop device to be had here: " << attached.err;
    }
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const SparseCase c{"holes", 3 * MIB + 7, {{0, MIB}, {2 * MIB + 5, MIB - 5}}};
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    expect_run({"in.zip", device}, saved("in.zip", device));
    EXPECT_EQ(run_command({"losetup", "--detach", device}).status, 0);
    const std::string copy = read_file(work_ / "in.zip").substr(1);
    EXPECT_EQ(digest(read_file(disk)), digest(copy + old_bytes.substr(copy.size())));
}

// A copy that cannot be written to its end, here for a file-size limit (ulimit -f), ends as any
// copy does: said so, and removed.
struct LimitCase {
    const char* what;
    off_t size;
    std::vector<Extent> data;
    std::size_t limit;
};

class SparseCopyCutShort : public Trimlead, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SparseCopyCutShort, IsRemoved) {
    const LimitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    const std::string input = read_file(work_ / "in.zip");
    Io io;
    const std::size_t limit = c.limit;
    io.in_child = [limit] { limit_file_size(limit); };
    expect_run({"in.zip", "out.zip"}, not_written("out.zip"), io);
    EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", input}}));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SparseCopyCutShort,
    ::testing::Values(
        // Every byte of data is written; setting the size is what fails.
        LimitCase{"its last hole past the limit", 8 * MIB, {{0, MIB}}, 4 * BLOCK},
        LimitCase{
            "data past the limit after a hole", 8 * MIB, {{0, MIB}, {6 * MIB, MIB}}, 4 * BLOCK},
        LimitCase{"the limit within data after a hole",
                  8 * MIB,
                  {{0, MIB}, {3 * MIB, 2 * MIB}},
                  4 * BLOCK}),
    case_name<LimitCase>);

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Each call that asks where a hole is, moves past one or sets the copy's size, failed in turn: the
// run says which file failed it and leaves no copy.
TEST_F(Trimlead, EachFailingCallOfASparseCopyEndsInATrueMessageAndNoCopy) {
    if (!strace_works()) {
        GTEST_SKIP() << "needs strace, allowed to trace";
    }
    const SparseCase c{"holes", 5 * MIB, {{0, MIB}, {2 * MIB + 5, MIB - 5}}};
    ASSERT_NO_FATAL_FAILURE(make_sparse(work_ / "in.zip", c.size, c.data));
    const std::string input = read_file(work_ / "in.zip");
    // strace compares the names a call is given with these, so they are spelt as the run is given
    // them, links resolved.
    const std::string in = fs::canonical(work_ / "in.zip").string();
    const std::string out = (fs::canonical(work_) / "out.zip").string();
    const std::string log = (base_ / "strace.log").string();
    const std::string calls = "lseek,_llseek,ftruncate,ftruncate64";
    const auto traced = [&](const std::string& injected) {
        fs::remove(out);
        Io io;
        std::vector<std::string> options{
            "-y", "-o", log, "-P", in, "-P", out, "-e", "trace=" + calls};
        if (!injected.empty()) {
            options.insert(options.end(), {"-e", "inject=" + injected});
        }
        io.prefix = strace_prefix(options);
        return run({in, out}, io);
    };
    ASSERT_EQ(traced("").out, BANNER + saved(in, out));
    const std::string plain = read_file(log);
    for (const std::string name : {"lseek", "ftruncate"}) {
        // Under its own name or its 64-bit twin's (_llseek, ftruncate64): only one of them is
        // made on any one system.
        std::size_t made = 0;
        for (const std::string& line : lines_of(plain)) {
            if (line.find(name + "(") != std::string::npos ||
                line.find(name + "64(") != std::string::npos) {
                ++made;
            }
        }
        const std::string names = name + (name == "lseek" ? ",_llseek" : ",ftruncate64");
        ASSERT_GT(made, 0U) << name << " was never made:\n" << plain;
        for (std::size_t n = 1; n <= made; ++n) {
            const Result result = traced(names + ":error=EIO:when=" + std::to_string(n));
            const std::string failed = read_file(log);
            const std::size_t line_end = failed.find("(INJECTED)");
            ASSERT_NE(line_end, std::string::npos) << name << " #" << n << " was not failed";
            const std::size_t line_start = failed.rfind('\n', line_end) + 1;
            const std::string line = failed.substr(line_start, line_end - line_start);
            SCOPED_TRACE(line);
            const bool on_input = line.find('<' + in + '>') != std::string::npos;
            EXPECT_EQ(result.out, BANNER + (on_input ? not_read(in) : not_written(out)));
            EXPECT_EQ(digests(tree_of(work_)), digests(Tree{{"in.zip", input}}));
        }
    }
}

// The input changed mid-copy where neither a lease nor a watch tells it, and its time set back
// after: the bytes the copy counts, a hole's with the rest, are all that tell that the copy is
// none of the input's versions.
using HoldAt = std::function<void(off_t bytes)>;

struct ChangeCase {
    const char* what;
    std::function<void(const fs::path& in, const HoldAt& hold_at)> change;
};

class SparseInputChanged : public HeldRun, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(SparseInputChanged, IsToldByTheBytesCopied) {
    if (!lease_refusal_missing().empty()) {
        GTEST_SKIP() << lease_refusal_missing();
    }
    if (!tells_holes(work_)) {
        GTEST_SKIP() << "the work directory's file system tells no holes";
    }
    // Data over its first half, a hole after: the copy asks where the hole ends only once it
    // reaches it, after the change.
    const fs::path in = work_ / "in.zip";
    constexpr off_t SIZE = 8 * MIB;
    ASSERT_NO_FATAL_FAILURE(make_sparse(in, SIZE, {{0, SIZE / 2}}));
    ASSERT_EQ(refuse_leases_on(in), "");
    struct stat before {};
    ASSERT_EQ(stat(in.c_str(), &before), 0);
    start_held_run({"in.zip", "out.zip"}, COPYING, {"inotify_init1:error=EMFILE"}, refuse_leases);
    ASSERT_NO_FATAL_FAILURE(hold_once_copied(work_ / "out.zip", COPY_BLOCK));
    ASSERT_NO_FATAL_FAILURE(
        GetParam().change(in, [this](off_t bytes) { hold_once_copied(work_ / "out.zip", bytes); }));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), times, 0), 0);
    const Result result = complete();
    EXPECT_EQ(result.out, BANNER + changed("in.zip"));
    EXPECT_FALSE(fs::exists(work_ / "out.zip"));
}

INSTANTIATE_TEST_SUITE_P(
    MidCopy, SparseInputChanged,
    ::testing::Values(ChangeCase{"grown with data past its hole, and cut back once that is copied",
                                 [](const fs::path& in, const HoldAt& hold_at) {
                                     ASSERT_NO_FATAL_FAILURE(make_sparse_at(in, {{8 * MIB, MIB}}));
                                     ASSERT_NO_FATAL_FAILURE(hold_at(8 * MIB));
                                     ASSERT_EQ(truncate(in.c_str(), 8 * MIB), 0);
                                 }},
                      ChangeCase{"cut within its hole",
                                 [](const fs::path& in, const HoldAt&) {
                                     ASSERT_EQ(truncate(in.c_str(), 6 * MIB), 0);
                                 }},
                      ChangeCase{"grown by a hole",
                                 [](const fs::path& in, const HoldAt&) {
                                     ASSERT_EQ(truncate(in.c_str(), 12 * MIB), 0);
                                 }}),
    case_name<ChangeCase>);

}  // namespace

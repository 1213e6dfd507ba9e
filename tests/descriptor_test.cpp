// Tells one file from another as the same-file refusal does: by device and inode, and a device by
// the device it stands for, whatever the names.
#include "repair/streams.h"
#include "tests/case_name.h"

#include <ostream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace {

using case_printing::operator<<;

// Checks same_file on made-up stat structures, so no device node has to be created on disk. Each
// case pairs two Nodes with the expected answer; stat_of turns them into the structures the test
// compares.
struct Node {
    mode_t type;
    dev_t device;
    ino_t inode;
    // The last case sets this on regular files too, where it must not count.
    dev_t stands_for;  // st_rdev, for a device node
};

struct SameFileCase {
    const char* what;
    Node a;
    Node b;
    bool same;
};

struct stat stat_of(const Node& node) {
    struct stat file {};
    // The permission bits are added to the type because a real st_mode holds both.
    file.st_mode = node.type | 0644;
    file.st_dev = node.device;
    file.st_ino = node.inode;
    file.st_rdev = node.stands_for;
    return file;
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, TellsOneFileFromAnother) {
    const SameFileCase& c = GetParam();
    EXPECT_EQ(same_file(stat_of(c.a), stat_of(c.b)), c.same);
    // Asked again with the sides swapped, since the answer must not depend on which file comes
    // first.
    EXPECT_EQ(same_file(stat_of(c.b), stat_of(c.a)), c.same);
}

// As st_dev this is the file system holding a node, not the device the node stands for.
const dev_t DISK = makedev(8, 1);
const dev_t LOOP = makedev(7, 0);

// The character device pair differs in st_dev and in inode, 40 against 9, yet matches because both
// stand for (1, 5). Block and character devices are numbered separately, so an equal (7, 0) under
// different types is no match.
INSTANTIATE_TEST_SUITE_P(
    Nodes, SameFile,
    ::testing::Values(
        SameFileCase{
            "one file under two names", {S_IFREG, DISK, 12, 0}, {S_IFREG, DISK, 12, 0}, true},
        SameFileCase{"two files", {S_IFREG, DISK, 12, 0}, {S_IFREG, DISK, 13, 0}, false},
        SameFileCase{"one inode number on two file systems",
                     {S_IFREG, DISK, 12, 0},
                     {S_IFREG, makedev(8, 2), 12, 0},
                     false},
        SameFileCase{
            "two nodes of one disk", {S_IFBLK, DISK, 40, LOOP}, {S_IFBLK, DISK, 41, LOOP}, true},
        SameFileCase{"two nodes of one character device",
                     {S_IFCHR, DISK, 40, makedev(1, 5)},
                     {S_IFCHR, makedev(0, 5), 9, makedev(1, 5)},
                     true},
        SameFileCase{"nodes of two devices",
                     {S_IFCHR, DISK, 40, makedev(1, 3)},
                     {S_IFCHR, DISK, 41, makedev(1, 5)},
                     false},
        SameFileCase{"a block and a character device of one number",
                     {S_IFBLK, DISK, 40, LOOP},
                     {S_IFCHR, DISK, 41, LOOP},
                     false},
        SameFileCase{"regular files are never taken by their device field",
                     {S_IFREG, DISK, 12, LOOP},
                     {S_IFREG, DISK, 13, LOOP},
                     false}),
    case_name<SameFileCase>);

}  // namespace

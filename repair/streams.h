// Which file is which: the same-file question, and the files the standard streams are.
#ifndef TRIMLEAD_REPAIR_STREAMS_H
#define TRIMLEAD_REPAIR_STREAMS_H

#include <optional>

#include <sys/stat.h>

#include "repair/outcome.h"

// Whether two stats are of one file: the same device and inode, whatever the names. Two nodes of
// one device (a second node made with mknod for a disk) are one file too: what is written through
// either reaches the same bytes.
inline bool same_file(const struct stat& a, const struct stat& b) {
    const bool same_device =
        (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) || (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode));
    return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
           (same_device && a.st_rdev == b.st_rdev);
}

// Why nothing may be printed on standard output: it is the input's own file or pipe
// (`trimlead in.zip out.zip >> in.zip`), and a message would be written into the damaged file.
// A terminal or /dev/null may be both, harmlessly. nullopt when the messages may go there.
std::optional<Outcome> input_refusal(const struct stat& input);

// The same, asked of the input's name before it is opened, so that not even the banner goes into
// it. The pass asks again of the file it opens, for one put under the name in between.
std::optional<Outcome> input_name_refusal(const char* input_name);

// Why the file output may not take the copy of input: it is the input, standard output (where
// the messages go, unless it is the null device, which drops both), or the pipe standard input
// comes from (which this run never reads, so it would fill and wait for ever). nullopt when it
// may.
std::optional<Outcome> output_refusal(const struct stat& input, const struct stat& output);

#endif

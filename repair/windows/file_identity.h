// Which file is which on Windows: a file's volume and index, whatever name or link led to it.
#ifndef TRIMLEAD_REPAIR_WINDOWS_FILE_IDENTITY_H
#define TRIMLEAD_REPAIR_WINDOWS_FILE_IDENTITY_H

#include <optional>

#include <windows.h>

#include "repair/outcome.h"

// A file on a disk as the system tells it apart: its volume's serial number and its identifier on
// that volume, the same through every hard link, symbolic link, junction, short name or spelling.
struct FileIdentity {
    unsigned long long volume = 0;  // 0: a volume the system did not name (wine's redirections)
    unsigned char id[16] = {};
    // What the file holds now, -1 where the system does not say: the evidence that stands in for
    // a volume left unnamed.
    long long size = -1;
    long long written_at = -1;
    bool known = false;  // false for a pipe, a device, or a file the system told nothing of
};

// One file: the same identifier on the same volume. A handle that wine makes from a redirection
// of its host's shell names no volume, nor do some of its file systems (tmpfs): there the same
// identifier with the same size and time of the last write is taken for the same file, since
// taking it for another could let a message be written into the damaged file.
bool same_file(const FileIdentity& a, const FileIdentity& b) noexcept;

// The identity of the file open at handle; unknown unless it is a file on a disk.
FileIdentity identity_of(HANDLE handle) noexcept;

// The identity of the file path names, asked through an open that reads only its attributes: such
// an open is let through whatever sharing another program's handle allows, so it tells which file
// a refused open met. Only for choosing what to say: the name may lead elsewhere by the time
// anything else opens it.
FileIdentity identity_of_path(const wchar_t* path) noexcept;

// Why nothing may be printed on standard output: the input is the file standard output writes
// (`trimlead in.zip out.zip >> in.zip`). nullopt when the messages may go there.
std::optional<Outcome> input_refusal(const FileIdentity& input) noexcept;

// Whether the file is the run's own standard input's or standard error's, which hold it open as
// another program would: an open that shares too little is refused for the run's own sake.
bool is_own_stream(const FileIdentity& file) noexcept;

// Why the output may not take the copy: it is the input, or standard output's file, or the
// console standard output writes to. nullopt when it may.
std::optional<Outcome> output_refusal(const FileIdentity& input, HANDLE output) noexcept;

#endif

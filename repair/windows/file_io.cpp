// The calls that move a file's bytes, made on the handle behind the C library's descriptor.
#include "repair/file_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <io.h>
#include <sys/types.h>
#include <windows.h>

#include "repair/windows/handle.h"

namespace {

// One call moves at most this much: the count is a DWORD, and a read of more than the block is
// never asked.
constexpr std::size_t LARGEST_CALL = std::size_t{1} << 30;

DWORD call_size(std::size_t size) {
    return static_cast<DWORD>(std::min(size, LARGEST_CALL));
}

// A pipe whose writer has gone, or a read at the file's end, is the end of the input. A message
// pipe's message longer than the read gives what was read, and the rest at the next read.
ssize_t read_result(BOOL done, DWORD got) {
    const DWORD error = done != FALSE ? ERROR_SUCCESS : GetLastError();
    if (done != FALSE || error == ERROR_MORE_DATA) {
        return static_cast<ssize_t>(got);
    }
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace

ssize_t read_some(int fd, char* data, std::size_t size) {
    const HANDLE file = handle_of(fd);
    for (;;) {
        DWORD got = 0;
        const BOOL done = ReadFile(file, data, call_size(size), &got, nullptr);
        // A named or anonymous pipe's writer may write nothing (an empty message): its end is
        // only its closing. Anything else that calls itself a pipe (a socket, wine's view of a
        // host's FIFO) ends at a read of nothing.
        if (done == FALSE || got > 0 || size == 0 || GetFileType(file) != FILE_TYPE_PIPE ||
            GetNamedPipeInfo(file, nullptr, nullptr, nullptr, nullptr) == FALSE) {
            return read_result(done, got);
        }
    }
}

ssize_t read_some_at(int fd, char* data, std::size_t size, off_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD got = 0;
    const BOOL done = ReadFile(handle_of(fd), data, call_size(size), &got, &at);
    return read_result(done, got);
}

ssize_t write_some(int fd, const char* data, std::size_t size) {
    DWORD put = 0;
    if (WriteFile(handle_of(fd), data, call_size(size), &put, nullptr) == FALSE) {
        return -1;
    }
    return static_cast<ssize_t>(put);
}

off_t seek(int fd, off_t offset, int whence) {
    const DWORD method = whence == SEEK_SET   ? FILE_BEGIN
                         : whence == SEEK_CUR ? FILE_CURRENT
                                              : FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER at{};
    if (SetFilePointerEx(handle_of(fd), distance, &at, method) == FALSE) {
        return -1;
    }
    return static_cast<off_t>(at.QuadPart);
}

bool set_size(int fd, off_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end) != 0;
}

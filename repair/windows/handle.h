// The Win32 handle behind one of the C library's descriptors.
#ifndef TRIMLEAD_REPAIR_WINDOWS_HANDLE_H
#define TRIMLEAD_REPAIR_WINDOWS_HANDLE_H

#include <io.h>
#include <windows.h>

// INVALID_HANDLE_VALUE for a descriptor that holds none.
inline HANDLE handle_of(int fd) noexcept {
    // The C library keeps each handle as an integer.
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
}

#endif

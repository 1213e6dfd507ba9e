// The run's text as POSIX systems take it: bytes, whatever the terminal makes of them.
#include "repair/console.h"

#include <cstddef>
#include <cstdio>

void write_text(std::FILE* stream, const char* text, std::size_t size) {
    (void)std::fwrite(text, 1, size, stream);
}

// How the run's text reaches standard output and standard error.
#ifndef TRIMLEAD_REPAIR_CONSOLE_H
#define TRIMLEAD_REPAIR_CONSOLE_H

#include <cstddef>
#include <cstdio>

// Writes size bytes of UTF-8 text (the names as given, or the tool's own ASCII) on stream: as
// they stand where the system takes bytes, as the characters they spell on a Windows console. A
// stream that cannot take them changes nothing: what the write returns is not looked at.
void write_text(std::FILE* stream, const char* text, std::size_t size);

#endif

// How the messages print a file name: as it stands, less what could fake a line or drive a
// terminal.
#ifndef TRIMLEAD_REPAIR_PRINTABLE_NAME_H
#define TRIMLEAD_REPAIR_PRINTABLE_NAME_H

#include <cstdio>

// Prints format on stream, each "%s" in it taking the next of the names, in its printable form:
// unchanged unless it holds control bytes or line separators, which are written as escapes (\n,
// \t, \033, \342\200\250, ...), so that no name can start a line of its own or send commands
// to the terminal. Nothing else in format is special. Allocates nothing, so that a run short of
// memory still prints its outcome. Names are never part of a format: they are only ever data here.
void print_message(std::FILE* stream, const char* format, const char* first_name,
                   const char* second_name = nullptr);

#endif

// How the messages print a file name: as it stands, less what could fake a line or drive a
// terminal.
#ifndef TRIMLEAD_REPAIR_PRINTABLE_NAME_H
#define TRIMLEAD_REPAIR_PRINTABLE_NAME_H

#include <string>

// name unchanged unless it holds control bytes or line separators, which are written as escapes
// (\n, \t, \033, \342\200\250, ...), so that no name can start a line of its own or send
// commands to the terminal.
std::string printable_name(const char* name);

#endif

// The front end of trimlead: the banner, the dispatch on the names given, the output's name.
#ifndef TRIMLEAD_CLI_CLI_H
#define TRIMLEAD_CLI_CLI_H

// Writes the nine banner lines that open every run.
void print_banner();

// The name of the repaired copy: output_name unchanged when one was given (not null), otherwise
// "Fixed_" followed by the whole input name, directory part included. Never cut, whatever the
// length: a name too long for the system is refused when the copy is created. Made in memory of
// its own, which the caller frees with std::free; null when there is no memory to be had.
char* make_output_name(const char* input_name, const char* output_name);

// Runs the tool on the process's arguments. Every outcome is reported on standard output, so the
// exit status is 0 on every path.
int trimlead_main(int argc, char* argv[]);

#endif

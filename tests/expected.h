// What a run prints, byte for byte, and the inputs the tests give it, on every system.
#ifndef TRIMLEAD_TESTS_EXPECTED_H
#define TRIMLEAD_TESTS_EXPECTED_H

#include <cstddef>
#include <string>

// Each line ends as the system's text does: LF, or on Windows CR LF.
extern const std::string BANNER;
extern const std::string USAGE_NO_NAME;
extern const std::string USAGE_TOO_MANY_NAMES;

std::string saved(const std::string& in, const std::string& out);
std::string not_opened(const std::string& in);
std::string not_created(const std::string& out);
std::string not_read(const std::string& in);
std::string not_written(const std::string& out);
std::string same_file(const std::string& in, const std::string& out);
std::string is_stdout(const std::string& name);
std::string is_stdin(const std::string& out);
std::string empty(const std::string& in);
std::string in_use(const std::string& name);
std::string changed(const std::string& in);

// The size of the blocks trimlead copies in; the tests put sizes around it.
constexpr std::size_t BLOCK = std::size_t{1} << 20;

// A damaged archive: a stray NUL, then bytes that a text-mode copy would change.
extern const std::string ZIP;
extern const std::string REPAIRED;

// size bytes that differ from their neighbours, so that a lost or doubled block shows.
std::string pattern(std::size_t size = 3 * BLOCK + 7);

#endif

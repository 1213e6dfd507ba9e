// The repaired copy's file, from its opening to its closing: the one file a run may write, and the
// one a failed or interrupted run removes.
#ifndef TRIMLEAD_REPAIR_OUTPUT_H
#define TRIMLEAD_REPAIR_OUTPUT_H

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

enum class OutputStatus {
    opened,
    not_created,
    same_file,
    is_stdout,
    not_emptied,
    locked,  // another run is writing it
    moved    // removed or replaced while it was being opened; only seen inside open
};

// Whether id is the file or pipe that standard output goes to, where the messages go.
bool is_standard_output(const struct stat& id);

// One output per run. A regular file is locked (flock) before it is emptied and until it is
// closed, so that two runs never write one file; a run that finds it locked leaves it alone. Once
// it holds the lock and has created or emptied the file, the output is claimed: from then on a
// failure or an interruption empties it and removes it, rather than leave half a copy.
class Output {
  public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // An output still open was not finished: it is abandoned.
    ~Output();

    // Opens name for writing. A new file gets the input's permission bits (less the umask), as cp
    // gives them. An existing file is opened without emptying it, so that the input or standard
    // output under another name is refused before a byte of it is lost; only then is it emptied.
    // A link is followed, and created where it leads when it leads nowhere.
    OutputStatus open(const char* name, const struct stat& input_id);

    int descriptor() const { return fd_; }

    // Closes the file: writing is not done until closing succeeded. On failure it is abandoned.
    bool close();

    // Empties the claimed file, then removes it if its name still leads to that very file, and
    // closes it. A device or a FIFO is only closed.
    void abandon();

  private:
    OutputStatus open_once(const char* name, const struct stat& input_id, mode_t mode);
    OutputStatus take(const struct stat& input_id, bool created);

    int fd_ = -1;
    std::string removal_name_;  // where the links from the name given end
};

#endif

// The repaired copy's file on Windows, from its opening to its closing: the one file a run may
// write, and the one a failed or interrupted run empties, and removes where the run created it.
#ifndef TRIMLEAD_REPAIR_WINDOWS_OUTPUT_H
#define TRIMLEAD_REPAIR_WINDOWS_OUTPUT_H

#include <optional>

#include <windows.h>

#include "repair/descriptor.h"
#include "repair/one_per_process.h"
#include "repair/outcome.h"
#include "repair/windows/file_identity.h"

// One output per process (see OnePerProcess): the console's handler removes the one claimed. The
// file is opened sharing nothing, so that no second run, nor any other program, writes or reads
// it until it is closed; a run that finds it so held leaves it alone. Once the file is created or
// emptied, the output is claimed: from then on a failure or an interruption removes it through
// its handle if this run created it, or empties it, rather than leave half a copy. A file the run
// created is marked for removal until it is saved, so that even a run the system ends at once
// leaves none. Every change of the claim is made with the console's handler held off (see
// HeldInterruptions).
class Output : OnePerProcess<Output> {
  public:
    Output() = default;
    // An output still open was not finished: it is abandoned.
    ~Output();

    // Opens name for writing: created, or an existing file opened without emptying it, so that
    // the input or standard output's file under another name is refused before a byte of it is
    // lost; only then is it emptied. A link is followed, and its file created where it leads when
    // it leads nowhere. nullopt once it is open; otherwise why it was refused.
    std::optional<Outcome> open(const char* name, const FileIdentity& input);

    // The C library's descriptor for the file's handle, for the copy's writes.
    int descriptor() const { return fd_.get(); }

    // Closes the file: writing is not done until closing succeeded. A handle the system failed to
    // close is its own no more, so a failure here is only told.
    bool close();

    // Removes the claimed file if this run created it, empties it otherwise, and closes it. A
    // device or a pipe is only closed.
    void abandon();

    // Removes or empties the output a run has claimed, as abandon does, and leaves it open: the
    // console's handler runs it while the run's thread is stopped.
    static void remove_claimed();

  private:
    std::optional<Outcome> claim(HANDLE file, bool created, const FileIdentity& input);

    Descriptor fd_;
};

#endif

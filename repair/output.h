// The repaired copy's file, from its opening to its closing: the one file a run may write, and the
// one a failed or interrupted run removes.
#ifndef TRIMLEAD_REPAIR_OUTPUT_H
#define TRIMLEAD_REPAIR_OUTPUT_H

#include <climits>
#include <cstddef>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

#include "repair/descriptor.h"
#include "repair/one_per_process.h"
#include "repair/outcome.h"

// Room for the last part of a name, as long as the system takes it.
constexpr std::size_t ENTRY_SIZE = NAME_MAX + 1;

// One output per process (see OnePerProcess): the signal handler removes the one claimed. A regular
// file is locked (flock) before it is emptied and until it is closed, so that two runs never write
// one file; a run that finds it locked leaves it alone. Once it holds the lock and has created or
// emptied the file, the output is claimed: from then on a failure or an interruption empties it and
// removes it, rather than leave half a copy. Every change of the claim is made with the caught
// signals held off, so the handler never sees half of one.
class Output : OnePerProcess<Output> {
  public:
    Output() = default;
    // An output still open was not finished: it is abandoned.
    ~Output();

    // Opens name for writing. A new file gets the input's permission bits (less the umask), as cp
    // gives them, whatever kind of file the input is, but only once it is saved: until then its
    // group and others have none, so that nobody else reads a private input's copy or locks the
    // copy before this run does. An existing file is opened without emptying it, so that the input
    // or standard output under another name is refused before a byte of it is lost; only then is it
    // emptied. A link is followed by the kernel, under the protections it gives the shell's `>`,
    // and its file created where it leads when it leads nowhere. nullopt once it is open; otherwise
    // why it was refused.
    std::optional<Outcome> open(const char* name, const struct stat& input_stat);

    int descriptor() const { return fd_.get(); }

    // Closes the file: writing is not done until closing succeeded. On failure it is abandoned.
    bool close();

    // Empties the claimed file, then removes it if its name still leads to that very file, and
    // closes it. A device or a FIFO is only closed.
    void abandon();

    // Empties and removes the output a run has claimed, as abandon does, and leaves it open. Only
    // async-signal-safe calls: the signal handler runs it.
    static void remove_claimed();

  private:
    std::optional<Outcome> open_once(const char* name, const struct stat& input_stat, mode_t mode);
    std::optional<Outcome> claim(const struct stat& input_stat, bool created);
    std::optional<Outcome> give_up(std::optional<Outcome> why, bool remove);
    bool name_leads_to(const struct stat& file_stat) const;
    bool is_this_file(const struct stat& file_stat) const;
    void remove_file() const;

    Descriptor fd_;
    // Where the file is named: entry_ in directory_ (the working directory while directory_
    // holds none), held from the open on, so that no later check or removal walks the path again.
    const char* name_ = nullptr;  // as given, the caller's
    Descriptor directory_;
    char entry_[ENTRY_SIZE] = {};
    dev_t device_ = 0;  // of the file claimed
    ino_t inode_ = 0;
    bool removable_ = false;  // entry_ in directory_ names the file: a failure may remove it
    bool again_ = false;      // the name no longer led to the file opened: open starts over
    bool waited_ = false;     // an open has waited for another program to let the file go
    // A file this run created is open to its owner alone until the copy is saved, and then gets
    // the input's permission bits less the umask.
    bool private_until_saved_ = false;
    mode_t saved_mode_ = 0;
};

#endif

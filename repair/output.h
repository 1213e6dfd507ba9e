// The repaired copy's file, from its opening to its closing: the one file a run may write, and the
// one a failed or interrupted run empties, and removes where the run created it.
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
// emptied the file, the output is claimed: from then on a failure or an interruption empties it,
// rather than leave half a copy, and removes it if this run created it; a file that was there
// before the run keeps its name, inode, owner, mode and links. Every change of the claim is made
// with the caught signals held off, so the handler never sees half of one.
class Output : OnePerProcess<Output> {
  public:
    Output() = default;
    // An output still open was not finished: it is abandoned.
    ~Output();

    // How many descriptors open holds for name until the close: the file's, and its directory's
    // when the name has one.
    static int descriptors_for(const char* name);

    // Opens name for writing. A new file gets the input's permission bits (less the umask), as cp
    // gives them, whatever kind of file the input is, but only once it is saved: until then its
    // group and others have none, so that nobody else reads a private input's copy or locks the
    // copy before this run does. An existing file is opened without emptying it, so that the input
    // or standard output under another name is refused before a byte of it is lost; only then is it
    // emptied. A link is followed by the kernel, under the protections it gives the shell's `>`,
    // and its file created where it leads when it leads nowhere. input_opened, when given, tells
    // whether the input has been opened for writing since the run began to read it: asked once an
    // existing file is open, before anything of it is touched, where a yes means the open itself
    // opened the input (a FUSE view of it, such as bindfs). nullopt once it is open; otherwise why
    // it was refused.
    std::optional<Outcome> open(const char* name, const struct stat& input_stat,
                                bool (*input_opened)() = nullptr);

    int descriptor() const { return fd_.get(); }

    // Closes the file: writing is not done until closing succeeded. On failure it is abandoned.
    bool close();

    // Removes the claimed file if this run created it and its name still leads to that very
    // file, empties it, and closes it. A device or a FIFO is only closed.
    void abandon();

    // Removes and empties the output a run has claimed, as abandon does, and leaves it open. Only
    // async-signal-safe calls: the signal handler runs it.
    static void remove_claimed();

  private:
    // What one attempt at opening came to: the file claimed; refused, why saying for what; or
    // found no longer under the name given, when open starts over.
    struct Attempt {
        enum class Kind { claimed, refused, start_over };
        // Implicit: most of the ways an attempt ends are a refusal, returned as its outcome.
        Attempt(Outcome refusal) : kind(Kind::refused), why(refusal) {}
        static Attempt claimed() { return Attempt(Kind::claimed); }
        static Attempt start_over() { return Attempt(Kind::start_over); }

        Kind kind;
        Outcome why = Outcome::not_created;

      private:
        explicit Attempt(Kind k) : kind(k) {}
    };

    Attempt open_once(const char* name, const struct stat& input_stat, mode_t mode);
    Attempt claim(const struct stat& input_stat, bool created);
    Attempt give_up(Attempt why, const struct stat* remove);
    bool opened_the_input() const { return input_opened_ != nullptr && input_opened_(); }
    bool name_leads_to(const struct stat& file_stat) const;
    struct stat claimed_file() const;
    void remove_file() const;
    bool fail_to_close();

    Descriptor fd_;
    // Where the file is named: entry_ in directory_ (the working directory while directory_
    // holds none), held from the open on, so that no later check or removal walks the path again.
    const char* name_ = nullptr;  // as given, the caller's
    bool (*input_opened_)() = nullptr;
    Descriptor directory_;
    char entry_[ENTRY_SIZE] = {};
    // The name in directory_ that the removal moves the file to before it judges it (see
    // remove_entry in output.cpp): this process's own, made before any signal can need it.
    char aside_[ENTRY_SIZE] = {};
    dev_t device_ = 0;  // of the file claimed
    ino_t inode_ = 0;
    bool named_ = false;    // entry_ in directory_ names the file
    bool created_ = false;  // by this run: a failure removes it
    bool waited_ = false;   // an open has waited for another program to let the file go
    // A file this run created is open to its owner alone until the copy is saved, and then gets
    // the input's permission bits less the umask.
    bool private_until_saved_ = false;
    mode_t saved_mode_ = 0;
    // The file as it was just before a close that no second descriptor backed: a failed close
    // touches it again only while it is still so.
    struct stat at_close_ {};
    bool at_close_known_ = false;
};

#endif

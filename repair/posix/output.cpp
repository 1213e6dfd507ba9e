// Opens the copy's file without losing what it held too early, and undoes the copy on failure.
#include "repair/output.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "repair/descriptor.h"
#include "repair/file_names.h"
#include "repair/interrupt.h"
#include "repair/streams.h"

namespace {

// The output this run is writing, from the moment it created or emptied it until the copy is
// closed. The signal handler reads it.
std::atomic<const Output*> claimed{nullptr};

static_assert(std::atomic<const Output*>::is_always_lock_free, "a signal handler takes the claim");

// Takes the advisory lock that keeps a second run, or any program that locks the file, off it.
// Only a lock that another holds says no: a file system that cannot lock (no locks at all, or an
// error, as some FUSE file systems answer) still takes the copy, and the run goes on as if it held
// the lock. Only async-signal-safe calls.
bool lock(int fd) {
    return retry_interrupted([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 ||
           errno != EWOULDBLOCK;
}

// Where a name kept with directory is taken from: that directory, or the working directory while
// it holds none.
int base(const Descriptor& directory) {
    return directory.valid() ? directory.get() : AT_FDCWD;
}

// Whether the entry called name in directory is the file described by file_stat, not a link to it
// nor another file put there. Only async-signal-safe calls.
bool entry_is(const Descriptor& directory, const char* name, const struct stat& file_stat) {
    struct stat entry {};
    return fstatat(base(directory), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           entry.st_dev == file_stat.st_dev && entry.st_ino == file_stat.st_ino;
}

// Splits path into the directory it is in, held open, and its last part, copied into entry: that
// directory is resolved once, so that no later act on the entry walks the path again. The working
// directory holds a path without a slash. False when the directory cannot be opened, or the path
// is longer than the system takes (which it would refuse as well). Nothing is allocated: a run
// short of memory still gets as far as its message.
bool hold_directory_of(const char* path, Descriptor& directory, char (&entry)[ENTRY_SIZE]) {
    const std::size_t size = std::strlen(path);
    const char* const slash = std::strrchr(path, '/');
    const char* const last = slash != nullptr ? slash + 1 : path;
    const std::size_t last_size = size - static_cast<std::size_t>(last - path);
    if (size >= PATH_MAX || last_size >= ENTRY_SIZE) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(entry, last, last_size + 1);
    if (slash == nullptr) {
        directory.reset();
        return true;
    }
    char directory_path[PATH_MAX];
    const std::size_t directory_size = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(directory_path, path, directory_size);
    directory_path[directory_size] = '\0';
    directory.reset(retry_interrupted(
        [&] { return ::openat(AT_FDCWD, directory_path, held_directory_flags()); }));
    return directory.valid();
}

// Finds where the file open at fd is named, from the kernel's own record of the path it was
// opened by (a link's text is never read: another user may change it meanwhile), and checks that
// the entry there is that very file. False for a file no name leads to any more (removed, or
// renamed since) and where the system keeps no such record.
bool locate(int fd, const struct stat& file_stat, Descriptor& directory,
            char (&entry)[ENTRY_SIZE]) {
    char path[PATH_MAX];
    if (!opened_path(fd, path)) {
        return false;
    }
    // What was held names a link, not the file: let go first, so that finding the file takes no
    // descriptor more than the run counted on.
    directory.reset();
    return hold_directory_of(path, directory, entry) && entry_is(directory, entry, file_stat);
}

// Removes the entry called name in directory if it is the file described by file_stat, and leaves
// whatever else bears the name. A check and an unlink of one name leave a gap between them, and a
// file renamed onto the name in that gap would be the one removed: so the entry is moved, in one
// step, to the private name aside in the same directory, and only what is found there is judged.
// The file is removed from there; anything else goes back under its name, unless a file took
// that name meanwhile, when it stays under aside. Where the file system renames only by replacing
// (or aside is taken), the entry is checked and removed by name. Only async-signal-safe calls.
void remove_entry(const Descriptor& directory, const char* name, const char* aside,
                  const struct stat& file_stat) {
    if (!entry_is(directory, name, file_stat)) {
        return;
    }
    const int at = base(directory);
    if (!rename_unless_there(at, name, aside)) {
        if (entry_is(directory, name, file_stat)) {
            (void)unlinkat(at, name, 0);
        }
        return;
    }
    if (entry_is(directory, aside, file_stat)) {
        (void)unlinkat(at, aside, 0);
    } else {
        (void)rename_unless_there(at, aside, name);
    }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file described by view shows the input's size and times to the nanosecond, as a
// view of the input does (bindfs, a FUSE mirror), under numbers of its own.
bool shows_the_input(const struct stat& view, const struct stat& input) {
    return S_ISREG(view.st_mode) && view.st_size == input.st_size &&
           same_time(view.st_mtim, input.st_mtim);
}

// Whether the file described by now is the one described by then, neither written, cut nor
// changed in any other way since.
bool unchanged(const struct stat& now, const struct stat& then) {
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           same_time(now.st_mtim, then.st_mtim) && same_time(now.st_ctim, then.st_ctim);
}

// An existing output, or the file a link leads to, created where it leads nowhere: opened for
// writing without emptying it.
constexpr int OPEN_OR_CREATE = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

// Clears the O_NONBLOCK an open was made with, so that the copy's writes wait as they should.
bool wait_on_writes(int fd) {
    const int flags = retry_interrupted([fd] { return fcntl(fd, F_GETFL); });
    return flags != -1 &&
           ((flags & O_NONBLOCK) == 0 ||
            retry_interrupted([&] { return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); }) == 0);
}

int open_retrying(const Descriptor& directory, const char* name, int flags, mode_t mode = 0) {
    return retry_interrupted([&] { return ::openat(base(directory), name, flags, mode); });
}

}  // namespace

Output::~Output() {
    if (fd_.valid()) {
        abandon();
    }
}

int Output::descriptors_for(const char* name) {
    return std::strchr(name, '/') != nullptr ? 2 : 1;
}

std::optional<Outcome> Output::open(const char* name, const struct stat& input_stat,
                                    bool (*input_opened)()) {
    name_ = name;
    input_opened_ = input_opened;
    // Refused before any open for writing, which the input may not allow (read-only, a running
    // program) and which tells watchers of the input that it was written. Asked again of the
    // file opened, for one put there meanwhile.
    struct stat named {};
    if (stat(name, &named) == 0) {
        if (const std::optional<Outcome> refused = output_refusal(input_stat, named)) {
            return *refused;
        }
    }
    // A new copy gets the input's permission bits, less the umask, as cp gives them: a device's
    // or a FIFO's too, for their data may be as private as a file's. The umask is read here, with
    // no other thread running that could create a file under the one set meanwhile.
    const mode_t mode = input_stat.st_mode & 0777;
    const mode_t mask = umask(0);
    (void)umask(mask);
    saved_mode_ = mode & ~mask;
    // A run that fails removes its file, perhaps between this run's opening it and locking it:
    // this run then starts over with what the name leads to by then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        private_until_saved_ = false;
        const Attempt result = open_once(name, input_stat, mode);
        if (result.kind == Attempt::Kind::claimed) {
            return std::nullopt;
        }
        if (result.kind == Attempt::Kind::refused) {
            return result.why;
        }
    }
    // The name never led to the file opened through it (a link to a deleted file, as
    // /dev/fd/N can be, or one replaced again and again).
    return Outcome::not_created;
}

Output::Attempt Output::open_once(const char* name, const struct stat& input_stat, mode_t mode) {
    // The directory the name is in is resolved once and held: the file is created there, and
    // found there again by every later check and by the removal, whatever is moved meanwhile.
    if (!hold_directory_of(name, directory_, entry_)) {
        return Outcome::not_created;
    }
    {
        // From its creation on, a new file is this run's to remove: no interruption between.
        const HeldInterruptions held;
        fd_.reset(open_retrying(directory_, entry_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                mode & S_IRWXU));
        if (fd_.valid()) {
            private_until_saved_ = (saved_mode_ & (S_IRWXG | S_IRWXO)) != 0;
            return claim(input_stat, true);
        }
    }
    if (errno != EEXIST) {
        return Outcome::not_created;
    }
    // Something is there: a file, or a link that the kernel follows as it does for the shell's
    // `>`, with the protections it gives links, files and FIFOs in shared directories. O_CREAT is
    // what those protections hang on, and it creates the file a link that leads nowhere names.
    // Nothing is emptied yet: the file may be the input, or standard output, under another name.
    {
        // Without waiting first, so that a file this open creates is claimed before an
        // interruption can come between. The kernel does not say whether it created the file
        // (a link that led nowhere) or opened one there already (one another user may have
        // pointed the link at meanwhile): the file is taken as one that was there, never removed,
        // and one it created keeps its owner's bits alone.
        const HeldInterruptions held;
        fd_.reset(open_retrying(directory_, entry_, OPEN_OR_CREATE | O_NONBLOCK, mode & S_IRWXU));
        if (fd_.valid() && wait_on_writes(fd_.get())) {
            return claim(input_stat, false);
        }
        if (fd_.valid()) {
            fd_.reset();
            return Outcome::not_created;
        }
    }
    if (errno != ENXIO && errno != EWOULDBLOCK) {
        return Outcome::not_created;
    }
    // The input's lease broke: by this very open, of a view of the input (the input is then
    // opened again only to be refused), or by a writer of the input meanwhile, ...
    if (opened_the_input()) {
        struct stat view {};
        return fstatat(base(directory_), entry_, &view, 0) == 0 && shows_the_input(view, input_stat)
                   ? Outcome::same_file
                   : Outcome::changed;
    }
    // ... or a FIFO with no reader yet, or a file another program holds a lease on: waited for as
    // `>` waits, and the run can be interrupted meanwhile. Only once in all: a program that puts
    // another file it holds under the name each time the wait ends would keep the run waiting
    // for good, and the file it keeps there is in use. The kernel's checks were passed by the
    // open before; this one creates nothing, so that an interruption cannot leave a file behind.
    if (waited_) {
        return Outcome::locked;
    }
    waited_ = true;
    fd_.reset(open_retrying(directory_, entry_, OPEN_OR_CREATE & ~O_CREAT));
    if (!fd_.valid() && errno != ENOENT) {
        return Outcome::not_created;
    }
    if (!fd_.valid()) {
        return Attempt::start_over();
    }
    const HeldInterruptions held;
    return claim(input_stat, false);
}

// Checks who the file just opened is, finds where it is named, locks it, empties it and claims
// it: claimed once it is the run's to write. created: the open made it (O_EXCL). Closes it on a
// refusal (removing it first when this run created it), and starts over where the name no longer
// leads to it. Called with the caught signals held off.
Output::Attempt Output::claim(const struct stat& input_stat, bool created) {
    struct stat opened {};
    if (fstat(fd_.get(), &opened) != 0) {
        // Made by this very open an instant ago, with the signals held off: removed by name, as
        // nothing else can tell the file.
        if (created) {
            (void)unlinkat(base(directory_), entry_, 0);
        }
        return give_up(Outcome::not_created, nullptr);
    }
    // This process's own name in the file's directory, for the removal: the inode keeps apart
    // two runs of one process number on two machines sharing the directory.
    const int aside_size =
        std::snprintf(aside_, sizeof aside_, ".trimlead-%ld-%llu.removing",
                      static_cast<long>(getpid()), static_cast<unsigned long long>(opened.st_ino));
    if (aside_size < 0 || static_cast<std::size_t>(aside_size) >= sizeof aside_) {
        aside_[0] = '\0';
    }
    named_ = created;
    created_ = created;
    // Asked again of the file opened, for one put under the name after it was first asked.
    if (const std::optional<Outcome> refused = output_refusal(input_stat, opened)) {
        return give_up(*refused, created ? &opened : nullptr);
    }
    // Opening an existing file broke the run's own lease on the input: the file is a view of the
    // input, which the open just opened for writing, where it shows the input's size and times;
    // otherwise a writer opened the input meanwhile. Nothing of the file is touched.
    if (!created && opened_the_input()) {
        return give_up(shows_the_input(opened, input_stat) ? Outcome::same_file : Outcome::changed,
                       nullptr);
    }
    // A device or a FIFO is written as it is, never emptied, locked or removed.
    if (!S_ISREG(opened.st_mode)) {
        return Attempt::claimed();
    }
    // Reached through a link, the file is named where the link led. Where that cannot be found
    // (no record of the path it was opened by, a path longer than the system takes), the file is
    // still the one the name leads to, but a failure can only empty it. One that no name leads to
    // (/dev/fd/N of a deleted file) could not be handed to the user under the name given: the
    // caller starts over.
    named_ = created || entry_is(directory_, entry_, opened);
    if (!named_) {
        // From here on, directory_ and entry_ are where the link led, if that was found.
        named_ = locate(fd_.get(), opened, directory_, entry_);
    }
    if (!named_ && (opened.st_nlink == 0 || !name_leads_to(opened))) {
        return give_up(Attempt::start_over(), nullptr);
    }
    // Another holds the file, and one this run created may be the other's by now.
    if (!lock(fd_.get())) {
        return give_up(Outcome::locked, nullptr);
    }
    // Moved, removed or replaced before the lock was had: not the file the name leads to.
    const bool entry_kept = named_ && entry_is(directory_, entry_, opened);
    if (!name_leads_to(opened) || (named_ && !entry_kept)) {
        return give_up(Attempt::start_over(), created_ && entry_kept ? &opened : nullptr);
    }
    // Its size is asked again once locked: another run may have written it meanwhile. Only a file
    // that holds bytes needs emptying (emptying makes ext4 write all of the file out at close).
    // Not emptied, it still holds what it held, and the copy could not go in.
    const struct stat claimed_stat = opened;
    if (fstat(fd_.get(), &opened) != 0 ||
        (opened.st_size > 0 && retry_interrupted([&] { return ftruncate(fd_.get(), 0); }) != 0)) {
        return give_up(Outcome::not_written, created_ && named_ ? &claimed_stat : nullptr);
    }
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    claimed.store(this);
    return Attempt::claimed();
}

// Closes the file, removing it first from entry_ if it is still the file remove describes.
Output::Attempt Output::give_up(Attempt why, const struct stat* remove) {
    if (remove != nullptr) {
        remove_entry(directory_, entry_, aside_, *remove);
    }
    fd_.reset();
    return why;
}

// The copy is saved under the name given, or not at all: the name, as the kernel resolves it now,
// must still lead to the file. Only asked: nothing is done through the name.
bool Output::name_leads_to(const struct stat& file_stat) const {
    struct stat named {};
    return stat(name_, &named) == 0 && named.st_dev == file_stat.st_dev &&
           named.st_ino == file_stat.st_ino;
}

struct stat Output::claimed_file() const {
    struct stat file_stat {};
    file_stat.st_dev = device_;
    file_stat.st_ino = inode_;
    return file_stat;
}

// Removes the file if this run created it and its name still leads to that very file, then empties
// it through its descriptor. Removed first: a rename onto the name meanwhile is never what is
// removed (remove_entry), and the slow emptying of a large copy comes after, so that it leaves no
// gap either. Emptied, so that another hard link to it, a name it was moved to, or a name that
// cannot be removed (in a directory the user may not write), is left with nothing rather than
// half a copy. A file that was there before the run is only emptied: its name, inode, owner, mode
// and links stay. Only async-signal-safe calls.
void Output::remove_file() const {
    Descriptor reopened;
    int fd = fd_.get();
    if (fd < 0) {
        // Closed already: closing is what failed, and no second descriptor kept the lock. The
        // file is touched again only where it is named, unchanged since just before the close
        // (another run that took it since has emptied or written it), and held by no other.
        if (!named_ || !at_close_known_) {
            return;
        }
        reopened.reset(::openat(base(directory_), entry_,
                                O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        struct stat now {};
        if (!reopened.valid() || fstat(reopened.get(), &now) != 0 || !unchanged(now, at_close_) ||
            !lock(reopened.get())) {
            return;
        }
        fd = reopened.get();
    }
    if (created_ && named_) {
        remove_entry(directory_, entry_, aside_, claimed_file());
    }
    // Should it fail, the failure message already says the output is not to be used.
    const int emptied = ftruncate(fd, 0);
    (void)emptied;
}

void Output::remove_claimed() {
    if (const Output* output = claimed.load()) {
        output->remove_file();
    }
}

bool Output::close() {
    // Closing lets the lock go, and another run may take the file at once: a signal between the
    // close and the end of the claim would remove that run's copy.
    const HeldInterruptions held;
    if (claimed.load() == this) {
        // The copy is saved under the name given, or not at all: one moved away or replaced
        // meanwhile, or whose directory was, is not there.
        const struct stat file_stat = claimed_file();
        if (!name_leads_to(file_stat) || (named_ && !entry_is(directory_, entry_, file_stat))) {
            return fail_to_close();
        }
        // A file system that keeps no modes (FAT) refuses it: the copy then stays its owner's
        // alone, which loses nothing.
        if (private_until_saved_) {
            const int opened_up = fchmod(fd_.get(), saved_mode_);
            (void)opened_up;
        }
    }
    // A second descriptor of the same open file keeps the lock, which belongs to the open file
    // and not to one descriptor, should closing the first fail: the file is then emptied (and
    // removed) while it is still this run's (POSIX leaves a descriptor whose closing failed open
    // or closed; the second one is never in doubt). Without a descriptor to spare, the first is
    // the last.
    const int kept = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
        const bool first_closed = fd_.close();
        fd_.reset(kept);
        if (!first_closed) {
            return fail_to_close();
        }
    }
    // The open file's last close is looked at too, and should it fail, no descriptor is left to
    // hold the lock: the file is looked at just before, for the clean-up to know it by. A copy
    // that cannot be looked at is not known to be there.
    at_close_known_ = false;
    if (claimed.load() == this) {
        if (fstat(fd_.get(), &at_close_) != 0) {
            return fail_to_close();
        }
        at_close_known_ = true;
    }
    const int last = fd_.release();
    if (::close(last) == 0) {
        claimed.store(nullptr);
        return true;
    }
    if (fcntl(last, F_GETFD) != -1) {
        fd_.reset(last);
    }
    return fail_to_close();
}

// The copy could not be closed whole: it is emptied, and removed where this run created it.
bool Output::fail_to_close() {
    if (claimed.load() == this) {
        remove_file();
    }
    claimed.store(nullptr);
    fd_.reset();
    return false;
}

void Output::abandon() {
    const HeldInterruptions held;
    if (claimed.load() == this) {
        remove_file();
    }
    claimed.store(nullptr);
    fd_.reset();
}

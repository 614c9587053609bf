#include "runtime/files/replace.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/files/file.h"

constinit FileReplaceHook file_replace_commit_hook = nullptr;

namespace {

// Room for a resolved target, and for its directory. The temporary file is
// reached through the directory's descriptor by its name alone, so a
// target whose path is near PATH_MAX needs no longer path for it.
constexpr size_t PATH_ROOM = PATH_MAX;
constexpr int FOLLOW_LIMIT = 40;  // as the kernel's own limit on links in a path

struct Replacement {
    volatile sig_atomic_t active;
    // Read by the signal handler: set while `temporary` names our file in
    // `directory` (an anonymous file has no name until the commit links it).
    volatile sig_atomic_t named;
    char temporary[PATH_ROOM];  // the temporary file's name (also scratch for the directory's path)
    char target[PATH_ROOM];
    int64_t number;
    // Tell our file from another opened under the number since.
    dev_t device;
    ino_t inode;
    bool in_place;   // a device or pipe written where it is
    bool anonymous;  // made with O_TMPFILE, linked under `temporary` at the commit
    // A descriptor of our own on the anonymous file: it keeps the file (and
    // its inode number) alive whatever happens to the numbered file, and
    // the commit links through it after the close.
    int kept = -1;
    int directory = -1;  // the target's directory, synced after the rename; -1 when none
    // The directory may be searched and written but not read: its
    // descriptor is an O_PATH one, which serves openat but not fsync.
    bool directory_unreadable = false;
};

constinit Replacement pending{};

// The signals that end a process and that the programs clean up after.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void block_ending_signals(sigset_t* saved) noexcept {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : ENDING_SIGNALS) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, saved);
}
void restore_signals(const sigset_t* saved) noexcept { sigprocmask(SIG_SETMASK, saved, nullptr); }

bool copy_path(char* destination, const char* source, size_t length) noexcept {
    if (length >= PATH_ROOM) return false;
    std::memcpy(destination, source, length);
    destination[length] = 0;
    return true;
}

// Length of the directory part of `path`, with its last slash (0: none).
size_t directory_length(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : size_t(slash - path) + 1;
}

// Follows `path` while it names a symbolic link. `out` gets the file it
// finally names; *found tells whether that file exists, with its status.
bool resolve(const char* path, char* out, bool* found, struct stat* info) noexcept {
    if (!copy_path(out, path, std::strlen(path))) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (int hops = 0; hops <= FOLLOW_LIMIT; ++hops) {
        if (lstat(out, info) != 0) {
            if (errno != ENOENT) return false;
            *found = false;
            return true;
        }
        if (!S_ISLNK(info->st_mode)) {
            *found = true;
            return true;
        }
        char link[PATH_ROOM];
        const ssize_t n = readlink(out, link, sizeof link);
        if (n < 0) return false;
        if (size_t(n) >= sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        // A relative link is read from the directory that holds it.
        const size_t keep = link[0] == '/' ? 0 : directory_length(out);
        if (keep + size_t(n) >= PATH_ROOM) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(out + keep, link, size_t(n));
        out[keep + size_t(n)] = 0;
    }
    errno = ELOOP;
    return false;
}

// The temporary file's name in the target's directory: ".<name>.<six
// letters>", which tells whose it is, or ".~<six letters>" where that would
// pass the directory's limit on a name (NAME_MAX, 255 bytes on most file
// systems), so that a target with a name of any legal length can be
// replaced.
void temporary_name(char* out, const char* target, uint32_t seed) noexcept {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz012345";
    const char* name = target + directory_length(target);
    const size_t name_length = std::strlen(name);
    const long limit = fpathconf(pending.directory, _PC_NAME_MAX);
    const size_t longest = limit > 0 ? size_t(limit) : size_t(NAME_MAX);
    char* at = out;
    *at++ = '.';
    if (1 + name_length + 1 + 6 <= longest) {
        std::memcpy(at, name, name_length);
        at += name_length;
        *at++ = '.';
    } else {
        *at++ = '~';
    }
    for (int i = 0; i < 6; ++i, seed >>= 5) *at++ = letters[seed & 31];
    *at = 0;
}

uint32_t name_seed(uint32_t attempt) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(now.tv_nsec) ^ (uint32_t(getpid()) << 12) ^ (attempt * 2654435761u);
}

// Creates the temporary file with O_EXCL, so it is never someone else's.
// Runs with the ending signals held, and marks the replacement active the
// moment the file exists.
int create_temporary(mode_t mode) noexcept {
    for (uint32_t attempt = 0; attempt < 100; ++attempt) {
        temporary_name(pending.temporary, pending.target, name_seed(attempt));
        sigset_t saved;
        block_ending_signals(&saved);
        const int fd =
            openat(pending.directory, pending.temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        const int error = errno;
        if (fd >= 0) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            pending.named = 1;
            pending.active = 1;
        }
        restore_signals(&saved);
        if (fd >= 0 || error != EEXIST) {
            errno = error;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Ends the replacement: its temporary file, if it has a name, goes, and
// the directory is closed.
void remove_temporary() noexcept {
    sigset_t saved;
    block_ending_signals(&saved);
    if (pending.active && pending.named && !pending.in_place) unlinkat(pending.directory, pending.temporary, 0);
    pending.named = 0;
    pending.active = 0;
    restore_signals(&saved);
    if (pending.directory >= 0) close(pending.directory);
    pending.directory = -1;
    if (pending.kept >= 0) close(pending.kept);
    pending.kept = -1;
}

// "/proc/self/fd/N", the name under which linkat finds an anonymous file.
void descriptor_path(char* out, int fd) noexcept {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = char('0' + fd % 10);
        fd /= 10;
    } while (fd > 0);
    static constexpr char prefix[] = "/proc/self/fd/";
    std::memcpy(out, prefix, sizeof prefix - 1);
    out += sizeof prefix - 1;
    while (n > 0) *out++ = digits[--n];
    *out = 0;
}

// Opens the target's directory, which the commit syncs after the rename.
// One we may write but not read (mode 0300) gets an O_PATH descriptor.
bool open_directory() noexcept {
    const size_t length = directory_length(pending.target);
    char* name = pending.temporary;  // free until the temporary file is named
    if (length == 0) {
        name[0] = '.';
        name[1] = 0;
    } else {
        std::memcpy(name, pending.target, length);
        name[length] = 0;
    }
    pending.directory = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pending.directory_unreadable = pending.directory < 0 && errno == EACCES;
    if (pending.directory_unreadable) pending.directory = open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return pending.directory >= 0;
}

// A file without a name in the target's directory: a process killed while
// writing it leaves nothing behind. -1 with errno EOPNOTSUPP where the file
// system (or the kernel: EISDIR) has no such files, or where /proc, through
// which the commit links it, is not there.
int create_anonymous(mode_t mode) noexcept {
    const int fd = openat(pending.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EISDIR) errno = EOPNOTSUPP;
        return -1;
    }
    char link[32];
    descriptor_path(link, fd);
    struct stat through_proc{}, direct{};
    if (stat(link, &through_proc) != 0 || fstat(fd, &direct) != 0 ||
        through_proc.st_ino != direct.st_ino || through_proc.st_dev != direct.st_dev) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    pending.kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (pending.kept < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    pending.anonymous = true;
    pending.active = 1;
    return fd;
}

// Gives the anonymous file its temporary name, so that the rename can put it
// over the target; an errno on failure. Runs with the ending signals held.
int32_t link_temporary(int fd) noexcept {
    char link[32];
    descriptor_path(link, fd);
    for (uint32_t attempt = 0; attempt < 100; ++attempt) {
        temporary_name(pending.temporary, pending.target, name_seed(attempt));
        if (linkat(AT_FDCWD, link, pending.directory, pending.temporary, AT_SYMLINK_FOLLOW) == 0) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            pending.named = 1;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// The rename reaches the device only with its directory. EINVAL: the file
// system offers no sync for it, and nothing more can be done.
int32_t sync_directory() noexcept {
    int32_t failure = 0;
    if (pending.directory_unreadable) {
        // fsync needs a directory opened for reading; syncfs through the
        // new file itself carries its directory entry to the device too.
        const int file = pending.kept >= 0 ? pending.kept : open(pending.target, O_RDONLY | O_CLOEXEC);
        const int any = file >= 0 ? file : open(pending.target, O_WRONLY | O_CLOEXEC);
        failure = any >= 0 && syncfs(any) == 0 ? 0 : errno;
        if (any >= 0 && any != pending.kept) close(any);
    } else if (fsync(pending.directory) != 0 && errno != EINVAL) {
        failure = errno;
    }
    close(pending.directory);
    pending.directory = -1;
    return failure;
}

// Opens the descriptor of the file to write: the temporary file, or the
// target itself when it is not a regular file. -1 with errno on failure.
int open_destination(bool found, const struct stat& info) noexcept {
    if (found && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (found && !S_ISREG(info.st_mode)) {
        pending.in_place = true;
        const int fd = open(pending.target, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) pending.active = 1;
        return fd;
    }
    pending.in_place = false;
    pending.anonymous = false;
    // What an opening for writing would refuse is refused here too.
    if (found && faccessat(AT_FDCWD, pending.target, W_OK, AT_EACCESS) != 0) return -1;
    if (!open_directory()) return -1;
    const mode_t mode = found ? S_IRUSR | S_IWUSR : 0666;
    int fd = create_anonymous(mode);
    if (fd < 0 && errno == EOPNOTSUPP) fd = create_temporary(mode);
    if (fd < 0) {
        const int error = errno;
        remove_temporary();
        errno = error;
        return -1;
    }
    if (!found) return fd;
    // The old file's owner where the system lets us give it (an ordinary
    // user cannot), then its mode, which must hold.
    if (info.st_uid != geteuid() || info.st_gid != getegid()) {
        if (fchown(fd, info.st_uid, info.st_gid) != 0) { /* the owner stays ours */ }
    }
    if (fchmod(fd, info.st_mode & 07777) != 0) {
        const int error = errno;
        close(fd);
        remove_temporary();
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int64_t file_replace_create(int64_t number, const char16* path, int32_t flags) noexcept {
    if (pending.active) {
        errno = EBUSY;
        return 0;
    }
    if (path == nullptr || path[0] == 0) {
        errno = ENOENT;
        return 0;
    }
    // The conversion answers the empty text when its block cannot be had.
    char* native = t16_to_native(path);
    if (native == nullptr || native[0] == 0) {
        native_free(native);
        errno = ENOMEM;
        return 0;
    }
    const int64_t result = file_replace_create(number, native, flags);
    const int error = errno;
    native_free(native);
    errno = error;
    return result;
}

int64_t file_replace_create(int64_t number, const char* path, int32_t flags) noexcept {
    if (pending.active) {
        errno = EBUSY;
        return 0;
    }
    if (path == nullptr || path[0] == 0 || !utf8_is_valid(path)) {
        errno = path == nullptr || path[0] == 0 ? ENOENT : EILSEQ;
        return 0;
    }
    bool found = false;
    struct stat info{};
    if (!resolve(path, pending.target, &found, &info)) return 0;
    int error = 0;

    const int fd = open_destination(found, info);
    if (fd < 0) {
        error = errno;
        pending.active = 0;
        pending.named = 0;
        errno = error;
        return 0;
    }
    FILE* stream = fdopen(fd, "w");
    // The file object buffers; a second buffer in the stream would only copy.
    if (stream != nullptr) setvbuf(stream, nullptr, _IONBF, 0);
    const int64_t result = stream == nullptr ? 0 : file_attach(number, stream, FileAccess::create, flags);
    if (result == 0) {
        error = errno;  // file_attach's: EINVAL before file_init, else ENOMEM
        if (stream != nullptr) {
            std::fclose(stream);
        } else {
            close(fd);
        }
        remove_temporary();
        errno = error;
        return 0;
    }
    pending.number = number == OBJECT_ANY ? result : number;
    // The commit's sync then finds little left to write.
    if (!pending.in_place) file_write_behind(pending.number);
    struct stat opened{};
    fstat(fd, &opened);
    pending.device = opened.st_dev;
    pending.inode = opened.st_ino;
    return result;
}

int32_t file_replace_commit(int64_t number, int32_t* error) noexcept {
    int32_t failure = 0;
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    struct stat open_file{};
    if (!pending.active || number != pending.number) {
        failure = EINVAL;
    } else if (file == nullptr || fstat(fileno(file->stream), &open_file) != 0 ||
               open_file.st_dev != pending.device || open_file.st_ino != pending.inode) {
        // Our file was closed, perhaps for another under the same number:
        // what the temporary file holds is not known to be complete.
        failure = EINVAL;
        remove_temporary();
    } else {
        file_flush_buffer(file);
        if (file_replace_commit_hook != nullptr) file_replace_commit_hook();
        if (file_sync(number) == 0) failure = file_error(number);
        int32_t closing = 0;
        if (file_close_checked(number, &closing) == 0 && failure == 0) failure = closing;
        bool renamed = false;
        if (failure == 0 && !pending.in_place) {
            sigset_t saved;
            block_ending_signals(&saved);
            // An anonymous file is named only now that it is complete: a
            // kill between the link and the rename would leave that name.
            if (pending.anonymous) failure = link_temporary(pending.kept);
            const char* name = pending.target + directory_length(pending.target);
            if (failure == 0 &&
                renameat(pending.directory, pending.temporary, pending.directory, name) == 0) {
                pending.named = 0;
                renamed = true;
            } else if (failure == 0) {
                failure = errno;
            }
            restore_signals(&saved);
        }
        // The new file is in place whatever the directory's sync says; a
        // failed sync only means it may not outlive a power loss.
        if (renamed) failure = sync_directory();
        remove_temporary();
    }
    if (error != nullptr) *error = failure;
    return failure == 0 ? 1 : 0;
}

void file_replace_discard(int64_t number) noexcept {
    if (!pending.active || (number != pending.number && number != OBJECT_ANY)) return;
    file_close(pending.number);
    remove_temporary();
}

void file_replace_remove_temporary() noexcept {
    if (pending.active && pending.named && !pending.in_place) unlinkat(pending.directory, pending.temporary, 0);
}

void file_replace_end_by_signal(int signal) noexcept {
    const int saved_errno = errno;
    file_replace_remove_temporary();
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);  // held until the mask below lets it through
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    sigprocmask(SIG_UNBLOCK, &own, nullptr);
    errno = saved_errno;
}

void file_replace_protect() noexcept {
    struct sigaction current{};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGXFSZ, SIG_IGN);
    }
    struct sigaction handler{};
    handler.sa_handler = file_replace_end_by_signal;
    sigemptyset(&handler.sa_mask);
    for (int signal : ENDING_SIGNALS) sigaddset(&handler.sa_mask, signal);
    for (int signal : ENDING_SIGNALS) {
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            sigaction(signal, &handler, nullptr);
        }
    }
}

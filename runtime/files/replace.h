// Replacing a file whole, so that it holds either its old bytes or all of
// the new ones, never a mixture or a truncated file.
//
// file_replace_create opens a numbered file (as file_create does) on a new
// temporary file in the target's directory; file_replace_commit syncs and
// closes it with every result checked, only then renames it over the
// target, and syncs the directory, so that a power loss after a success
// cannot bring the old file back. On any failure before the rename the
// temporary file is removed and the target is left as it was.
//
// - The temporary file has no name while it is written (O_TMPFILE): a
//   process killed at any moment leaves only the old file or the new one.
//   The commit links it as ".NAME.xxxxxx" beside the target just before the
//   rename (linkat of /proc/self/fd/N); only a SIGKILL between those two
//   calls (some tens of microseconds: the system has no call that puts a
//   file without a name over an existing one) leaves that name behind,
//   holding the complete new file. Where the file system has no anonymous files
//   (O_TMPFILE answers EOPNOTSUPP, or EISDIR from an older kernel) or /proc
//   is not mounted, the temporary file is created under that name at once,
//   and a kill (SIGKILL, or a signal the process does not handle) while it
//   is written leaves it behind.
// - The temporary name is ".NAME.xxxxxx", or ".~xxxxxx" when that would be
//   longer than the directory's limit on a name (NAME_MAX, 255 bytes), and
//   it is reached through the directory's descriptor (openat, linkat,
//   renameat, unlinkat), never by a longer path than the target's: a target
//   of any legal name (up to 255 bytes) and path (up to PATH_MAX, 4096
//   bytes with its terminator) can be replaced.
// - The directory is opened at the start; one we may write but not read
//   (mode 0300) is synced through syncfs on the new file instead, which
//   carries the whole file system's pending changes with it. A directory
//   that cannot be opened at all is refused then with its errno, before
//   anything is written. A sync of it that fails after the rename is a
//   failure (its errno) with the new file already in place: it may not
//   survive a power loss. EINVAL from the sync (a file system that has
//   none) counts as done.
//
// - A symlinked target is followed to the file it names (link by link, so a
//   dangling link names the file to create); the link itself stays.
// - A target that exists but may not be written (read-only file, read-only
//   file system) is refused with the errno an opening for writing would
//   give, so nothing is replaced that could not be overwritten. A directory
//   is refused with EISDIR.
// - A new file gets the mode an opening would give it (0666 less the umask);
//   an existing one keeps its mode, and its owner where the system allows.
// - A target that exists and is not a regular file (a device, a pipe) cannot
//   be renamed over: it is opened and written in place, still with every
//   result checked.
//
// - The temporary file is written behind (file_write_behind), so a large
//   file's sync at the commit has little left to write.

// One replacement is open at a time (a second gets EBUSY). Its temporary
// name and directory descriptor live in static storage, so
// file_replace_remove_temporary may run in a signal handler; signals that
// end the process are held back while the temporary file comes into being
// and while it is renamed, so the name always names either our file or
// nothing.
//
// A program must not be ended by a signal mid-replacement: SIGXFSZ (a
// file-size limit) would kill it during a write instead of failing the
// write, and SIGINT, SIGTERM, SIGHUP and SIGQUIT would leave a named
// temporary file. A program that replaces files calls
// file_replace_protect once at its start, or does the same in handlers of
// its own.
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"

// The file under `number` on a new temporary file beside `path`'s file;
// the result as file_create's. 0 on failure with the cause in errno
// (ENOMEM when memory ran out), and nothing is left behind.
int64_t file_replace_create(int64_t number, const char16* path, int32_t flags) noexcept;
// The same by a UTF-8 name; one that is not well-formed UTF-8 is refused
// with EILSEQ (the 16-bit form opens a name by its UTF-8 form).
int64_t file_replace_create(int64_t number, const char* path, int32_t flags) noexcept;
// Pending bytes written, synced and closed, then the rename and the sync of
// the directory. 1 when the target now holds exactly what was written, on
// the device; 0 otherwise, with the errno in *error (may be null). Every
// failure before the rename removes the temporary file and leaves the
// target untouched; a failed sync of the directory leaves the new file in
// place. EINVAL when `number` is not the open replacement, or when its
// file was closed before the commit (the replacement is then abandoned).
int32_t file_replace_commit(int64_t number, int32_t* error) noexcept;
// Closes the file without a word and removes the temporary file: the target
// is untouched. OBJECT_ANY discards whatever replacement is open; another
// number that is not the open replacement is left alone.
void file_replace_discard(int64_t number) noexcept;
// Removes the temporary file of the open replacement, if it has a name;
// only async-signal-safe calls. A program's own handler of an ending
// signal calls it.
void file_replace_remove_temporary() noexcept;
// A signal handler: file_replace_remove_temporary, then the signal's
// default action restored and the signal raised again, so the process ends
// by it as its parent expects.
void file_replace_end_by_signal(int signal) noexcept;
// SIGXFSZ ignored, so
// a file-size limit fails the write (EFBIG) and the commit reports it, and
// file_replace_end_by_signal installed for SIGINT, SIGTERM, SIGHUP and
// SIGQUIT. Only dispositions still at their default change: a signal the
// program ignores stays ignored, and a handler it installed stays (it
// should call file_replace_remove_temporary itself). Call it once, from the
// main thread, before the first replacement.
void file_replace_protect() noexcept;

// Called by file_replace_commit after the pending bytes reached the
// temporary file and before it is synced; null unless set (a test sets it
// to stop a run at that point).
using FileReplaceHook = void (*)() noexcept;
extern FileReplaceHook file_replace_commit_hook;

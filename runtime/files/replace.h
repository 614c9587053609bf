// Replacing a file whole, so that it holds either its old bytes or all of
// the new ones, never a mixture or a truncated file.
//
// file_replace_create opens a numbered file (as file_create does) on a new
// temporary file in the target's directory; file_replace_commit syncs and
// closes it with every result checked and only then renames it over the
// target. On any failure the temporary file is removed and the target is
// left as it was.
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
// - The directory is not synced after the rename: a crash right after it
//   leaves either the old file or the new one, each of them whole.
//
// One replacement is open at a time (a second gets EBUSY). Its temporary
// path lives in static storage, so file_replace_remove_temporary may run in
// a signal handler; signals that end the process are held back while the
// temporary file comes into being and while it is renamed, so the path
// always names either our file or nothing.
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"

// The file under `number` on a new temporary file beside `path`'s file;
// the result as file_create's. 0 on failure with the cause in errno
// (ENOMEM when memory ran out), and nothing is left behind.
int64_t file_replace_create(int64_t number, const char16* path, int32_t flags) noexcept;
// Pending bytes written, synced and closed, then the rename. 1 when the
// target now holds exactly what was written; 0 otherwise, with the errno in
// *error (may be null), the temporary file removed and the target untouched.
// EINVAL when `number` is not the open replacement, or when its file was
// closed before the commit (the replacement is then abandoned).
int32_t file_replace_commit(int64_t number, int32_t* error) noexcept;
// Closes the file without a word and removes the temporary file: the target
// is untouched. OBJECT_ANY discards whatever replacement is open; another
// number that is not the open replacement is left alone.
void file_replace_discard(int64_t number) noexcept;
// Removes the temporary file of the open replacement, if any; only
// async-signal-safe calls.
void file_replace_remove_temporary() noexcept;

// Called by file_replace_commit after the pending bytes reached the
// temporary file and before it is synced. Null in the programs; tests set
// it to stop a run at that point.
using FileReplaceHook = void (*)() noexcept;
extern FileReplaceHook file_replace_commit_hook;

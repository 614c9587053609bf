// Numbered files with write buffers and text encodings.
//
// Open files are FileObjects kept in the process-wide file registry (16
// slots, free callback file_close): a file is named by its number, or, when
// opened under OBJECT_ANY, by the address of its FileObject. `stream` comes
// first, so a closed or never opened number is not live in the registry.
//
// Each buffered file owns a SizedBlock of buffer_size bytes in front of its
// stream. While writing, the pending bytes are the first buffer_size - room
// bytes of it; they reach the stream when a write does not fit and at
// closing. Files start in the reading state (room 0) and leave it at the
// first buffered write. Text is written as Text16 and encoded on the way out:
// 25 UTF-16 units as they lie in memory, 2 UTF-8, anything else single bytes
// (units above 0xFF dropped); encoding 0 in a write means the file's own.
//
// Choices where the contract is open:
// - UTF-8 text with an unpaired high surrogate writes the UTF-8 bytes of
//   every unit before the first such surrogate; the surrogate and all that
//   follows it are dropped (nothing at all when it is the first unit).
// - file_buffered_write on a file without a buffer writes straight to the
//   stream; a negative length gives 0.
// - file_init does nothing when the registry already exists. Opening a
//   file before it ran (a start-up step forgotten) fails with EINVAL, so
//   that slip is never taken for exhausted memory (ENOMEM).
// - A text whose encoded form exceeds 2^31 - 1 bytes is handed to the
//   buffered writer in pieces; the result is the sum of what was accepted.
//
// Failures are never lost: the first write, flush or close of a file that
// the stream refuses stores its errno in `error`, and from then on every
// write to that file answers 0, since bytes before it were lost. A short
// count or 0 is the failure at the call; file_close_checked and file_sync
// answer 0 when anything written to the file since its opening was refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/text16.h"
#include "runtime/objects/registry.h"

struct FileObject {
    FILE* stream;
    unsigned char* buffer;  // SizedBlock of buffer_size bytes, or null
    int32_t buffer_size;
    int32_t room;
    int32_t reading;
    int32_t encoding;
    int32_t read_only;
    int32_t error;  // errno of the first failed write, flush or close; 0 while none failed
};

static_assert(sizeof(FileObject) == 40 && offsetof(FileObject, error) == 36);

constexpr int32_t FILE_ENCODING_MASK = 0x1F;
constexpr int32_t FILE_UNBUFFERED = 0x80000;
constexpr int32_t FILE_SEEK_END = 0x100000;

constexpr int32_t FILE_UTF8 = 2;
constexpr int32_t FILE_UTF16 = 25;
constexpr int32_t FILE_SINGLE_BYTE = 24;

enum class FileAccess : int32_t { read, update, create };

// Read at every opening; 0 opens every file unbuffered.
extern int32_t file_buffer_size;
// Created by file_init; null before.
extern ObjectRegistry* file_registry;

void file_init() noexcept;

int64_t file_open(int64_t number, const char16* path, FileAccess access, int32_t flags) noexcept;
// Registers an already open stream under `number` as file_open does after
// opening its path (buffer, encoding from flags); the file then owns the
// stream. 0 when no object could be had: the stream is left open.
int64_t file_attach(int64_t number, FILE* stream, FileAccess access, int32_t flags) noexcept;
int64_t file_create(int64_t number, const char16* path) noexcept;
int64_t file_create(int64_t number, const char16* path, int32_t flags) noexcept;
int64_t file_open_update(int64_t number, const char16* path) noexcept;
int64_t file_open_update(int64_t number, const char16* path, int32_t flags) noexcept;
int64_t file_open_read(int64_t number, const char16* path) noexcept;
int64_t file_open_read(int64_t number, const char16* path, int32_t flags) noexcept;
// The same by a UTF-8 name (as the system takes it). A name that is not
// well-formed UTF-8 is refused with EILSEQ: the 16-bit forms open a name by
// its UTF-8 form, so such a name would stand for another file. A null name
// is ENOENT in either form.
int64_t file_open(int64_t number, const char* path, FileAccess access, int32_t flags) noexcept;
int64_t file_create(int64_t number, const char* path, int32_t flags = 0) noexcept;
int64_t file_open_update(int64_t number, const char* path, int32_t flags = 0) noexcept;
int64_t file_open_read(int64_t number, const char* path, int32_t flags = 0) noexcept;

int64_t file_write_string(int64_t number, const char16* text) noexcept;
int64_t file_write_string(int64_t number, const char16* text, int32_t encoding) noexcept;
int64_t file_write_text(FileObject* file, const char16* text, int32_t encoding) noexcept;
// A new SizedBlock holding the encoded text without terminator; its length
// goes to *length. Null (and length 0) when nothing can be encoded.
void* file_encode_text(int32_t codepage, const char16* text, int64_t* length) noexcept;
int32_t file_buffered_write(FileObject* file, const void* bytes, int32_t length) noexcept;
int64_t file_flush_buffer(FileObject* file) noexcept;

// errno of the first failure of an open file, 0 while none; EBADF when the
// number names no open file.
int32_t file_error(int64_t number) noexcept;
// Pending bytes to the stream, the stream to the system, and the system's
// copy to the device (fsync; skipped for what is not a regular file).
// 1 when all of it succeeded and nothing failed before; else 0, with the
// cause in the file's error.
int32_t file_sync(int64_t number) noexcept;
// Write-behind: while a file is written, each time another
// file_write_behind_bytes of it reached the system, writeback of that range
// to the device starts, and the range before it is waited for and then
// dropped from the page cache. Dirty pages never pile up, a long file does
// not fill the cache (the kernel reuses the dropped pages for the next
// ranges), and a final file_sync has at most two ranges left to write
// instead of the whole file. Ranges are counted in the bytes handed
// to the stream from the call on, so they match the file only when the
// stream keeps no buffer of its own (as a replacement's). One file at a
// time (a later call moves it to that file); it ends when the file closes.
// Below the first range it costs no system call. Where the system cannot do
// it (a pipe, a device, a file system without it) nothing changes and the
// sync alone decides; a write error it meets becomes the file's error, as
// the sync's would.
//
// The range in bytes, read by file_write_behind; less than a page turns it
// off.
extern int64_t file_write_behind_bytes;
void file_write_behind(int64_t number) noexcept;
// Bytes handed to the stream whose writeback was started, counted from the
// file_write_behind call; 0 when the file is not written behind.
int64_t file_written_behind(int64_t number) noexcept;

// file_close with its outcome: 1 when every byte written reached the system
// and the stream closed cleanly, else 0 with the errno in *error (may be
// null). The file is closed and released either way.
int32_t file_close_checked(int64_t number, int32_t* error) noexcept;
void file_close(int64_t number) noexcept;
void file_close_all() noexcept;

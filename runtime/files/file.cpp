#include "runtime/files/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/core/sized_block.h"
#include "runtime/core/utf8.h"

namespace {
// Writeback is started and waited for in whole pages. Ranges from 1 to
// 32 MiB gave the pipeline's large files times within the machine's noise
// of each other; 8 MiB keeps the calls few.
constexpr int64_t PAGE_BYTES = 4096;
constexpr int64_t WRITE_BEHIND_DEFAULT = int64_t(8) << 20;
}  // namespace

constinit int32_t file_buffer_size = 4096;
constinit ObjectRegistry* file_registry = nullptr;
constinit int64_t file_write_behind_bytes = WRITE_BEHIND_DEFAULT;

namespace {

constexpr int32_t FILE_INITIAL_SLOTS = 16;

const char* open_mode(FileAccess access) noexcept {
    switch (access) {
        case FileAccess::read: return "r";
        case FileAccess::update: return "r+";
        case FileAccess::create: break;
    }
    return "w+";
}

// Keeps the first failure only: later ones are its consequences.
void note_error(FileObject* file, int error) noexcept {
    if (file->error == 0) file->error = error != 0 ? error : EIO;
}

struct WriteBehind {
    FileObject* file;  // null while no file is written behind
    int descriptor;
    uint64_t range;
    off64_t origin;    // the file's offset where counting began; -1 until needed
    uint64_t written;  // bytes handed to the stream since
    uint64_t started;  // writeback started for the first `started` of them
};

constinit WriteBehind behind{};

// file_init ran, even if its registry could not be had: tells a start-up
// step left out from memory that ran out.
constinit bool started = false;

void stop_write_behind(int error) noexcept {
    // A wait reports a write error of its range once, taking it from what
    // the sync would report, so it must not be lost here. What only says
    // that this file cannot do it leaves the decision to the sync.
    if (error != ESPIPE && error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
        note_error(behind.file, error);
    }
    behind.file = nullptr;
}

void write_behind(uint64_t length) noexcept {
    behind.written += length;
    if (behind.written - behind.started < behind.range) return;
    if (behind.origin < 0) {
        // Asked only now, so that a file below one range costs no call.
        const off64_t at = lseek64(behind.descriptor, 0, SEEK_CUR);
        if (at < 0) {
            stop_write_behind(errno);
            return;
        }
        behind.origin = at > off64_t(behind.written) ? at - off64_t(behind.written) : 0;
    }
    while (behind.written - behind.started >= behind.range) {
        const off64_t start = behind.origin + off64_t(behind.started);
        const auto range = off64_t(behind.range);
        int done = sync_file_range(behind.descriptor, start, range, SYNC_FILE_RANGE_WRITE);
        if (done == 0 && behind.started >= behind.range) {
            done = sync_file_range(behind.descriptor, start - range, range,
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                       SYNC_FILE_RANGE_WAIT_AFTER);
            // That range is on the device now: its pages leave the cache,
            // so the kernel reuses them for the next ranges instead of
            // taking fresh ones (advice only; its result changes nothing).
            if (done == 0) posix_fadvise64(behind.descriptor, start - range, range, POSIX_FADV_DONTNEED);
        }
        if (done != 0) {
            stop_write_behind(errno);
            return;
        }
        behind.started += behind.range;
    }
}

int64_t write_to_stream(FileObject* file, const void* bytes, uint64_t length) noexcept {
    if (length == 0) return 0;
    errno = 0;
    const size_t written = std::fwrite(bytes, 1, length, file->stream);
    if (written < length) note_error(file, errno);
    if (file == behind.file) write_behind(written);
    return int64_t(written);
}

// The stream's own buffer handed to the system.
bool flush_stream(FileObject* file) noexcept {
    errno = 0;
    if (std::fflush(file->stream) == 0) return true;
    note_error(file, errno);
    return false;
}

// Number of leading units that UTF-8 can encode: everything before the first
// high surrogate that is not followed by a low surrogate, or -1 when there is
// none (the whole text with its terminator).
int32_t utf8_encodable_units(const char16* text) noexcept {
    for (int64_t i = 0; text[i] != 0; ++i) {
        const char16 unit = text[i];
        if (!utf16_is_high_surrogate(unit)) continue;
        if (utf16_is_low_surrogate(text[i + 1])) {
            ++i;
            continue;
        }
        return i > INT32_MAX ? INT32_MAX : int32_t(i);
    }
    return -1;
}

// The buffered writer takes 32-bit lengths, so longer byte runs go in
// pieces. It is called even for no bytes at all: that is the write that
// turns the file to writing.
int64_t write_buffered(FileObject* file, const unsigned char* bytes, int64_t length) noexcept {
    int64_t written = 0;
    do {
        const int64_t rest = length - written;
        const int32_t piece = rest > INT32_MAX ? INT32_MAX : int32_t(rest);
        const int32_t accepted = file_buffered_write(file, bytes + written, piece);
        written += accepted;
        if (accepted != piece) break;
    } while (written < length);
    return written;
}

int64_t set_up(FileObject* file, int64_t id, int64_t number, FILE* stream, FileAccess access,
               int32_t flags, int32_t encoding) noexcept;

}  // namespace

void file_init() noexcept {
    started = true;
    if (file_registry == nullptr) {
        file_registry = registry_create(int32_t(sizeof(FileObject)), FILE_INITIAL_SLOTS, file_close);
    }
}

namespace {

// Opens the UTF-8 name `native` (null: the conversion of the name failed,
// with errno set) under `number`.
int64_t open_native(int64_t number, const char* native, FileAccess access, int32_t flags) noexcept {
    int32_t encoding = flags & FILE_ENCODING_MASK;
    if (encoding == 0) encoding = FILE_UTF8;

    auto* file = static_cast<FileObject*>(registry_allocate(file_registry, number));
    if (file == nullptr) {
        if (!started) errno = EINVAL;
        return 0;
    }
    const int64_t id = number == OBJECT_ANY ? reinterpret_cast<int64_t>(file) : number;

    // The name is opened exactly as given: no search, no expansion.
    FILE* stream = nullptr;
    if (native != nullptr) {
        stream = fopen64(native, open_mode(access));
        if (stream == nullptr && access == FileAccess::update) stream = fopen64(native, "w+");
    }
    if (stream == nullptr) {
        const int error = errno;
        registry_release(file_registry, id);
        errno = error;
        return 0;
    }
    return set_up(file, id, number, stream, access, flags, encoding);
}

}  // namespace

int64_t file_open(int64_t number, const char16* path, FileAccess access, int32_t flags) noexcept {
    char* native = path ? t16_to_native(path) : nullptr;
    if (native == nullptr) errno = path ? ENOMEM : ENOENT;
    const int64_t opened = open_native(number, native, access, flags);
    const int error = errno;
    native_free(native);
    errno = error;
    return opened;
}

int64_t file_open(int64_t number, const char* path, FileAccess access, int32_t flags) noexcept {
    if (path == nullptr || !utf8_is_valid(path)) {
        errno = path ? EILSEQ : ENOENT;
        path = nullptr;
    }
    return open_native(number, path, access, flags);
}

int64_t file_attach(int64_t number, FILE* stream, FileAccess access, int32_t flags) noexcept {
    if (stream == nullptr) return 0;
    int32_t encoding = flags & FILE_ENCODING_MASK;
    if (encoding == 0) encoding = FILE_UTF8;
    auto* file = static_cast<FileObject*>(registry_allocate(file_registry, number));
    if (file == nullptr) {
        errno = started ? ENOMEM : EINVAL;
        return 0;
    }
    const int64_t id = number == OBJECT_ANY ? reinterpret_cast<int64_t>(file) : number;
    return set_up(file, id, number, stream, access, flags, encoding);
}

namespace {

int64_t set_up(FileObject* file, int64_t id, int64_t number, FILE* stream, FileAccess access,
               int32_t flags, int32_t encoding) noexcept {
    const int32_t size = file_buffer_size;
    unsigned char* buffer = nullptr;
    if (size > 0 && (flags & FILE_UNBUFFERED) == 0) {
        buffer = static_cast<unsigned char*>(mem_alloc(uint64_t(size)));
    }
    file->stream = stream;
    file->buffer = buffer;
    file->buffer_size = size;
    file->room = 0;
    file->reading = 1;
    file->encoding = encoding;
    file->read_only = access == FileAccess::read ? 1 : 0;
    file->error = 0;

    if (access == FileAccess::update && (flags & FILE_SEEK_END) != 0) fseeko64(stream, 0, SEEK_END);
    return number == OBJECT_ANY ? id : reinterpret_cast<int64_t>(stream);
}

}  // namespace

int64_t file_create(int64_t number, const char16* path) noexcept {
    return file_open(number, path, FileAccess::create, 0);
}
int64_t file_create(int64_t number, const char* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::create, flags);
}
int64_t file_open_update(int64_t number, const char* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::update, flags);
}
int64_t file_open_read(int64_t number, const char* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::read, flags);
}
int64_t file_create(int64_t number, const char16* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::create, flags);
}
int64_t file_open_update(int64_t number, const char16* path) noexcept {
    return file_open(number, path, FileAccess::update, 0);
}
int64_t file_open_update(int64_t number, const char16* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::update, flags);
}
int64_t file_open_read(int64_t number, const char16* path) noexcept {
    return file_open(number, path, FileAccess::read, 0);
}
int64_t file_open_read(int64_t number, const char16* path, int32_t flags) noexcept {
    return file_open(number, path, FileAccess::read, flags);
}

int64_t file_write_string(int64_t number, const char16* text) noexcept {
    return file_write_string(number, text, 0);
}

int64_t file_write_string(int64_t number, const char16* text, int32_t encoding) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    if (file == nullptr) return 0;
    return file_write_text(file, text, encoding);
}

int64_t file_write_text(FileObject* file, const char16* text, int32_t encoding) noexcept {
    if (file == nullptr || text == nullptr || text[0] == 0) return 0;
    if (encoding == 0) encoding = file->encoding;

    const void* bytes;
    int64_t length;
    void* encoded = nullptr;
    if (encoding == FILE_UTF16) {
        bytes = text;
        length = 2 * t16_length(text);
    } else {
        encoded = file_encode_text(encoding == FILE_UTF8 ? CODEPAGE_UTF8 : CODEPAGE_LATIN1, text,
                                   &length);
        if (encoded == nullptr) return 0;
        bytes = encoded;
    }

    int64_t written;
    if (file->buffer != nullptr) {
        written = write_buffered(file, static_cast<const unsigned char*>(bytes), length);
    } else if (file->error != 0) {
        written = 0;
    } else {
        written = write_to_stream(file, bytes, uint64_t(length));
        // Bytes the stream holds but cannot hand on were not written.
        if (!flush_stream(file)) written = 0;
    }
    mem_free(encoded);
    return written;
}

void* file_encode_text(int32_t codepage, const char16* text, int64_t* length) noexcept {
    if (length != nullptr) *length = 0;
    if (text == nullptr) return nullptr;
    // A whole text is converted with its terminator, which the size counts;
    // a prefix cut before an unpaired high surrogate is converted without.
    const int32_t count = codepage == CODEPAGE_UTF8 ? utf8_encodable_units(text) : -1;
    const int32_t terminator = count < 0 ? 1 : 0;
    const int32_t size = t16_to_multibyte(codepage, text, count, nullptr, 0);
    if (size <= 0) return nullptr;
    auto* block = static_cast<char*>(mem_alloc(uint64_t(size) + 1));
    if (block == nullptr) return nullptr;
    if (t16_to_multibyte(codepage, text, count, block, size) != size) {
        mem_free(block);
        return nullptr;
    }
    if (length != nullptr) *length = size - terminator;
    return block;
}

int32_t file_buffered_write(FileObject* file, const void* bytes, int32_t length) noexcept {
    if (file == nullptr || file->read_only || length < 0 || file->error != 0) return 0;
    if (file->buffer == nullptr) return int32_t(write_to_stream(file, bytes, uint64_t(length)));

    if (file->reading) {
        // Give back bytes read ahead before the stream turns to writing.
        fseeko64(file->stream, -int64_t(file->room), SEEK_CUR);
        file->room = file->buffer_size;
        file->reading = 0;
    }

    int32_t offset = file->buffer_size - file->room;
    if (length >= file->room) {
        file_flush_buffer(file);
        if (file->error != 0) return 0;  // the pending bytes are lost, and with them this write
        if (length >= file->buffer_size) {
            return int32_t(write_to_stream(file, bytes, uint64_t(length)));
        }
        offset = 0;
    }
    unsigned char* at = file->buffer + offset;
    // Fixed sizes compile to plain stores.
    switch (length) {
        case 1: std::memcpy(at, bytes, 1); break;
        case 2: std::memcpy(at, bytes, 2); break;
        case 4: std::memcpy(at, bytes, 4); break;
        default: std::memcpy(at, bytes, size_t(length)); break;
    }
    file->room -= length;
    return length;
}

int64_t file_flush_buffer(FileObject* file) noexcept {
    if (file == nullptr || file->reading || file->buffer == nullptr) return 0;
    const int32_t pending = file->buffer_size - file->room;
    file->room = file->buffer_size;
    if (pending <= 0 || file->error != 0) return 0;
    return write_to_stream(file, file->buffer, uint64_t(pending));
}

int32_t file_error(int64_t number) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    return file == nullptr ? EBADF : file->error;
}

int32_t file_sync(int64_t number) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    if (file == nullptr) {
        errno = EBADF;
        return 0;
    }
    file_flush_buffer(file);
    if (file->error == 0 && flush_stream(file) && fsync(fileno(file->stream)) != 0) {
        // Devices and pipes have nothing to sync and refuse with these.
        if (errno != EINVAL && errno != EROFS) note_error(file, errno);
    }
    return file->error == 0 ? 1 : 0;
}

void file_write_behind(int64_t number) noexcept {
    behind.file = nullptr;
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    if (file == nullptr || file->read_only || file_write_behind_bytes < PAGE_BYTES) return;
    const int descriptor = fileno(file->stream);
    if (descriptor < 0) return;
    const uint64_t range = uint64_t(file_write_behind_bytes) & ~uint64_t(PAGE_BYTES - 1);
    behind = WriteBehind{file, descriptor, range, -1, 0, 0};
}

int64_t file_written_behind(int64_t number) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    return file != nullptr && file == behind.file ? int64_t(behind.started) : 0;
}

int32_t file_close_checked(int64_t number, int32_t* error) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, number));
    if (file == nullptr) {
        if (error != nullptr) *error = EBADF;
        return 0;
    }
    if (file->buffer != nullptr) {
        file_flush_buffer(file);
        mem_free(file->buffer);
    }
    if (file == behind.file) behind.file = nullptr;
    errno = 0;
    // fclose flushes the stream's own buffer; its failure is the last word.
    if (std::fclose(file->stream) != 0) note_error(file, errno);
    const int32_t failure = file->error;
    registry_release(file_registry, number);
    if (error != nullptr) *error = failure;
    return failure == 0 ? 1 : 0;
}

void file_close(int64_t number) noexcept {
    if (number == OBJECT_ANY) {
        registry_free_all(file_registry);
        return;
    }
    file_close_checked(number, nullptr);
}

void file_close_all() noexcept { file_close(OBJECT_ANY); }

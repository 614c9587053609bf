#include "tools/config-check/columns.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "runtime/core/sized_block.h"
#include "runtime/xml/parser.h"

namespace {

// Code point ranges, first and last.
struct Range {
    uint32_t first, last;
};

// Combining marks and zero-width characters.
constexpr Range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};
// East Asian wide and fullwidth characters.
constexpr Range wide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool in(const Range* ranges, size_t n, uint32_t c) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (c >= ranges[i].first && c <= ranges[i].last) return true;
    return false;
}

// The code point of the UTF-8 character at `at`, and its length, reading
// no further than `end`. The parser took the text before a place, so it is
// well formed there; past it (a place beyond the end of its line) any byte
// counts as one character.
uint32_t decode(const unsigned char* at, const unsigned char* end, int32_t* length) noexcept {
    const uint32_t b = at[0];
    const int32_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n == 1 || end - at < n) return *length = 1, b;
    uint32_t c = b & (0x7Fu >> n);
    for (int32_t i = 1; i < n; ++i) c = c << 6 | (at[i] & 0x3Fu);
    *length = n;
    return c;
}

bool is_utf8(const char* name) noexcept {
    return (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' && (name[2] | 0x20) == 'f' &&
           ((name[3] == '-' && name[4] == '8' && name[5] == 0) || (name[3] == '8' && name[4] == 0));
}

// The whole file, or null when it cannot be read as a regular file (opened
// without waiting: a FIFO whose writer is gone would never open).
char* read_file(const char* path, int64_t* size) noexcept {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    char* bytes = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
        bytes = static_cast<char*>(heap_alloc(static_cast<uint64_t>(st.st_size) + 1));
        int64_t got = 0;
        while (bytes && got < st.st_size) {
            const ssize_t n = read(fd, bytes + got, static_cast<size_t>(st.st_size - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        if (got != st.st_size) {
            heap_free(bytes);
            bytes = nullptr;
        }
        *size = st.st_size;
    }
    close(fd);
    return bytes;
}

}  // namespace

int32_t column_cells(uint32_t c) noexcept {
    if (in(zero_width, std::size(zero_width), c)) return 0;
    return in(wide, std::size(wide), c) ? 2 : 1;
}

ColumnFinder::~ColumnFinder() { heap_free(owned_); }

bool ColumnFinder::load() noexcept {
    tried_ = true;
    int64_t size = 0;
    char* owned = nullptr;
    const char* bytes = static_cast<const char*>(source_.bytes);
    if (source_.path) {
        owned = read_file(source_.path, &size);
        bytes = owned;
    } else {
        size = bytes ? source_.size : 0;
    }
    if (!bytes) return false;
    char name[64];
    if (!xml_text_encoding(reinterpret_cast<const unsigned char*>(bytes), size, name, sizeof name)) {
        heap_free(owned);
        return false;
    }
    if (is_utf8(name)) {
        // Read as it stands: the file's bytes, or the caller's.
        owned_ = owned;
        text_ = bytes;
        size_ = size;
        return true;
    }
    iconv_t convert = iconv_open("UTF-8", name);
    // At most three bytes of UTF-8 for a byte of a single-byte encoding, and
    // for two of UTF-16 (four for four).
    const uint64_t room = static_cast<uint64_t>(size) * 3 + 4;
    char* text = convert == reinterpret_cast<iconv_t>(-1) ? nullptr : static_cast<char*>(heap_alloc(room));
    if (text) {
        char* in = const_cast<char*>(bytes);
        char* out = text;
        size_t in_left = static_cast<size_t>(size), out_left = room;
        // The text the parser took ends where the conversion stops (a byte
        // the encoding does not define is where the parse stopped too).
        iconv(convert, &in, &in_left, &out, &out_left);
        size_ = out - text;
        text_ = owned_ = text;
    }
    if (convert != reinterpret_cast<iconv_t>(-1)) iconv_close(convert);
    heap_free(owned);
    return text_ != nullptr;
}

void ColumnFinder::find(int64_t line, int64_t column, int64_t* byte_column, int64_t* display_column) noexcept {
    *byte_column = *display_column = column;
    if (line < 1 || column < 1 || (!tried_ && !load()) || !text_) return;
    const auto* text = reinterpret_cast<const unsigned char*>(text_);
    // To the line's start: LF, CR and CR LF each end a line, as for the parser.
    if (line < line_) line_ = 1, line_at_ = 0;
    int64_t at = line_at_;
    while (line_ < line && at < size_) {
        const unsigned char c = text[at++];
        if (c == '\r' && at < size_ && text[at] == '\n') ++at;
        if (c == '\r' || c == '\n') line_at_ = at, ++line_;
    }
    if (line_ < line) return;
    at = line_at_;
    int64_t bytes = 0, cells = 0;
    for (int64_t i = 1; i < column; ++i) {
        if (at >= size_ || text[at] == '\n' || text[at] == '\r') {
            // Past the text the parser had: a byte and a cell each.
            ++bytes, ++cells;
            continue;
        }
        int32_t length = 1;
        const uint32_t c = decode(text + at, text + size_, &length);
        at += length;
        if (c == 0xFEFF && line == 1 && at == length) continue;  // the byte-order mark
        bytes += length;
        cells = c == '\t' ? (cells / 8 + 1) * 8 : cells + column_cells(c);
    }
    *byte_column = bytes + 1;
    *display_column = cells + 1;
}

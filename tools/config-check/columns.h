// The columns editors land on, as GCC gives them: the parser counts a
// column in characters (from 1, a tab one, a byte-order mark on the first
// line one); editors count bytes (Vim's %c) or screen cells (Emacs, GCC's
// display column). A ColumnFinder turns a place into both:
//   - byte column: 1 + the bytes before the place in the line written as
//     UTF-8 (the file's own bytes for a UTF-8 file);
//   - display column: 1 + the screen cells before it, a tab moving to the
//     next multiple of 8, a wide East Asian character taking 2 cells and a
//     combining mark none.
// A byte-order mark counts in neither, since editors do not show it.
//
// The text is the source's own bytes, or the file read again, decoded with
// iconv from the encoding the parser read it in (UTF-8 is taken as it
// stands); it is read once, at the first place asked for, and freed with the
// finder. The source's bytes must outlive the finder. When it cannot be had
// (a file that is gone or is not a regular file, memory that ran out) both
// columns are the character column.
#pragma once

#include <cstdint>

#include "runtime/serialize/stream_load.h"

class ColumnFinder {
public:
    explicit ColumnFinder(const XmlSource& source) noexcept : source_(source) {}
    ~ColumnFinder();
    ColumnFinder(const ColumnFinder&) = delete;
    ColumnFinder& operator=(const ColumnFinder&) = delete;

    // `line` and `column` from 1 as the parser gives them.
    void find(int64_t line, int64_t column, int64_t* byte_column, int64_t* display_column) noexcept;

private:
    bool load() noexcept;

    XmlSource source_;
    bool tried_ = false;
    const char* text_ = nullptr;  // the whole text as UTF-8: the source's bytes, or owned_
    char* owned_ = nullptr;
    int64_t size_ = 0;
    // The start of line `line_` in the text: places come in file order, so
    // the walk goes on from the last one.
    int64_t line_ = 1, line_at_ = 0;
};

// The screen cells of a character (the tab aside): 0, 1 or 2.
int32_t column_cells(uint32_t code_point) noexcept;

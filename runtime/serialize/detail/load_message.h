// The loader's messages: a growable UTF-8 text for their wording and paths,
// and the report's order. Internal: not installed.
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"
#include "runtime/serialize/detail/load_events.h"

struct LoadFrame;

namespace load_detail {

// A growable UTF-8 text (plain heap). A text that ran out of memory is
// marked failed and gives null.
struct Utf8 {
    char* bytes = nullptr;
    int64_t length = 0, capacity = 0;
    bool failed = false;

    ~Utf8();
    char* take() noexcept;
    void byte(char c) noexcept;
    void ascii(const char* s) noexcept;
    // Schema names and texts made of them: each byte is one character (a
    // name's bytes are its units), so bytes from 0x80 up take two bytes here.
    void latin1(const char* s, int64_t n = -1) noexcept;
    void number(int64_t v) noexcept;
    void code_point(uint32_t cp) noexcept;
    // A text from the document: control characters, quotes and backslashes
    // escaped so a message stays one line; at most `most` units, then "...".
    void text(const char16* s, int64_t most = 64) noexcept;
};

// A message about the frame at `at` whose text is `t`. A text that could
// not be composed loses the message (counted in `lost`), never leaves it
// without its text.
void say(LoadSink& s, LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t at,
         Utf8& t, const char* tail = nullptr, bool cdata = false) noexcept;

// Where a frame's value starts: the first non-blank character of its own
// text or its first non-blank CDATA section, whichever comes first; its
// start tag when it has neither.
LoadPlace value_place(const LoadFrame& f) noexcept;

// Messages in file order; equal places keep the order they were found in.
void sort_messages(LoadMessage* m, int64_t n) noexcept;

}  // namespace load_detail

// Why a write of records failed. xml_stream_cause (stream.h) answers it for
// the last streamed write; for insertion (insert.h), a caller resets the
// note with write_slip_reset before its insert_* calls and reads write_slip
// after them, as the one-call forms (describe_file.h) do before they pass
// the cause on with a message. So a slip of the program's own is never
// reported as exhausted memory.
#pragma once

#include <cstdint>

enum WriteCause : int32_t {
    WRITE_DONE = 0,
    WRITE_FILE = 1,             // the file refused a write; its errno says why
    WRITE_NO_MEMORY = 2,
    WRITE_UNBOUND = 3,          // a nested schema reference was never bound
    WRITE_INVALID_NAME = 4,     // an element name or map key XML cannot hold
    WRITE_DUPLICATE_KEY = 5,    // a map holds a key twice
    WRITE_UNREPRESENTABLE = 6,  // a character the file's encoding or XML cannot hold
    WRITE_SCHEMA = 7,           // a schema whose members cannot serve its record
    WRITE_BAD_CALL = 8,         // format flags the path cannot reproduce, no open file, no schema
};

// What the schema walk (walk.h) met in the data or the schema, kept from
// write_slip_reset on: the first note stands, later ones are dropped.
// WRITE_DONE when the walk met none (memory and file errors are not slips).
void write_slip_reset() noexcept;
void write_slip_note(int32_t cause) noexcept;
int32_t write_slip() noexcept;

// A short English phrase for a cause ("a map holds a key twice").
const char* write_cause_text(int32_t cause) noexcept;

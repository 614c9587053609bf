// The loader proper: it takes a file's content as a stream of events (an
// element starts, text, a CDATA section, an element ends) and fills the
// target by its schema as they come. The walk over a parsed document
// (load.cpp) and the parser's own callbacks (stream_load.cpp) both feed it,
// so the two ways of loading give the same records and the same report.
//
// Memory: the frames of the open elements (their names and keys for the
// paths), the text of the one value being read, and per open map a table
// of the keys loaded so far and the last new element of each bucket. An
// array's content is kept as events until its end, because its size must be
// known before its elements are made.
//
// Internal to the runtime: not installed.
#pragma once

#include <cstdint>

#include "runtime/serialize/load.h"

// 0, 0: no place. A reader that finds lines and columns only when a problem
// needs them gives a place as the number of its event (from 1): line
// -event, column 0; and where the earlier of a text and a CDATA section is
// wanted, line -text event, column -CDATA event.
struct LoadPlace {
    int64_t line, column;
};

struct LoadMember;
struct LoadMemberTable;
struct LoadFrame;
struct LoadLevel;
struct ArrayEntries;

struct LoadSink {
    LoadTarget target{};
    LoadReport* report = nullptr;
    int32_t first_message = 0;  // the report's counts when the load began
    int32_t first_errors = 0, first_warnings = 0, first_lost = 0;
    int32_t errors = 0;
    bool failed_top = false;  // the top element was refused (wrong name)

    LoadFrame* frames = nullptr;  // frames[0] is the top element
    int64_t depth = 0, frame_capacity = 0;
    int64_t skip = 0;  // > 0 inside a subtree that is passed over

    // The open frames' names and keys, terminated, one after the other.
    char16* names = nullptr;
    int64_t names_length = 0, names_capacity = 0;
    // The text of the value being read (own text and CDATA in order).
    char16* value = nullptr;
    int64_t value_length = 0, value_capacity = 0;
    // A string value's text, gathered in the block that becomes the
    // string, so each text is copied once (value_length counts it).
    char16* string_value = nullptr;
    int64_t string_capacity = 0;
    bool in_cdata = false;
    bool cdata_nonblank = false;
    LoadPlace cdata_place{};

    // Places of non-blank CDATA sections of open frames that take no text.
    LoadPlace* cdata_errors = nullptr;
    int64_t cdata_error_count = 0, cdata_error_capacity = 0;

    // An array's content while it is recorded (the frame owns its buffer).
    int64_t record_depth = 0;  // elements open inside the recorded array
    bool recording = false;

    // Members of the schemas met so far, by name.
    LoadMemberTable* tables = nullptr;
    int32_t table_count = 0, table_capacity = 0;
    // Per map nesting level: its key table and bucket tails.
    LoadLevel* levels = nullptr;
    int32_t level_count = 0, map_depth = 0;

    // Called by close (when the load is kept) with this load's messages,
    // before they are sorted, to turn event numbers into places; false when
    // memory ran out before every place was looked for (close then adds a
    // warning that says so).
    bool (*resolve)(void* user, LoadMessage* messages, int64_t count) noexcept = nullptr;
    void* resolve_user = nullptr;

    // ---- the events (load_sink.cpp) ----
    bool open(const LoadTarget& t, LoadReport* r) noexcept;
    void start(const char16* name, const char16* const* attributes, LoadPlace place) noexcept;
    void text(const char16* s, int64_t n) noexcept;
    // Where the first non-blank character of the open element's own text stands.
    void text_place(LoadPlace place) noexcept;
    void cdata_start(LoadPlace place) noexcept;
    void cdata_end() noexcept;
    void end() noexcept;
    // The start-state rule, the report in file order; 1 without error. With
    // `discard` (the input turned out not to be XML) the target goes back to
    // its start state and the load's messages are dropped.
    int32_t close(bool discard) noexcept;
    ~LoadSink();

    // ---- frames and the dispatch by role (load_sink.cpp) ----
    // `name_length`: the name's units when the caller knows them, else -1.
    void push(const char16* name, const char16* key, int64_t index, LoadPlace place,
              int64_t name_length = -1) noexcept;
    void pop() noexcept;
    void pass_over() noexcept;
    // An error whose message is lost (no frame to name, or no room for it).
    void lost_error() noexcept;
    void start_top(const char16* name, const char16* const* attributes, LoadPlace place) noexcept;
    void start_in_record(LoadFrame& parent, const char16* name, int64_t name_length) noexcept;
    void start_in_value(LoadFrame& parent, const char16* name) noexcept;
    void start_in_list(LoadFrame& parent) noexcept;
    void start_in_fixed(LoadFrame& parent, int64_t index, LoadPlace place) noexcept;
    void start_in_replay(LoadFrame& parent, const char16* name) noexcept;
    void refuse(LoadProblem kind, const char* before, const char16* name, const char* after) noexcept;
    void begin_record(const RecordSchema* schema, unsigned char* record) noexcept;
    void begin_member(const LoadMember& m, unsigned char* record) noexcept;
    void begin_value(uint8_t type, uint8_t flag, int64_t size, const RecordSchema* nested,
                     unsigned char* address) noexcept;
    // `flag` may hold TYPE_FLAG_BOOL: the value is read as a bool.
    void begin_scalar(uint8_t type, int64_t size, unsigned char* address, uint8_t flag = 0) noexcept;
    void begin_entry(const RecordSchema* schema, uint8_t type, int64_t size,
                     unsigned char* address) noexcept;
    void begin_list(LinkedList* list, const RecordSchema* schema) noexcept;
    void end_value(LoadFrame& f) noexcept;
    void end_record(LoadFrame& f) noexcept;
    void end_fixed(LoadFrame& f) noexcept;
    void end_text_checks(LoadFrame& f) noexcept;

    // ---- messages (load_message.cpp) ----
    void problem(LoadSeverity severity, LoadProblem kind, LoadPlace place, int64_t frame,
                 bool cdata, const char* tail, const char* text, int64_t n) noexcept;
    void error_at(LoadProblem kind, int64_t frame, const char* text, int64_t n) noexcept;
    void error_at(LoadProblem kind, int64_t frame, const char* text) noexcept;
    void no_memory(int64_t frame) noexcept;

    // ---- members and schema checks (load_members.cpp) ----
    void instance_attributes(const char16* const* attributes, LoadPlace place, int64_t frame) noexcept;
    const LoadMemberTable* members_of(const RecordSchema* schema) noexcept;
    void unsound(int64_t frame, const SchemaCheck& check) noexcept;
    bool serves(const RecordSchema* schema, int32_t value_type, uint64_t size,
                const RecordLayout* layout) noexcept;
    const SchemaCheck* storage_of(const RecordSchema* schema) noexcept;
    bool top_schema_serves() noexcept;

    // ---- maps (load_map.cpp) ----
    void begin_map(HashMap* map, const RecordSchema* schema) noexcept;
    void map_entry(LoadFrame& parent, const char16* key) noexcept;
    void end_map(LoadFrame& f) noexcept;
    bool retail(LoadFrame& parent, LoadLevel& level, HashMap* map) noexcept;

    // ---- arrays (load_array.cpp) ----
    void begin_array(unsigned char* cell, uint8_t type, const RecordSchema* schema) noexcept;
    bool record_event(uint8_t tag, const void* bytes, int64_t n) noexcept;
    void record_start(const char16* name, const char16* const* attributes, LoadPlace place) noexcept;
    void end_array(LoadFrame& f) noexcept;
    void replay(const unsigned char* from, const unsigned char* to) noexcept;
    bool load_one_dimension(ArrayEntries& a) noexcept;
    bool array_sizes(ArrayEntries& a) noexcept;
    bool load_dimensions(ArrayEntries& a) noexcept;
};

// The loader's state: a frame per open element with one named payload per
// role, the member tables of the schemas met, the key tables of the open
// maps, and the helpers the loader's files share. Internal: not installed.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/containers/hash_map.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/detail/load_events.h"

struct LoadMember {
    const char* name;     // as the schema has it
    const char* element;  // the element name (schema_element_name)
    const char16* units;  // the same as the parser gives it (in the table's block)
    int32_t length;
    uint32_t hash;
    uint8_t kind, type, flag;
    int32_t offset, count, element_size, text_size;
    const RecordSchema* nested;
};

// A schema's members by element name, made once per load and schema.
struct LoadMemberTable {
    const RecordSchema* schema;
    LoadMember* members;
    int32_t count;
    int32_t* slots;  // member index + 1, 0 empty
    char16* units;   // the members' element names, one after the other
    uint32_t mask;
    SchemaCheck storage;  // schema_check_storage's verdict
    bool sound;
};

enum FrameRole : uint8_t {
    ROLE_NONE,        // not begun (it is passed over)
    ROLE_RECORD,      // members by schema
    ROLE_VALUE,       // a scalar's text
    ROLE_MAP,
    ROLE_LIST,
    ROLE_FIXED,       // a fixed array's elements
    ROLE_ARRAY,       // an array, recorded until its end
    ROLE_ARRAY_LOAD,  // an array's recorded content loaded again
    ROLE_NO_ARRAY,    // an array that does not exist at the top
};

// What each role keeps, one payload per role: a frame's payload is set,
// whole, when its role is.
struct RecordState {
    const LoadMemberTable* members;
    unsigned char* record;
    int32_t next;  // the member after the last one given: files give them in order
    uint64_t seen_small;  // which members were given (seen_big for a large schema)
    uint64_t* seen_big;   // owned
};
struct ValueState {
    unsigned char* address;
    int64_t size;  // of a fixed text, in bytes
    uint8_t type, flag;
    bool dead;  // it held an element, or its text could not be kept
};
struct MapState {
    HashMap* map;
    const RecordSchema* nested;
    int64_t held;            // entries the map held before the load
    MapElement* first;       // the first entry this load added
    int32_t first_bucket;    // its bucket
};
struct ListState {
    LinkedList* list;
    const RecordSchema* nested;
};
struct FixedState {
    unsigned char* address;
    const RecordSchema* nested;
    int64_t stride, count, text_size;
    uint8_t type, flag;
};
struct ArrayState {
    unsigned char* cell;  // the owner cell
    const RecordSchema* nested;
    unsigned char* events;  // the recorded events (owned)
    int64_t length, capacity;
    uint8_t type;
    bool failed;  // an event could not be recorded: the array is not loaded
};
struct ReplayState {
    const RecordSchema* nested;
    unsigned char* slot;  // where the next entry goes (null: passed over)
    int64_t size;         // of an element
    uint8_t type;
    bool report_foreign;  // children not named "element" are reported
};

struct LoadFrame {
    uint8_t role;
    bool checks_text;  // its own text and CDATA sections must be blank
    bool text_nonblank;
    LoadPlace place, text_at, cdata_at;
    int64_t name_at;  // in the names buffer
    int64_t key_at;   // in the names buffer, -1 without a key
    // Its xmlns:PREFIX declarations, in the names buffer after its name and
    // key: each a unit that is 1 for the XML Schema instance namespace, then
    // the prefix, terminated.
    int64_t bindings_at, bindings_end;
    int64_t index;     // among the parent's "element" children, from 1; 0 for another name
    int64_t elements;  // its own "element" children so far
    int64_t cdata_errors_from;
    union {
        RecordState record;
        ValueState value;
        MapState map;
        ListState list;
        FixedState fixed;
        ArrayState array;
        ReplayState replay;
    };
};

struct KeySlot {
    MapElement* element;
    uint32_t hash;
    uint32_t stamp;  // live when it is the level's current stamp
};
struct TailSlot {
    MapElement* element;
    uint32_t stamp;
};

// What the maps open at one nesting level use; made once, reused by the
// next map at that level (a new stamp empties both tables).
struct LoadLevel {
    KeySlot* keys;
    uint32_t key_mask;
    int64_t key_count;
    TailSlot* tails;
    int64_t tail_capacity;
    int32_t tail_buckets;  // the map's bucket count the tails were kept for
    uint32_t stamp;
};

// Recorded events of an array: a tag in two bytes, then the fields (8-byte
// numbers, read with memcpy; texts as a length and their units), so every
// text starts at an even offset and is read in place.
enum EventTag : uint8_t { EVENT_START = 1, EVENT_TEXT, EVENT_PLACE, EVENT_CDATA, EVENT_CDATA_END, EVENT_END };

// Containers that their creation left null.
inline constexpr char MAP_NOT_CREATED[] = "the map was not created (out of memory)";
inline constexpr char LIST_NOT_CREATED[] = "the list was not created (out of memory)";

namespace load_detail {

// Grows a plain heap array to hold `need` items; false when it cannot.
template <class T>
bool reserve(T** array, int64_t* capacity, int64_t need) noexcept {
    if (need <= *capacity) return true;
    int64_t grown = *capacity < 16 ? 16 : *capacity * 2;
    if (grown < need) grown = need;
    void* block = heap_resize(*array, static_cast<uint64_t>(grown) * sizeof(T));
    if (!block) return false;
    *array = static_cast<T*>(block);
    *capacity = grown;
    return true;
}

inline bool is_element(const char16* name) noexcept {
    return name && name[0] == u'e' && t16_compare(name, u"element") == 0;
}
// The same, of a name whose length is known.
inline bool is_element(const char16* name, int64_t n) noexcept {
    return n == 7 && std::memcmp(name, u"element", 14) == 0;
}

inline const char16* attribute(const char16* const* attributes, const char16* name) noexcept {
    for (; attributes && attributes[0]; attributes += 2)
        if (t16_compare(attributes[0], name) == 0) return attributes[1];
    return nullptr;
}

// A schema name as its element name (see LoadMember::element).
bool named_as(const char* schema_name, const char16* element) noexcept;

// The index of the member named `name` (`length` units), -1 for none;
// `expected` is tried first.
int32_t find_member(const LoadMemberTable* t, const char16* name, int64_t length, int32_t expected) noexcept;

}  // namespace load_detail

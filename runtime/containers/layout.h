// Record layouts and the container hook table.
//
// A RecordLayout is a constant table of 64-bit words that lists the members
// of a packed record which own heap data: string variables, containers (map,
// list, array, array of n dimensions) and nested records / fixed arrays of
// records with layouts of their own. Each entry starts with a word giving its
// kind; LAYOUT_END closes the table. Offsets are byte offsets from the start
// of the record (any alignment), ascending, members never overlap:
//
//   offset >= 0                                   string variable at offset
//   LAYOUT_RECORD, offset, size, layout           nested record
//   LAYOUT_RECORDS, count, offset, size, layout   `count` records in a row
//   LAYOUT_ARRAY, offset, elem size, elem count, type, layout|null
//   LAYOUT_LIST, offset, elem size, layout|null, type        (2-word member)
//   LAYOUT_MAP, offset, elem size, type, layout|null, buckets
//                     (buckets: the count, or layout_map_buckets(count, flags))
//   LAYOUT_ARRAY_DIMS, offset, n, elem size, type, layout|null, size 1..n
//                                                        (n+1-word member)
//   LAYOUT_END
//
// A table is written as a braced list of LayoutWords, so it reads like the
// layout it describes and is constant-initialised data:
//
//   constexpr LayoutWord element_layout[] = {
//       0, 8, LAYOUT_MAP, 16, 40, 7, inner_layout, 512, LAYOUT_END};
//   static_assert(layout_is_valid(element_layout));
//
// Container members are reached only through `container_hooks`, which the
// containers' bind steps fill at start-up. A container entry whose hooks are
// still unbound is passed over (its member is left as it is), so a process
// that binds only the maps can still walk layouts of maps. Container members
// are 8-byte cells at any offset and are always loaded and stored with
// memcpy.
//
// layout_free releases strings without clearing them (the record is then
// discarded or zeroed by its owner); container members end up null.
//
// A map copied by layout_copy carries the source's key flags (MAP_NOCASE,
// MAP_INT_KEYS), so a copy of an integer-keyed map never frees its keys as
// texts. A container that cannot be created leaves its member null, and
// every later operation treats a null member as an absent container. A null
// record (or, for layout_copy, either record null) makes an operation do
// nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

// One word of a layout table: a number or the address of another table.
union LayoutWord {
    int64_t value;
    const LayoutWord* layout;

    // Any integer, so offsets may be written as offsetof/sizeof and type
    // codes as their byte constants.
    template <std::integral T>
    constexpr LayoutWord(T number) noexcept : value(static_cast<int64_t>(number)) {}
    constexpr LayoutWord(const LayoutWord* table) noexcept : layout(table) {}
    constexpr LayoutWord(std::nullptr_t) noexcept : layout(nullptr) {}
};
static_assert(sizeof(LayoutWord) == 8);

using RecordLayout = LayoutWord;

// First words of the entries other than strings (a string entry is its
// offset, 0 or above).
constexpr int64_t LAYOUT_END = -1;
constexpr int64_t LAYOUT_RECORDS = -2;     // fixed array of records
constexpr int64_t LAYOUT_RECORD = -3;      // nested record
constexpr int64_t LAYOUT_ARRAY = -4;
constexpr int64_t LAYOUT_LIST = -5;
constexpr int64_t LAYOUT_MAP = -6;
constexpr int64_t LAYOUT_ARRAY_DIMS = -7;  // array of n dimensions

// Reads a table word as an address whichever way it was written (a null
// layout may be spelled 0).
inline const RecordLayout* layout_word_table(const LayoutWord& word) noexcept {
    const RecordLayout* table;
    static_assert(sizeof table == sizeof word);
    std::memcpy(&table, &word, sizeof word);
    return table;
}

// Compile-time check of a table's shape: known kinds, non-negative offsets in
// ascending order, nested tables present, and LAYOUT_END as the last word.
template <std::size_t N>
constexpr bool layout_is_valid(const LayoutWord (&table)[N]) noexcept {
    std::size_t i = 0;
    int64_t next_free = 0;  // first byte after the previous member
    auto member = [&](int64_t offset, int64_t width) {
        if (offset < next_free || width < 0) return false;
        next_free = offset + width;
        return true;
    };
    while (i < N) {
        const int64_t kind = table[i].value;
        std::size_t words;
        bool ok;
        if (kind >= 0) {
            words = 1;
            ok = member(kind, 8);
        } else if (kind == LAYOUT_END) {
            return i == N - 1;
        } else if (kind == LAYOUT_RECORD) {
            words = 4;
            ok = i + words <= N && member(table[i + 1].value, table[i + 2].value) &&
                 table[i + 3].layout != nullptr;
        } else if (kind == LAYOUT_RECORDS) {
            words = 5;
            ok = i + words <= N && table[i + 1].value >= 0 &&
                 member(table[i + 2].value, table[i + 1].value * table[i + 3].value) &&
                 table[i + 4].layout != nullptr;
        } else if (kind == LAYOUT_ARRAY || kind == LAYOUT_MAP) {
            words = 6;
            ok = i + words <= N && member(table[i + 1].value, 8);
        } else if (kind == LAYOUT_LIST) {
            words = 5;
            ok = i + words <= N && member(table[i + 1].value, 16);
        } else if (kind == LAYOUT_ARRAY_DIMS) {
            if (i + 3 > N || table[i + 2].value < 0) return false;
            const int64_t n = table[i + 2].value;
            words = 6 + static_cast<std::size_t>(n);
            ok = i + words <= N && member(table[i + 1].value, 8 * (n + 1));
        } else {
            return false;
        }
        if (!ok) return false;
        i += words;
    }
    return false;
}

// The last word of a LAYOUT_MAP entry for a map that layout_init makes
// with some of the map's flags (MAP_GROW, MAP_NOCASE, MAP_INT_KEYS; any
// other bit is left out): the bucket count in the low half, the flags in
// the high half.
constexpr int64_t layout_map_buckets(int32_t bucket_count, uint32_t flags) noexcept {
    return static_cast<int64_t>((uint64_t{flags} << 32) | static_cast<uint32_t>(bucket_count));
}

struct HashMap;
struct LinkedList;

// The operations the layout code reaches the containers through. Owner cells
// are addresses of (possibly unaligned) record members; array members are
// passed as their data address.
struct ContainerHooks {
    void (*hook_map_free)(HashMap* map) noexcept;
    void (*hook_list_free)(LinkedList* list) noexcept;
    void (*hook_array_free)(void* data) noexcept;
    int32_t (*hook_map_copy)(HashMap* source, HashMap* destination, int32_t clear_first) noexcept;
    int32_t (*hook_list_copy)(LinkedList* source, LinkedList* destination,
                              int32_t clear_first) noexcept;
    int32_t (*hook_array_copy)(void* source, void* destination, int32_t reallocate) noexcept;
    HashMap* (*hook_map_create)(uint64_t element_size, int32_t value_type,
                                const RecordLayout* element_layout, void* owner_cell,
                                int32_t bucket_count) noexcept;
    LinkedList* (*hook_list_create)(uint64_t element_size, void* owner_cell,
                                    const RecordLayout* element_layout,
                                    int32_t value_type) noexcept;
    void* (*hook_array_alloc_dims)(int64_t dimension_count, uint64_t element_size,
                                   int32_t value_type, const RecordLayout* element_layout,
                                   void* owner_cell) noexcept;
    void* (*hook_array_alloc)(uint64_t element_size, int64_t element_count, int32_t value_type,
                              const RecordLayout* element_layout, void* owner_cell) noexcept;
};

// Process-wide, all slots null until map_bind_hooks, list_bind_hooks and
// array_bind_hooks have run.
extern constinit ContainerHooks container_hooks;

// The entry of a layout for the member at `offset`, decoded: its kind
// (LAYOUT_RECORD ... LAYOUT_ARRAY_DIMS, or 0 for a string), the size of the
// nested record or of one element, the count (fixed array of records: its
// records; array of n dimensions: n), the element TypeCode of a container
// and the nested or element layout. Checks that compare a schema with its
// layout find members by their offsets.
struct LayoutMember {
    int64_t kind;                  // LAYOUT_* or 0 for a string
    int64_t size;                  // nested record or element size
    int64_t count;                 // fixed array of records: count; arrays of n dimensions: n
    int64_t type;                  // containers: element TypeCode
    const RecordLayout* elements;  // nested or element layout
};

// False when the layout (null: none) has no entry at that offset.
bool layout_member_at(const RecordLayout* layout, int64_t offset, LayoutMember* out) noexcept;

void layout_init(void* record, const RecordLayout* layout) noexcept;
void layout_copy(void* destination, int64_t record_size, const RecordLayout* layout,
                 const void* source) noexcept;
void layout_free(void* record, const RecordLayout* layout) noexcept;
// Moves a record: its bytes go to `destination` (storage that owns
// nothing), the containers it holds are told their new cells, and `source`
// is left zero-filled, owning nothing.
void layout_move(void* destination, void* source, int64_t record_size,
                 const RecordLayout* layout) noexcept;
int32_t layout_owns_data(const RecordLayout* layout) noexcept;

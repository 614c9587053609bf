// Record schemas: compiled byte descriptions of record types.
//
// A RecordSchema is a byte string, read from its first byte:
//
//     record name NUL | second name NUL | layout reference (8 bytes, LE)
//     member entries ... | 0xFF
//
// Member entries, by their first byte:
//     0xFF                 end (one byte)
//     0xFE                 0xFE, type, offset i32, count i32, element size i32, name NUL, extra
//     14 / 22              first byte, element type, offset i32, name NUL, extra   (list / map)
//     15                   15, element type, one unused byte, offset i32, name NUL, extra
//     anything else        type, offset i32, name NUL, extra                       (scalar)
// The type byte carries the TypeCode in bits 0..5, TYPE_FLAG_BOOL in bit 6
// and TYPE_FLAG_POINTER in bit 7 (0x8E, 0x8F, 0x96 are therefore scalars
// holding an address, not containers). TYPE_FLAG_BOOL stands only on
// TYPE_UINT8 (0x58): a C++ bool, stored, written and walked as its 8-bit
// integer, which the loaders read from 0, 1, true or false only. Extra: TypeCode 7 (with or without the flag) is followed by an
// 8-byte nested schema reference; TypeCode 10 without the flag by an i32
// text size in bytes; nothing otherwise. All multi-byte fields are
// little-endian and unaligned; they are read and written byte by byte.
//
// Schemas are constant except for their 8-byte references, which hold 0
// until the program binds them at start-up and never change afterwards. The
// schema owns nothing; a cursor lives for one walk and owns nothing either.
// Schemas are trusted: the format has no lengths, and a walk never reads
// past the end byte. A null cursor is ignored; a cursor begun on a null
// schema has null names and yields no member.
//
// Building descriptors. `schema(...)` starts a constexpr builder; every
// member call returns a builder of the grown size, and `.end()` yields a
// std::array<uint8_t, N> with N fixed at compile time, so a writable global
// is constant-initialised (no static constructor):
//
//     constinit auto http_headerfield_schema = schema("http_headerfield")
//         .string("Fieldname", 0)
//         .string("Fieldcontent", 8)
//         .scalar<TYPE_INT64_B>("Fieldcontent_type", 16)
//         .scalar<TYPE_INT64_B>("Fieldcontent_proc", 24)
//         .map<TYPE_RECORD>("Field_proc_parameters", 32)
//         .end();
//
// The TypeCode of each call is a template argument because it decides the
// size of the entry's extra. `.record(name, offset)` is a nested record
// (scalar TypeCode 7); a TypeCode-10 member without the pointer flag takes
// its text size as the last argument (`.scalar<TYPE_FIXED_TEXT>("n", 4, 16)`).
// Every reference starts as 0.
//
// Binding (start-up, before the first insertion):
//     schema_bind_layout(http_headerfield_schema.data(), &layout_table);
//     schema_bind_nested(http_headerfield_schema.data(), "Field_proc_parameters",
//                        http_headerfield_params_schema.data());
// schema_bind_nested finds the first member of that name whose TypeCode is 7
// (scalar, fixed array or container of records) and returns 0 when there is
// none, leaving the schema unchanged. schema_nested_slot gives the byte
// offset of that reference within the descriptor (-1 when there is none),
// for code that stores it itself.
//
// Checking a binding. Nothing in the bytes says how big a member's storage
// is, so a TypeCode that does not match the struct (TYPE_INT32 over a 16-bit
// member) or a forgotten schema_bind_nested would only show as wrong bytes in
// a file, or as a container cell overwritten by a load. schema_check, run
// once after binding, walks a schema and every schema reachable from it
// against the record's layout and size and refuses, naming the record and
// member, when:
//   - a member of records (inline, fixed array or container) has no nested
//     schema bound (SCHEMA_FAULT_UNBOUND);
//   - two members' storage overlaps: offset plus the width its TypeCode
//     gives, a fixed-length text its size, a nested record the size its
//     layout entry gives (else the extent of its own members), a container
//     its cell (SCHEMA_FAULT_OVERLAP; also a fixed array whose elements are
//     wider than its element size);
//   - storage lies outside the record: a negative offset, count or size, or
//     a member ending past the record's size when that is known
//     (SCHEMA_FAULT_OUTSIDE);
//   - a string or container member has no matching entry in the layout, or
//     the record has no layout at all, or a container whose elements own
//     strings or containers has no element layout (SCHEMA_FAULT_NO_LAYOUT);
//   - the layout's entry at a member's offset is another kind of member, or
//     gives elements of another TypeCode (SCHEMA_FAULT_MISMATCH);
//   - records hold themselves inline, or nesting is deeper than
//     SCHEMA_CHECK_DEPTH (SCHEMA_FAULT_CIRCULAR);
//   - the element name of the record or of a member is not an XML Name
//     (SCHEMA_FAULT_NAME; see schema_element_name);
//   - two members of one record have one element name, which would write
//     the element twice and a loader could fill only one of them
//     (SCHEMA_FAULT_REPEATED, naming the later member and the earlier one).
// The sizes of container elements come from their layout entries; entries
// of the layout that no member names are not examined.
// schema_check_storage checks what can corrupt memory or read past a
// record (overlaps, storage outside the record, inline cycles) and repeated
// element names, which no write may put in a file, and passes over unbound
// references, missing layouts and names that are not XML Names (insertion
// and streaming refuse those as they write them); insertion, streaming and
// loading run it on every schema they are given. Both fill `result` (when
// not null) and return 1 for a sound schema, 0 otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/core/text16.h"

using RecordSchema = uint8_t;

// TypeCodes. 13 and 21 are both signed 64-bit integers; the configuration
// records use 21.
constexpr uint8_t TYPE_INT8 = 1;
constexpr uint8_t TYPE_INT16 = 3;
constexpr uint8_t TYPE_INT32 = 5;
constexpr uint8_t TYPE_RECORD = 7;
constexpr uint8_t TYPE_STRING = 8;
constexpr uint8_t TYPE_FLOAT32 = 9;
constexpr uint8_t TYPE_FIXED_TEXT = 10;
constexpr uint8_t TYPE_CHAR16 = 11;
constexpr uint8_t TYPE_FLOAT64 = 12;
constexpr uint8_t TYPE_INT64 = 13;
constexpr uint8_t TYPE_LIST = 14;
constexpr uint8_t TYPE_ARRAY = 15;
constexpr uint8_t TYPE_INT64_B = 21;
constexpr uint8_t TYPE_MAP = 22;
constexpr uint8_t TYPE_UINT8 = 24;
constexpr uint8_t TYPE_UINT16 = 25;

constexpr uint8_t TYPE_FLAG_POINTER = 0x80;
constexpr uint8_t TYPE_FLAG_BOOL = 0x40;
constexpr uint8_t TYPE_CODE_MASK = 0x3F;

constexpr uint8_t SCHEMA_END = 0xFF;
constexpr uint8_t SCHEMA_FIXED_ARRAY = 0xFE;

enum MemberKind : uint8_t {
    MEMBER_SCALAR = 1,
    MEMBER_FIXED_ARRAY = 2,
    MEMBER_ARRAY = 3,
    MEMBER_LIST = 4,
    MEMBER_MAP = 5,
};

struct SchemaCursor {
    const char* record_name;
    const char* second_name;
    uint64_t layout_ref;
    const char* member_name;
    uint8_t kind;              // MemberKind
    uint8_t type;              // TypeCode of the member, or of its elements/values
    uint8_t flag;              // 0 or TYPE_FLAG_POINTER
    uint8_t boolean;           // 0 or TYPE_FLAG_BOOL
    int32_t offset;
    const uint8_t* address;    // record + offset
    int32_t count;             // fixed arrays
    int32_t element_size;      // fixed arrays
    int32_t text_size;         // TypeCode 10 without the pointer flag
    const RecordSchema* nested;  // TypeCode 7, else null
    const uint8_t* record;
    const uint8_t* next;       // where the next entry begins
};

void schema_begin(SchemaCursor* cursor, const void* record, const RecordSchema* schema) noexcept;
int32_t schema_next(SchemaCursor* cursor) noexcept;
// Bytes one scalar of this TypeCode takes (8 with TYPE_FLAG_POINTER, the
// text size for a fixed-length text); 0 for codes without storage of their
// own (records, containers).
int64_t schema_scalar_width(uint8_t type, uint8_t flag, int32_t text_size) noexcept;

void schema_bind_layout(RecordSchema* schema, const void* layout) noexcept;
int64_t schema_nested_slot(const RecordSchema* schema, const char* member_name) noexcept;
int32_t schema_bind_nested(RecordSchema* schema, const char* member_name,
                           const RecordSchema* nested) noexcept;

// ---- checking a binding -------------------------------------------------

enum SchemaFault : int32_t {
    SCHEMA_SOUND = 0,
    SCHEMA_FAULT_NULL = 1,      // no schema given
    SCHEMA_FAULT_UNBOUND = 2,   // records without their nested schema
    SCHEMA_FAULT_OVERLAP = 3,
    SCHEMA_FAULT_OUTSIDE = 4,
    SCHEMA_FAULT_NO_LAYOUT = 5,
    SCHEMA_FAULT_MISMATCH = 6,
    SCHEMA_FAULT_CIRCULAR = 7,
    SCHEMA_FAULT_NO_MEMORY = 8,  // a schema too large for the stack, and no heap
    SCHEMA_FAULT_NAME = 9,       // an element name that is not an XML Name
    SCHEMA_FAULT_REPEATED = 10,  // two members with one element name
};

constexpr int32_t SCHEMA_CHECK_DEPTH = 32;

struct SchemaCheck {
    int32_t fault;        // SchemaFault
    const char* record;   // record name of the schema at fault (maybe a nested one)
    const char* member;   // the member at fault, or null
    const char* other;    // SCHEMA_FAULT_OVERLAP: the member it overlaps;
                          // SCHEMA_FAULT_REPEATED: the earlier member of its name
    int64_t extent;       // sound: bytes from 0 to the end of the last member
    int32_t owns_data;    // sound: strings or containers somewhere inline
};

// `layout` is the record's RecordLayout (null: the record owns nothing);
// `record_size` its size in bytes, 0 when unknown.
int32_t schema_check(const RecordSchema* schema, const void* layout, int64_t record_size,
                     SchemaCheck* result) noexcept;
int32_t schema_check_storage(const RecordSchema* schema, SchemaCheck* result) noexcept;
// What a fault means, as a phrase ("overlaps another member"); "" for SCHEMA_SOUND.
const char* schema_fault_text(int32_t fault) noexcept;
// One line for a failed check, e.g.
//   record "host", member "http": overlaps member "https"
// written into `out` (always terminated when size > 0); the length it needed.
int64_t schema_check_describe(const SchemaCheck* result, char* out, int64_t size) noexcept;

// ---- element names -------------------------------------------------------

// The element name of a schema name (a record's or a member's): its bytes
// less one leading '*' and one trailing '$', each byte one unit; null is the
// empty name. Insertion, streaming, both loaders and descriptions all name
// elements by this rule, and refuse a name by schema_element_name_valid.
struct SchemaElementName {
    const char* start;
    uint64_t length;
};

constexpr SchemaElementName schema_element_name(const char* schema_name) noexcept {
    const char* start = schema_name ? schema_name : "";
    if (start[0] == '*') ++start;
    uint64_t length = 0;
    while (start[length]) ++length;
    if (length > 0 && start[length - 1] == '$') --length;
    return {start, length};
}

// Whether the element name is an XML Name without ':' (t16_is_xml_name);
// the empty name is not.
constexpr bool schema_element_name_valid(SchemaElementName name) noexcept {
    return t16_is_xml_name(name.start, static_cast<int64_t>(name.length));
}

constexpr bool schema_same_element_name(SchemaElementName a, SchemaElementName b) noexcept {
    if (a.length != b.length) return false;
    for (uint64_t i = 0; i < a.length; ++i)
        if (a.start[i] != b.start[i]) return false;
    return true;
}

// The index attribute name of dimension k (from 0): "a" .. "z", then "aa",
// "ab", ...; insertion, streaming and the loaders name indexes by it.
void dimension_name(int32_t k, char16 (&name)[8]) noexcept;

// ---- constexpr descriptor builder -------------------------------------

namespace schema_detail {

constexpr bool has_nested_ref(uint8_t type) { return (type & TYPE_CODE_MASK) == TYPE_RECORD; }
constexpr bool has_text_size(uint8_t type) {
    return (type & TYPE_CODE_MASK) == TYPE_FIXED_TEXT && !(type & TYPE_FLAG_POINTER);
}
constexpr size_t extra_size(uint8_t type) {
    return has_nested_ref(type) ? 8 : has_text_size(type) ? 4 : 0;
}

}  // namespace schema_detail

template <size_t N>
struct SchemaBuilder {
    std::array<uint8_t, N> bytes{};

    // Appends to a copy of this builder's bytes; the result has M bytes.
    template <size_t M>
    struct Writer {
        SchemaBuilder<M> out{};
        size_t at = 0;
        constexpr void byte(uint8_t b) { out.bytes[at++] = b; }
        constexpr void i32(int32_t v) {
            uint32_t u = static_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(u >> (8 * i)));
        }
        template <size_t L>
        constexpr void text(const char (&s)[L]) {
            for (size_t i = 0; i + 1 < L; ++i) byte(static_cast<uint8_t>(s[i]));
            byte(0);
        }
        constexpr void extra(uint8_t type, int32_t text_size) {
            if (schema_detail::has_nested_ref(type)) {
                for (int i = 0; i < 8; ++i) byte(0);
            } else if (schema_detail::has_text_size(type)) {
                i32(text_size);
            }
        }
    };

    template <size_t M>
    constexpr Writer<M> grow() const {
        Writer<M> w;
        for (size_t i = 0; i < N; ++i) w.byte(bytes[i]);
        return w;
    }

    template <uint8_t Type, size_t L>
    constexpr auto scalar(const char (&name)[L], int32_t offset, int32_t text_size = 0) const {
        static_assert(Type != TYPE_LIST && Type != TYPE_MAP && Type != TYPE_ARRAY &&
                          Type != SCHEMA_END && Type != SCHEMA_FIXED_ARRAY,
                      "this first byte selects another entry form");
        auto w = grow<N + 5 + L + schema_detail::extra_size(Type)>();
        w.byte(Type);
        w.i32(offset);
        w.text(name);
        w.extra(Type, text_size);
        return w.out;
    }

    template <size_t L>
    constexpr auto string(const char (&name)[L], int32_t offset) const {
        return scalar<TYPE_STRING>(name, offset);
    }

    template <size_t L>
    constexpr auto record(const char (&name)[L], int32_t offset) const {
        return scalar<TYPE_RECORD>(name, offset);
    }

    template <uint8_t Type, size_t L>
    constexpr auto fixed_array(const char (&name)[L], int32_t offset, int32_t count,
                               int32_t element_size, int32_t text_size = 0) const {
        auto w = grow<N + 14 + L + schema_detail::extra_size(Type)>();
        w.byte(SCHEMA_FIXED_ARRAY);
        w.byte(Type);
        w.i32(offset);
        w.i32(count);
        w.i32(element_size);
        w.text(name);
        w.extra(Type, text_size);
        return w.out;
    }

    template <uint8_t Type, size_t L>
    constexpr auto list(const char (&name)[L], int32_t offset, int32_t text_size = 0) const {
        return container<TYPE_LIST, Type>(name, offset, text_size);
    }

    template <uint8_t Type, size_t L>
    constexpr auto map(const char (&name)[L], int32_t offset, int32_t text_size = 0) const {
        return container<TYPE_MAP, Type>(name, offset, text_size);
    }

    template <uint8_t Type, size_t L>
    constexpr auto array(const char (&name)[L], int32_t offset, int32_t text_size = 0) const {
        return container<TYPE_ARRAY, Type>(name, offset, text_size);
    }

    constexpr std::array<uint8_t, N + 1> end() const {
        std::array<uint8_t, N + 1> out{};
        for (size_t i = 0; i < N; ++i) out[i] = bytes[i];
        out[N] = SCHEMA_END;
        return out;
    }

private:
    template <uint8_t Form, uint8_t Type, size_t L>
    constexpr auto container(const char (&name)[L], int32_t offset, int32_t text_size) const {
        constexpr size_t skipped = Form == TYPE_ARRAY ? 1 : 0;
        auto w = grow<N + 6 + skipped + L + schema_detail::extra_size(Type)>();
        w.byte(Form);
        w.byte(Type);
        if (skipped) w.byte(0);
        w.i32(offset);
        w.text(name);
        w.extra(Type, text_size);
        return w.out;
    }
};

// Header: record name, second name (empty unless given), a zero layout reference.
template <size_t L, size_t S = 1>
constexpr auto schema(const char (&record_name)[L], const char (&second_name)[S] = "") {
    SchemaBuilder<0> empty;
    auto w = empty.template grow<L + S + 8>();
    w.text(record_name);
    w.text(second_name);
    for (int i = 0; i < 8; ++i) w.byte(0);
    return w.out;
}

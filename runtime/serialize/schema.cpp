/*
 * Walks, binds and checks record schemas, which are packed byte strings: two zero-terminated
 * names, an 8-byte layout reference, then one entry per member up to SCHEMA_END. schema_begin
 * reads the head into a cursor and each schema_next decodes one entry, and the binding and
 * checking code is built on that same walk. Binding writes addresses into the schema's own bytes,
 * so it has to come before a full check, which reports unbound references. The check recurses
 * through nested schemas with a Checker, comparing members with each other and with the memory
 * layout, and stops at the first fault. That fault is kept in a SchemaCheck, which can then be
 * turned into a message.
 */
#include "runtime/serialize/schema.h"

#include <cstdio>
#include <cstring>

#include "runtime/containers/layout.h"
#include "runtime/core/sized_block.h"

namespace {

// Assembles a little-endian number byte by byte, because fields that follow a name of any length
// may lie at any alignment. The bytes 2C 01 00 00 give 300, and four bytes of FF give -1.
int32_t read_i32(const uint8_t* at) noexcept {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return static_cast<int32_t>(v);
}

uint64_t read_u64(const uint8_t* at) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// Writes the byte order that read_u64 expects, on any host.
void write_u64(uint8_t* at, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char* as_text(const uint8_t* at) noexcept { return reinterpret_cast<const char*>(at); }

const uint8_t* past_text(const uint8_t* at) noexcept { return at + std::strlen(as_text(at)) + 1; }

// Integer arithmetic: the record base may be null while a schema is walked
// only for its shape, and null + offset is not a valid pointer operation.
const uint8_t* offset_address(const uint8_t* base, int32_t offset) noexcept {
    // Widening through the signed intptr_t keeps a negative offset negative. With a null base the
    // result is simply the offset as an address and must not be dereferenced.
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(base) +
                                            static_cast<uintptr_t>(static_cast<intptr_t>(offset)));
}

const uint8_t* layout_slot(const RecordSchema* schema) noexcept {
    return past_text(past_text(schema));
}

}  // namespace

// The cursor stores pointers into the schema's bytes, so the schema has to outlive it. `record`
// may be null when just the shape of the schema is wanted.
void schema_begin(SchemaCursor* cursor, const void* record, const RecordSchema* schema) noexcept {
    if (!cursor) return;
    std::memset(cursor, 0, sizeof *cursor);
    cursor->record = static_cast<const uint8_t*>(record);
    if (!schema) return;  // next stays null: the walk yields nothing
    const uint8_t* second = past_text(schema);
    const uint8_t* layout = past_text(second);
    cursor->record_name = as_text(schema);
    cursor->second_name = as_text(second);
    cursor->layout_ref = read_u64(layout);
    cursor->next = layout + 8;
}

// Returns 1 with the cursor filled for one member, or 0 at the end. The end mark is not stepped
// over, so further calls keep returning 0.
int32_t schema_next(SchemaCursor* cursor) noexcept {
    if (!cursor || !cursor->next) return 0;
    // This is reset for each member, but `count`, `element_size` and `text_size` keep the values
    // of an earlier entry. Read those only for members whose entries carry them.
    cursor->nested = nullptr;
    const uint8_t* p = cursor->next;
    const uint8_t first = p[0];
    if (first == SCHEMA_END) return 0;

    uint8_t type_byte;
    switch (first) {
    case TYPE_MAP:
    case TYPE_LIST:
        cursor->kind = first == TYPE_MAP ? MEMBER_MAP : MEMBER_LIST;
        type_byte = p[1];
        cursor->offset = read_i32(p + 2);
        p += 6;
        break;
    case TYPE_ARRAY:
        cursor->kind = MEMBER_ARRAY;
        type_byte = p[1];
        cursor->offset = read_i32(p + 3);  // p[2] carries nothing
        p += 7;
        break;
    case SCHEMA_FIXED_ARRAY:
        cursor->kind = MEMBER_FIXED_ARRAY;
        type_byte = p[1];
        cursor->offset = read_i32(p + 2);
        cursor->count = read_i32(p + 6);
        cursor->element_size = read_i32(p + 10);
        p += 14;
        break;
    default:
        cursor->kind = MEMBER_SCALAR;
        type_byte = first;
        cursor->offset = read_i32(p + 1);
        p += 5;
        break;
    }
    // One byte packs the type code with the pointer and boolean flags, and they are split here so
    // that later comparisons can use the bare code.
    cursor->type = type_byte & TYPE_CODE_MASK;
    cursor->flag = type_byte & TYPE_FLAG_POINTER;
    cursor->boolean = type_byte & TYPE_FLAG_BOOL;

    cursor->member_name = as_text(p);
    p = past_text(p);
    // Both tests take the unmasked type byte. They also settle the length of the entry: if they
    // disagreed with whatever wrote the schema, `next` would land inside this entry's tail and
    // every later member would be misread.
    if (schema_detail::has_nested_ref(type_byte)) {
        cursor->nested = reinterpret_cast<const RecordSchema*>(static_cast<uintptr_t>(read_u64(p)));
        p += 8;
    } else if (schema_detail::has_text_size(type_byte)) {
        cursor->text_size = read_i32(p);
        p += 4;
    }
    cursor->address = offset_address(cursor->record, cursor->offset);
    cursor->next = p;
    return 1;
}

// Overwrites the 8-byte slot in place, so the schema must lie in writable memory. The address
// alone is stored, and the layout has to stay alive as long as the schema is used.
void schema_bind_layout(RecordSchema* schema, const void* layout) noexcept {
    if (!schema) return;
    write_u64(const_cast<uint8_t*>(layout_slot(schema)), reinterpret_cast<uintptr_t>(layout));
}

// Gives the byte position of the reference counted from the start of the schema, or -1 for null
// arguments or when no record member has that name. The first match wins.
int64_t schema_nested_slot(const RecordSchema* schema, const char* member_name) noexcept {
    if (!schema || !member_name) return -1;
    SchemaCursor cursor;
    schema_begin(&cursor, nullptr, schema);
    while (schema_next(&cursor)) {
        // The reference is the last 8 bytes of its entry.
        if (cursor.type == TYPE_RECORD && std::strcmp(cursor.member_name, member_name) == 0)
            return (cursor.next - 8) - schema;
    }
    return -1;
}

// Returns 1 once the reference is written and 0 if there is no such member. Like the layout slot,
// it needs a writable schema and a nested schema that stays alive.
int32_t schema_bind_nested(RecordSchema* schema, const char* member_name,
                           const RecordSchema* nested) noexcept {
    int64_t slot = schema_nested_slot(schema, member_name);
    if (slot < 0) return 0;
    write_u64(schema + slot, reinterpret_cast<uintptr_t>(nested));
    return 1;
}

// ---- checking a binding -------------------------------------------------------

namespace {

// Bytes of one scalar of this TypeCode; 0 for codes without storage of
// their own (records are measured apart).
int64_t scalar_width(uint8_t type, uint8_t flag, int32_t text_size) noexcept {
    // A member flagged as a pointer takes the 8 bytes of an address, whatever it points to.
    if (flag) return 8;
    switch (type) {
    case TYPE_INT8:
    case TYPE_UINT8: return 1;
    case TYPE_INT16:
    case TYPE_UINT16:
    case TYPE_CHAR16: return 2;
    case TYPE_INT32:
    case TYPE_FLOAT32: return 4;
    case TYPE_STRING:
    case TYPE_FLOAT64:
    case TYPE_INT64:
    case TYPE_INT64_B: return 8;
    case TYPE_FIXED_TEXT: return text_size;
    default: return 0;
    }
}

}  // namespace

int64_t schema_scalar_width(uint8_t type, uint8_t flag, int32_t text_size) noexcept {
    return scalar_width(type, flag, text_size);
}

namespace {

// The bytes from `start` up to but not including `end`, counted from the start of the record. The
// name points into the schema.
struct Span {
    int64_t start, end;
    const char* name;
};

struct Checker {
    // When false, just the arrangement of the storage is checked: missing references, layout
    // entries and invalid XML names are let pass.
    bool refs;     // unbound references and layouts count
    SchemaCheck* out;
    // The chain of schemas now being checked, outermost first. It serves to recognise a schema
    // that leads back to itself and to limit the recursion.
    struct Frame {
        const RecordSchema* schema;
        bool inline_edge;  // reached as an inline record from the frame below
    } stack[SCHEMA_CHECK_DEPTH];
    int32_t depth = 0;

    // Always answers false so that a step can record the fault and return in one statement. It
    // overwrites what was there, so callers must stop after the first failure to keep the original
    // cause.
    bool fail(int32_t fault, const RecordSchema* schema, const char* member,
              const char* other = nullptr) noexcept {
        *out = {fault, as_text(schema), member, other, 0, 0};
        return false;
    }

    // Checks `schema` as the record at `layout` of `size` bytes (0: not
    // known); its extent and whether it owns data come back. A schema
    // already being checked further down is passed over (sound as far as
    // this walk goes) unless only inline records lead back to it.
    bool record(const RecordSchema* schema, const RecordLayout* layout, int64_t size,
                bool inline_edge, int64_t* extent, bool* owns) noexcept;
    // One member as the walk of its record meets it: the layout's entry at
    // its offset (when `listed`), and what comes back: its width from its
    // offset and whether it owns data.
    struct MemberCheck {
        const RecordSchema* schema;  // its record's
        const RecordLayout* layout;  // its record's
        // A reference to the live cursor, so a MemberCheck is valid just until the walk moves on
        // to the next member.
        const SchemaCursor& c;
        LayoutMember e;
        bool listed;
        int64_t width;
        bool owns;
    };
    // Each step answers false after fail().
    bool named(const MemberCheck& m, const Span* spans, int32_t count) noexcept;
    bool apart(const RecordSchema* schema, const Span& s, const Span* spans, int32_t count) noexcept;
    // The layout's entry is of `kind` (only when references count).
    bool need(const MemberCheck& m, int64_t kind) noexcept;
    bool storage(MemberCheck& m) noexcept;
    bool scalar(MemberCheck& m) noexcept;
    bool fixed_array(MemberCheck& m) noexcept;
    bool container(MemberCheck& m) noexcept;
    // A member or element of records: nested schema `nested`, stored inline
    // (`inline_edge`) or in a container; its extent comes back.
    bool nested(const RecordSchema* schema, const char* member, const RecordSchema* nested,
                const RecordLayout* layout, int64_t size, bool inline_edge, int64_t* extent,
                bool* owns) noexcept {
        *extent = size;
        if (!nested) return refs ? fail(SCHEMA_FAULT_UNBOUND, schema, member) : true;
        int64_t inner = 0;
        if (!record(nested, layout, size, inline_edge, &inner, owns)) return false;
        if (size <= 0) *extent = inner;
        return true;
    }
};

bool Checker::record(const RecordSchema* schema, const RecordLayout* layout, int64_t size,
                     bool inline_edge, int64_t* extent, bool* owns) noexcept {
    *extent = 0;
    *owns = false;
    for (int32_t k = depth - 1; k >= 0; --k) {
        if (stack[k].schema != schema) continue;
        bool all_inline = inline_edge;
        // A record that holds itself inline would have endless size, while one reached through a
        // container is fine. If A holds B inline and B holds a list of A, the list edge is not
        // inline and A is accepted; if B held A inline, the check would fail. The extent stays 0
        // and `owns` false for the repeated schema.
        for (int32_t j = k + 1; j < depth; ++j) all_inline = all_inline && stack[j].inline_edge;
        if (all_inline) return fail(SCHEMA_FAULT_CIRCULAR, schema, nullptr);
        return true;
    }
    // This has to come before the push below, which would otherwise write past the end of the
    // stack.
    if (depth == SCHEMA_CHECK_DEPTH) return fail(SCHEMA_FAULT_CIRCULAR, schema, nullptr);
    if (refs && !schema_element_name_valid(schema_element_name(as_text(schema))))
        return fail(SCHEMA_FAULT_NAME, schema, nullptr);
    stack[depth++] = {schema, inline_edge};

    // Spans of the members so far, for the overlap and name tests: on the
    // stack for schemas of ordinary size.
    constexpr int32_t LOCAL_SPANS = 64;
    Span local[LOCAL_SPANS];
    Span* spans = local;
    int32_t count = 0;
    SchemaCursor c;
    schema_begin(&c, nullptr, schema);
    int64_t members = 0;
    while (schema_next(&c)) ++members;
    // The members were counted in a first walk so that one allocation suffices. The 65th member is
    // what moves the spans to the heap.
    if (members > LOCAL_SPANS) {
        spans = static_cast<Span*>(heap_alloc(sizeof(Span) * static_cast<uint64_t>(members)));
        if (!spans) {
            // The frame pushed above has to come off on this early exit as well, so that `depth`
            // still matches the chain.
            --depth;
            return fail(SCHEMA_FAULT_NO_MEMORY, schema, nullptr);
        }
    }
    bool sound = true;
    schema_begin(&c, nullptr, schema);
    while (sound && schema_next(&c)) {
        MemberCheck m{schema, layout, c, {}, false, 0, false};
        m.listed = layout_member_at(layout, c.offset, &m.e);
        // `storage` also fills in the width and ownership that the lines below use. Failures from
        // here on leave the loop instead of returning, so that the spans are freed and the frame
        // is popped.
        sound = named(m, spans, count) && storage(m);
        if (!sound) break;
        const Span span{c.offset, c.offset + m.width, c.member_name};
        if (size > 0 && span.end > size) {
            sound = fail(SCHEMA_FAULT_OUTSIDE, schema, c.member_name);
            break;
        }
        // The extent is the furthest end of any member, since members need not be listed in order
        // of offset.
        if (span.end > *extent) *extent = span.end;
        *owns = *owns || m.owns;
        sound = apart(schema, span, spans, count);
        if (sound) spans[count++] = span;
    }
    if (spans != local) heap_free(spans);
    // Only a record that owns data needs a layout, so one made of plain numbers passes without.
    if (sound && refs && *owns && !layout) sound = fail(SCHEMA_FAULT_NO_LAYOUT, schema, nullptr);
    --depth;
    return sound;
}

// A name twice would be written twice and only one member filled from it,
// so even the storage check refuses it.
bool Checker::named(const MemberCheck& m, const Span* spans, int32_t count) noexcept {
    const char* name = m.c.member_name;
    const SchemaElementName element = schema_element_name(name);
    if (refs && !schema_element_name_valid(element)) return fail(SCHEMA_FAULT_NAME, m.schema, name);
    // Names are compared in their element form, because two different member names may come down
    // to the same element.
    for (int32_t i = 0; i < count; ++i)
        if (schema_same_element_name(element, schema_element_name(spans[i].name)))
            return fail(SCHEMA_FAULT_REPEATED, m.schema, name, spans[i].name);
    return true;
}

bool Checker::apart(const RecordSchema* schema, const Span& s, const Span* spans, int32_t count) noexcept {
    // Spans that merely touch do not overlap: 0 to 8 and 8 to 12 pass, while 4 to 8 collides with
    // 0 to 8. The last two tests exclude empty spans, which take no bytes and would otherwise
    // count as a collision inside another member.
    for (int32_t i = 0; i < count; ++i)
        if (s.start < spans[i].end && spans[i].start < s.end && s.end > s.start && spans[i].end > spans[i].start)
            return fail(SCHEMA_FAULT_OVERLAP, schema, s.name, spans[i].name);
    return true;
}

bool Checker::need(const MemberCheck& m, int64_t kind) noexcept {
    if (!refs) return true;
    if (!m.listed) return fail(SCHEMA_FAULT_NO_LAYOUT, m.schema, m.c.member_name);
    // The entry may be looked at only once it is known to be listed. Kind 0 is the one the callers
    // ask for when they want a string.
    if (m.e.kind != kind) return fail(SCHEMA_FAULT_MISMATCH, m.schema, m.c.member_name);
    return true;
}

bool Checker::storage(MemberCheck& m) noexcept {
    // Negative offsets are refused for every kind of member here, so the steps below can count on
    // an offset of at least 0.
    if (m.c.offset < 0) return fail(SCHEMA_FAULT_OUTSIDE, m.schema, m.c.member_name);
    switch (m.c.kind) {
    case MEMBER_SCALAR: return scalar(m);
    case MEMBER_FIXED_ARRAY: return fixed_array(m);
    case MEMBER_MAP:
    case MEMBER_LIST:
    case MEMBER_ARRAY: return container(m);
    default: return true;
    }
}

// A value, or a record held inline.
bool Checker::scalar(MemberCheck& m) noexcept {
    const SchemaCursor& c = m.c;
    if (c.type == TYPE_RECORD && !c.flag) {
        // The layout's entry is trusted for elements and size only if it describes an inline
        // record. Otherwise the nested check runs with no layout and an unknown size of 0.
        const bool has = m.listed && m.e.kind == LAYOUT_RECORD;
        if (!nested(m.schema, c.member_name, c.nested, has ? m.e.elements : nullptr, has ? m.e.size : 0, true,
                    &m.width, &m.owns))
            return false;
        // An inline record without owned data needs no entry in the layout.
        return !m.owns || need(m, LAYOUT_RECORD);
    }
    if (c.type == TYPE_FIXED_TEXT && !c.flag && c.text_size < 0)
        return fail(SCHEMA_FAULT_OUTSIDE, m.schema, c.member_name);
    m.width = scalar_width(c.type, c.flag, c.text_size);
    if (c.type == TYPE_STRING && !c.flag) {
        // A string held through a pointer does not reach this point: it is neither owned by the
        // record nor expected in the layout.
        m.owns = true;
        return need(m, 0);
    }
    return true;
}

// `count` elements a step of element_size apart.
bool Checker::fixed_array(MemberCheck& m) noexcept {
    const SchemaCursor& c = m.c;
    const char* name = c.member_name;
    if (c.count < 0 || c.element_size < 0) return fail(SCHEMA_FAULT_OUTSIDE, m.schema, name);
    int64_t element = scalar_width(c.type, c.flag, c.text_size);
    bool sound = true;
    if (c.type == TYPE_RECORD && !c.flag) {
        const bool has = m.listed && m.e.kind == LAYOUT_RECORDS;
        sound = nested(m.schema, name, c.nested, has ? m.e.elements : nullptr, has ? m.e.size : 0, true,
                       &element, &m.owns);
        if (sound && m.owns && c.count > 0) sound = need(m, LAYOUT_RECORDS);
        if (sound && m.owns && refs && (m.e.count != c.count || m.e.size != c.element_size))
            sound = fail(SCHEMA_FAULT_MISMATCH, m.schema, name);
    } else if (c.type == TYPE_STRING && !c.flag) {
        // A row of strings is owned through one string entry per element.
        m.owns = c.count > 0;
        // With offset 8, a step of 16 and three elements, string entries are looked up at 8, 24
        // and 40. The 64-bit product keeps large arrays from overflowing.
        for (int32_t i = 0; refs && sound && i < c.count; ++i) {
            LayoutMember s{};
            const int64_t at = c.offset + int64_t{i} * c.element_size;
            if (!layout_member_at(m.layout, at, &s) || s.kind != 0)
                sound = fail(SCHEMA_FAULT_NO_LAYOUT, m.schema, name);
        }
    }
    // With a single element the step is never taken, so an element larger than the step is a fault
    // only from two elements on.
    if (sound && element > c.element_size && c.count > 1) sound = fail(SCHEMA_FAULT_OVERLAP, m.schema, name, name);
    m.width = int64_t{c.count} * c.element_size;
    // The last element may reach beyond its step: one element of 12 bytes with a step of 8 takes 0
    // * 8 + 12 = 12 bytes, not 8.
    if (sound && c.count > 0 && element > c.element_size) m.width = int64_t{c.count - 1} * c.element_size + element;
    return sound;
}

// A map, list or array: its cell, and the layout of its elements.
bool Checker::container(MemberCheck& m) noexcept {
    const SchemaCursor& c = m.c;
    const char* name = c.member_name;
    const int64_t kind = c.kind == MEMBER_MAP ? LAYOUT_MAP : c.kind == MEMBER_LIST ? LAYOUT_LIST : LAYOUT_ARRAY;
    m.owns = true;
    // This is the width of the member's own cell in the record. The elements live elsewhere, so
    // their number plays no part in it.
    m.width = c.kind == MEMBER_LIST ? 16 : 8;
    if (m.listed && c.kind == MEMBER_ARRAY && m.e.kind == LAYOUT_ARRAY_DIMS) {
        // In this form the cell is followed by one 8-byte slot per unit of the entry's count: a
        // count of 2 gives 24 bytes. The kind is changed next in this check's own copy of the
        // entry, so that the comparisons below match.
        m.width = 8 * (m.e.count + 1);
        m.e.kind = LAYOUT_ARRAY;  // either form serves an array member
    }
    if (!need(m, kind)) return false;
    if (refs && m.e.type != c.type) return fail(SCHEMA_FAULT_MISMATCH, m.schema, name);
    const bool has = m.listed && m.e.kind == kind;
    if (c.type == TYPE_RECORD) {
        int64_t element = 0;
        bool element_owns = false;
        // Passing false for `inline_edge` is what allows a record to contain a list of its own
        // kind.
        if (!nested(m.schema, name, c.nested, has ? m.e.elements : nullptr, has ? m.e.size : 0, false, &element,
                    &element_owns))
            return false;
        if (refs && element_owns && !m.e.elements) return fail(SCHEMA_FAULT_NO_LAYOUT, m.schema, name);
    } else if (refs && c.type == TYPE_STRING && !c.flag) {
        LayoutMember string_entry{};
        // The elements' own layout must show a string at offset 0, as each element is nothing but
        // that string.
        if (!layout_member_at(m.e.elements, 0, &string_entry) || string_entry.kind != 0)
            return fail(SCHEMA_FAULT_NO_LAYOUT, m.schema, name);
    } else if (refs && m.e.size < scalar_width(c.type, c.flag, c.text_size)) {
        // An element size above the scalar's width is accepted, a smaller one could not hold the
        // value.
        return fail(SCHEMA_FAULT_MISMATCH, m.schema, name);
    }
    return true;
}

int32_t run_check(const RecordSchema* schema, const void* layout, int64_t record_size, bool refs,
                  SchemaCheck* result) noexcept {
    SchemaCheck local;
    // Without a `result` from the caller, faults go to a local that is dropped, so `out` is never
    // null inside the checker.
    Checker checker{refs, result ? result : &local, {}, 0};
    if (!schema) {
        *checker.out = {SCHEMA_FAULT_NULL, nullptr, nullptr, nullptr, 0, 0};
        return 0;
    }
    int64_t extent = 0;
    bool owns = false;
    if (!checker.record(schema, static_cast<const RecordLayout*>(layout), record_size, false,
                        &extent, &owns))
        return 0;
    *checker.out = {SCHEMA_SOUND, as_text(schema), nullptr, nullptr, extent, owns ? 1 : 0};
    return 1;
}

}  // namespace

// The full check, for a schema whose references are already bound. A `record_size` of 0 means
// unknown and leaves the outer bounds untested. Returns 1 if sound, with the extent and ownership
// in `result`.
int32_t schema_check(const RecordSchema* schema, const void* layout, int64_t record_size,
                     SchemaCheck* result) noexcept {
    return run_check(schema, layout, record_size, true, result);
}

// Can be used before anything is bound: overlaps, negative offsets, repeated names and inline
// cycles are still found.
int32_t schema_check_storage(const RecordSchema* schema, SchemaCheck* result) noexcept {
    return run_check(schema, nullptr, 0, false, result);
}

const char* schema_fault_text(int32_t fault) noexcept {
    switch (fault) {
    case SCHEMA_SOUND: return "";
    case SCHEMA_FAULT_NULL: return "no schema";
    case SCHEMA_FAULT_UNBOUND: return "its records have no schema bound";
    case SCHEMA_FAULT_OVERLAP: return "its storage overlaps";
    case SCHEMA_FAULT_OUTSIDE: return "its storage lies outside the record";
    case SCHEMA_FAULT_NO_LAYOUT: return "the record's layout does not own it";
    case SCHEMA_FAULT_MISMATCH: return "the layout describes another kind of member";
    case SCHEMA_FAULT_CIRCULAR: return "records hold themselves, or nest too deeply";
    case SCHEMA_FAULT_NO_MEMORY: return "out of memory";
    case SCHEMA_FAULT_NAME: return "its element name is not an XML name";
    case SCHEMA_FAULT_REPEATED: return "another member has its element name";
    default: return "unknown fault";
    }
}

// Returns the length of the whole message without its terminator, even if it was cut to fit. A
// call with a null `out` therefore measures the room needed, and a result of `size` or more means
// truncation. The names are read from the schema, which must still exist.
int64_t schema_check_describe(const SchemaCheck* result, char* out, int64_t size) noexcept {
    if (!result) return 0;
    char buffer[1];
    char* to = out && size > 0 ? out : buffer;
    const size_t room = out && size > 0 ? static_cast<size_t>(size) : 0;
    const char* text = schema_fault_text(result->fault);
    int n;
    // The two names are compared as pointers: fixed_array passes the same pointer twice when an
    // array's elements overlap each other, and the next branch words that case.
    if (result->fault == SCHEMA_FAULT_OVERLAP && result->other && result->other != result->member)
        n = std::snprintf(to, room, "record \"%s\", member \"%s\": its storage overlaps member \"%s\"",
                          result->record ? result->record : "", result->member ? result->member : "",
                          result->other);
    else if (result->fault == SCHEMA_FAULT_OVERLAP && result->other)
        n = std::snprintf(to, room, "record \"%s\", member \"%s\": its elements overlap each other",
                          result->record ? result->record : "", result->member);
    else if (result->fault == SCHEMA_FAULT_REPEATED && result->other)
        n = std::snprintf(to, room, "record \"%s\", member \"%s\": its element name is that of member \"%s\"",
                          result->record ? result->record : "", result->member ? result->member : "",
                          result->other);
    else if (result->member)
        n = std::snprintf(to, room, "record \"%s\", member \"%s\": %s",
                          result->record ? result->record : "", result->member, text);
    else
        n = std::snprintf(to, room, "record \"%s\": %s", result->record ? result->record : "", text);
    return n < 0 ? 0 : n;
}

// Numbers the dimensions a to z, then aa, ab and so on; `k` must not be negative. Seven letters
// reach beyond the largest 32-bit number, so the eight units also have room for the terminator.
void dimension_name(int32_t k, char16 (&name)[8]) noexcept {
    char16 reversed[8];
    int n = 0;
    int64_t rest = k;
    do {
        reversed[n++] = static_cast<char16>(u'a' + rest % 26);
        // The 1 is taken off because there is no letter for zero. For 26 the first letter is a,
        // then 26 / 26 - 1 = 0 gives another a, and the next step yields -1 and ends the loop with
        // "aa".
        rest = rest / 26 - 1;
    } while (rest >= 0 && n < 7);
    for (int i = 0; i < n; ++i) name[i] = reversed[n - 1 - i];
    name[n] = 0;
}

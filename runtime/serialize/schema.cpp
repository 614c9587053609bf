#include "runtime/serialize/schema.h"

#include <cstring>

namespace {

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

void write_u64(uint8_t* at, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char* as_text(const uint8_t* at) noexcept { return reinterpret_cast<const char*>(at); }

const uint8_t* past_text(const uint8_t* at) noexcept { return at + std::strlen(as_text(at)) + 1; }

// Integer arithmetic: the record base may be null while a schema is walked
// only for its shape, and null + offset is not a valid pointer operation.
const uint8_t* offset_address(const uint8_t* base, int32_t offset) noexcept {
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(base) +
                                            static_cast<uintptr_t>(static_cast<intptr_t>(offset)));
}

const uint8_t* layout_slot(const RecordSchema* schema) noexcept {
    return past_text(past_text(schema));
}

}  // namespace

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

int32_t schema_next(SchemaCursor* cursor) noexcept {
    if (!cursor || !cursor->next) return 0;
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
    cursor->type = type_byte & TYPE_CODE_MASK;
    cursor->flag = type_byte & TYPE_FLAG_POINTER;

    cursor->member_name = as_text(p);
    p = past_text(p);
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

void schema_bind_layout(RecordSchema* schema, const void* layout) noexcept {
    if (!schema) return;
    write_u64(const_cast<uint8_t*>(layout_slot(schema)), reinterpret_cast<uintptr_t>(layout));
}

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

int32_t schema_bind_nested(RecordSchema* schema, const char* member_name,
                           const RecordSchema* nested) noexcept {
    int64_t slot = schema_nested_slot(schema, member_name);
    if (slot < 0) return 0;
    write_u64(schema + slot, reinterpret_cast<uintptr_t>(nested));
    return 1;
}

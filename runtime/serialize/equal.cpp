/*
 * Compares two records, maps or lists in depth, guided by a schema, and stops at the first
 * difference. The public functions start at depth 0: records_equal steps through a record's
 * members, values_equal judges one value, and the map, list and array functions pass their
 * elements to values_equal, which goes back to records_equal for a nested record. The depth handed
 * down is what ends the recursion on cyclic data. A null container counts as an empty one
 * throughout.
 */
#include "runtime/serialize/equal.h"

#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"

namespace {

// Nesting deeper than this is taken for a cycle and compares unequal.
constexpr int32_t EQUAL_DEPTH = 64;

int32_t records_equal(const uint8_t* a, const uint8_t* b, const RecordSchema* schema,
                      int32_t depth) noexcept;

// Null and the empty text are one value here: null against u"" is equal, null against u"a" is not.
bool texts_equal(const char16* a, const char16* b) noexcept {
    if (!a || !b) return (!a || !a[0]) && (!b || !b[0]);
    return t16_compare(a, b) == 0;
}

// Units of a fixed-length text, read bytewise (it may stand at an odd
// offset), up to the first NUL.
bool fixed_texts_equal(const uint8_t* a, const uint8_t* b, int64_t size) noexcept {
    // `size` counts bytes, so a size of 5 compares the units at 0 and 2 and leaves out the odd
    // last byte.
    for (int64_t at = 0; at + 1 < size; at += 2) {
        const char16 ua = load_unaligned<char16>(a + at);
        if (ua != load_unaligned<char16>(b + at)) return false;
        // The units were just found equal, so both texts end here; bytes after the NUL are
        // leftovers and must not count. A text that fills its field has no NUL and is compared to
        // the end.
        if (ua == 0) return true;
    }
    return true;
}

// One value of TypeCode `type`: a scalar, or a record through `nested`.
bool values_equal(const uint8_t* a, const uint8_t* b, uint8_t type, uint8_t flag,
                  int32_t text_size, const RecordSchema* nested, int32_t depth) noexcept {
    // A record without a schema is unequal even to itself. A set flag bypasses this and the two
    // text forms below, so the value is compared as plain bytes.
    if (!flag && type == TYPE_RECORD) return nested && records_equal(a, b, nested, depth + 1);
    if (!flag && type == TYPE_STRING)
        return texts_equal(load_unaligned<const char16*>(a), load_unaligned<const char16*>(b));
    if (!flag && type == TYPE_FIXED_TEXT) return fixed_texts_equal(a, b, text_size);
    const int64_t width = schema_scalar_width(type, flag, text_size);
    // Bytes are compared, not numbers: floating-point 0.0 and -0.0 differ, while two NaNs of the
    // same bits are equal.
    return std::memcmp(a, b, static_cast<size_t>(width)) == 0;
}

bool maps_equal(const HashMap* a, const HashMap* b, const RecordSchema* nested,
                int32_t depth) noexcept {
    const int32_t count_a = a ? a->element_count : 0;
    const int32_t count_b = b ? b->element_count : 0;
    if (count_a != count_b) return false;
    // Past this line both counts are nonzero, so neither pointer is null and both may be
    // dereferenced.
    if (count_a == 0) return true;
    const bool int_keys = (a->flags & MAP_INT_KEYS) != 0;
    if (int_keys != ((b->flags & MAP_INT_KEYS) != 0)) return false;
    const auto type = static_cast<uint8_t>(a->value_type);
    if (type != b->value_type && !nested) return false;
    MapWalk walk;
    map_walk_begin(a, &walk);
    while (void* element = map_walk_next(&walk)) {
        // The lookup leaves the map as it was; it is not const only by its type.
        auto* other = const_cast<HashMap*>(b);
        void* found = int_keys ? map_find_int(other, map_element_int_key(element))
                               : map_find(other, map_element_key(element));
        // Walking `a` alone is enough: with equal counts and distinct keys, finding each key of
        // `a` in `b` leaves no entry of `b` over. Bucket order therefore plays no part.
        if (!found || !values_equal(static_cast<const uint8_t*>(element),
                                    static_cast<const uint8_t*>(found), type, 0, 0, nested, depth))
            return false;
    }
    return true;
}

bool lists_equal(const LinkedList* a, const LinkedList* b, const RecordSchema* nested,
                 int32_t depth) noexcept {
    const int64_t count_a = a ? a->element_count.get() : 0;
    const int64_t count_b = b ? b->element_count.get() : 0;
    if (count_a != count_b) return false;
    if (count_a == 0) return true;
    const auto type = static_cast<uint8_t>(a->value_type.get());
    if (type != b->value_type.get() && !nested) return false;
    unsigned char* x = list_first_element(a);
    unsigned char* y = list_first_element(b);
    for (; x && y; x = list_next_element(x), y = list_next_element(y))
        if (!values_equal(x, y, type, 0, 0, nested, depth)) return false;
    // Both chains must end together; one that runs on after the other has ended makes the lists
    // unequal.
    return x == nullptr && y == nullptr;
}

bool arrays_equal(const void* a, const void* b, const RecordSchema* nested, int32_t depth) noexcept {
    // The header is reached through the array's element pointer, so null has to be sorted out
    // first.
    const int64_t count_a = a ? array_header(a)->element_count.get() : 0;
    const int64_t count_b = b ? array_header(b)->element_count.get() : 0;
    if (count_a != count_b) return false;
    // Empty arrays are equal before their shapes are looked at, so an empty array also matches a
    // null one.
    if (count_a == 0) return true;
    const DynArray* ha = array_header(a);
    const DynArray* hb = array_header(b);
    const int32_t dims = ha->dimension_count.get();
    if (dims != hb->dimension_count.get() || ha->element_size.get() != hb->element_size.get())
        return false;
    // Equal totals do not mean equal shapes: 2 by 3 and 3 by 2 both hold 6 elements but differ.
    // Dimensions count from 1.
    for (int32_t d = 1; d <= dims; ++d)
        if (array_dim_size(a, d) != array_dim_size(b, d)) return false;
    const auto type = static_cast<uint8_t>(ha->value_type.get());
    const int64_t size = static_cast<int64_t>(ha->element_size.get());
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (int64_t k = 0; k < count_a; ++k)
        if (!values_equal(x + k * size, y + k * size, type, 0, 0, nested, depth)) return false;
    return true;
}

int32_t records_equal(const uint8_t* a, const uint8_t* b, const RecordSchema* schema,
                      int32_t depth) noexcept {
    // A directly nested record adds one level, a record inside a container two (one for the
    // container, one for the record). Records linked through lists thus stand at depths 0, 2, 4
    // and so on, and the 34th, at 66, is refused.
    if (depth > EQUAL_DEPTH) return 0;
    SchemaCursor cursor;
    // The cursor walks `a` only; its offsets serve `b` too, so both records must have the layout
    // the schema describes.
    schema_begin(&cursor, a, schema);
    while (schema_next(&cursor)) {
        const uint8_t* x = a + cursor.offset;
        const uint8_t* y = b + cursor.offset;
        bool same = true;
        switch (cursor.kind) {
        case MEMBER_SCALAR:
            same = values_equal(x, y, cursor.type, cursor.flag, cursor.text_size, cursor.nested, depth);
            break;
        case MEMBER_FIXED_ARRAY:
            for (int32_t i = 0; i < cursor.count && same; ++i) {
                const int64_t at = int64_t{i} * cursor.element_size;
                same = values_equal(x + at, y + at, cursor.type, cursor.flag, cursor.text_size,
                                    cursor.nested, depth);
            }
            break;
        case MEMBER_MAP:
            // A container of records needs their schema, or the member is unequal even when both
            // sides are empty. The same holds for lists and arrays below.
            same = (cursor.type != TYPE_RECORD || cursor.nested) &&
                   maps_equal(load_unaligned<const HashMap*>(x), load_unaligned<const HashMap*>(y),
                              cursor.nested, depth + 1);
            break;
        case MEMBER_LIST:
            same = (cursor.type != TYPE_RECORD || cursor.nested) &&
                   lists_equal(load_unaligned<const LinkedList*>(x),
                               load_unaligned<const LinkedList*>(y), cursor.nested, depth + 1);
            break;
        case MEMBER_ARRAY:
            same = (cursor.type != TYPE_RECORD || cursor.nested) &&
                   arrays_equal(load_unaligned<const void*>(x), load_unaligned<const void*>(y),
                                cursor.nested, depth + 1);
            break;
        default: break;
        }
        if (!same) return 0;
    }
    return 1;
}

}  // namespace

int32_t schema_equal(const void* a, const void* b, const RecordSchema* schema) noexcept {
    // With a null among the arguments only identity counts: two null records are equal, as is a
    // record with itself when the schema is null.
    if (!a || !b || !schema) return a == b ? 1 : 0;
    return records_equal(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), schema, 0);
}

int32_t schema_map_equal(const HashMap* a, const HashMap* b, const RecordSchema* schema) noexcept {
    return maps_equal(a, b, schema, 0) ? 1 : 0;
}

int32_t schema_list_equal(const LinkedList* a, const LinkedList* b,
                          const RecordSchema* schema) noexcept {
    return lists_equal(a, b, schema, 0) ? 1 : 0;
}

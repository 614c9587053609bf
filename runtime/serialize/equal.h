// Equality of two records, maps or lists by their schema, without writing
// them: two records that compare equal write the same text (but for the
// order of map entries added in another order), and two that differ in
// anything a write shows compare unequal.
//
// Members compare by their storage: integers, chars and floats by their
// bytes (so 0.0 and -0.0 differ, and a NaN equals the same NaN), strings and
// fixed-length texts by their units (a null string equals the empty one; a
// fixed-length text up to its first NUL), members holding an address by the
// address. Nested records and fixed arrays compare member by member, lists
// and arrays element by element in order (with their dimensions), maps by
// key: the same number of entries, each key of one found in the other with
// an equal value (a map without case finds its keys so). A null container
// equals an empty one. A container of records compares through the member's
// nested schema, so the schemas must be bound (an unbound one compares
// unequal).
#pragma once

#include <cstdint>

#include "runtime/serialize/schema.h"

struct HashMap;
struct LinkedList;

// 1 when equal, else 0.
int32_t schema_equal(const void* a, const void* b, const RecordSchema* schema) noexcept;
// `schema` describes the values when they are records, else null (the
// containers' value TypeCode then decides).
int32_t schema_map_equal(const HashMap* a, const HashMap* b, const RecordSchema* schema) noexcept;
int32_t schema_list_equal(const LinkedList* a, const LinkedList* b,
                          const RecordSchema* schema) noexcept;

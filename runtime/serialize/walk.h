// The one walk of a record schema that every way of writing records shares.
//
// SchemaWalk<Sink> goes through a record by its schema, and through maps,
// lists and arrays entry by entry, in the order and with the names,
// attributes and text forms that insertion defines (insert.h). What each
// element becomes is the sink's business: the document sink (insert.cpp)
// makes nodes, the stream sink (stream.cpp) writes laid-out text into a
// file. So the order of members and entries, the naming, the key and index
// attributes and the text form of every TypeCode exist once.
//
// A sink provides:
//   Element                  an open element (contextually bool: false when
//                            it could not be made; the walk then skips it)
//   Name                     an element name as the sink keeps it
//   Name name(const char*)   the name of an 8-bit schema name;
//   static bool valid(Name)  false when it could not be had
//   Element open(Element& parent, Name)     a new last child of parent
//   void close(Element&)     after the element's attributes and content
//   void key(Element&, const char16*, uint64_t units)       "key" attribute
//   void index(Element&, int32_t dimension, int64_t value)  index attribute
//   void text(Element&, const void*, uint64_t units)  a scalar's text: that
//                            many units at an address of any alignment
//   void string(Element&, const char16*)  a string variable's text, up to
//                            its NUL (null: none), the same as text() of it
//   void int_text(Element&, int64_t), double_text(Element&, double)
//   void fail(Element&)      something of the element could not be written
//   bool stopped()           the walk may end early (a sink that failed)
// Attributes come right after open, before any content.
//
// Each schema is decoded once per walk (up to 8 schemas and 96 members;
// beyond that members are decoded as they come), with its members' names.
//
// Nothing is read through a schema that cannot serve the bytes it is given:
// a schema whose members overlap or reach outside their record
// (schema_check_storage), a container of records without a schema, or a
// schema whose members reach past the container's elements fails the
// element (sink.fail) and is not walked.
// Every failure that is a slip of the data or the schema (an unbound
// reference, a schema that cannot serve, a map holding a key twice, an
// element name that is not an XML Name: schema_element_name_valid) is
// noted with write_slip_note (write_cause.h) before the sink hears of it.
// Recursion follows the nesting of the data (a record in a record, a list
// of records); the walk holds nothing else.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/write_cause.h"

// The decimal form of an integer (what int_to_text writes), in a buffer of
// the caller's.
struct IntText {
    char16 units[24];
    uint64_t length;
    explicit IntText(int64_t value) noexcept
        : length(static_cast<uint64_t>(t16_length(i64_to_t16(units, value)))) {}
};

template <class Sink>
class SchemaWalk {
public:
    using Element = typename Sink::Element;
    using Name = typename Sink::Name;

    explicit SchemaWalk(Sink& sink) noexcept : sink_(sink) {}
    SchemaWalk(const SchemaWalk&) = delete;
    SchemaWalk& operator=(const SchemaWalk&) = delete;

    // One child of `element` per schema member, read from `record`.
    void members(Element& element, const uint8_t* record, const RecordSchema* schema) noexcept {
        const Plan* plan = this->plan(schema);
        if (plan ? !plan->shape.sound : !check(schema).sound) {
            write_slip_note(WRITE_SCHEMA);
            sink_.fail(element);
            return;
        }
        if (plan) {
            for (int32_t k = 0; k < plan->count && !sink_.stopped(); ++k)
                member(element, record, plan->members[k]);
            return;
        }
        SchemaCursor cursor;
        schema_begin(&cursor, record, schema);
        while (!sink_.stopped() && schema_next(&cursor)) member(element, record, decode(cursor));
    }

    // The map's own iteration position is never touched, so a caller's
    // iteration in progress stays as it was.
    void map(Element& into, const HashMap* map, const RecordSchema* schema) noexcept {
        const bool int_keys = (map->flags & MAP_INT_KEYS) != 0;
        const auto size = static_cast<int64_t>(map->element_size);
        if (!serves(into, schema, map->value_type, size)) return;
        MapWalk walk;
        map_walk_begin(map, &walk);
        // A key written twice makes a file the loader refuses; the check
        // meets each entry with its bucket as the walk gives it.
        MapKeyCheck repeats;
        map_key_check_begin(&repeats, map);
        int32_t bucket[2] = {};
        const Plan* plan = schema ? this->plan(schema) : nullptr;
        // The two entries after the current one, nearer first. Each step
        // asks for one more level of what they point to: the farther one's
        // key, texts and container headers; the nearer one's inner entries
        // (their headers arrived a step ago); the current one's inner
        // entries' texts. So every address a step reads was asked for the
        // step before, and a record's pieces, which a large map leaves on
        // pages of their own, arrive while earlier entries are written.
        void* window[2] = {};
        window[0] = map_walk_next(&walk);
        bucket[0] = walk.bucket;
        if (window[0]) window[1] = map_walk_next(&walk);
        bucket[1] = walk.bucket;
        while (void* value = window[0]) {
            if (const int32_t unique = map_key_check(&repeats, value, bucket[0]); unique != 1) {
                if (unique == 0) write_slip_note(WRITE_DUPLICATE_KEY);  // else memory ran out
                sink_.fail(into);
                break;
            }
            window[0] = window[1];
            bucket[0] = bucket[1];
            window[1] = window[1] ? map_walk_next(&walk) : nullptr;
            bucket[1] = walk.bucket;
            if (window[1]) {
                if (!int_keys) fetch_ahead(map_element_key(window[1]));
                ahead(static_cast<const uint8_t*>(window[1]), plan);
            }
            if (window[0]) ahead_inner(static_cast<const uint8_t*>(window[0]), plan);
            ahead_entries(static_cast<const uint8_t*>(value), plan);
            Element child = entry(into);
            if (!child) {
                if (sink_.stopped()) break;
                continue;
            }
            if (int_keys) {
                const IntText key(map_element_int_key(value));
                sink_.key(child, key.units, key.length);
            } else {
                const char16* key = map_element_key(value);
                sink_.key(child, key, static_cast<uint64_t>(t16_length(key)));
            }
            fill_entry(child, static_cast<const uint8_t*>(value), schema, map->value_type, size);
            sink_.close(child);
            if (sink_.stopped()) break;
        }
        map_key_check_end(&repeats);
    }

    void list(Element& into, LinkedList* list, const RecordSchema* schema) noexcept {
        const int64_t size = static_cast<int64_t>(list_element_size(list));
        if (!serves(into, schema, list->value_type.get(), size)) return;
        const Plan* plan = schema ? this->plan(schema) : nullptr;
        // The next entries asked for as in map(), a level a step.
        unsigned char* window[2] = {list_first_element(list), nullptr};
        if (window[0]) window[1] = list_next_element(window[0]);
        for (unsigned char* e = window[0]; e && !sink_.stopped(); e = window[0]) {
            window[0] = window[1];
            window[1] = window[1] ? list_next_element(window[1]) : nullptr;
            if (window[1]) {
                if (unsigned char* after = list_next_element(window[1]))
                    fetch_ahead(list_element_node(after));
                ahead(window[1], plan);
            }
            if (window[0]) ahead_inner(window[0], plan);
            ahead_entries(e, plan);
            Element child = entry(into);
            if (!child) continue;
            fill_entry(child, e, schema, list->value_type.get(), size);
            sink_.close(child);
        }
    }

    void array(Element& into, const void* data, const RecordSchema* schema) noexcept {
        const DynArray* header = array_header(data);
        const int32_t dims = header->dimension_count.get();
        const int64_t size = static_cast<int64_t>(header->element_size.get());
        const int64_t count = header->element_count.get();
        const int32_t value_type = header->value_type.get();
        const auto* base = static_cast<const uint8_t*>(data);
        if (!serves(into, schema, value_type, size)) return;

        if (dims <= 1) {
            const Plan* plan = schema ? this->plan(schema) : nullptr;
            for (int64_t k = 0; k < count && !sink_.stopped(); ++k) {
                if (k + 1 < count) ahead(base + (k + 1) * size, plan);
                Element child = entry(into);
                if (!child) continue;
                fill_entry(child, base + k * size, schema, value_type, size);
                sink_.close(child);
            }
            return;
        }

        // Index and upper bound of every dimension, indices from 0; small
        // shapes stay on the stack (mem_alloc zero-fills the others).
        int64_t local[2 * 8] = {};
        const uint64_t bytes = 2 * sizeof(int64_t) * static_cast<uint64_t>(dims);
        int64_t* index = dims <= 8 ? local : static_cast<int64_t*>(mem_alloc(bytes));
        if (!index) {
            sink_.fail(into);
            return;
        }
        int64_t* bound = index + dims;
        for (int32_t d = 0; d < dims; ++d) bound[d] = array_dim_size(data, d + 1);

        for (int64_t k = 0; k < count && !sink_.stopped(); ++k) {
            Element child = entry(into);
            if (child) {
                for (int32_t d = 0; d < dims; ++d) sink_.index(child, d, index[d]);
                fill_entry(child, base + k * size, schema, value_type, size);
                sink_.close(child);
            }
            // Odometer: the last index runs fastest; the first is never wrapped.
            int32_t d = dims - 1;
            while (d > 0 && index[d] >= bound[d]) index[d--] = 0;
            ++index[d];
        }
        if (index != local) mem_free(index);
    }

    // The text form of the scalar of TypeCode `type` at `address`.
    void scalar(Element& element, int32_t type, int64_t size, const void* address) noexcept {
        switch (type) {
        case TYPE_INT8: sink_.int_text(element, load_unaligned<int8_t>(address)); break;
        case TYPE_INT16: sink_.int_text(element, load_unaligned<int16_t>(address)); break;
        case TYPE_INT32: sink_.int_text(element, load_unaligned<int32_t>(address)); break;
        case TYPE_INT64:
        case TYPE_INT64_B: sink_.int_text(element, load_unaligned<int64_t>(address)); break;
        case TYPE_UINT8: sink_.int_text(element, load_unaligned<uint8_t>(address)); break;
        case TYPE_CHAR16:
        case TYPE_UINT16: sink_.int_text(element, load_unaligned<uint16_t>(address)); break;
        case TYPE_FLOAT32: sink_.double_text(element, load_unaligned<float>(address)); break;
        case TYPE_FLOAT64: sink_.double_text(element, load_unaligned<double>(address)); break;
        case TYPE_STRING: sink_.string(element, load_unaligned<const char16*>(address)); break;
        case TYPE_FIXED_TEXT: fixed_text(element, size, address); break;
        default: break;  // no text form
        }
    }

private:
    // A record reached through a schema reference that was never bound.
    // The slips are out of line, so the paths that write stay as short as
    // they were.
    [[gnu::cold, gnu::noinline]] void unbound(Element& element) noexcept {
        write_slip_note(WRITE_UNBOUND);
        sink_.fail(element);
    }

    // A member whose name could not be had: not an XML Name, or no room.
    [[gnu::cold, gnu::noinline]] void unnamed(Element& element, const char* schema_name) noexcept {
        if (!schema_element_name_valid(schema_element_name(schema_name))) write_slip_note(WRITE_INVALID_NAME);
        sink_.fail(element);
    }

    struct Member {
        Name name;
        const char* schema_name;
        const RecordSchema* nested;
        int32_t offset;
        int32_t count;
        int32_t element_size;
        int32_t text_size;
        uint8_t kind;
        uint8_t type;
        uint8_t flag;
    };

    // What schema_check_storage found: whether the schema may be walked and
    // how far its members reach.
    struct Shape {
        bool sound;
        int64_t extent;
    };

    struct Plan {
        const RecordSchema* schema;
        const Member* members;
        int32_t count;
        Shape shape;
        // The members that hold addresses (string texts, maps, lists,
        // arrays), as indexes into members: what ahead() follows.
        const uint8_t* addresses;
        int32_t address_count;
    };

    static Shape check(const RecordSchema* schema) noexcept {
        SchemaCheck c;
        const bool sound = schema_check_storage(schema, &c) != 0;
        return {sound, c.extent};
    }

    Shape shape(const RecordSchema* schema) noexcept {
        const Plan* p = plan(schema);
        return p ? p->shape : check(schema);
    }

    // Whether the elements of a container (`size` bytes each) can be read
    // as `schema` describes them, or as scalars of `value_type` without
    // one; records need a schema.
    bool serves(Element& into, const RecordSchema* schema, int32_t value_type,
                int64_t size) noexcept {
        if (!schema) {
            if (value_type != TYPE_RECORD) return true;
            write_slip_note(WRITE_UNBOUND);
            sink_.fail(into);
            return false;
        }
        const Shape s = shape(schema);
        if (s.sound && s.extent <= size) return true;
        write_slip_note(WRITE_SCHEMA);
        sink_.fail(into);
        return false;
    }

    static constexpr int PLAN_SCHEMAS = 8;
    static constexpr int PLAN_MEMBERS = 96;

    Member decode(const SchemaCursor& cursor) noexcept {
        return {sink_.name(cursor.member_name), cursor.member_name, cursor.nested, cursor.offset, cursor.count,
                cursor.element_size, cursor.text_size, cursor.kind, cursor.type, cursor.flag};
    }

    // The decoded members of `schema`, or null when they do not fit the
    // table or a name could not be had (members are then decoded as they
    // come).
    const Plan* plan(const RecordSchema* schema) noexcept {
        for (int i = 0; i < plan_count_; ++i)
            if (plans_[i].schema == schema) return &plans_[i];
        return new_plan(schema);
    }

    [[gnu::noinline]] const Plan* new_plan(const RecordSchema* schema) noexcept {
        if (plan_count_ == PLAN_SCHEMAS) return nullptr;
        SchemaCursor cursor;
        schema_begin(&cursor, nullptr, schema);
        const int first = member_count_;
        while (schema_next(&cursor)) {
            if (member_count_ == PLAN_MEMBERS ||
                !Sink::valid((members_[member_count_] = decode(cursor)).name)) {
                member_count_ = first;
                return nullptr;
            }
            ++member_count_;
        }
        // Only these members are addresses: a smaller one may end the record.
        int32_t addresses = 0;
        for (int32_t k = first; k < member_count_; ++k) {
            const Member& m = members_[k];
            if ((m.kind == MEMBER_SCALAR && m.type == TYPE_STRING && !m.flag) || m.kind == MEMBER_MAP ||
                m.kind == MEMBER_LIST || m.kind == MEMBER_ARRAY)
                addresses_[first + addresses++] = static_cast<uint8_t>(k - first);
        }
        plans_[plan_count_] = {schema, members_ + first, member_count_ - first, check(schema),
                               addresses_ + first, addresses};
        return &plans_[plan_count_++];
    }

    // The texts and containers that an entry of a container points to,
    // asked for a step or more before it is written: they lie anywhere in
    // the heap, and reading them one after another costs a cache miss each.
    // Only for a schema that serves the entries (the caller checked it);
    // a prefetch reads nothing the program sees.
    void ahead(const uint8_t* record, const Plan* p) noexcept {
        if (!p) return;
        for (int32_t k = 0; k < p->address_count; ++k) {
            const Member& m = p->members[p->addresses[k]];
            const auto* target = load_unaligned<const char*>(record + m.offset);
            if (!target) continue;
            if (m.kind == MEMBER_MAP) {
                // A small map keeps its chain heads at the end of its header,
                // which spans more than one cache line.
                for (uint64_t at = 0; at < sizeof(HashMap); at += 64) fetch_ahead(target + at);
                fetch_ahead(target + sizeof(HashMap) - 1);
            } else {
                fetch_ahead(target);  // a text, a list's header, an array's elements
            }
        }
    }

    // The next level: the first entries of the record's small maps and
    // lists, whose headers ahead() asked for.
    void ahead_inner(const uint8_t* record, const Plan* p) noexcept {
        if (!p) return;
        for (int32_t k = 0; k < p->address_count; ++k) {
            const Member& m = p->members[p->addresses[k]];
            if (m.kind == MEMBER_MAP) {
                const auto* map = load_unaligned<const HashMap*>(record + m.offset);
                const int32_t few = map_few_count(map);
                for (int32_t i = 0; i < few; ++i) {
                    const char* head = reinterpret_cast<const char*>(map_few_head(map, i));
                    fetch_ahead(head);
                    fetch_ahead(head + 64);
                }
            } else if (m.kind == MEMBER_LIST) {
                const auto* list = load_unaligned<const LinkedList*>(record + m.offset);
                if (const unsigned char* first = list ? list_first_element(list) : nullptr)
                    fetch_ahead(list_element_node(const_cast<unsigned char*>(first)));
            }
        }
    }

    // The last level: what those first entries point to, as ahead() does
    // for the record itself. Only where the inner container's elements
    // serve the inner schema.
    void ahead_entries(const uint8_t* record, const Plan* p) noexcept {
        if (!p) return;
        for (int32_t k = 0; k < p->address_count; ++k) {
            const Member& m = p->members[p->addresses[k]];
            const Plan* inner = m.nested ? plan(m.nested) : nullptr;
            if (!inner || !inner->shape.sound) continue;
            if (m.kind == MEMBER_MAP) {
                const auto* map = load_unaligned<const HashMap*>(record + m.offset);
                const int32_t few = map_few_count(map);
                if (few == 0 || inner->shape.extent > static_cast<int64_t>(map->element_size)) continue;
                const bool keys = !(map->flags & MAP_INT_KEYS);
                for (int32_t i = 0; i < few; ++i) {
                    MapElement* head = map_few_head(map, i);
                    if (keys) fetch_ahead(map_element_key(map_element_data(head)));
                    ahead(map_element_data(head), inner);
                }
            } else if (m.kind == MEMBER_LIST) {
                const auto* list = load_unaligned<const LinkedList*>(record + m.offset);
                const unsigned char* first = list ? list_first_element(list) : nullptr;
                if (first && inner->shape.extent <= static_cast<int64_t>(list_element_size(list)))
                    ahead(first, inner);
            }
        }
    }

    // An "element" child of a container (or of a fixed array's member).
    Element entry(Element& into) noexcept {
        if (!Sink::valid(element_name_)) {
            element_name_ = sink_.name("element");
            if (!Sink::valid(element_name_)) {
                sink_.fail(into);
                return Element{};
            }
        }
        return sink_.open(into, element_name_);
    }

    // The units of a fixed-length text up to the first NUL, at most size / 2
    // of them. The field may stand at an odd offset, so units are read
    // bytewise; the sink gets the field's address and the count.
    void fixed_text(Element& element, int64_t size, const void* address) noexcept {
        const uint64_t limit = size > 0 ? static_cast<uint64_t>(size) / 2 : 0;
        const auto* field = static_cast<const uint8_t*>(address);
        uint64_t units = 0;
        while (units < limit && load_unaligned<char16>(field + units * sizeof(char16)) != 0) ++units;
        sink_.text(element, static_cast<const void*>(field), units);
    }

    // An address member as its decimal, a nested record by its schema,
    // anything else by its scalar text form.
    void fill_value(Element& element, uint8_t type, uint8_t flag, int64_t size,
                    const uint8_t* address, const RecordSchema* nested) noexcept {
        if (flag & TYPE_FLAG_POINTER)
            sink_.int_text(element, load_unaligned<int64_t>(address));
        else if (type == TYPE_RECORD && !nested)
            unbound(element);  // the record cannot be walked
        else if (type == TYPE_RECORD)
            members(element, address, nested);
        else
            scalar(element, type, size, address);
    }

    // A container element: with a schema its record members, else its scalar.
    void fill_entry(Element& element, const uint8_t* value, const RecordSchema* schema,
                    int32_t value_type, int64_t size) noexcept {
        if (schema)
            members(element, value, schema);
        else
            scalar(element, value_type, size, value);
    }

    // One member's element under `element`, filled from the record.
    [[gnu::always_inline]] void member(Element& element, const uint8_t* record, const Member& m) noexcept {
        if (!Sink::valid(m.name)) [[unlikely]] {
            unnamed(element, m.schema_name);
            return;
        }
        Element child = sink_.open(element, m.name);
        if (!child) return;
        const uint8_t* address = record + m.offset;
        switch (m.kind) {
        case MEMBER_SCALAR: fill_value(child, m.type, m.flag, m.text_size, address, m.nested); break;
        case MEMBER_FIXED_ARRAY:
            for (int32_t i = 0; i < m.count && !sink_.stopped(); ++i) {
                Element value = entry(child);
                if (!value) continue;
                fill_value(value, m.type, m.flag, m.text_size,
                           address + static_cast<int64_t>(i) * m.element_size, m.nested);
                sink_.close(value);
            }
            break;
        // A container of records whose schema was never bound fails even
        // when the container's own value type says otherwise.
        case MEMBER_ARRAY:
            if (const void* data = load_unaligned<const void*>(address)) {
                if (m.type == TYPE_RECORD && !m.nested) unbound(child);
                else array(child, data, m.nested);
            }
            break;
        case MEMBER_LIST:
            if (LinkedList* list = load_unaligned<LinkedList*>(address)) {
                if (m.type == TYPE_RECORD && !m.nested) unbound(child);
                else this->list(child, list, m.nested);
            }
            break;
        case MEMBER_MAP:
            if (const HashMap* map = load_unaligned<HashMap*>(address)) {
                if (m.type == TYPE_RECORD && !m.nested) unbound(child);
                else this->map(child, map, m.nested);
            }
            break;
        default: break;
        }
        sink_.close(child);
    }

    Sink& sink_;
    Name element_name_{};
    Plan plans_[PLAN_SCHEMAS];
    Member members_[PLAN_MEMBERS];
    uint8_t addresses_[PLAN_MEMBERS];
    int plan_count_ = 0;
    int member_count_ = 0;
};

// Member lookup and schema checks: a schema's members by element name, the
// storage checks a schema passes before anything is read through it, and
// the XML Schema instance attributes a member may not carry.
#include <type_traits>

#include "runtime/containers/layout.h"
#include "runtime/serialize/detail/load_message.h"
#include "runtime/serialize/detail/load_state.h"

using namespace load_detail;

namespace {

// Member names by their length and three of their units: no loop over the
// name (the lookup compares it anyway), and distinct enough for a schema.
template <class Unit>
uint32_t name_hash(const Unit* s, int64_t n) noexcept {
    auto unit = [&](int64_t i) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(s[i])); };
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u;
    if (n > 0) h ^= unit(0) ^ (unit(n - 1) << 8) ^ (unit(n / 2) << 16);
    h *= 0x85EBCA6Bu;
    return h ^ (h >> 15);
}

bool same_name(const LoadMember& m, const char16* element, int64_t length) noexcept {
    return m.length == length && std::memcmp(m.units, element, static_cast<size_t>(length) * 2) == 0;
}

}  // namespace

// A schema name as its element name (see LoadMember::element).
bool load_detail::named_as(const char* schema_name, const char16* element) noexcept {
    const SchemaElementName name = schema_element_name(schema_name);
    if (!element) element = u"";
    for (uint64_t i = 0; i < name.length; ++i, ++element)
        if (*element != static_cast<unsigned char>(name.start[i])) return false;
    return *element == 0;
}

const LoadMemberTable* LoadSink::members_of(const RecordSchema* schema) noexcept {
    for (int32_t i = 0; i < table_count; ++i)
        if (tables[i].schema == schema) return &tables[i];
    int64_t capacity = table_capacity;
    if (!reserve(&tables, &capacity, table_count + 1)) return nullptr;
    table_capacity = static_cast<int32_t>(capacity);
    SchemaCursor c;
    schema_begin(&c, nullptr, schema);
    int32_t count = 0;
    while (schema_next(&c)) ++count;
    uint32_t slots = 8;
    while (slots < 2u * static_cast<uint32_t>(count)) slots *= 2;
    LoadMemberTable t{schema, nullptr, count, nullptr, nullptr, slots - 1, {}, false};
    t.sound = schema_check_storage(schema, &t.storage) != 0;
    t.members = static_cast<LoadMember*>(heap_alloc(sizeof(LoadMember) * static_cast<uint64_t>(count ? count : 1)));
    t.slots = static_cast<int32_t*>(heap_alloc_zeroed(sizeof(int32_t) * slots));
    uint64_t units = 1;
    schema_begin(&c, nullptr, schema);
    while (schema_next(&c)) units += schema_element_name(c.member_name).length;
    t.units = static_cast<char16*>(heap_alloc(sizeof(char16) * units));
    if (!t.members || !t.slots || !t.units) {
        heap_free(t.members);
        heap_free(t.slots);
        heap_free(t.units);
        return nullptr;
    }
    char16* unit = t.units;
    schema_begin(&c, nullptr, schema);
    for (int32_t i = 0; schema_next(&c); ++i) {
        LoadMember& m = t.members[i];
        m.name = c.member_name;
        const SchemaElementName element = schema_element_name(c.member_name);
        m.element = element.start;
        const size_t n = element.length;
        m.length = static_cast<int32_t>(n);
        m.units = unit;
        for (size_t k = 0; k < n; ++k) *unit++ = static_cast<unsigned char>(m.element[k]);
        m.hash = name_hash(m.element, m.length);
        m.kind = c.kind;
        m.type = c.type;
        m.flag = c.flag | c.boolean;
        m.offset = c.offset;
        m.count = c.count;
        m.element_size = c.element_size;
        m.text_size = c.text_size;
        m.nested = c.nested;
        // Names are distinct in a sound schema (the storage check refuses
        // repeated ones), so each takes the first free slot.
        uint32_t at = m.hash & t.mask;
        while (t.slots[at] != 0) at = (at + 1) & t.mask;
        t.slots[at] = i + 1;
    }
    tables[table_count] = t;
    return &tables[table_count++];
}

int32_t load_detail::find_member(const LoadMemberTable* t, const char16* name, int64_t length,
                                 int32_t expected) noexcept {
    if (expected < t->count) {
        const LoadMember& m = t->members[expected];
        if (same_name(m, name, length)) return expected;
    }
    uint32_t hash = name_hash(name, length);
    for (uint32_t at = hash & t->mask;; at = (at + 1) & t->mask) {
        int32_t i = t->slots[at];
        if (i == 0) return -1;
        const LoadMember& m = t->members[i - 1];
        if (m.hash == hash && same_name(m, name, length)) return i - 1;
    }
}

// ---- schema checks ------------------------------------------------------------------

const SchemaCheck* LoadSink::storage_of(const RecordSchema* schema) noexcept {
    const LoadMemberTable* t = members_of(schema);
    return t ? &t->storage : nullptr;
}

void LoadSink::unsound(int64_t at, const SchemaCheck& check) noexcept {
    char line[512];
    schema_check_describe(&check, line, sizeof line);
    Utf8 t;
    t.ascii("the schema cannot serve this element: ");
    t.latin1(line);
    say(*this, LOAD_ERROR, LOAD_SCHEMA, frames[at].place, at, t);
}

// Whether `schema` describes the `size`-byte elements (made with `layout`)
// of the container of the top frame; else an error there.
bool LoadSink::serves(const RecordSchema* schema, int32_t value_type, uint64_t size,
                      const RecordLayout* layout) noexcept {
    const int64_t at = depth - 1;
    if (!schema) {
        if (value_type != TYPE_RECORD) return true;
        error_at(LOAD_SCHEMA, at, "the elements are records, and no schema for them is bound");
        return false;
    }
    const SchemaCheck* check = storage_of(schema);
    if (!check) return no_memory(at), false;
    if (check->fault != SCHEMA_SOUND) {
        unsound(at, *check);
        return false;
    }
    if (check->extent > 0 && static_cast<uint64_t>(check->extent) > size) {
        Utf8 t;
        t.ascii("the schema's members reach ");
        t.number(check->extent);
        t.ascii(" bytes into elements of ");
        t.number(static_cast<int64_t>(size));
        say(*this, LOAD_ERROR, LOAD_SCHEMA, frames[at].place, at, t);
        return false;
    }
    if (check->owns_data && !layout) {
        error_at(LOAD_SCHEMA, at,
                 "the elements hold strings or containers, and the container has no element layout");
        return false;
    }
    return true;
}

// A record's schema is checked at the top element, before its name.
bool LoadSink::top_schema_serves() noexcept {
    const SchemaCheck* check = storage_of(target.schema);
    if (!check) return no_memory(0), false;
    if (check->fault != SCHEMA_SOUND) return unsound(0, *check), false;
    if (target.record_size > 0 && check->extent > target.record_size) {
        error_at(LOAD_SCHEMA, 0, "the schema's members reach past the end of the record");
        return false;
    }
    if (check->owns_data && !target.layout) {
        error_at(LOAD_SCHEMA, 0, "the record holds strings or containers, and no layout is given");
        return false;
    }
    return true;
}

// ---- XML Schema instance attributes ---------------------------------------------
//
// A schema validator refuses xsi:nil on an element that is not nillable
// (none is) and xsi:type naming another type than the element's; the
// loader refuses both, and every other attribute of that namespace on a
// member. The root may carry the location hints (xsi:schemaLocation,
// xsi:noNamespaceSchemaLocation) by which editors find a schema. The
// parser does not resolve namespaces, so the frames keep the prefixes their
// elements bind.

namespace {

constexpr char16 INSTANCE_NAMESPACE[] = u"http://www.w3.org/2001/XMLSchema-instance";

// The prefix of an attribute name "PREFIX:LOCAL" (its length, 0 for none).
int64_t prefix_length(const char16* name) noexcept {
    for (int64_t i = 0; name[i]; ++i)
        if (name[i] == u':') return i;
    return 0;
}

bool starts_as(const char16* name, const char16* prefix, int64_t n) noexcept {
    for (int64_t i = 0; i < n; ++i)
        if (name[i] != prefix[i]) return false;
    return true;
}

}  // namespace

void LoadSink::instance_attributes(const char16* const* attributes, LoadPlace place, int64_t at) noexcept {
    if (!attributes || !attributes[0]) return;
    LoadFrame* f = &frames[at];
    f->bindings_at = f->bindings_end = names_length;
    for (const char16* const* a = attributes; a[0]; a += 2) {
        const char16* name = a[0];
        if (prefix_length(name) != 5 || !starts_as(name, u"xmlns:", 6)) continue;
        const int64_t n = t16_length(name + 6);
        if (!reserve(&names, &names_capacity, names_length + n + 2)) return no_memory(at);
        f = &frames[at];
        names[names_length] = t16_compare(a[1], INSTANCE_NAMESPACE) == 0 ? 1 : 0;
        std::memcpy(names + names_length + 1, name + 6, static_cast<size_t>(n) * 2);
        names[names_length + 1 + n] = 0;
        names_length += n + 2;
        f->bindings_end = names_length;
    }
    // Whether the prefix is bound to the instance namespace, by the
    // innermost element that binds it.
    auto instance = [&](const char16* name, int64_t n) {
        for (int64_t d = at; d >= 0; --d) {
            const LoadFrame& g = frames[d];
            for (int64_t i = g.bindings_at; i < g.bindings_end;) {
                const char16* bound = names + i + 1;
                const int64_t k = t16_length(bound);
                if (k == n && starts_as(name, bound, n)) return names[i] == 1;
                i += k + 2;
            }
        }
        return false;
    };
    for (const char16* const* a = attributes; a[0]; a += 2) {
        const char16* name = a[0];
        const int64_t n = prefix_length(name);
        if (n == 0 || (n == 5 && starts_as(name, u"xmlns", 5)) || !instance(name, n)) continue;
        const char16* local = name + n + 1;
        const bool nil = t16_compare(local, u"nil") == 0;
        const bool type = t16_compare(local, u"type") == 0;
        if (at == 0 && !nil && !type &&
            (t16_compare(local, u"schemaLocation") == 0 || t16_compare(local, u"noNamespaceSchemaLocation") == 0))
            continue;
        Utf8 t;
        t.ascii("attribute \"");
        t.text(name);
        t.ascii(nil    ? "\": the element is not nillable"
                : type ? "\": the element's type is fixed by its schema"
                       : "\" of the XML Schema instance namespace is not allowed here");
        say(*this, LOAD_ERROR, LOAD_ATTRIBUTE, place, at, t);
    }
}


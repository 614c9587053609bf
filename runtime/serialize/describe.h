// Record descriptions: one constexpr description of a record type yields its
// schema bytes, its layout table and the binding of its nested schemas.
//
// A description names each member once, by member pointer; the offset comes
// from the pointer and the TypeCode from the member's C++ type:
//
//     struct tag { StringVar name; Packed<int64_t> weight; };
//     struct upstream { StringVar host; Packed<int32_t> port; MapCell tags; };
//
//     inline constexpr auto tag_description = describe<tag>("tag")
//         .member<&tag::name>("name")
//         .member<&tag::weight>("weight");
//     inline constexpr auto upstream_description = describe<upstream>("upstream")
//         .member<&upstream::host>("host")
//         .member<&upstream::port>("port")
//         .map<&upstream::tags, tag_description>("tags", MAP_GROWING);
//
// What a description gives (D is the description object):
//     describe_schema<D>   the schema: a writable constant-initialised
//                          std::array<uint8_t, N>, bytes as schema.h builds them
//     describe_layout<D>   the layout table (const RecordLayout*), never null;
//                          a record that owns nothing has the table {LAYOUT_END}
//     describe_bind<D>()   stores D's layout reference and every nested schema
//                          reference reachable from D; may run again
//     describe_map_layout<D, B>  the layout of a lone MapCell of D records
//                          in B buckets (a global map)
//
// Members, by C++ type (plain or in a Packed<T> cell):
//     int8_t 1, int16_t 3, int32_t 5, int64_t 21, uint8_t 24, uint16_t 25,
//     char16_t 11, float 9, double 12, StringVar 8 (owned, in the layout),
//     bool 24 with TYPE_FLAG_BOOL (written 0 / 1, read from 0, 1, true, false)
//     char16_t[N]              fixed-length text (10) of 2N bytes
//     T[N], T one of the above fixed array of N elements
//     .record<&R::m, D>        nested record (7) described by D, or a fixed
//                              array of them; in the layout when D owns data
//     .map<&R::m, D>           MapCell of records described by D
//     .map<&R::m, T>           MapCell of values of scalar type T or StringVar
//                              (after the name: the bucket count, 64 if none,
//                              or MAP_GROWING, or layout_map_buckets(n, flags))
//     .list<&R::m, D>, .list<&R::m, T>  the same as a ListCell
// Any other member type (unsigned 32/64-bit, pointers, a MapCell or a
// record given to .member, a map or list of bools) is refused by a
// static_assert.
//
// Names: the record's and every member's element name (schema_element_name)
// must be an XML Name, and no two members of a record may share one; a
// description that breaks either is not a constant expression, and the
// compiler's refusal names element_name_is_not_an_xml_name or
// two_members_have_one_element_name.
//
// Members are given in declaration order (ascending offsets, no overlap),
// which both the schema and the layout need; describe_schema/describe_layout
// refuse a description that is not. `covers_record()` tells whether the
// members name every byte of a packed record; `names_every_member()`
// whether the bytes they leave are only the compiler's padding, which the
// one-call forms and the holder of describe_ops.h require.
//
// Binding: a record reached as an inline member (.record) gets its nested
// references but keeps its own layout reference 0, because its owned members
// are already entries of its holder's layout; records bound by describe_bind
// itself and the records of maps and lists get their layout reference.
//
// A description is used as a template argument by reference, so it must be
// a constexpr object with static storage. In a header declare it `inline
// constexpr`: with internal linkage every file would get its own schema, and
// binding one would leave the others unbound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/schema.h"

struct HashMap;
struct LinkedList;
struct ListNode;

// The record member that holds a map (owner cell of a HashMap).
using MapCell = Packed<HashMap*>;
// The record member that holds a list: the list, then its current node.
struct ListCell {
    Packed<LinkedList*> list;
    Packed<ListNode*> current;
};
static_assert(sizeof(ListCell) == 16 && alignof(ListCell) == 1);

constexpr int32_t DESCRIBE_MAP_BUCKETS = 64;
// The bucket word of a described map: a count (a map that keeps it), or
// with the map's flags, as layout_map_buckets gives it. MAP_GROWING: 64
// buckets to start with, doubled whenever the entries would pass them, for
// a map whose size is not known beforehand.
inline constexpr int64_t MAP_GROWING = layout_map_buckets(DESCRIBE_MAP_BUCKETS, MAP_GROW);

// One nested schema reference: where it is in the holder's schema, the
// schema it names, and how that schema binds its own references.
struct DescribeBinding {
    int32_t slot = 0;
    RecordSchema* nested = nullptr;
    void (*bind)() noexcept = nullptr;
};

template <const auto& D>
void describe_bind() noexcept;
template <const auto& D>
void describe_bind_members() noexcept;

namespace describe_detail {

template <class T>
inline constexpr bool always_false = false;

template <class T>
struct unpacked {
    using type = T;
};
template <class T>
struct unpacked<Packed<T>> {
    using type = T;
};

// The TypeCode a scalar member of type T is stored under, 0 when none.
template <class T>
constexpr uint8_t scalar_code() {
    using U = typename unpacked<T>::type;
    if constexpr (std::is_same_v<U, bool>) {
        static_assert(sizeof(bool) == 1);
        return TYPE_UINT8 | TYPE_FLAG_BOOL;
    } else if constexpr (std::is_same_v<U, char16_t>) {
        return TYPE_CHAR16;
    } else if constexpr (std::is_same_v<U, float>) {
        return TYPE_FLOAT32;
    } else if constexpr (std::is_same_v<U, double>) {
        return TYPE_FLOAT64;
    } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                         !std::is_same_v<U, char> && !std::is_same_v<U, wchar_t> &&
                         !std::is_same_v<U, char8_t> && !std::is_same_v<U, char32_t>) {
        if constexpr (std::is_signed_v<U>) {
            return sizeof(U) == 1   ? TYPE_INT8
                   : sizeof(U) == 2 ? TYPE_INT16
                   : sizeof(U) == 4 ? TYPE_INT32
                   : sizeof(U) == 8 ? TYPE_INT64_B
                                    : 0;
        } else {
            return sizeof(U) == 1 ? TYPE_UINT8 : sizeof(U) == 2 ? TYPE_UINT16 : 0;
        }
    } else {
        return 0;
    }
}

template <class P>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
    using record = C;
    using type = T;
};

// The record viewed as its bytes: the address of a member is compared with
// the address of each byte until they meet. Only addresses are taken; no
// inactive member is read.
template <class C>
union OffsetProbe {
    C record;
    unsigned char raw[sizeof(C)];
    constexpr OffsetProbe() : raw{} {}
};

template <auto M>
constexpr int32_t member_offset() {
    using C = typename member_pointer<decltype(M)>::record;
    OffsetProbe<C> probe;
    const void* member = &(probe.record.*M);
    for (std::size_t i = 0; i < sizeof(C); ++i) {
        if (static_cast<const void*>(&probe.raw[i]) == member) return static_cast<int32_t>(i);
    }
    return -1;
}

// A layout word while the table is built: a number or a table address (null
// for no table). No address is compared with null here: in the sanitizer
// build the address of an inline variable is not known to be non-null at
// compile time.
struct LayoutItem {
    int64_t value = 0;
    const RecordLayout* table = nullptr;
    bool is_table = false;
};
constexpr LayoutItem number(int64_t v) { return {v, nullptr, false}; }
constexpr LayoutItem table(const RecordLayout* t) { return {0, t, true}; }
constexpr LayoutItem no_table() { return {0, nullptr, true}; }

constexpr int64_t align_up(int64_t offset, std::size_t align) {
    return (offset + int64_t(align) - 1) / int64_t(align) * int64_t(align);
}

template <std::size_t N>
struct LayoutTable {
    LayoutWord words[N];
};

constexpr LayoutWord layout_word(const LayoutItem& item) {
    return item.is_table ? LayoutWord(item.table) : LayoutWord(item.value);
}

template <std::size_t L, std::size_t... I>
constexpr LayoutTable<L + 1> make_table(const std::array<LayoutItem, L>& items,
                                        std::index_sequence<I...>) {
    return {{layout_word(items[I])..., LayoutWord(LAYOUT_END)}};
}

// Not constexpr: a description that calls one is not a constant, and the
// compiler names the function in its refusal.
inline void element_name_is_not_an_xml_name() noexcept {}
inline void two_members_have_one_element_name() noexcept {}

template <class T, std::size_t A, std::size_t B>
constexpr std::array<T, A + B> join(const std::array<T, A>& a, const std::array<T, B>& b) {
    std::array<T, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

}  // namespace describe_detail

// The products of a description; instantiated on first use, which checks it.
template <const auto& D>
struct Described {
    static constexpr auto table = describe_detail::make_table(
        D.layout, std::make_index_sequence<std::remove_cvref_t<decltype(D)>::layout_words>{});
    // Ascending offsets without overlap also make the layout valid (its
    // entries are made only in the forms layout.h reads).
    static_assert(D.ordered, "members must be described in declaration order, without overlap");
    static inline constinit auto schema = D.schema.end();
};

template <const auto& D>
inline constexpr auto& describe_schema = Described<D>::schema;

template <const auto& D>
inline constexpr const RecordLayout* describe_layout = Described<D>::table.words;

// The element of a map of strings: one string variable.
inline constexpr RecordLayout describe_string_element_layout[] = {0, LAYOUT_END};

template <class R, std::size_t S, std::size_t L, std::size_t B, std::size_t K = 0>
struct RecordDescription {
    using record_type = R;
    static constexpr std::size_t layout_words = L;

    SchemaBuilder<S> schema{};
    std::array<describe_detail::LayoutItem, L> layout{};
    std::array<DescribeBinding, B> bindings{};
    std::array<const char*, K> names{};  // the members' names, in order
    int64_t next_free = 0;    // first byte after the last member
    int64_t named_bytes = 0;  // bytes of all members together
    bool ordered = true;
    bool gaps_are_padding = true;  // no member starts later than its alignment needs
    bool nested_named = true;      // every description nested in it names every member


    // Every byte of the record belongs to exactly one member.
    constexpr bool covers_record() const {
        return ordered && next_free == int64_t(sizeof(R)) && named_bytes == int64_t(sizeof(R));
    }
    // Every member of the record is described: the bytes no member names
    // are the compiler's padding, before an aligned member or at the end
    // (a member of one byte that padding could hold is not seen); and so
    // does every description of its nested records and of the records of
    // its maps and lists.
    constexpr bool names_every_member() const {
        return ordered && gaps_are_padding && nested_named &&
               int64_t(sizeof(R)) == describe_detail::align_up(next_free, alignof(R));
    }

    // A scalar, a string, a fixed-length text or a fixed array of those.
    template <auto M, std::size_t N>
    constexpr auto member(const char (&name)[N]) const {
        static_assert(of_this_record<M>, "the member pointer is of another record type");
        using T = member_type<M>;
        constexpr int32_t at = describe_detail::member_offset<M>();
        constexpr uint8_t code = describe_detail::scalar_code<T>();
        if constexpr (std::is_same_v<T, StringVar>) {
            return add(name, schema.string(name, at), strings<1>(at), none(), at, sizeof(T), alignof(T));
        } else if constexpr (code != 0) {
            return add(name, schema.template scalar<code>(name, at), no_layout(), none(), at, sizeof(T), alignof(T));
        } else if constexpr (std::is_array_v<T> && std::rank_v<T> == 1) {
            using E = std::remove_extent_t<T>;
            constexpr int32_t count = std::extent_v<T>;
            constexpr uint8_t element_code = describe_detail::scalar_code<E>();
            if constexpr (element_code == TYPE_CHAR16) {
                return add(name, schema.template scalar<TYPE_FIXED_TEXT>(name, at, sizeof(T)),
                           no_layout(), none(), at, sizeof(T), alignof(T));
            } else if constexpr (std::is_same_v<E, StringVar>) {
                return add(name, schema.template fixed_array<TYPE_STRING>(name, at, count, sizeof(E)),
                           strings<count>(at), none(), at, sizeof(T), alignof(T));
            } else if constexpr (element_code != 0) {
                return add(name, schema.template fixed_array<element_code>(name, at, count, sizeof(E)),
                           no_layout(), none(), at, sizeof(T), alignof(T));
            } else {
                static_assert(describe_detail::always_false<T>,
                              "the elements' C++ type has no TypeCode");
            }
        } else {
            static_assert(describe_detail::always_false<T>,
                          "the member's C++ type has no TypeCode (records go to .record, maps to "
                          ".map)");
        }
    }

    // A nested record described by `Nested`, or a fixed array of them.
    template <auto M, const auto& Nested, std::size_t N>
    constexpr auto record(const char (&name)[N]) const {
        static_assert(of_this_record<M>, "the member pointer is of another record type");
        using T = member_type<M>;
        using E = std::remove_extent_t<T>;
        using NestedType = std::remove_cvref_t<decltype(Nested)>;
        static_assert(std::is_same_v<E, typename NestedType::record_type> && std::rank_v<T> <= 1,
                      "the member is not the record, or an array of the record, its description "
                      "names");
        constexpr int32_t at = describe_detail::member_offset<M>();
        constexpr bool owns = NestedType::layout_words > 0;
        const RecordLayout* nested_layout = describe_layout<Nested>;
        if constexpr (std::is_array_v<T>) {
            constexpr int32_t count = std::extent_v<T>;
            const auto bytes = schema.template fixed_array<TYPE_RECORD>(name, at, count, sizeof(E));
            std::array<describe_detail::LayoutItem, owns ? 5 : 0> entry{};
            if constexpr (owns) {
                entry = {describe_detail::number(LAYOUT_RECORDS), describe_detail::number(count),
                         describe_detail::number(at), describe_detail::number(sizeof(E)),
                         describe_detail::table(nested_layout)};
            }
            return nesting<Nested>(
                add(name, bytes, entry, nested_ref<Nested, false>(bytes), at, sizeof(T), alignof(T)));
        } else {
            const auto bytes = schema.record(name, at);
            std::array<describe_detail::LayoutItem, owns ? 4 : 0> entry{};
            if constexpr (owns) {
                entry = {describe_detail::number(LAYOUT_RECORD), describe_detail::number(at),
                         describe_detail::number(sizeof(T)), describe_detail::table(nested_layout)};
            }
            return nesting<Nested>(
                add(name, bytes, entry, nested_ref<Nested, false>(bytes), at, sizeof(T), alignof(T)));
        }
    }

    // A map of records described by `Nested`.
    template <auto M, const auto& Nested, std::size_t N>
    constexpr auto map(const char (&name)[N], int64_t buckets = DESCRIBE_MAP_BUCKETS) const {
        return records_in<TYPE_MAP, M, Nested>(name, buckets);
    }

    // A map of scalar values of type V, or of strings (V = StringVar).
    template <auto M, class V, std::size_t N>
    constexpr auto map(const char (&name)[N], int64_t buckets = DESCRIBE_MAP_BUCKETS) const {
        return values_in<TYPE_MAP, M, V>(name, buckets);
    }

    // A list of records described by `Nested`.
    template <auto M, const auto& Nested, std::size_t N>
    constexpr auto list(const char (&name)[N]) const {
        return records_in<TYPE_LIST, M, Nested>(name, 0);
    }

    // A list of scalar values of type V, or of strings (V = StringVar).
    template <auto M, class V, std::size_t N>
    constexpr auto list(const char (&name)[N]) const {
        return values_in<TYPE_LIST, M, V>(name, 0);
    }

private:
    // A map (Form TYPE_MAP) or list (TYPE_LIST) member at M.
    template <uint8_t Form, auto M>
    static constexpr void check_container() {
        static_assert(of_this_record<M>, "the member pointer is of another record type");
        if constexpr (Form == TYPE_MAP)
            static_assert(std::is_same_v<member_type<M>, MapCell>, "a map member is a MapCell");
        else
            static_assert(std::is_same_v<member_type<M>, ListCell>, "a list member is a ListCell");
    }

    template <uint8_t Form, uint8_t Code, std::size_t N>
    constexpr auto container_bytes(const char (&name)[N], int32_t at) const {
        if constexpr (Form == TYPE_MAP)
            return schema.template map<Code>(name, at);
        else
            return schema.template list<Code>(name, at);
    }

    template <uint8_t Form>
    static constexpr auto container_entry(int32_t at, std::size_t element_size, uint8_t code,
                                          describe_detail::LayoutItem element_layout,
                                          int64_t buckets) {
        using describe_detail::number;
        if constexpr (Form == TYPE_MAP) {
            return std::array<describe_detail::LayoutItem, 6>{
                number(LAYOUT_MAP), number(at), number(int64_t(element_size)), number(code),
                element_layout, number(buckets)};
        } else {
            return std::array<describe_detail::LayoutItem, 5>{
                number(LAYOUT_LIST), number(at), number(int64_t(element_size)), element_layout,
                number(code)};
        }
    }

    template <uint8_t Form, auto M, const auto& Nested, std::size_t N>
    constexpr auto records_in(const char (&name)[N], int64_t buckets) const {
        check_container<Form, M>();
        using E = typename std::remove_cvref_t<decltype(Nested)>::record_type;
        constexpr int32_t at = describe_detail::member_offset<M>();
        const auto bytes = container_bytes<Form, TYPE_RECORD>(name, at);
        return nesting<Nested>(add(name, bytes,
                   container_entry<Form>(at, sizeof(E), TYPE_RECORD,
                                         describe_detail::table(describe_layout<Nested>), buckets),
                   nested_ref<Nested, true>(bytes), at, sizeof(member_type<M>), alignof(member_type<M>)));
    }

    template <uint8_t Form, auto M, class V, std::size_t N>
    constexpr auto values_in(const char (&name)[N], int64_t buckets) const {
        check_container<Form, M>();
        constexpr uint8_t code = value_code<V>();
        static_assert(code != 0, "the value type has no TypeCode");
        constexpr int32_t at = describe_detail::member_offset<M>();
        return add(name, container_bytes<Form, code>(name, at),
                   container_entry<Form>(at, sizeof(V), code, value_layout<V>(), buckets), none(),
                   at, sizeof(member_type<M>), alignof(member_type<M>));
    }

    // A container's values carry no bool flag (their TypeCode is the
    // container's), so a container of bools has none.
    template <class V>
    static constexpr uint8_t value_code() {
        if constexpr (std::is_same_v<typename describe_detail::unpacked<V>::type, bool>) return 0;
        return std::is_same_v<V, StringVar> ? TYPE_STRING : describe_detail::scalar_code<V>();
    }
    template <class V>
    static constexpr describe_detail::LayoutItem value_layout() {
        return std::is_same_v<V, StringVar>
                   ? describe_detail::table(describe_string_element_layout)
                   : describe_detail::no_table();
    }

    template <auto M>
    using member_type = typename describe_detail::member_pointer<decltype(M)>::type;

    template <auto M>
    static constexpr bool of_this_record =
        std::is_same_v<typename describe_detail::member_pointer<decltype(M)>::record, R>;

    static constexpr std::array<describe_detail::LayoutItem, 0> no_layout() { return {}; }
    static constexpr std::array<DescribeBinding, 0> none() { return {}; }

    template <int32_t Count>
    static constexpr std::array<describe_detail::LayoutItem, Count> strings(int32_t at) {
        std::array<describe_detail::LayoutItem, Count> out{};
        for (int32_t i = 0; i < Count; ++i) out[i] = describe_detail::number(at + 8 * i);
        return out;
    }

    // `out`, which has just added a member of Nested records, knows whether
    // Nested names every member.
    template <const auto& Nested, class Out>
    static constexpr Out nesting(Out out) {
        out.nested_named = out.nested_named && Nested.names_every_member();
        return out;
    }

    // The nested reference is the last 8 bytes of the entry just added.
    template <const auto& Nested, bool WithLayout, std::size_t S2>
    static constexpr std::array<DescribeBinding, 1> nested_ref(const SchemaBuilder<S2>&) {
        return {DescribeBinding{int32_t(S2) - 8, describe_schema<Nested>.data(),
                                WithLayout ? &describe_bind<Nested> : &describe_bind_members<Nested>}};
    }

    // A member named `name`; its element name is checked as insertion and
    // binding check it, and against the members before it.
    template <std::size_t S2, std::size_t LA, std::size_t BA>
    constexpr RecordDescription<R, S2, L + LA, B + BA, K + 1> add(
        const char* name, const SchemaBuilder<S2>& bytes,
        const std::array<describe_detail::LayoutItem, LA>& items,
        const std::array<DescribeBinding, BA>& binds, int32_t at, std::size_t width,
        std::size_t align) const {
        const SchemaElementName element = schema_element_name(name);
        if (!schema_element_name_valid(element)) describe_detail::element_name_is_not_an_xml_name();
        for (const char* other : names)
            if (schema_same_element_name(element, schema_element_name(other)))
                describe_detail::two_members_have_one_element_name();
        RecordDescription<R, S2, L + LA, B + BA, K + 1> out{};
        out.names = describe_detail::join(names, std::array<const char*, 1>{name});
        out.schema = bytes;
        out.layout = describe_detail::join(layout, items);
        out.bindings = describe_detail::join(bindings, binds);
        out.ordered = ordered && at >= next_free;
        out.gaps_are_padding = gaps_are_padding && at == describe_detail::align_up(next_free, align);
        out.nested_named = nested_named;
        out.next_free = at + int64_t(width);
        out.named_bytes = named_bytes + int64_t(width);
        return out;
    }

    template <class, std::size_t, std::size_t, std::size_t, std::size_t>
    friend struct RecordDescription;
};

// Starts the description of record type R, whose element is named `name`.
template <class R, std::size_t N>
constexpr auto describe(const char (&name)[N]) {
    static_assert(std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>,
                  "a described record is plain bytes");
    if (!schema_element_name_valid(schema_element_name(name)))
        describe_detail::element_name_is_not_an_xml_name();
    RecordDescription<R, N + 9, 0, 0> out{};
    out.schema = schema(name);
    return out;
}

// A layout for a lone map cell (a global MapCell) of records described by D.
template <const auto& D, int64_t Buckets = DESCRIBE_MAP_BUCKETS>
inline constexpr RecordLayout describe_map_layout[] = {
    LAYOUT_MAP, 0, int64_t(sizeof(typename std::remove_cvref_t<decltype(D)>::record_type)),
    TYPE_RECORD, describe_layout<D>, Buckets, LAYOUT_END};

namespace describe_detail {

inline void store_reference(RecordSchema* schema, int32_t slot, const void* target) noexcept {
    const uint64_t v = reinterpret_cast<uintptr_t>(target);
    for (int i = 0; i < 8; ++i) schema[slot + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace describe_detail

template <const auto& D>
void describe_bind_members() noexcept {
    RecordSchema* schema = describe_schema<D>.data();
    for (const DescribeBinding& b : D.bindings) {
        describe_detail::store_reference(schema, b.slot, b.nested);
        b.bind();
    }
}

template <const auto& D>
void describe_bind() noexcept {
    schema_bind_layout(describe_schema<D>.data(), describe_layout<D>);
    describe_bind_members<D>();
}

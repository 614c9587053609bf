// Record layouts, linked lists and dynamic arrays under operation sequences,
// checked against a model of the records' values.
//
// Two holder records A and B have a layout with an entry of every kind: a
// string, plain gaps, a nested record holding a string and a map, a fixed
// array of three records with strings, a list and a one-dimensional array of
// elements that own a string and a list of their own, a map of those
// elements, and a two-dimensional array of integers. Operations fill and
// change them, add to, clear, free and re-create the containers, copy lists
// and arrays between the records and onto themselves (with and without
// clearing or reallocating), allocate arrays of any shape, copy whole
// records deeply with layout_copy, and free and re-initialise them.
//
// After every step both records must hold exactly the model's values:
// strings, plain bytes, every list's order and links (both ways, the
// current node and the owner cell's second word), array headers, owner
// cells, stride words and elements, map entries in their iteration order;
// copies must be deep (no string shared between the two records). Every
// input ends by freeing both records, so LeakSanitizer sees any block lost.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/text16.h"

namespace {

using u16 = std::u16string;

// ---- the records and their layouts ---------------------------------------

struct Inner {  // an element of an element's own list: plain
    Packed<int64_t> value;
};

// An element owns two things, a string and a list of integers, so a copy has to go two levels
// deep. The list takes 16 bytes because its owner cell is two words: the LinkedList pointer, then
// a pointer to the current node.
struct Elem {
    Packed<int64_t> tag;
    StringVar label;
    unsigned char list[16];  // LinkedList of Inner, then its current node
};
// The string is named by its bare offset 8; the list entry gives offset 16, the element size, no
// layout for its elements and value type 13. Throughout these tables 13 goes with int64 cells and
// 7 with Elem, and the model expects the same numbers in the headers.
constexpr LayoutWord elem_layout[] = {8, LAYOUT_LIST, 16, sizeof(Inner), nullptr, 13, LAYOUT_END};
static_assert(layout_is_valid(elem_layout));

struct Nested {
    StringVar s;
    unsigned char map[8];  // HashMap of int64 values
    unsigned char plain[9];
};
// The last word is the bucket count. With one bucket the map walks simply from its newest entry to
// its oldest, which check_holder relies on.
constexpr LayoutWord nested_layout[] = {0, LAYOUT_MAP, 8, 8, 13, nullptr, 1, LAYOUT_END};
static_assert(layout_is_valid(nested_layout));

struct Fixed {
    unsigned char plain[8];
    StringVar s;
};
constexpr LayoutWord fixed_layout[] = {8, LAYOUT_END};
static_assert(layout_is_valid(fixed_layout));

// Members follow each other without padding, so most cells lie at unaligned addresses: the nested
// map pointer is at 11 + 8 = 19. Pointers and integers in the raw byte members are therefore read
// through cell or load_unaligned, not by a cast.
struct Holder {
    StringVar name;           // 0
    unsigned char gap[3];     // 8
    Nested nested;            // 11
    Fixed fixed[3];           // 36
    unsigned char list[16];   // 84
    unsigned char array[8];   // 100
    unsigned char map[8];     // 108
    unsigned char grid[24];   // 116: array data, then two words
    unsigned char tail[5];    // 140
};
// Holds the offsets noted beside the members to the real ones: 116 for the grid, and 145 in all,
// which is the tail's 140 plus its 5 bytes.
static_assert(sizeof(Holder) == 145 && offsetof(Holder, grid) == 116);

constexpr int64_t ARRAY_COUNT = 2, GRID_ROWS = 2, GRID_COLUMNS = 3;
// The words after each kind come in an order of that kind's own: an array has its count before the
// value type and the layout, a map has its bucket count after both, and an array of several
// dimensions ends with one size for each. gap and tail have no entry, yet layout_copy must still
// carry their bytes over.
constexpr LayoutWord holder_layout[] = {
    0,
    LAYOUT_RECORD, offsetof(Holder, nested), sizeof(Nested), nested_layout,
    LAYOUT_RECORDS, 3, offsetof(Holder, fixed), sizeof(Fixed), fixed_layout,
    LAYOUT_LIST, offsetof(Holder, list), sizeof(Elem), elem_layout, 7,
    LAYOUT_ARRAY, offsetof(Holder, array), sizeof(Elem), ARRAY_COUNT, 7, elem_layout,
    LAYOUT_MAP, offsetof(Holder, map), sizeof(Elem), 7, elem_layout, 4,
    LAYOUT_ARRAY_DIMS, offsetof(Holder, grid), 2, 8, 13, nullptr, GRID_ROWS, GRID_COLUMNS,
    LAYOUT_END};
static_assert(layout_is_valid(holder_layout));
// For the checks of layout_owns_data only: bare string offsets do not make it answer 1, while a
// map does, even one reached through a nested record as in the next table.
constexpr LayoutWord strings_only[] = {0, 16, LAYOUT_END};
constexpr LayoutWord map_in_nested[] = {LAYOUT_RECORD, 4, sizeof(Nested), nested_layout, LAYOUT_END};

template <class T>
T cell(const unsigned char* at) {
    return load_unaligned<T>(at);
}

// ---- the model -----------------------------------------------------------

struct ElemModel {
    int64_t tag = 0;
    // Tells a null string from an empty one: make_text can give no characters at all, and the cell
    // must then hold a pointer to an empty text.
    bool has_label = false;
    u16 label;
    std::vector<int64_t> inner;
    bool has_inner = true;  // the element's own list exists
};

struct MapEntry {
    u16 key;
    ElemModel value;
};

struct ArrayModel {
    // False once the array is freed or was asked for with a count of 0 or less; the owner cell
    // must then be null.
    bool present = false;
    int32_t dims = 1;
    int64_t element_size = 0, count = 0;
    int32_t value_type = 0;
    // Chooses which of the two vectors holds the values; the other stays empty.
    bool elems = true;  // elements are Elem (else int64)
    std::vector<ElemModel> e;
    std::vector<int64_t> v;
};

struct HolderModel {
    bool has_name = false;
    u16 name;
    unsigned char gap[3] = {};
    bool nested_has_s = false;
    u16 nested_s;
    std::vector<std::pair<u16, int64_t>> nested_map;  // insertion order
    unsigned char nested_plain[9] = {};
    unsigned char fixed_plain[3][8] = {};
    bool fixed_has_s[3] = {};
    u16 fixed_s[3];
    bool has_list = true;
    std::vector<ElemModel> list;
    ArrayModel array, grid;
    // Kept apart from the grid's ArrayModel because the two words lie in the Holder itself: they
    // keep their values when the array is freed, and a refused allocation still rewrites them.
    int64_t grid_words[2] = {};
    bool has_map = true;
    std::vector<MapEntry> map;  // insertion order
    unsigned char tail[5] = {};
};

Holder records[2];
HolderModel models[2];
// Counts on from one input to the next, so each newly filled element gets a tag no other has had.
// An element in the wrong place or a stale one then shows in its tag; only copies share one.
int64_t next_tag = 0;

// Unsigned arithmetic wraps at 32 bits, which leaves the remainder by 4 as it was. For the keys
// used in the four-bucket map the buckets are: the empty key and "404" in 0, "a" and "ab" in 1,
// "b" in 2, "ba" in 3.
uint32_t text_hash(const u16& key) {
    uint32_t h = 0;
    for (char16 u : key) h = h * 65599u + u;
    return h;
}

// Map iteration order: buckets ascending, each bucket newest first.
template <class Entry, class Key>
std::vector<Entry> iteration(const std::vector<Entry>& inserted, uint32_t buckets, Key key) {
    // Example with four buckets: "a", "b", "ab", "a" inserted in this order come out as the second
    // "a", "ab", the first "a", and then "b", since the first three share bucket 1.
    std::vector<Entry> out;
    for (uint32_t b = 0; b < buckets; ++b)
        for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
            if (text_hash(key(*it)) % buckets == b) out.push_back(*it);
    return out;
}

// Builds the state right after an allocation: integers are 0, and each Elem has no label and an
// empty list of its own. Element size and value type follow from elems alone, as they do in the
// layouts.
ArrayModel fresh_array(int32_t dims, int64_t count, bool elems) {
    ArrayModel a;
    a.present = true;
    a.dims = dims;
    a.count = count;
    a.elems = elems;
    a.element_size = elems ? sizeof(Elem) : 8;
    a.value_type = elems ? 7 : 13;
    if (elems) a.e.assign(static_cast<size_t>(count), ElemModel{});
    else a.v.assign(static_cast<size_t>(count), 0);
    return a;
}

// Must match what layout_init makes of a zeroed Holder. The grid's words are strides, not sizes:
// one step in the first dimension of the 2 by 3 grid passes 3 integers, one step in the last
// passes 1.
void init_model(HolderModel& m) {
    m = HolderModel{};
    m.array = fresh_array(1, ARRAY_COUNT, true);
    m.grid = fresh_array(2, GRID_ROWS * GRID_COLUMNS, false);
    m.grid_words[0] = GRID_COLUMNS;
    m.grid_words[1] = 1;
}

// ---- checking the records against the model -----------------------------

void check_text(const StringVar& var, bool has, const u16& text) {
    const char16* t = var.get();
    if (!has) CHECK(t == nullptr);
    else CHECK(t != nullptr && u16(t) == text);
}

// Follows the next links and compares each back link with the node just left. After the loop prev
// is the last node, or null for an empty list, and the list's last node, its current node and the
// owner's second word must all equal it.
void check_inner(const unsigned char* owner, const std::vector<int64_t>& inner, bool has) {
    auto* list = cell<LinkedList*>(owner);
    if (!has) {
        CHECK(list == nullptr && cell<void*>(owner + 8) == nullptr);
        return;
    }
    // A list copied along with its element must name its new owner cell. One that still names the
    // source's cell was copied as bytes.
    CHECK(list != nullptr && list->owner_cell.get() == owner);
    CHECK(list->element_count.get() == static_cast<int64_t>(inner.size()));
    ListNode* prev = nullptr;
    ListNode* node = list->first.get();
    for (int64_t v : inner) {
        CHECK(node != nullptr && node->previous.get() == prev);
        CHECK(reinterpret_cast<Inner*>(list_node_element(node))->value.get() == v);
        prev = node;
        node = node->next.get();
    }
    CHECK(node == nullptr && list->last.get() == prev && list->current.get() == prev);
    CHECK(cell<ListNode*>(owner + 8) == prev);
}

void check_elem(const Elem* e, const ElemModel& m) {
    CHECK(e->tag.get() == m.tag);
    check_text(e->label, m.has_label, m.label);
    check_inner(e->list, m.inner, m.has_inner);
}

// The same walk as check_inner, one level up. It also compares the list's element size, value type
// and current_cell, which a copy or a list created again must set for its own owner.
void check_list(const unsigned char* owner, const std::vector<ElemModel>& elems, bool has) {
    auto* list = cell<LinkedList*>(owner);
    if (!has) {
        CHECK(list == nullptr && cell<void*>(owner + 8) == nullptr);
        return;
    }
    CHECK(list != nullptr && list->owner_cell.get() == owner && list->current_cell.get() == owner + 8);
    CHECK(list->element_count.get() == static_cast<int64_t>(elems.size()));
    CHECK(list_element_size(list) == sizeof(Elem) && list->value_type.get() == 7 && list->init_elements == 1);
    ListNode* prev = nullptr;
    ListNode* node = list->first.get();
    for (const ElemModel& m : elems) {
        CHECK(node != nullptr && node->previous.get() == prev);
        check_elem(reinterpret_cast<Elem*>(list_node_element(node)), m);
        prev = node;
        node = node->next.get();
    }
    CHECK(node == nullptr && list->last.get() == prev && list->current.get() == prev);
    CHECK(cell<ListNode*>(owner + 8) == prev);
}

// The header is found from the data pointer, so the cell is tested for null first. Its owner_cell
// must be this very cell, also after a copy from the other record.
void check_array(const unsigned char* owner, const ArrayModel& a) {
    void* data = cell<void*>(owner);
    if (!a.present) {
        CHECK(data == nullptr);
        return;
    }
    CHECK(data != nullptr);
    DynArray* h = array_header(data);
    CHECK(h->dimension_count.get() == a.dims && h->element_count.get() == a.count);
    CHECK(static_cast<int64_t>(h->element_size.get()) == a.element_size && h->value_type.get() == a.value_type);
    CHECK(h->owner_cell.get() == owner);
    for (int64_t i = 0; i < a.count; ++i) {
        const unsigned char* at = static_cast<unsigned char*>(data) + i * a.element_size;
        if (a.elems) check_elem(reinterpret_cast<const Elem*>(at), a.e[static_cast<size_t>(i)]);
        else CHECK(load_unaligned<int64_t>(at) == a.v[static_cast<size_t>(i)]);
    }
}

// The largest index of dimension k, from the header and the stride words
// by the documented rule.
int64_t expected_dim_size(const ArrayModel& a, const int64_t* words, int32_t k) {
    // Words may be null for an array that is absent or has one dimension, because these two
    // returns come before any word is read. The array member never has more than one dimension.
    if (!a.present) return -1;
    if (a.dims == 1) return a.count - 1;
    if (k <= 0 || k > a.dims) return -1;
    // For a grid of 2 by 3 the count is 6 and the words are 3 and 1: dimension 1 gives 6 / 3 - 1 =
    // 1, and dimension 2 takes the last return, 3 - 1 = 2. A word can be 0 or negative here after
    // a refused allocation, so it is tested before the division.
    if (k == 1) return words[0] <= 0 ? -1 : a.count / words[0] - 1;
    if (k < a.dims) return words[k - 1] <= 0 ? -1 : words[k - 2] / words[k - 1] - 1;
    return words[k - 2] - 1;
}

// Compares every member of one record with its model. It only reads values, but walking the maps
// moves their iteration position, so nothing may count on a position kept across a check.
void check_holder(int i) {
    const Holder& r = records[i];
    const HolderModel& m = models[i];
    check_text(r.name, m.has_name, m.name);
    CHECK(std::memcmp(r.gap, m.gap, 3) == 0 && std::memcmp(r.tail, m.tail, 5) == 0);
    check_text(r.nested.s, m.nested_has_s, m.nested_s);
    CHECK(std::memcmp(r.nested.plain, m.nested_plain, 9) == 0);
    {
        auto* map = cell<HashMap*>(r.nested.map);
        CHECK(map != nullptr && map->owner_cell == r.nested.map && map->bucket_count == 1);
        CHECK(map->element_count == static_cast<int32_t>(m.nested_map.size()));
        map_reset(map);
        for (auto it = m.nested_map.rbegin(); it != m.nested_map.rend(); ++it) {
            void* e = map_next(map);
            CHECK(e != nullptr && u16(map_element_key(e)) == it->first && load_unaligned<int64_t>(e) == it->second);
        }
        CHECK(map_next(map) == nullptr);
    }
    for (int k = 0; k < 3; ++k) {
        CHECK(std::memcmp(r.fixed[k].plain, m.fixed_plain[k], 8) == 0);
        check_text(r.fixed[k].s, m.fixed_has_s[k], m.fixed_s[k]);
    }
    check_list(r.list, m.list, m.has_list);
    check_array(r.array, m.array);
    check_array(r.grid, m.grid);
    int64_t words[2] = {cell<int64_t>(r.grid + 8), cell<int64_t>(r.grid + 16)};
    CHECK(words[0] == m.grid_words[0] && words[1] == m.grid_words[1]);
    // Goes one below and one above the dimensions 0 to 2, so that numbers outside the array are
    // asked for as well and must give -1 for the grid. For a one-dimensional array the number does
    // not matter.
    for (int32_t k = -1; k <= 3; ++k) {
        CHECK(array_dim_size(cell<void*>(r.array), k) == expected_dim_size(m.array, nullptr, k));
        CHECK(array_dim_size(cell<void*>(r.grid), k) == expected_dim_size(m.grid, words, k));
    }
    CHECK(array_upper_bound(cell<void*>(r.grid)) == expected_dim_size(m.grid, words, 1));
    auto* map = cell<HashMap*>(r.map);
    if (!m.has_map) {
        CHECK(map == nullptr);
    } else {
        CHECK(map != nullptr && map->bucket_count == 4 && map->element_layout == elem_layout);
        CHECK(map->element_count == static_cast<int32_t>(m.map.size()));
        map_reset(map);
        for (const MapEntry& e : iteration(m.map, 4, [](const MapEntry& x) { return x.key; })) {
            void* p = map_next(map);
            CHECK(p != nullptr && u16(map_element_key(p)) == e.key);
            check_elem(static_cast<Elem*>(p), e.value);
        }
        CHECK(map_next(map) == nullptr);
    }
}

// No string block is shared between the two records.
void collect_texts(const Holder& r, std::vector<const void*>& out) {
    auto text = [&](const StringVar& v) {
        if (v.get()) out.push_back(v.get());
    };
    // Only the label can be shared: an element's own list holds plain integers, and check_inner
    // already ties that list to its owner cell.
    auto elem = [&](const Elem* e) { text(e->label); };
    text(r.name);
    text(r.nested.s);
    for (auto& f : r.fixed) text(f.s);
    for (unsigned char* e = list_first_element(cell<LinkedList*>(r.list)); e; e = list_next_element(e))
        elem(reinterpret_cast<Elem*>(e));
    if (void* d = cell<void*>(r.array))
        for (int64_t i = 0; i < array_header(d)->element_count.get(); ++i)
            elem(reinterpret_cast<Elem*>(static_cast<unsigned char*>(d) + i * sizeof(Elem)));
    if (auto* map = cell<HashMap*>(r.map)) {
        map_reset(map);
        while (void* p = map_next(map)) elem(static_cast<Elem*>(p));
    }
}

// Equal values cannot tell a deep copy from a shared block, so the addresses of all texts are
// compared pair by pair. That is quadratic, and the limits on list and map growth in the
// operations keep it small.
void check_all() {
    check_holder(0);
    check_holder(1);
    std::vector<const void*> a, b;
    collect_texts(records[0], a);
    collect_texts(records[1], b);
    for (const void* x : a)
        for (const void* y : b) CHECK(x != y);
}

// ---- filling -------------------------------------------------------------

u16 make_text(Input& in) {
    // At most 4 characters out of 4 letters, so equal texts, and with them duplicate map keys,
    // turn up often.
    u16 s;
    int n = in.byte() % 5;
    for (int i = 0; i < n; ++i) s += static_cast<char16>(u'a' + in.byte() % 4);
    return s;
}

// Changes the cell and its model together. When the string is released the model's text keeps its
// old value, which does no harm because check_text looks at it only while has is true.
void set_text(StringVar& var, bool& has, u16& model, Input& in) {
    if (in.byte() % 4 == 0) {
        // Releasing a string leaves its cell as it is; clear it as owners do.
        t16_release(var.get());
        var = nullptr;
        has = false;
        return;
    }
    model = make_text(in);
    CHECK(t16_assign(&var, model.c_str()) != 0);
    has = true;
}

// A new element is zeroed and initialised: its own list exists and is empty.
void fill_elem(Elem* e, ElemModel& m, Input& in) {
    // These two checks also test the callers' side: list_add, map_add, map_replace and the reset
    // in case 6 must hand over an element with nothing left of an earlier one.
    CHECK(e->tag.get() == 0 && e->label.get() == nullptr);
    CHECK(cell<LinkedList*>(e->list) != nullptr);
    // The model may be that of a replaced map entry, so its old label and inner values go first.
    m = ElemModel{};
    m.tag = ++next_tag;
    e->tag = m.tag;
    if (in.byte() & 1) {
        m.label = make_text(in);
        m.has_label = true;
        t16_assign(&e->label, m.label.c_str());
    }
    int n = in.byte() % 4;
    for (int i = 0; i < n; ++i) {
        auto* inner = static_cast<Inner*>(list_add(cell<LinkedList*>(e->list)));
        CHECK(inner != nullptr && inner->value.get() == 0);
        inner->value = ++next_tag;
        m.inner.push_back(next_tag);
    }
}

void list_copy_model(const std::vector<ElemModel>& source, std::vector<ElemModel>& destination, bool clear) {
    // The source is copied first because both vectors may be the same one: a list with tags 1, 2
    // copied onto itself without clearing becomes 1, 2, 1, 2, and inserting a vector's own range
    // into it is not allowed.
    std::vector<ElemModel> copy = source;
    if (clear) destination.clear();
    destination.insert(destination.end(), copy.begin(), copy.end());
}

// The model of array_copy (source a, destination b).
int32_t array_copy_model(const ArrayModel& a, ArrayModel& b, int64_t* b_words, const int64_t* a_words,
                         bool reallocate, bool same) {
    // The order of these tests matters. An absent array refuses the copy even onto itself, and the
    // case of one and the same array returns before b is built anew, which would wipe the values
    // still to be read from a.
    if (!a.present || !b.present) return 0;
    if (same) return 1;
    if (a.dims != b.dims) return 0;
    if (reallocate) {
        // Reallocating takes over the source's count and element size, but cannot bridge a
        // different number of dimensions, which was refused above.
        b = fresh_array(a.dims, a.count, a.elems);
    } else if (a.element_size != b.element_size || a.count != b.count) {
        return 0;
    }
    // The strides come over even without reallocating: a 2 by 3 grid copied onto a 3 by 2 one
    // passes the count test with 6 on both sides, and the destination's words change from 2, 1 to
    // 3, 1.
    if (a.dims > 1 && b_words) {
        b_words[0] = a_words[0];
        b_words[1] = a_words[1];
    }
    b.e = a.e;
    b.v = a.v;
    return 1;
}

}  // namespace

// Runs once in the process, before the first input, so the hooks are bound by the time layout_init
// first creates the containers of a Holder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    map_bind_hooks();
    list_bind_hooks();
    array_bind_hooks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    CHECK(layout_owns_data(holder_layout) == 1 && layout_owns_data(elem_layout) == 1);
    CHECK(layout_owns_data(fixed_layout) == 0 && layout_owns_data(strings_only) == 0);
    CHECK(layout_owns_data(map_in_nested) == 1 && layout_owns_data(nullptr) == 0);
    for (int i = 0; i < 2; ++i) {
        // The records are static and still hold bytes of the previous input. Both layout_init and
        // the fresh model start from zeroed memory, so the clearing has to come first.
        std::memset(&records[i], 0, sizeof(Holder));
        layout_init(&records[i], holder_layout);
        init_model(models[i]);
    }
    check_all();

    while (in.size > 0) {
        uint8_t op = in.byte();
        // The top bit picks the record worked on and the low four bits the operation; 0x83 is
        // operation 3 on record 1. The three bits between are not used.
        int i = op >> 7, j = 1 - i;
        Holder& r = records[i];
        HolderModel& m = models[i];
        switch (op % 16) {
        case 0: {
            // plain bytes and strings
            uint8_t what = in.byte() % 6;
            if (what == 0) set_text(r.name, m.has_name, m.name, in);
            else if (what == 1) set_text(r.nested.s, m.nested_has_s, m.nested_s, in);
            else if (what == 2) {
                int k = in.byte() % 3;
                set_text(r.fixed[k].s, m.fixed_has_s[k], m.fixed_s[k], in);
            } else {
                uint8_t b = in.byte();
                unsigned char* plain[] = {r.gap, r.tail, r.nested.plain, r.fixed[b % 3].plain};
                unsigned char* mplain[] = {m.gap, m.tail, m.nested_plain, m.fixed_plain[b % 3]};
                int sizes[] = {3, 5, 9, 8};
                // what is 3 to 5 here, and the top bit of b adds one, so k runs from 0 to 3 and
                // reaches all four byte areas. With what 5 and b 0x81, k is 3 and 129 % 3 = 0
                // picks fixed[0].plain.
                int k = what - 3 + (b & 0x80 ? 1 : 0);
                int at = in.byte() % sizes[k];
                plain[k][at] = mplain[k][at] = in.byte();
            }
            break;
        }
        case 1: {
            auto* list = cell<LinkedList*>(r.list);
            // An earlier operation may have freed the list. The size limit keeps the checks after
            // each step quick.
            if (!list || m.list.size() > 64) break;
            auto* e = static_cast<Elem*>(list_add(list));
            CHECK(e != nullptr);
            m.list.emplace_back();
            fill_elem(e, m.list.back(), in);
            break;
        }
        case 2: {
            auto* list = cell<LinkedList*>(r.list);
            // The list may already be gone, so both calls are also made with a null pointer and
            // must then leave the cell null. After list_free the check wants both words of the
            // owner cell null.
            if (in.byte() & 1) {
                list_clear(list);
                m.list.clear();
            } else {
                list_free(list);
                m.list.clear();
                m.has_list = false;
                if (in.byte() & 1) {
                    CHECK(list_create(sizeof(Elem), r.list, elem_layout, 7) == cell<LinkedList*>(r.list));
                    m.has_list = true;
                }
            }
            break;
        }
        case 3: {
            // list copies between the records or onto the same list
            bool self = in.byte() % 4 == 0;
            int k = self ? i : j;
            bool clear = in.byte() & 1;
            auto* source = cell<LinkedList*>(r.list);
            auto* destination = cell<LinkedList*>(records[k].list);
            // Both sizes are added even when the destination is cleared, and a copy onto itself
            // counts the list twice, so it is skipped from 33 elements on.
            if (m.list.size() + models[k].list.size() > 64) break;
            // list_assign must do the same as list_copy with clearing, so half of the clearing
            // copies go through it. The extra input byte is taken only when clear is set.
            int32_t got = clear && (in.byte() & 1) ? list_assign(source, destination)
                                                     : list_copy(source, destination, clear);
            if (!source || !destination) {
                CHECK(got == 0);
                break;
            }
            CHECK(got == 1);
            if (self && clear) break;  // a list copied onto itself after clearing stays
            list_copy_model(m.list, models[k].list, clear);
            // the copies got their own tags' strings; fix up nothing else
            break;
        }
        case 4: {
            // a list with a private owner cell, copied from and into
            LinkedList* own = list_create(sizeof(Elem), nullptr, elem_layout, 7);
            // Without an owner cell from the caller the list brings its own, which owns_cell
            // tells.
            CHECK(own != nullptr && own->owns_cell == 1);
            CHECK(list_copy(cell<LinkedList*>(r.list), own, 0) == (m.has_list ? 1 : 0));
            CHECK(own->element_count.get() == static_cast<int64_t>(m.has_list ? m.list.size() : 0));
            if (in.byte() & 1 && m.has_list) {
                // The record gets back copies of its own elements, so the model stays as it is.
                // The private list is freed right after, and check_all then reads the record: an
                // element still tied to the freed list would show there.
                CHECK(list_copy(own, cell<LinkedList*>(r.list), 1) == 1);
            }
            list_free(own);
            break;
        }
        case 5: {
            // a new one-dimensional array of any count in the array member
            int64_t count = static_cast<int64_t>(in.byte() % 6) - 1;
            // Counts run from -1 to 4. Any array already in the member is given up in either case:
            // a count of 0 or less leaves the member empty, where a refused allocation in the grid
            // (case 8) leaves the old array in place.
            void* got = array_alloc(sizeof(Elem), count, 7, elem_layout, r.array);
            if (count <= 0) {
                CHECK(got == nullptr);
                m.array = ArrayModel{};
            } else {
                CHECK(got != nullptr && got == cell<void*>(r.array));
                m.array = fresh_array(1, count, true);
            }
            break;
        }
        case 6: {
            if (!m.array.present) break;
            int64_t k = in.byte() % m.array.count;
            auto* e = reinterpret_cast<Elem*>(cell<unsigned char*>(r.array) + k * sizeof(Elem));
            // the element is reset first, as a new one would be
            layout_free(e, elem_layout);
            std::memset(e, 0, sizeof(Elem));
            layout_init(e, elem_layout);
            fill_elem(e, m.array.e[static_cast<size_t>(k)], in);
            break;
        }
        case 7: {
            bool self = in.byte() % 4 == 0;
            int k = self ? i : j;
            bool reallocate = in.byte() & 1;
            bool grid = in.byte() & 1;
            unsigned char* source = grid ? r.grid : r.array;
            unsigned char* destination = grid ? records[k].grid : records[k].array;
            ArrayModel& ma = grid ? m.grid : m.array;
            ArrayModel& mb = grid ? models[k].grid : models[k].array;
            // The model goes first and settles the expected result from the state before the call.
            // With self set, ma and mb are the same object.
            int32_t want = array_copy_model(ma, mb, grid ? models[k].grid_words : nullptr, m.grid_words,
                                            reallocate, self);
            int32_t got = reallocate && (in.byte() & 1) ? array_assign(cell<void*>(source), cell<void*>(destination))
                                                        : array_copy(cell<void*>(source), cell<void*>(destination), reallocate);
            CHECK(got == want);
            break;
        }
        case 8: {
            // any shape in the grid member: sizes written into its words
            int64_t n = static_cast<int64_t>(in.byte() % 4) - 1;  // -1 to 2
            int64_t sizes[2] = {static_cast<int64_t>(in.byte() % 5) - 1, static_cast<int64_t>(in.byte() % 5) - 1};
            // The sizes go in where the strides will be; array_alloc_dims reads them there and
            // overwrites them. Sizes 2 and 3 become the words 3 and 1, with 6 integers in all.
            for (int64_t k = 0; k < n; ++k) store_unaligned(r.grid + 8 * (k + 1), sizes[k]);
            void* got = array_alloc_dims(n, 8, 13, nullptr, r.grid);
            bool valid = true;
            int64_t total = 1;
            for (int64_t k = 0; k < n; ++k) {
                // Validity is tracked apart from the product, since sizes -1 and -1 multiply to 1.
                // With n of 0 or -1 the loop does not run, so one integer and a dimension count of
                // n are expected.
                valid = valid && sizes[k] > 0;
                total *= sizes[k];
            }
            // The words change even when the allocation is refused: sizes 0 and 3 give no array
            // but still leave 3 and 1. The model's grid is then not touched, so the old array is
            // checked against the new words.
            if (n == 2) {
                m.grid_words[0] = sizes[1];
                m.grid_words[1] = 1;
            } else if (n == 1) {
                m.grid_words[0] = 1;
            }
            if (!valid) {
                CHECK(got == nullptr);
            } else {
                CHECK(got != nullptr && got == cell<void*>(r.grid));
                m.grid = fresh_array(static_cast<int32_t>(n), total, false);
            }
            break;
        }
        case 9: {
            if (!m.grid.present || m.grid.count == 0) break;
            int64_t k = in.byte() % m.grid.count;
            int64_t v = static_cast<int64_t>(in.word());
            store_unaligned(cell<unsigned char*>(r.grid) + 8 * k, v);
            m.grid.v[static_cast<size_t>(k)] = v;
            break;
        }
        case 10: {
            if (in.byte() & 1) {
                // The cell may be null already. Afterwards it must be null, while the grid's
                // stride words stay as they were.
                array_free(cell<void*>(r.array));
                m.array = ArrayModel{};
            } else {
                array_free(cell<void*>(r.grid));
                m.grid = ArrayModel{};
            }
            break;
        }
        case 11: {
            // map entries: added, replaced (reset and filled again)
            auto* map = cell<HashMap*>(r.map);
            if (!map || m.map.size() > 32) break;
            static const char16* const keys[] = {u"", u"a", u"b", u"ab", u"ba", u"404"};
            u16 key = keys[in.byte() % 6];
            bool replace = in.byte() & 1;
            auto* e = static_cast<Elem*>(replace ? map_replace(map, key.c_str()) : map_add(map, key.c_str(), MAP_ADD_NEW));
            CHECK(e != nullptr);
            MapEntry* slot = nullptr;
            // MAP_ADD_NEW adds an entry even if the key is there, so a key can occur several
            // times. map_replace must take the newest of them, hence the search from the back, and
            // the entry keeps its place in the iteration order.
            if (replace)
                for (auto it = m.map.rbegin(); it != m.map.rend(); ++it)
                    if (it->key == key) {
                        slot = &*it;
                        break;
                    }
            if (!slot) {
                m.map.push_back({key, {}});
                slot = &m.map.back();
            }
            fill_elem(e, slot->value, in);
            break;
        }
        case 12: {
            auto* map = cell<HashMap*>(r.nested.map);
            if (m.nested_map.size() > 16) break;
            u16 key = make_text(in);
            void* e = map_add(map, key.c_str(), MAP_ADD_NEW);
            CHECK(e != nullptr && load_unaligned<int64_t>(e) == 0);
            store_unaligned(e, ++next_tag);
            m.nested_map.push_back({key, next_tag});
            break;
        }
        case 13: {
            // a deep copy of the whole record, or of a record onto itself
            if (in.byte() % 4 == 0) {
                // Copying a record onto itself must change nothing: the model is left alone and
                // check_all compares as before.
                layout_copy(&r, sizeof(Holder), holder_layout, &r);
                break;
            }
            Holder& d = records[j];
            HolderModel& md = models[j];
            // The destination is in use, with strings and containers of its own. The copy has to
            // release them, or they are lost by the end of the input.
            layout_copy(&d, sizeof(Holder), holder_layout, &r);
            HolderModel copy = m;
            // a copied map holds each bucket in the reverse of the source's order
            copy.map = iteration(m.map, 4, [](const MapEntry& x) { return x.key; });
            std::vector<std::pair<u16, int64_t>> nested = m.nested_map;
            copy.nested_map.assign(nested.rbegin(), nested.rend());
            if (!m.has_map) copy.map.clear();
            // stride words come over only with an array of several dimensions
            if (!(m.grid.present && m.grid.dims > 1)) {
                copy.grid_words[0] = md.grid_words[0];
                copy.grid_words[1] = md.grid_words[1];
            }
            md = copy;
            break;
        }
        case 14: {
            // freed and made again from zero
            layout_free(&r, holder_layout);
            CHECK(cell<void*>(r.list) == nullptr && cell<void*>(r.map) == nullptr && cell<void*>(r.array) == nullptr);
            // The freed strings may leave their old pointers in the cells, and the plain bytes
            // have to match the fresh model, so the whole record is zeroed before it is
            // initialised again.
            std::memset(&r, 0, sizeof r);
            layout_init(&r, holder_layout);
            init_model(m);
            break;
        }
        case 15: {
            if (in.byte() & 1) {
                // May be called with a null map when the map was freed before. A freed map stays
                // missing until the record is made again or receives a deep copy of a record that
                // has one.
                map_free(cell<HashMap*>(r.map));
                m.has_map = false;
                m.map.clear();
            } else if (m.has_map) {
                map_clear(cell<HashMap*>(r.map));
                m.map.clear();
            }
            break;
        }
        }
        check_all();
    }

    // A null layout copies the bytes as they are.
    unsigned char a[13], b[13] = {};
    // The bytes 0, 7, 14 up to 84 are all different, so a byte that is shifted or left out shows.
    for (int k = 0; k < 13; ++k) a[k] = static_cast<unsigned char>(k * 7);
    layout_copy(b, sizeof b, nullptr, a);
    CHECK(std::memcmp(a, b, sizeof a) == 0);

    for (Holder& r : records) layout_free(&r, holder_layout);

    // The table check, run here rather than by the compiler, on tables of
    // small words from the input: it never reads past a table.
    LayoutWord table[10] = {LAYOUT_END, LAYOUT_END, LAYOUT_END, LAYOUT_END, LAYOUT_END,
                            LAYOUT_END, LAYOUT_END, LAYOUT_END, LAYOUT_END, LAYOUT_END};
    Input rest{data, size > 10 ? 10 : size};
    // Each word lies between -8 and 39, and all ten are overwritten, so the table need not hold an
    // end mark anywhere.
    for (LayoutWord& w : table) w = LayoutWord(static_cast<int64_t>(rest.byte() % 48) - 8);
    // Called through pointers, the constexpr checks run as ordinary code under the sanitizers.
    bool (*valid)(const LayoutWord(&)[10]) noexcept = layout_is_valid<10>;
    bool (*holder_valid)(const LayoutWord(&)[std::size(holder_layout)]) noexcept = layout_is_valid<std::size(holder_layout)>;
    // The answer does not matter for a random table; what counts is that the walk stays within its
    // ten words.
    valid(table);
    CHECK(holder_valid(holder_layout));
    return 0;
}

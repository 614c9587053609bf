// describe_equal against the texts the records write. A record of every
// member kind a description takes (scalars of each width and signedness, a
// bool, floats, strings, a fixed-length text, fixed arrays, nested records
// inline and in an array, maps of records, of integers without case and of
// strings, lists of records and of integers) is filled from the input,
// copied with describe_copy and filled a second time by the same steps; the
// second one is then changed by up to eight steps the input chooses (a member set to a value that may be the one it holds, a
// string set or emptied, a map entry changed or added, a list element
// changed or added, units after a fixed text's NUL).
//
// Checked: a copy is equal to its source; a second record filled by the
// same steps is equal and writes the same text; after changes to it the
// two are equal exactly when their texts (one line, every text kept) are
// the same, and equality is symmetric. The changes keep the
// order of map entries (a key is added or its element changed in place),
// floats are never -0.0 or NaN and texts hold no lone surrogate: where the
// storage and the text could differ for those, the rule is the storage's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/describe_file.h"
#include "runtime/startup/lifecycle.h"

namespace {

struct Inner {
    Packed<double> x;
    StringVar label;
};
struct Entry {
    StringVar name;
    Packed<int32_t> weight;
};
struct Every {
    int8_t i8;
    uint8_t u8;
    Packed<int16_t> i16;
    Packed<uint16_t> u16;
    Packed<char16_t> c16;
    Packed<int32_t> i32;
    Packed<int64_t> i64;
    Packed<float> f32;
    Packed<double> f64;
    bool flag;
    StringVar s;
    Packed<char16_t> fixed[4];
    Packed<int16_t> triple[3];
    StringVar names[2];
    Inner inner;
    Inner inners[2];
    MapCell entries;  // of Entry
    MapCell counts;   // of int64, keys without case
    MapCell words;    // of strings
    ListCell history;  // of Entry
    ListCell ports;    // of int32
};

inline constexpr auto inner_description =
    describe<Inner>("inner").member<&Inner::x>("x").member<&Inner::label>("label");
inline constexpr auto entry_description =
    describe<Entry>("entry").member<&Entry::name>("name").member<&Entry::weight>("weight");
inline constexpr auto every_description =
    describe<Every>("every")
        .member<&Every::i8>("i8")
        .member<&Every::u8>("u8")
        .member<&Every::i16>("i16")
        .member<&Every::u16>("u16")
        .member<&Every::c16>("c16")
        .member<&Every::i32>("i32")
        .member<&Every::i64>("i64")
        .member<&Every::f32>("f32")
        .member<&Every::f64>("f64")
        .member<&Every::flag>("flag")
        .member<&Every::s>("s")
        .member<&Every::fixed>("fixed")
        .member<&Every::triple>("triple")
        .member<&Every::names>("names")
        .record<&Every::inner, inner_description>("inner")
        .record<&Every::inners, inner_description>("inners")
        .map<&Every::entries, entry_description>("entries", 4)
        .map<&Every::counts, Packed<int64_t>>("counts", layout_map_buckets(4, MAP_NOCASE))
        .map<&Every::words, StringVar>("words", MAP_GROWING)
        .list<&Every::history, entry_description>("history")
        .list<&Every::ports, Packed<int32_t>>("ports");

// A short text of a few units (markup, blanks, a line break, non-ASCII,
// a surrogate pair), or null.
void set_text(Input& in, StringVar* variable) {
    static const char16* const units[] = {u"a", u"B", u" ", u"\n", u"<", u"&", u"\u00e9", u"\U0001F600"};
    const uint8_t n = in.byte() % 6;
    if (n == 5) {
        t16_release(variable->get());
        *variable = nullptr;
        return;
    }
    std::u16string text;
    for (uint8_t i = 0; i < n; ++i) text += units[in.byte() % 8];
    CHECK(t16_assign(variable, text.c_str()) != 0);
}

// Keys from a small set, so that changes meet the keys already there.
std::u16string key_of(uint8_t k) { return std::u16string(u"k") + char16(u'a' + k % 5); }

double small_float(Input& in) {
    const int8_t v = static_cast<int8_t>(in.byte());
    return v == 0 ? 0.0 : v / 4.0;  // never -0.0
}

void set_scalar(Input& in, Every* e, uint8_t which) {
    switch (which % 12) {
    case 0: e->i8 = static_cast<int8_t>(in.byte() % 3); break;
    case 1: e->u8 = static_cast<uint8_t>(in.byte() % 3); break;
    case 2: e->i16 = static_cast<int16_t>(in.byte() % 3 - 1); break;
    case 3: e->u16 = static_cast<uint16_t>(in.byte() % 3); break;
    case 4: e->c16 = static_cast<char16_t>(u'a' + in.byte() % 3); break;
    case 5: e->i32 = static_cast<int32_t>(in.byte() % 3) - 1; break;
    case 6: e->i64 = static_cast<int64_t>(in.byte() % 3) << 40; break;
    case 7: e->f32 = static_cast<float>(small_float(in)); break;
    case 8: e->f64 = small_float(in); break;
    case 9: e->flag = in.byte() & 1; break;
    case 10: e->triple[in.byte() % 3] = static_cast<int16_t>(in.byte() % 3); break;
    default: e->inners[in.byte() % 2].x = small_float(in); break;
    }
}

Entry* entry_at(HashMap* map, uint8_t k) {
    return static_cast<Entry*>(map_get_or_add(map, key_of(k).c_str()));
}

void change(Input& in, Every* e) {
    const uint8_t what = in.byte();
    switch (what % 9) {
    case 0: set_scalar(in, e, in.byte()); break;
    case 1: set_text(in, &e->s); break;
    case 2: set_text(in, &e->names[in.byte() % 2]); break;
    case 3: set_text(in, in.byte() & 1 ? &e->inner.label : &e->inners[1].label); break;
    case 4:  // a unit of the fixed text, before or after its NUL
        e->fixed[in.byte() % 4] = static_cast<char16_t>(in.byte() % 3 == 0 ? 0 : u'a' + in.byte() % 2);
        break;
    case 5: {
        Entry* x = entry_at(e->entries.get(), in.byte());
        CHECK(x != nullptr);
        if (in.byte() & 1) {
            x->weight = in.byte() % 3;
        } else {
            set_text(in, &x->name);
        }
        break;
    }
    case 6: {
        // The key as it is stored (a map without case would keep either
        // spelling, and the text shows which).
        void* v = map_get_or_add(e->counts.get(), key_of(in.byte()).c_str());
        CHECK(v != nullptr);
        store_unaligned<int64_t>(v, in.byte() % 3);
        break;
    }
    case 7: {
        auto* w = static_cast<StringVar*>(map_get_or_add(e->words.get(), key_of(in.byte()).c_str()));
        CHECK(w != nullptr);
        set_text(in, w);
        break;
    }
    default: {
        const bool records = in.byte() & 1;
        LinkedList* list = records ? e->history.list.get() : e->ports.list.get();
        unsigned char* element = list_first_element(list);
        for (uint8_t n = in.byte() % 4; element && n > 0; --n) element = list_next_element(element);
        if (!element) element = static_cast<unsigned char*>(list_add(list));
        CHECK(element != nullptr);
        if (records) {
            auto* x = reinterpret_cast<Entry*>(element);
            x->weight = in.byte() % 3;
        } else {
            store_unaligned<int32_t>(element, in.byte() % 3);
        }
        break;
    }
    }
}

std::string text_of(const Every& e) {
    DescribeWriteOptions one_line;
    one_line.format = 0;
    DescribeText text{};
    const DescribeResult r = describe_write_text<every_description>(e, &text, one_line);
    CHECK(r.ok());
    std::string out(text.bytes, static_cast<size_t>(text.size));
    std::free(text.bytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return runtime_init(nullptr) == 1 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two records filled by the same steps, so their maps also hold their
    // entries in the same order (a copy's maps hold them in another order
    // within a bucket, and may write them so).
    DescribedRecord<every_description> a, b;
    Input in{data, size};
    for (uint8_t n = in.byte() % 24; n > 0; --n) change(in, a.get());
    Input again{data, size};
    for (uint8_t n = again.byte() % 24; n > 0; --n) change(again, b.get());
    DescribedRecord<every_description> copy;
    CHECK(describe_copy<every_description>(copy.get(), *a));
    CHECK(describe_equal<every_description>(*copy, *a));
    CHECK(describe_equal<every_description>(*a, *b));
    const std::string written = text_of(*a);
    CHECK(text_of(*b) == written);

    for (uint8_t n = in.byte() % 9; n > 0; --n) change(in, b.get());
    const bool equal = describe_equal<every_description>(*a, *b);
    CHECK(equal == describe_equal<every_description>(*b, *a));
    CHECK(equal == (text_of(*b) == written));
    return 0;
}

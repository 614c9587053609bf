// Arrays: an array's content is recorded as events until its end, because
// its size must be known before its elements are made; then its direct
// children are listed, the array is made (for several dimensions, each
// index up to the largest one given), and each child is replayed into its
// element.
#include <cassert>

#include "runtime/containers/dyn_array.h"
#include "runtime/core/packed.h"
#include "runtime/serialize/detail/load_message.h"
#include "runtime/serialize/detail/load_state.h"
#include "runtime/serialize/detail/load_text.h"
#include "runtime/serialize/insert.h"

using namespace load_detail;

namespace {

struct EventReader {
    const unsigned char* at;
    const unsigned char* end;
    int64_t i64() noexcept {
        int64_t v;
        std::memcpy(&v, at, 8);
        at += 8;
        return v;
    }
    // A text recorded as its length and units; points into the record.
    const char16* text(int64_t* n) noexcept {
        *n = i64();
        const char16* s = reinterpret_cast<const char16*>(at);
        at += *n * 2;
        return s;
    }
};

struct ArrayEntry {
    const unsigned char* start;  // its EVENT_START
    const unsigned char* after;  // behind its EVENT_END
    int64_t attributes;  // its first name in the attribute list
};

// An EVENT_START's place, name and attribute count follow its tag.
LoadPlace entry_place(const ArrayEntry& e) noexcept {
    EventReader r{e.start + 2, nullptr};
    return LoadPlace{r.i64(), r.i64()};
}

const char16* entry_name(const ArrayEntry& e, int64_t* n) noexcept {
    EventReader r{e.start + 18, nullptr};
    return r.text(n);
}

bool named_element(const ArrayEntry& e) noexcept {
    int64_t n;
    const char16* s = entry_name(e, &n);
    return n == 7 && std::memcmp(s, u"element", 14) == 0;
}

constexpr int64_t MOST_DIMENSIONS = 32;

}  // namespace

// One array's end: its recorded events, its direct children and their
// attributes, and what the array is made as. Every buffer is freed here.
struct ArrayEntries {
    int64_t at = 0;  // the array's frame
    unsigned char* cell = nullptr;
    void* data = nullptr;
    int64_t dimensions = 1;
    uint64_t element_size = 0;
    int32_t value_type = 0;
    const RecordLayout* element_layout = nullptr;

    unsigned char* events = nullptr;  // taken from the frame
    int64_t length = 0;
    ArrayEntry* entries = nullptr;  // the direct children
    int64_t children = 0, entry_capacity = 0;
    int64_t count = 0;  // of them named "element"
    // Their attributes, each child's list terminated by a null.
    const char16** attrs = nullptr;
    int64_t attrs_length = 0, attrs_capacity = 0;
    char16* attr_texts = nullptr;  // terminated copies of the attributes
    int64_t attr_texts_capacity = 0;
    int64_t sizes[MOST_DIMENSIONS] = {};

    ~ArrayEntries() {
        heap_free(attr_texts);
        heap_free(attrs);
        heap_free(entries);
        heap_free(events);
    }

    const char16* attribute_of(const ArrayEntry& e, const char16* name) const noexcept {
        return attribute(attrs + e.attributes, name);
    }

    // Index `k` of a child, when it has one.
    bool index_of(const ArrayEntry& e, int64_t k, int64_t* index) const noexcept {
        char16 name[8];
        dimension_name(static_cast<int32_t>(k), name);
        const char16* v = attribute_of(e, name);
        return v && parse_integer(v, 0, INT32_MAX, false, index) == NUMBER_OK;
    }

    // The direct children and their attributes; false when memory ran out.
    bool list_children() noexcept {
        EventReader r{events, events + length};
        int64_t level = 0;
        while (r.at < r.end) {
            uint8_t tag = *r.at;
            r.at += 2;
            if (tag == EVENT_START) {
                const unsigned char* start = r.at - 2;
                r.i64();
                r.i64();
                int64_t n;
                r.text(&n);
                int64_t pairs = r.i64();
                int64_t from = attrs_length;
                if (level == 0 && !reserve(&attrs, &attrs_capacity, attrs_length + 2 * pairs + 1)) return false;
                for (int64_t i = 0; i < 2 * pairs; ++i) {
                    int64_t k;
                    r.text(&k);
                    if (level == 0) attrs[attrs_length++] = reinterpret_cast<const char16*>(r.at - k * 2 - 8);
                }
                if (level == 0) {
                    attrs[attrs_length++] = nullptr;
                    if (!reserve(&entries, &entry_capacity, children + 1)) return false;
                    entries[children++] = ArrayEntry{start, nullptr, from};
                    if (named_element(entries[children - 1])) ++count;
                }
                ++level;
            } else if (tag == EVENT_TEXT) {
                int64_t n;
                r.text(&n);
            } else if (tag == EVENT_PLACE || tag == EVENT_CDATA) {
                r.i64();
                r.i64();
            } else if (tag == EVENT_END) {
                if (--level == 0) entries[children - 1].after = r.at;
            }
        }
        return true;
    }

    // Recorded attributes are length-prefixed (their units are followed by
    // the next field): terminated copies for lookups. False when memory ran out.
    bool copy_attributes() noexcept {
        int64_t total_units = 0;
        for (int64_t i = 0; i < attrs_length; ++i)
            if (attrs[i]) {
                int64_t k;
                std::memcpy(&k, attrs[i], 8);
                total_units += k + 1;
            }
        if (!reserve(&attr_texts, &attr_texts_capacity, total_units + 1)) return false;
        int64_t used = 0;
        for (int64_t i = 0; i < attrs_length; ++i) {
            if (!attrs[i]) continue;
            int64_t k;
            std::memcpy(&k, attrs[i], 8);
            char16* copy = attr_texts + used;
            std::memcpy(copy, reinterpret_cast<const unsigned char*>(attrs[i]) + 8, static_cast<size_t>(k) * 2);
            copy[k] = 0;
            used += k + 1;
            attrs[i] = copy;
        }
        return true;
    }
};

void LoadSink::begin_array(unsigned char* cell, uint8_t type, const RecordSchema* schema) noexcept {
    void* data = load_unaligned<void*>(cell);
    if (!data && scalar_size(type, 0) <= 0) {
        error_at(LOAD_NO_CONTAINER, depth - 1,
                 "the array was not created (out of memory) and its elements' size is unknown");
        return pass_over();
    }
    if (data) {
        const DynArray* header = array_header(data);
        if (!serves(schema, header->value_type.get(), header->element_size.get(), header->element_layout.get()))
            return pass_over();
    }
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_ARRAY;
    f.checks_text = true;
    f.array = ArrayState{cell, schema, nullptr, 0, 0, type, false};
    recording = true;
    record_depth = 0;
}

bool LoadSink::record_event(uint8_t tag, const void* bytes, int64_t n) noexcept {
    // Nothing is pushed while recording: the array is the top frame.
    LoadFrame* f = &frames[depth - 1];
    assert(recording && f->role == ROLE_ARRAY);
    ArrayState& a = f->array;
    if (a.failed) return false;
    int64_t need = a.length + n + (tag ? 2 : 0);
    if (!reserve(&a.events, &a.capacity, need)) {
        // The array cannot be loaded; one error says so.
        a.failed = true;
        lost_error();
        return false;
    }
    if (tag) {
        a.events[a.length++] = tag;
        a.events[a.length++] = 0;
    }
    if (n > 0) std::memcpy(a.events + a.length, bytes, static_cast<size_t>(n));
    a.length += n;
    return true;
}

void LoadSink::record_start(const char16* name, const char16* const* attributes, LoadPlace place) noexcept {
    int64_t n = t16_length(name);
    int64_t pairs = 0;
    while (attributes && attributes[2 * pairs]) ++pairs;
    bool ok = record_event(EVENT_START, &place.line, 8) && record_event(0, &place.column, 8) &&
              record_event(0, &n, 8) && record_event(0, name, n * 2) && record_event(0, &pairs, 8);
    for (int64_t i = 0; ok && i < 2 * pairs; ++i) {
        int64_t k = t16_length(attributes[i]);
        ok = record_event(0, &k, 8) && record_event(0, attributes[i], k * 2);
    }
    ++record_depth;
}

// Feeds one recorded child to the loader with the array's frame as its parent.
void LoadSink::replay(const unsigned char* from, const unsigned char* to) noexcept {
    const int64_t at = depth - 1;
    EventReader r{from, to};
    char16* name = nullptr;
    int64_t name_capacity = 0;
    const char16** list = nullptr;
    int64_t list_capacity = 0;
    while (r.at < r.end) {
        uint8_t tag = *r.at;
        r.at += 2;
        if (tag == EVENT_START) {
            LoadPlace place{r.i64(), r.i64()};
            int64_t n;
            const char16* s = r.text(&n);
            int64_t pairs = r.i64();
            // Names and attributes again as terminated texts.
            int64_t units = n + 1;
            const unsigned char* mark = r.at;
            for (int64_t i = 0; i < 2 * pairs; ++i) {
                int64_t k;
                r.text(&k);
                units += k + 1;
            }
            if (!reserve(&list, &list_capacity, 2 * pairs + 1) || !reserve(&name, &name_capacity, units)) {
                no_memory(at);
                start(u"", nullptr, place);
                continue;
            }
            r.at = mark;
            int64_t used = 0;
            auto put = [&](const char16* src, int64_t k) {
                char16* d = name + used;
                std::memcpy(d, src, static_cast<size_t>(k) * 2);
                d[k] = 0;
                used += k + 1;
                return d;
            };
            const char16* own = put(s, n);
            for (int64_t i = 0; i < 2 * pairs; ++i) {
                int64_t k;
                const char16* a = r.text(&k);
                list[i] = put(a, k);
            }
            list[2 * pairs] = nullptr;
            start(own, list, place);
        } else if (tag == EVENT_TEXT) {
            int64_t n;
            const char16* s = r.text(&n);
            text(s, n);
        } else if (tag == EVENT_PLACE) {
            LoadPlace place{r.i64(), r.i64()};
            text_place(place);
        } else if (tag == EVENT_CDATA) {
            LoadPlace place{r.i64(), r.i64()};
            cdata_start(place);
        } else if (tag == EVENT_CDATA_END) {
            cdata_end();
        } else if (tag == EVENT_END) {
            end();
        }
    }
    heap_free(list);
    heap_free(name);
}

// One dimension: as many elements as children named "element", in order.
bool LoadSink::load_one_dimension(ArrayEntries& a) noexcept {
    if (!a.data || array_header(a.data)->element_count.get() != a.count) {
        a.data = array_alloc(a.element_size, a.count, a.value_type, a.element_layout, a.cell);
        if (a.count > 0 && !a.data) {
            frames[a.at].checks_text = false;
            no_memory(a.at);
            return false;
        }
    }
    int64_t i = 0;
    for (int64_t c = 0; c < a.children; ++c) {
        const ArrayEntry& e = a.entries[c];
        frames[a.at].replay.slot =
            named_element(e) ? static_cast<unsigned char*>(a.data) + i++ * static_cast<int64_t>(a.element_size)
                             : nullptr;
        replay(e.start, e.after);
    }
    return true;
}

// Several dimensions: each child is looked at once for its indexes (with a
// frame of its own, so a problem names its path); the sizes are the largest
// indexes given, plus one. False when a child has no valid indexes (each
// such child is reported).
bool LoadSink::array_sizes(ArrayEntries& a) noexcept {
    bool valid = true;
    int64_t element_index = 0;
    for (int64_t c = 0; c < a.children; ++c) {
        const ArrayEntry& e = a.entries[c];
        int64_t n;
        const char16* s = entry_name(e, &n);
        const LoadPlace place = entry_place(e);
        const bool entry = named_element(e);
        const char16* key = entry ? a.attribute_of(e, u"key") : nullptr;
        push(s, key, entry ? ++element_index : 0, place, n);
        if (skip) {
            skip = 0;
            continue;
        }
        if (!entry) {
            Utf8 t;
            t.ascii("expected \"element\", found \"");
            t.text(names + frames[depth - 1].name_at);
            t.byte('"');
            say(*this, LOAD_ERROR, LOAD_NESTING, place, depth - 1, t);
            pop();
            continue;
        }
        for (int64_t k = 0; k < a.dimensions; ++k) {
            int64_t index = 0;
            if (!a.index_of(e, k, &index)) {
                char16 name[8];
                dimension_name(static_cast<int32_t>(k), name);
                Utf8 t;
                t.ascii("index attribute \"");
                t.text(name);
                t.ascii("\" missing or not an index");
                say(*this, LOAD_ERROR, LOAD_MALFORMED, place, depth - 1, t);
                valid = false;
                break;
            }
            if (index + 1 > a.sizes[k]) a.sizes[k] = index + 1;
        }
        pop();
    }
    return valid;
}

// Several dimensions, sized: the array is made and each child goes to its
// indexes; a second child at the same indexes is reported and passed over.
bool LoadSink::load_dimensions(ArrayEntries& a) noexcept {
    int64_t total = 1;
    for (int64_t k = 0; k < a.dimensions; ++k) {
        if (__builtin_mul_overflow(total, a.sizes[k], &total) || total > (int64_t{1} << 32))
            return error_at(LOAD_RANGE, a.at, "the array's indexes are too large"), false;
        store_unaligned<int64_t>(a.cell + 8 * (k + 1), a.sizes[k]);
    }
    a.data = array_alloc_dims(a.dimensions, a.element_size, a.value_type, a.element_layout, a.cell);
    if (!a.data) return no_memory(a.at), false;
    unsigned char* seen = static_cast<unsigned char*>(heap_alloc_zeroed(static_cast<uint64_t>(total)));
    if (!seen) return no_memory(a.at), false;
    frames[a.at].replay.report_foreign = false;
    frames[a.at].elements = 0;
    for (int64_t c = 0; c < a.children; ++c) {
        const ArrayEntry& e = a.entries[c];
        frames[a.at].replay.slot = nullptr;
        if (named_element(e)) {
            int64_t place_at = 0;
            for (int64_t k = 0; k < a.dimensions; ++k) {
                int64_t index = 0;
                a.index_of(e, k, &index);
                place_at = place_at * a.sizes[k] + index;
            }
            if (seen[place_at]) {
                // Reported at the entry, then passed over.
                push(u"element", a.attribute_of(e, u"key"), ++frames[a.at].elements, entry_place(e));
                if (skip) {
                    skip = 0;
                    continue;
                }
                error_at(LOAD_DUPLICATE, depth - 1, "an element at these indexes was given before");
                pop();
                continue;
            }
            seen[place_at] = 1;
            frames[a.at].replay.slot = static_cast<unsigned char*>(a.data) + place_at * static_cast<int64_t>(a.element_size);
        }
        replay(e.start, e.after);
    }
    heap_free(seen);
    return true;
}

void LoadSink::end_array(LoadFrame& f) noexcept {
    if (f.array.failed) return;
    ArrayEntries a;
    a.at = depth - 1;
    a.cell = f.array.cell;
    a.data = load_unaligned<void*>(a.cell);
    if (a.data) {
        const DynArray* header = array_header(a.data);
        a.dimensions = header->dimension_count.get() < 1 ? 1 : header->dimension_count.get();
        a.element_size = header->element_size.get();
        a.value_type = header->value_type.get();
        a.element_layout = header->element_layout.get();
    } else {
        a.element_size = static_cast<uint64_t>(scalar_size(f.array.type, 0));
        a.value_type = f.array.type;
    }
    // The events move to the entries: replaying them may record a nested array.
    a.events = f.array.events;
    a.length = f.array.length;
    f.array.events = nullptr;
    f.array.length = f.array.capacity = 0;
    if (!a.list_children() || !a.copy_attributes()) return no_memory(a.at);

    const RecordSchema* nested = f.array.nested;
    f.role = ROLE_ARRAY_LOAD;
    f.replay = ReplayState{nested, nullptr, static_cast<int64_t>(a.element_size),
                           static_cast<uint8_t>(a.value_type), true};
    f.elements = 0;
    if (a.dimensions == 1) {
        load_one_dimension(a);
        return;
    }
    if (a.dimensions > MOST_DIMENSIONS) {
        f.checks_text = false;
        return error_at(LOAD_RANGE, a.at, "too many dimensions");
    }
    if (!array_sizes(a)) return;
    if (a.count == 0) return array_free(a.data);
    load_dimensions(a);
}

// The hash map under a sequence of operations read from the input, checked
// against a model (std::map of key to the map's elements under it, oldest
// first): membership, which element a lookup answers, the element's contents
// (a tag and a string member, so copies must be deep), the iteration order
// (buckets ascending, newest first within a bucket), saved positions, copies
// and clears. Two maps of the same element type take part, so copies go
// both ways and onto the map itself; an integer-keyed map and one that
// compares keys ignoring case have models of their own. Any map may grow
// (MAP_GROW): its bucket count is then checked against the doublings the
// model predicts. The case-insensitive map runs under "C", a Latin-1, a
// Turkish and a UTF-8 locale, set with setlocale right before, with letters
// above U+00FF: its folding reads no locale, so under each the keys that
// fold alike in C.UTF-8 must be one key.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"

namespace {

struct Element {
    Packed<int64_t> tag;
    StringVar label;
};
constexpr LayoutWord element_layout[] = {8, LAYOUT_END};
static_assert(layout_is_valid(element_layout));

struct Entry {
    int64_t tag;
    Element* element;
};
using Model = std::map<std::u16string, std::vector<Entry>>;  // oldest first

struct Subject {
    HashMap* map = nullptr;  // the owner cell
    Model model;
    int32_t buckets = 0;  // the bucket count the map must have
};
Subject subjects[2];
int64_t next_tag = 0;

std::u16string label_of(int64_t tag) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "t%lld", static_cast<long long>(tag));
    return std::u16string(buffer, buffer + strlen(buffer));
}

std::u16string make_key(Input& in) {
    static constexpr char16 alphabet[] = {u'a', u'b', u'c', u'A', 0x8000, 0xFFFF};
    uint8_t head = in.byte();
    std::u16string key;
    for (int i = 0; i < head % 4; ++i) key += alphabet[in.byte() % 6];
    return key;
}

uint32_t reference_hash(const std::u16string& key) {
    uint32_t h = 0;
    for (char16 u : key) h = u + h * 65599u;
    return h;
}

// A growing map's bucket count after it has held `elements`: doubled until
// they do not pass it. A fixed map keeps its count.
int32_t grown(const HashMap* map, int32_t buckets, size_t elements) {
    if (!(map->flags & MAP_GROW)) return buckets;
    while (size_t(buckets) < elements && buckets <= MAP_MAX_BUCKETS / 2) buckets *= 2;
    return buckets;
}

size_t total_of(const Model& model) {
    size_t total = 0;
    for (const auto& [key, entries] : model) total += entries.size();
    return total;
}

void fill(Element* e) {
    CHECK(e->tag.get() == 0 && e->label.get() == nullptr);  // new or reset: zeroed
    e->tag = ++next_tag;
    t16_assign(&e->label, label_of(next_tag).c_str());
}

void check_element(Element* e, const Entry& entry) {
    CHECK(e == entry.element);
    CHECK(e->tag.get() == entry.tag);
    CHECK(e->label.get() != nullptr && label_of(entry.tag) == e->label.get());
}

// One full iteration from map_reset: every element once, buckets ascending,
// each key's elements newest first.
std::vector<Element*> iterate(Subject& s) {
    map_reset(s.map);
    std::vector<Element*> seen;
    uint32_t last_bucket = 0;
    std::map<std::u16string, size_t> at;
    while (void* p = map_next(s.map)) {
        auto* e = static_cast<Element*>(p);
        std::u16string key = map_element_key(e);
        CHECK(map_hash(key.c_str()) == reference_hash(key));
        uint32_t bucket = reference_hash(key) % uint32_t(s.map->bucket_count);
        CHECK(bucket >= last_bucket);
        last_bucket = bucket;
        auto found = s.model.find(key);
        CHECK(found != s.model.end());
        size_t& i = at[key];
        CHECK(i < found->second.size());
        check_element(e, found->second[found->second.size() - 1 - i]);
        ++i;
        seen.push_back(e);
        CHECK(seen.size() <= 100000);
    }
    CHECK(map_next(s.map) == nullptr);  // stays ended
    size_t total = 0;
    for (const auto& [key, entries] : s.model) total += entries.size();
    CHECK(seen.size() == total);
    CHECK(s.map->element_count == static_cast<int32_t>(total));
    s.buckets = grown(s.map, s.buckets, total);
    CHECK(s.map->bucket_count == s.buckets);
    return seen;
}

void create(Subject& s, int32_t buckets, bool grow) {
    map_free(s.map);
    CHECK(s.map == nullptr);
    HashMap* map = map_create(sizeof(Element), 7, element_layout, &s.map, buckets);
    CHECK(map != nullptr && s.map == map);
    CHECK(map->bucket_count == (buckets < 1 ? 1 : buckets));
    if (grow) map->flags |= MAP_GROW;
    s.buckets = map->bucket_count;
    s.model.clear();
}

// map_copy adds each source element in source order at the head of its
// bucket, so a key's copies end up in the reverse order of the source's.
void copy_model(const Model& source, Model& destination, bool clear_first) {
    Model result = clear_first ? Model() : destination;
    for (const auto& [key, entries] : source)
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) result[key].push_back({it->tag, nullptr});
    destination = result;
}

// Integer keys and keys compared ignoring case: one map of each, with a
// model keyed by the integer or by the key folded to lower case by the
// table below.
struct Keyed {
    HashMap* map = nullptr;
    std::map<std::u16string, std::vector<Entry>> model;  // by key as the map compares it
    std::vector<std::u16string> order;                   // keys of the elements, oldest first
    uint32_t flags = 0;
    int32_t buckets = 0;
};
Keyed keyed[2];  // MAP_INT_KEYS, MAP_NOCASE

// What the case-insensitive map folds, under every locale: every letter
// here as C.UTF-8 folds it, U+0130 and the Kelvin sign to ASCII letters
// among them, the dotless i to nothing else (not even under tr_TR). Units
// from 0x8000 up never fold (fullwidth A stays apart from fullwidth a).
constexpr char16 key_units[] = {u'a', u'A', u'b', u'B', u'1', u'i', u'I', 0x0131, 0x0130,
                                0x00C4, 0x00E4, 0x0100, 0x0101, 0x0391, 0x03B1, 0x212A,
                                u'k', 0xFF21, 0xFF41};
struct Folding {
    char16 from, to;
};
constexpr Folding wide_folding[] = {{u'A', u'a'},     {u'B', u'b'},     {u'I', u'i'},
                                    {0x0130, u'i'},   {0x00C4, 0x00E4}, {0x0100, 0x0101},
                                    {0x0391, 0x03B1}, {0x212A, u'k'}};
const char* const locale_names[] = {"C", "de_DE.ISO-8859-1", "tr_TR.UTF-8", "C.UTF-8"};
constexpr int LOCALE_COUNT = sizeof locale_names / sizeof locale_names[0];
int current_locale = 0;

std::u16string int_text(int64_t key) {
    std::string s = std::to_string(key);
    return std::u16string(s.begin(), s.end());
}

std::u16string lowered(const std::u16string& key) {
    std::u16string out = key;
    for (char16& u : out) {
        for (const Folding& f : wide_folding)
            if (u == f.from) u = f.to;
    }
    return out;
}

uint32_t keyed_bucket(const Keyed& k, const std::u16string& model_key, int64_t int_key) {
    uint32_t n = uint32_t(k.map->bucket_count);
    if (k.flags & MAP_INT_KEYS) return uint32_t(uint64_t(int_key) % n);
    return reference_hash(model_key) % n;
}

void keyed_create(Keyed& k, uint32_t flags, int32_t buckets) {
    map_free(k.map);
    CHECK(map_create(sizeof(Element), 7, element_layout, &k.map, buckets) == k.map && k.map);
    k.map->flags |= flags;
    k.flags = flags & ~MAP_GROW;
    k.buckets = k.map->bucket_count;
    k.model.clear();
}

// Iteration: buckets ascending, newest first in each, and every element of
// the model once.
void keyed_iterate(Keyed& k) {
    std::map<std::u16string, size_t> at;
    size_t seen = 0;
    uint32_t last = 0;
    map_reset(k.map);
    while (void* p = map_next(k.map)) {
        auto* e = static_cast<Element*>(p);
        int64_t ik = (k.flags & MAP_INT_KEYS) ? map_element_int_key(e) : 0;
        std::u16string key = (k.flags & MAP_INT_KEYS) ? int_text(ik) : lowered(map_element_key(e));
        uint32_t b = keyed_bucket(k, key, ik);
        CHECK(b >= last);
        last = b;
        auto found = k.model.find(key);
        CHECK(found != k.model.end());
        size_t& i = at[key];
        CHECK(i < found->second.size());
        check_element(e, found->second[found->second.size() - 1 - i]);
        ++i;
        ++seen;
    }
    size_t total = 0;
    for (auto& [key, entries] : k.model) total += entries.size();
    CHECK(seen == total && k.map->element_count == int32_t(total));
    k.buckets = grown(k.map, k.buckets, total);
    CHECK(k.map->bucket_count == k.buckets);
}

void keyed_step(Keyed& k, Input& in) {
    const bool ints = k.flags & MAP_INT_KEYS;
    int64_t ik = static_cast<int8_t>(in.byte());
    std::u16string text;
    for (int i = in.byte() % 3; i > 0; --i) text += key_units[in.byte() % std::size(key_units)];
    std::u16string key = ints ? int_text(ik) : lowered(text);
    if (!ints) {
        // Keys that fold alike compare equal and hash alike; the others
        // compare apart.
        for (const auto& [other, entries] : k.model) {
            const std::u16string spelling = map_element_key(entries.back().element);
            CHECK((t16_compare_nocase(spelling.c_str(), text.c_str()) == 0) == (other == key));
            if (other == key) CHECK(map_hash_nocase(spelling.c_str()) == map_hash_nocase(text.c_str()));
        }
    }
    auto found = k.model.find(key);
    bool present = found != k.model.end();
    uint8_t mode = in.byte() % 4;
    if (mode == 3) {
        auto* e = static_cast<Element*>(ints ? map_find_int(k.map, ik) : map_find(k.map, text.c_str()));
        if (!present) CHECK(e == nullptr);
        else check_element(e, found->second.back());
        // the other kind of key finds nothing
        CHECK((ints ? map_find(k.map, u"1") : map_find_int(k.map, ik)) == nullptr);
        return;
    }
    void* p = mode == 0   ? (ints ? map_add_int(k.map, ik, MAP_ADD_NEW) : map_add(k.map, text.c_str(), MAP_ADD_NEW))
              : mode == 1 ? (ints ? map_replace_int(k.map, ik) : map_replace(k.map, text.c_str()))
                          : (ints ? map_add_int(k.map, ik, MAP_ADD_REPLACE) : map_get_or_add(k.map, text.c_str()));
    auto* e = static_cast<Element*>(p);
    CHECK(e != nullptr);
    if (ints) CHECK(map_element_int_key(e) == ik);
    else CHECK(lowered(map_element_key(e)) == key);
    if (mode == 2 && present && !ints) {
        check_element(e, found->second.back());
    } else if (mode != 0 && present) {
        CHECK(e == found->second.back().element);
        fill(e);
        found->second.back().tag = next_tag;
    } else {
        fill(e);
        k.model[key].push_back({next_tag, e});
    }
}

std::string locale_directory;

void remove_locale_directory() {
    nftw(locale_directory.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
}

// "C" and "C.UTF-8" are built into the C library; the others are compiled
// (localedef) into a directory of our own before the first setlocale that
// needs them: the C library remembers a locale it once failed to find.
bool provide_locale(const char* name) {
    const char* dot = std::strchr(name, '.');
    if (std::strcmp(name, "C") != 0 && std::strcmp(name, "C.UTF-8") != 0 && dot != nullptr) {
        if (locale_directory.empty()) {
            std::string pattern = "/tmp/hash-map-fuzz-XXXXXX";
            CHECK(mkdtemp(pattern.data()) != nullptr);
            locale_directory = pattern;
            std::atexit(remove_locale_directory);
            setenv("LOCPATH", locale_directory.c_str(), 1);
        }
        // localedef answers 1 for mere warnings; what counts is the locale.
        const std::string command = "localedef -i " + std::string(name, dot) + " -f " + (dot + 1) + " " +
                                    locale_directory + "/" + name + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
    return setlocale(LC_CTYPE, name) != nullptr;
}

}  // namespace

// One-time set-up, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    map_bind_hooks();
    for (const char* name : locale_names) {
        if (!provide_locale(name)) {
            std::fprintf(stderr, "hash_map_fuzz: no locale %s (localedef, Debian package locales)\n", name);
            std::abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t setup = in.byte();
    current_locale = setup % LOCALE_COUNT;
    CHECK(setlocale(LC_CTYPE, locale_names[current_locale]) != nullptr);
    create(subjects[0], 1 + in.byte() % 8, setup & 4);
    create(subjects[1], 512, setup & 8);
    keyed_create(keyed[0], MAP_INT_KEYS | (setup & 16 ? MAP_GROW : 0), 1 + in.byte() % 8);
    keyed_create(keyed[1], MAP_NOCASE | (setup & 32 ? MAP_GROW : 0), 1 + in.byte() % 8);

    while (in.size > 0) {
        uint8_t op = in.byte();
        Subject& s = subjects[op >> 7];
        // An add whose heap requests fail (a new pool chunk, the key copy)
        // answers null and leaves the map as it was.
        bool failing = op >= 0xF0 && op % 12 < 3;
        if (failing) heap_fail_at(0, true);
        switch (op % 12) {
        case 0:
        case 1:
        case 2: {
            // add (mode 0), replace, get-or-add
            std::u16string key = make_key(in);
            const char16* k = (in.byte() & 1) && key.empty() ? nullptr : key.c_str();
            auto found = s.model.find(key);
            bool present = found != s.model.end();
            int mode = op % 12;
            void* p = mode == 0 ? map_add(s.map, k, MAP_ADD_NEW) : mode == 1 ? map_replace(s.map, k) : map_get_or_add(s.map, k);
            heap_fail_off();
            auto* e = static_cast<Element*>(p);
            if (failing && e == nullptr) {
                CHECK(mode == 0 || !present);
                iterate(s);
                break;
            }
            CHECK(e != nullptr);
            CHECK(std::u16string(map_element_key(e)) == key);
            if (mode == 2 && present) {
                check_element(e, found->second.back());
            } else if (mode == 1 && present) {
                CHECK(e == found->second.back().element);
                fill(e);
                found->second.back().tag = next_tag;
            } else {
                fill(e);
                s.model[key].push_back({next_tag, e});
            }
            break;
        }
        case 3: {
            std::u16string key = make_key(in);
            auto* e = static_cast<Element*>(map_find(s.map, key.c_str()));
            auto found = s.model.find(key);
            if (found == s.model.end()) CHECK(e == nullptr);
            else check_element(e, found->second.back());
            break;
        }
        case 4:
            iterate(s);
            break;
        case 5: {
            // Part of an iteration, then either a nested one bracketed by
            // save/restore or a lookup; the rest must follow as predicted.
            std::vector<Element*> full = iterate(s);
            size_t steps = full.empty() ? 0 : in.byte() % (full.size() + 1);
            map_reset(s.map);
            for (size_t i = 0; i < steps; ++i) CHECK(map_next(s.map) == full[i]);
            size_t resume = steps;
            if (in.byte() & 1) {
                map_save_position(s.map);
                iterate(s);
                map_restore_position(s.map);
            } else if (!full.empty()) {
                size_t target = in.byte() % full.size();
                std::u16string key = map_element_key(full[target]);
                // the lookup answers the newest element of the key
                auto* found = static_cast<Element*>(map_find(s.map, key.c_str()));
                resume = 0;
                while (full[resume] != found) ++resume;
                ++resume;
            }
            for (size_t i = resume; i < full.size(); ++i) CHECK(map_next(s.map) == full[i]);
            CHECK(map_next(s.map) == nullptr);
            map_restore_position(s.map);  // nothing saved: no change
            break;
        }
        case 6: {
            Subject& other = subjects[in.byte() & 1];
            bool clear_first = in.byte() & 1;
            // copies onto itself double the map: keep runs small
            if (s.map->element_count + other.map->element_count > 512) break;
            Model source = s.model;
            CHECK(map_copy(s.map, other.map, clear_first) == 1);
            if (&other == &s && clear_first) {
                // a map copied onto itself after clearing stays as it is
            } else {
                copy_model(source, other.model, clear_first);
            }
            // The addresses of the new elements come from the map; the
            // iteration then checks tags, labels and order per key.
            map_reset(other.map);
            std::map<std::u16string, size_t> index;
            for (auto& [key, entries] : other.model) index[key] = entries.size();
            while (void* p = map_next(other.map)) {
                auto* e = static_cast<Element*>(p);
                auto& entries = other.model.at(map_element_key(e));
                size_t& i = index[map_element_key(e)];
                CHECK(i > 0);
                --i;
                if (entries[i].element == nullptr) entries[i].element = e;
                CHECK(entries[i].element == e);
            }
            iterate(other);
            break;
        }
        case 7:
            map_clear(s.map);
            s.model.clear();
            map_reset(s.map);
            CHECK(map_next(s.map) == nullptr);
            CHECK(s.map->element_count == 0);
            break;
        case 8: {
            int32_t buckets = static_cast<int8_t>(in.byte());
            create(s, buckets > 100 ? 512 : buckets, buckets & 1);
            break;
        }
        case 9:
        case 10: {
            Keyed& k = keyed[op & 1];
            keyed_step(k, in);
            keyed_iterate(k);
            break;
        }
        case 11: {
            // assignment clears the destination first; copies of the keyed
            // maps keep their kind of key
            uint8_t b = in.byte();
            if (b & 1) {
                Keyed& k = keyed[b >> 1 & 1];
                Keyed copy;
                keyed_create(copy, k.flags, k.map->bucket_count);
                CHECK(map_assign(k.map, copy.map) == 1);
                for (auto& [key, entries] : k.model)
                    for (auto it = entries.rbegin(); it != entries.rend(); ++it) copy.model[key].push_back({it->tag, nullptr});
                // elements are found by key: the newest copy answers
                for (auto& [key, entries] : copy.model) {
                    void* e = (k.flags & MAP_INT_KEYS) ? map_find_int(copy.map, std::stoll(std::string(key.begin(), key.end())))
                                                       : map_find(copy.map, key.c_str());
                    CHECK(e != nullptr && static_cast<Element*>(e)->tag.get() == entries.back().tag);
                    CHECK(static_cast<Element*>(e)->label.get() != nullptr);
                }
                CHECK(copy.map->element_count == k.map->element_count);
                map_free(copy.map);
                break;
            }
            Subject& other = subjects[1 - (op >> 7)];
            if (s.map->element_count > 512) break;
            CHECK(map_assign(s.map, other.map) == 1);
            copy_model(s.model, other.model, true);
            map_reset(other.map);
            std::map<std::u16string, size_t> index;
            for (auto& [key, entries] : other.model) index[key] = entries.size();
            while (void* p = map_next(other.map)) {
                auto* e = static_cast<Element*>(p);
                auto& entries = other.model.at(map_element_key(e));
                entries[--index[map_element_key(e)]].element = static_cast<Element*>(e);
            }
            iterate(other);
            break;
        }
        }
        // Counts only grow by adds; a clear keeps the buckets.
        for (Subject& m : subjects) m.buckets = grown(m.map, m.buckets, total_of(m.model));
        for (Keyed& m : keyed) m.buckets = grown(m.map, m.buckets, total_of(m.model));
    }
    CHECK(map_copy(nullptr, subjects[0].map, 0) == 0 && map_copy(subjects[0].map, nullptr, 1) == 0);
    for (Subject& s : subjects) {
        map_free(s.map);
        CHECK(s.map == nullptr);
        s.model.clear();
    }
    for (Keyed& k : keyed) {
        map_free(k.map);
        CHECK(k.map == nullptr);
        k.model.clear();
    }
    map_free(nullptr);
    return 0;
}

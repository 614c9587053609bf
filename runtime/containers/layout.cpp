/*
 * Walks the layout tables of packed records to set up, copy, move, free and query the members that
 * own heap data. read_entry decodes one table entry at a time; init and free share
 * for_each_member, while copy, repointing and the ownership test run their own loops over it, and
 * each recurses into nested records. Containers are created, copied and freed through
 * container_hooks, so the bind steps must have filled the slots before those members can be
 * handled. Containers keep the address of the cell that holds them, which is why copies are made
 * in the destination's cells and a move must rewrite those addresses. layout_member_at reads
 * tables by itself, through ENTRY_FORMS.
 */
#include "runtime/containers/layout.h"

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"

// Constant-initialised, so the slots are already null before any start-up code runs, and a bind
// step running during start-up cannot be overwritten by a later initialiser here.
constinit ContainerHooks container_hooks = {};

namespace {

// One decoded table entry; fields a kind does not have stay 0 / null.
struct Entry {
    int64_t kind;  // 0 for a string, else the entry's first word; a nested
                   // record reads as a fixed array of one record
    int64_t offset;
    int64_t count;  // records; array: elements; array of n dimensions: n
    int64_t size;          // record or element size
    int32_t value_type;
    const RecordLayout* layout;
    int32_t bucket_count;
    uint32_t map_flags;  // a map's flags from its creation on
    // Points into the layout table itself, at the first of the n size words, so it stays valid as
    // long as the table does.
    const LayoutWord* dimension_sizes;
    // Tells layout_copy where the plain bytes after the member begin: 8 for one cell, 16 for a
    // list, count x size for records.
    int64_t width;  // bytes of the member in the record
};

// Decodes the entry at `word`; returns the word after it, or null at the end.
const LayoutWord* read_entry(const LayoutWord* word, Entry& e) noexcept {
    // Callers reuse one Entry for the whole walk; without this reset a string entry after a map
    // would still carry the map's kind, size and layout.
    e = Entry{};
    const int64_t first = word[0].value;
    // Kinds are negative, so a first word of 0 or more is itself the offset of a string, and the
    // entry is that one word.
    if (first >= 0) {
        e.offset = first;
        e.width = 8;
        return word + 1;
    }
    e.kind = first;
    switch (first) {
        case LAYOUT_RECORD:
            // A single record becomes an array of one, so the loops over entries need no case for
            // LAYOUT_RECORD: they see LAYOUT_RECORDS with count 1.
            e.kind = LAYOUT_RECORDS;
            e.count = 1;
            e.offset = word[1].value;
            e.size = word[2].value;
            e.layout = layout_word_table(word[3]);
            e.width = e.size;
            return word + 4;
        case LAYOUT_RECORDS:
            e.count = word[1].value;
            e.offset = word[2].value;
            e.size = word[3].value;
            e.layout = layout_word_table(word[4]);
            e.width = e.count * e.size;
            return word + 5;
        case LAYOUT_ARRAY:
            e.offset = word[1].value;
            e.size = word[2].value;
            e.count = word[3].value;
            e.value_type = static_cast<int32_t>(word[4].value);
            e.layout = layout_word_table(word[5]);
            e.width = 8;
            return word + 6;
        case LAYOUT_LIST:
            e.offset = word[1].value;
            e.size = word[2].value;
            e.layout = layout_word_table(word[3]);
            e.value_type = static_cast<int32_t>(word[4].value);
            e.width = 16;
            return word + 5;
        case LAYOUT_MAP:
            e.offset = word[1].value;
            e.size = word[2].value;
            e.value_type = static_cast<int32_t>(word[3].value);
            e.layout = layout_word_table(word[4]);
            e.bucket_count = static_cast<int32_t>(word[5].value & 0xFFFFFFFF);
            // A word made by layout_map_buckets(512, MAP_GROW) holds 8 in its high half and 512 in
            // its low half, giving flags 8 and 512 buckets; a plain 512 gives flags 0. The mask
            // drops MAP_INIT_ELEMENTS and MAP_MAY_REPEAT.
            e.map_flags = static_cast<uint32_t>(static_cast<uint64_t>(word[5].value) >> 32) &
                          (MAP_NOCASE | MAP_INT_KEYS | MAP_GROW);
            e.width = 8;
            return word + 6;
        case LAYOUT_ARRAY_DIMS:
            e.offset = word[1].value;
            e.count = word[2].value;
            e.size = word[3].value;
            e.value_type = static_cast<int32_t>(word[4].value);
            e.layout = layout_word_table(word[5]);
            e.dimension_sizes = word + 6;
            // The data cell plus one word per dimension: with n = 3 the member takes 32 bytes and
            // its entry 6 + 3 = 9 table words.
            e.width = 8 * (e.count + 1);
            return word + 6 + (e.count > 0 ? e.count : 0);
        default:  // LAYOUT_END; no other first word occurs in a valid table
            return nullptr;
    }
}

template <class T>
T* load_cell(const unsigned char* cell) noexcept {
    // Members may stand at any offset of a packed record, so a cell is never read through an
    // ordinary aligned pointer.
    return load_unaligned<T*>(cell);
}

void copy_string(unsigned char* destination, const unsigned char* source) noexcept {
    StringVar* target = reinterpret_cast<StringVar*>(destination);
    // The destination must hold a valid text or null here, never uninitialised bytes, because
    // whatever it holds is released. A null source then leaves the destination null.
    if (char16* old = target->get(); old != nullptr) {
        t16_release(old);
        *target = nullptr;
    }
    if (const char16* text = load_cell<char16>(source); text != nullptr) {
        t16_init_copy(target, text);
    }
}

void copy_map(unsigned char* destination, const unsigned char* source) noexcept {
    const ContainerHooks& hooks = container_hooks;
    // The old map goes first, which also clears the cell; when the source is null or the copy
    // cannot be made, the destination therefore ends up without a map.
    if (HashMap* old = load_cell<HashMap>(destination); old != nullptr && hooks.hook_map_free) {
        hooks.hook_map_free(old);
    }
    HashMap* from = load_cell<HashMap>(source);
    if (from == nullptr || !hooks.hook_map_create || !hooks.hook_map_copy) return;
    HashMap* copy = hooks.hook_map_create(from->element_size, from->value_type,
                                          from->element_layout, destination, from->bucket_count);
    if (copy == nullptr) return;
    // The key flags decide how keys are hashed, compared and freed, so the
    // copy must have the source's; a copy of a growing map grows too.
    copy->flags |= from->flags & (MAP_NOCASE | MAP_INT_KEYS | MAP_GROW);
    // Runs after the flags are set, since adding a key already hashes and stores it by them. The
    // new map is empty, so nothing needs clearing first.
    hooks.hook_map_copy(from, copy, 0);
}

void copy_list(unsigned char* destination, const unsigned char* source) noexcept {
    const ContainerHooks& hooks = container_hooks;
    if (LinkedList* old = load_cell<LinkedList>(destination);
        old != nullptr && hooks.hook_list_free) {
        hooks.hook_list_free(old);
    }
    LinkedList* from = load_cell<LinkedList>(source);
    if (from == nullptr || !hooks.hook_list_create || !hooks.hook_list_copy) return;
    // The destination cell is passed as the owner, so the new list belongs to the copied record
    // and not to the source's.
    LinkedList* copy = hooks.hook_list_create(list_element_size(from), destination,
                                              from->element_layout.get(), from->value_type.get());
    if (copy != nullptr) hooks.hook_list_copy(from, copy, 0);
}

// One-dimensional and n-dimensional arrays alike: the copy is allocated with
// the source's parameters and gets the source's dimension count, and the
// array copy then brings the stride words along.
void copy_array(unsigned char* destination, const unsigned char* source) noexcept {
    const ContainerHooks& hooks = container_hooks;
    if (void* old = load_cell<void>(destination); old != nullptr && hooks.hook_array_free) {
        hooks.hook_array_free(old);
    }
    void* from = load_cell<void>(source);
    if (from == nullptr || !hooks.hook_array_alloc || !hooks.hook_array_copy) return;
    const DynArray* header = array_header(from);
    void* copy = hooks.hook_array_alloc(header->element_size.get(), header->element_count.get(),
                                        header->value_type.get(), header->element_layout.get(),
                                        destination);
    if (copy == nullptr) return;
    // Must be set before the copy below, which brings along as many stride words as the dimension
    // count says; the allocation was given only the total element count.
    array_header(copy)->dimension_count = header->dimension_count.get();
    hooks.hook_array_copy(from, copy, 0);
}

// Runs `nested` on every record of the nested-record entries and `visit`
// (entry, member address) on every other entry, in table order.
template <class Visit>
void for_each_member(void* record, const RecordLayout* layout,
                     void (*nested)(void*, const RecordLayout*) noexcept, Visit visit) noexcept {
    if (record == nullptr || layout == nullptr) return;
    unsigned char* base = static_cast<unsigned char*>(record);
    Entry e;
    // The condition decodes the current entry into e and steps to the next one at once; LAYOUT_END
    // gives null and ends the loop.
    for (const LayoutWord* word = layout; (word = read_entry(word, e)) != nullptr;) {
        unsigned char* member = base + e.offset;
        if (e.kind == LAYOUT_RECORDS) {
            // `nested` is the calling operation itself, so records are handled to any depth. A
            // null nested layout makes that call return at once.
            for (int64_t i = 0; i < e.count; ++i) nested(member + i * e.size, e.layout);
        } else {
            visit(e, member);
        }
    }
}

}  // namespace

// The record must come zero-filled: strings are not touched here, nor are members whose hook is
// unbound or arrays of zero elements.
void layout_init(void* record, const RecordLayout* layout) noexcept {
    const ContainerHooks& hooks = container_hooks;
    for_each_member(record, layout, layout_init, [&](const Entry& e, unsigned char* member) {
        switch (e.kind) {
            case LAYOUT_ARRAY:
                if (e.count > 0 && hooks.hook_array_alloc) {
                    hooks.hook_array_alloc(e.size, e.count, e.value_type, e.layout, member);
                }
                break;
            case LAYOUT_LIST:
                if (hooks.hook_list_create) {
                    hooks.hook_list_create(e.size, member, e.layout, e.value_type);
                }
                break;
            case LAYOUT_MAP:
                if (hooks.hook_map_create) {
                    HashMap* map =
                        hooks.hook_map_create(e.size, e.value_type, e.layout, member, e.bucket_count);
                    // Creation takes no flags, so they are added here while the map is still
                    // empty; setting them after an add would leave keys hashed or stored by other
                    // rules.
                    if (map != nullptr) map->flags |= e.map_flags;
                }
                break;
            case LAYOUT_ARRAY_DIMS:
                // The allocation hook gets no sizes as arguments, only the member's address, so
                // they are stored behind the data cell first. For sizes 3 and 4, 3 goes to member
                // + 8 and 4 to member + 16.
                for (int64_t k = 1; k <= e.count; ++k) {
                    store_unaligned<int64_t>(member + 8 * k, e.dimension_sizes[k - 1].value);
                }
                if (hooks.hook_array_alloc_dims) {
                    hooks.hook_array_alloc_dims(e.count, e.size, e.value_type, e.layout, member);
                }
                break;
            default:  // strings start out null
                break;
        }
    });
}

// Makes a deep copy: owning members are replaced one by one and the plain bytes between them
// copied as they are. What the destination's members held is released, so it must be an
// initialised or zero-filled record.
void layout_copy(void* destination, int64_t record_size, const RecordLayout* layout,
                 const void* source) noexcept {
    // Copying a record onto itself has to stop here, as each member would be freed before it was
    // read.
    if (destination == source || destination == nullptr || source == nullptr) return;
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    if (layout == nullptr) {
        if (record_size > 0) std::memcpy(to, from, static_cast<size_t>(record_size));
        return;
    }
    int64_t pos = 0;
    Entry e;
    for (const LayoutWord* word = layout; (word = read_entry(word, e)) != nullptr;) {
        unsigned char* target = to + e.offset;
        const unsigned char* origin = from + e.offset;
        switch (e.kind) {
            case LAYOUT_RECORDS:
                for (int64_t i = 0; i < e.count; ++i) {
                    // The nested call also copies the plain bytes inside each record, and a record
                    // without a layout is copied whole; the outer walk then skips the full width.
                    layout_copy(target + i * e.size, e.size, e.layout, origin + i * e.size);
                }
                break;
            case LAYOUT_ARRAY:
            case LAYOUT_ARRAY_DIMS:
                copy_array(target, origin);
                break;
            case LAYOUT_LIST:
                copy_list(target, origin);
                break;
            case LAYOUT_MAP:
                copy_map(target, origin);
                break;
            default:
                copy_string(target, origin);
                break;
        }
        // Only the gap before the member is copied; its own bytes would put the source's pointers
        // into the destination. In a 40-byte record with a string at 8 and a map at 24, the ranges
        // copied are 0-8, 16-24 and, after the loop, 32-40. This relies on ascending offsets.
        if (e.offset > pos) std::memcpy(to + pos, from + pos, static_cast<size_t>(e.offset - pos));
        pos = e.offset + e.width;
    }
    if (record_size > pos) std::memcpy(to + pos, from + pos, static_cast<size_t>(record_size - pos));
}

namespace {

// The containers of the record at `to`, whose bytes came from `from`, told
// their new cells; a container whose cell is its own stays as it is.
void repoint(unsigned char* to, const unsigned char* from, const RecordLayout* layout) noexcept {
    // `from` serves only to compute the old cell addresses and is never read. Strings need no
    // work, as nothing here records where their cell is.
    Entry e;
    for (const LayoutWord* word = layout; word && (word = read_entry(word, e)) != nullptr;) {
        unsigned char* cell = to + e.offset;
        const unsigned char* old = from + e.offset;
        switch (e.kind) {
        case LAYOUT_RECORDS:
            for (int64_t i = 0; i < e.count; ++i) repoint(cell + i * e.size, old + i * e.size, e.layout);
            break;
        case LAYOUT_MAP:
            if (HashMap* map = load_cell<HashMap>(cell); map && map->owner_cell == old)
                map->owner_cell = cell;
            break;
        case LAYOUT_LIST:
            if (LinkedList* list = load_cell<LinkedList>(cell); list && list->owner_cell.get() == old) {
                list->owner_cell = cell;
                // The second word of a list member is its current cell, which moved along with the
                // first.
                list->current_cell = cell + sizeof(void*);
            }
            break;
        case LAYOUT_ARRAY:
        case LAYOUT_ARRAY_DIMS:
            if (void* data = load_cell<void>(cell); data && array_header(data)->owner_cell.get() == old)
                array_header(data)->owner_cell = cell;
            break;
        default: break;
        }
    }
}

}  // namespace

// The destination's bytes are overwritten without releasing anything, and the two records must not
// overlap. Without a layout this is a plain byte move. Zeroing the source leaves each container
// with one owner, so freeing the source later releases nothing.
void layout_move(void* destination, void* source, int64_t record_size,
                 const RecordLayout* layout) noexcept {
    if (destination == source || destination == nullptr || source == nullptr || record_size <= 0)
        return;
    std::memcpy(destination, source, static_cast<size_t>(record_size));
    repoint(static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source), layout);
    std::memset(source, 0, static_cast<size_t>(record_size));
}

void layout_free(void* record, const RecordLayout* layout) noexcept {
    const ContainerHooks& hooks = container_hooks;
    // Strings keep their stale pointers after this, so a second call on the same record would
    // release them twice unless it was zero-filled in between.
    for_each_member(record, layout, layout_free, [&](const Entry& e, unsigned char* member) {
        switch (e.kind) {
            case LAYOUT_ARRAY:
            case LAYOUT_ARRAY_DIMS:
                if (hooks.hook_array_free) hooks.hook_array_free(load_cell<void>(member));
                break;
            case LAYOUT_LIST:
                if (hooks.hook_list_free) hooks.hook_list_free(load_cell<LinkedList>(member));
                break;
            case LAYOUT_MAP:
                if (hooks.hook_map_free) hooks.hook_map_free(load_cell<HashMap>(member));
                break;
            default:
                t16_release(load_cell<char16>(member));
                break;
        }
    });
}

// Looks for containers at any nesting depth and stops at the first; strings do not count, so a
// layout of strings alone gives 0.
int32_t layout_owns_data(const RecordLayout* layout) noexcept {
    if (layout == nullptr) return 0;
    Entry e;
    for (const LayoutWord* word = layout; (word = read_entry(word, e)) != nullptr;) {
        switch (e.kind) {
            case LAYOUT_ARRAY:
            case LAYOUT_ARRAY_DIMS:
            case LAYOUT_LIST:
            case LAYOUT_MAP:
                return 1;
            case LAYOUT_RECORDS:
                if (layout_owns_data(e.layout)) return 1;
                break;
            default:
                break;
        }
    }
    return 0;
}

namespace {

// Where each kind of entry keeps its words (0: the entry has no such word).
struct EntryForm {
    // `words` is the entry's length without the size words of an n-dimensional array; the numbers
    // below it are word positions. Position 0 can mean "none" because word 0 is the kind itself.
    int64_t kind, words;
    int at, size, count, type, elements;
};
// These positions must agree with read_entry: a list has its layout at 3 and type at 4, a map the
// other way round. A new kind needs a row here as well as a case there.
constexpr EntryForm ENTRY_FORMS[] = {
    {LAYOUT_RECORD, 4, 1, 2, 0, 0, 3},     {LAYOUT_RECORDS, 5, 2, 3, 1, 0, 4},
    {LAYOUT_ARRAY, 6, 1, 2, 0, 4, 5},      {LAYOUT_LIST, 5, 1, 2, 0, 4, 3},
    {LAYOUT_MAP, 6, 1, 2, 0, 3, 4},        {LAYOUT_ARRAY_DIMS, 6, 1, 3, 2, 4, 5},
};

}  // namespace

// Matches only the exact start of a member in this table, without looking into nested records.
// Unlike read_entry it keeps LAYOUT_RECORD apart, with a count of 0. `out` is written only on
// success.
bool layout_member_at(const RecordLayout* layout, int64_t offset, LayoutMember* out) noexcept {
    if (!layout) return false;
    for (const RecordLayout* w = layout;;) {
        const int64_t kind = w[0].value;
        LayoutMember e{0, 0, 0, 0, nullptr};
        int64_t at = kind;
        int64_t words = 1;
        if (kind < 0) {
            const EntryForm* form = nullptr;
            for (const EntryForm& f : ENTRY_FORMS)
                if (f.kind == kind) form = &f;
            // The loop has no other end when nothing matches: LAYOUT_END has no row in ENTRY_FORMS
            // and so stops it.
            if (!form) return false;  // the end, or a word no table holds
            e.kind = kind;
            at = w[form->at].value;
            e.size = w[form->size].value;
            if (form->count) e.count = w[form->count].value;
            if (form->type) e.type = w[form->type].value;
            e.elements = layout_word_table(w[form->elements]);
            words = form->words;
            // An array of n dimensions carries its n sizes after the six words.
            if (kind == LAYOUT_ARRAY_DIMS) {
                // A negative count would shorten the step or turn it back: -6 would make it 0
                // words and the loop would never end.
                if (e.count < 0) return false;
                words += e.count;
            }
        }
        if (at == offset) {
            *out = e;
            return true;
        }
        w += words;
    }
}

// The dispatcher: each event goes to the open element's frame, and each
// element starts by its parent's role (a member of a record, an entry of a
// map, list or array, an element of a fixed array) and ends by its own.
#include <cassert>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/serialize/detail/load_message.h"
#include "runtime/serialize/detail/load_state.h"
#include "runtime/serialize/detail/load_text.h"

using namespace load_detail;

// ---- frames ---------------------------------------------------------------------

void LoadSink::push(const char16* name, const char16* key, int64_t index, LoadPlace place,
                    int64_t name_length) noexcept {
    // A negative name_length has the name measured here; start() passes the length it already
    // knows.
    const int64_t n = !name ? 0 : name_length >= 0 ? name_length : t16_length(name);
    const int64_t k = key ? t16_length(key) : 0;
    // Without a frame, or without its name (which every path below it
    // names), the element cannot be followed: it is passed over, an error
    // whose message is lost.
    if (!reserve(&frames, &frame_capacity, depth + 1) ||
        !reserve(&names, &names_capacity, names_length + n + k + 2)) {
        lost_error();
        // skip counts the open elements being passed over, this one included. Its own end() brings
        // the count back to 0, and loading goes on with its next sibling.
        skip = 1;
        return;
    }
    LoadFrame& f = frames[depth];
    // The payload is set with the role.
    f.role = ROLE_NONE;
    f.checks_text = f.text_nonblank = false;
    f.place = place;
    f.text_at = f.cdata_at = LoadPlace{};
    f.bindings_at = f.bindings_end = 0;
    f.index = index;
    f.elements = 0;
    f.key_at = -1;
    f.name_at = names_length;
    // The places of stray CDATA sections form one stack shared by all open frames. This frame's
    // share begins here, and pop() cuts the stack back to it.
    f.cdata_errors_from = cdata_error_count;
    std::memcpy(names + names_length, name, static_cast<size_t>(n) * 2);
    names[names_length + n] = 0;
    names_length += n + 1;
    if (key) {
        f.key_at = names_length;
        std::memcpy(names + names_length, key, static_cast<size_t>(k) * 2);
        names[names_length + k] = 0;
        names_length += k + 1;
    }
    ++depth;
}

void LoadSink::pop() noexcept {
    assert(depth > 0);
    LoadFrame& f = frames[depth - 1];
    // The role tells which payload is valid and owns a block. push() sets ROLE_NONE first, so a
    // frame dropped before it got a role frees nothing.
    if (f.role == ROLE_RECORD) heap_free(f.record.seen_big);
    if (f.role == ROLE_ARRAY) heap_free(f.array.events);
    names_length = f.name_at;
    cdata_error_count = f.cdata_errors_from;
    --depth;
}

// The element just pushed is not loaded: it and what it holds are passed over.
void LoadSink::pass_over() noexcept {
    // The element must be the top frame. After this, references to it are dead and its path can no
    // longer be written, so any message has to come first.
    pop();
    skip = 1;
}

// ---- what each element becomes ----------------------------------------------------

void LoadSink::begin_record(const RecordSchema* schema, unsigned char* record) noexcept {
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_RECORD;
    f.checks_text = true;
    f.record = RecordState{members_of(schema), record, 0, 0, nullptr};
    if (!f.record.members) return no_memory(depth - 1), pass_over();
    if (!f.record.members->sound) return unsound(depth - 1, f.record.members->storage), pass_over();
    // Up to 64 members are tracked in one word inside the frame. 65 members need (65 + 63) / 64 =
    // 2 words, zeroed so that each starts as not seen.
    if (f.record.members->count > 64) {
        f.record.seen_big = static_cast<uint64_t*>(
            heap_alloc_zeroed(8 * static_cast<uint64_t>((f.record.members->count + 63) / 64)));
        if (!f.record.seen_big) return no_memory(depth - 1), pass_over();
    }
}

// A scalar element's value, as insertion writes it for its TypeCode; one
// without a text form is passed over.
void LoadSink::begin_scalar(uint8_t type, int64_t size, unsigned char* address,
                            uint8_t flag) noexcept {
    if (!has_text_form(type)) return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_VALUE;
    f.value = ValueState{address, size, type, static_cast<uint8_t>(flag & TYPE_FLAG_BOOL), false};
    // The gathering buffers are shared by all values. One length is enough because a child of a
    // value is refused, so two values are never open together.
    value_length = 0;
}

void LoadSink::begin_value(uint8_t type, uint8_t flag, int64_t size, const RecordSchema* nested,
                           unsigned char* address) noexcept {
    // Tested before the type, so a pointer is left alone whatever it points to. It is a warning,
    // and the load can still succeed.
    if (flag & TYPE_FLAG_POINTER) {
        const char t[] = "an address is not read back; the member keeps its value";
        problem(LOAD_WARNING, LOAD_NOT_READ, frames[depth - 1].place, depth - 1, false, nullptr, t,
                sizeof t - 1);
        return pass_over();
    }
    if (type == TYPE_RECORD) {
        if (nested) return begin_record(nested, address);
        error_at(LOAD_SCHEMA, depth - 1, "a record whose schema is not bound");
        return pass_over();
    }
    begin_scalar(type, size, address, flag);
}

// An entry of a map, list or array: a record when there is a schema.
void LoadSink::begin_entry(const RecordSchema* schema, uint8_t type, int64_t size,
                           unsigned char* address) noexcept {
    if (schema) return begin_record(schema, address);
    begin_scalar(type, size, address);
}

void LoadSink::begin_list(LinkedList* list, const RecordSchema* schema) noexcept {
    // The list's own value type, element size and layout are checked against the schema before any
    // entry is added, because entries are written straight into the list's memory.
    if (!serves(schema, list->value_type.get(), list_element_size(list), list->element_layout.get()))
        return pass_over();
    LoadFrame& f = frames[depth - 1];
    f.role = ROLE_LIST;
    f.checks_text = true;
    f.list = ListState{list, schema};
}

void LoadSink::begin_member(const LoadMember& m, unsigned char* record) noexcept {
    unsigned char* address = record + m.offset;
    LoadFrame& f = frames[depth - 1];
    // Scalars and fixed arrays are left out here: begin_value() makes the same check for them, for
    // a fixed array once per element.
    if (m.kind != MEMBER_SCALAR && m.kind != MEMBER_FIXED_ARRAY && m.type == TYPE_RECORD && !m.nested) {
        error_at(LOAD_SCHEMA, depth - 1, "the elements are records, and no schema for them is bound");
        return pass_over();
    }
    switch (m.kind) {
        case MEMBER_FIXED_ARRAY:
            f.role = ROLE_FIXED;
            f.checks_text = true;
            // The element size gives the step from one element to the next; the text size is
            // passed on to begin_value() for reading each one.
            f.fixed = FixedState{address, m.nested, m.element_size, m.count, m.text_size, m.type, m.flag};
            return;
        case MEMBER_MAP: {
            // The record must already hold its map or list: the load fills it and does not create
            // one. The pointer is read unaligned because the member may lie at any offset.
            HashMap* map = load_unaligned<HashMap*>(address);
            if (!map) return error_at(LOAD_NO_CONTAINER, depth - 1, MAP_NOT_CREATED), pass_over();
            return begin_map(map, m.nested);
        }
        case MEMBER_LIST: {
            LinkedList* list = load_unaligned<LinkedList*>(address);
            if (!list) return error_at(LOAD_NO_CONTAINER, depth - 1, LIST_NOT_CREATED), pass_over();
            return begin_list(list, m.nested);
        }
        case MEMBER_ARRAY:
            // An array is passed as the address of the member's cell, not as the pointer stored in
            // it, unlike a map or list.
            return begin_array(address, m.type, m.nested);
        default:
            return begin_value(m.type, m.flag, m.text_size, m.nested, address);
    }
}

// ---- element starts, by the parent's role ---------------------------------------

bool LoadSink::open(const LoadTarget& t, LoadReport* r) noexcept {
    target = t;
    report = r;
    if (r) {
        // The report may already hold messages of earlier loads. These marks let close() sort, or
        // take back, only what this load added.
        first_message = r->count;
        first_errors = r->errors;
        first_warnings = r->warnings;
        first_lost = r->lost;
    }
    return true;
}

// The loaded element: named as insertion names it, then begun as the target.
void LoadSink::start_top(const char16* name, const char16* const* attributes, LoadPlace place) noexcept {
    push(name, nullptr, 0, place);
    // push() has already counted the error and set skip when it had no room; there is no frame to
    // work on.
    if (skip) return;
    const char* expected = "";
    if (target.kind == LOAD_RECORD) {
        SchemaCursor c;
        schema_begin(&c, target.target, target.schema);
        expected = c.record_name ? c.record_name : "";
        if (!top_schema_serves()) return pass_over();
    } else {
        expected = target.kind == LOAD_MAP ? "map" : target.kind == LOAD_LIST ? "list" : "array";
    }
    if (failed_top || !named_as(expected, name)) {
        Utf8 t;
        t.ascii("expected \"");
        t.latin1(expected);
        t.ascii("\", found \"");
        t.text(name);
        t.byte('"');
        say(*this, LOAD_ERROR, LOAD_NESTING, place, 0, t);
        failed_top = true;
        return pass_over();
    }
    // Looked at only once the name has been accepted, so a wrong top element yields a single
    // message about its name.
    instance_attributes(attributes, place, 0);
    // A chosen map or list whose creation failed (load_chosen).
    if ((target.kind == LOAD_MAP || target.kind == LOAD_LIST) && !target.target) {
        error_at(LOAD_NO_CONTAINER, 0, target.kind == LOAD_MAP ? MAP_NOT_CREATED : LIST_NOT_CREATED);
        return pass_over();
    }
    switch (target.kind) {
        case LOAD_RECORD:
            return begin_record(target.schema, static_cast<unsigned char*>(target.target));
        case LOAD_MAP:
            return begin_map(static_cast<HashMap*>(target.target), target.schema);
        case LOAD_LIST:
            return begin_list(static_cast<LinkedList*>(target.target), target.schema);
        default: {
            unsigned char* cell = static_cast<unsigned char*>(target.target);
            if (load_unaligned<void*>(cell)) return begin_array(cell, 0, target.schema);
            // Without an array there is no element type to make one with.
            LoadFrame& f = frames[0];
            // The frame stays open so that start() can report the first entry. An array element
            // without entries thus loads without an error.
            f.role = ROLE_NO_ARRAY;
            f.checks_text = true;
            return;
        }
    }
}

// The element just pushed is reported by its name and passed over.
void LoadSink::refuse(LoadProblem kind, const char* before, const char16* name, const char* after) noexcept {
    // The message is composed and sent while the frame is still there, since its place and path
    // come from it; only then is the frame dropped.
    Utf8 t;
    t.ascii(before);
    t.text(name);
    t.ascii(after);
    say(*this, LOAD_ERROR, kind, frames[depth - 1].place, depth - 1, t);
    pass_over();
}

void LoadSink::start_in_record(LoadFrame& parent, const char16* name, int64_t name_length) noexcept {
    RecordState& r = parent.record;
    // r.next, the index after the last member found, goes along as a hint, which suits input that
    // follows the order of the table.
    int32_t i = find_member(r.members, name, name_length, r.next);
    if (i < 0) return refuse(LOAD_UNKNOWN, "unknown element \"", name, "\"");
    r.next = i + 1;
    // Member 70 is bit 6 of word 1. With 64 members or fewer the word index is always 0, so the
    // single word in the frame can stand in for the array.
    uint64_t bit = uint64_t{1} << (i & 63);
    uint64_t* seen = r.seen_big ? r.seen_big : &r.seen_small;
    // The first value given stays; the repeated element is passed over with all it holds.
    if (seen[i >> 6] & bit) return refuse(LOAD_DUPLICATE, "\"", name, "\" given more than once");
    seen[i >> 6] |= bit;
    begin_member(r.members->members[i], r.record);
}

void LoadSink::start_in_value(LoadFrame& parent, const char16* name) noexcept {
    if (parent.value.dead) return pass_over();
    // Set before refusing, so only the first child is reported. end_value() then writes nothing,
    // and text that still arrives is dropped.
    parent.value.dead = true;
    refuse(LOAD_NESTING, "element \"", name, "\" where a value was expected");
}

void LoadSink::start_in_list(LoadFrame& parent) noexcept {
    LinkedList* list = parent.list.list;
    // The entry joins the list before its content is read. If that content turns out wrong, the
    // entry stays until close() clears the whole list.
    void* value = list_add(list);
    if (!value) return no_memory(depth - 1), pass_over();
    begin_entry(parent.list.nested, static_cast<uint8_t>(list->value_type.get()),
                static_cast<int64_t>(list_element_size(list)), static_cast<unsigned char*>(value));
}

void LoadSink::start_in_fixed(LoadFrame& parent, int64_t index, LoadPlace place) noexcept {
    const FixedState& a = parent.fixed;
    int64_t i = index - 1;
    if (i >= a.count) {
        // Only the first element too many is reported. With a count of 3, the fourth gives i = 3
        // and the message; the fifth gives i = 4 and is passed over silently.
        if (i == a.count) {
            Utf8 t;
            t.ascii("more than ");
            t.number(a.count);
            t.ascii(" elements");
            say(*this, LOAD_ERROR, LOAD_RANGE, place, depth - 1, t);
        }
        return pass_over();
    }
    begin_value(a.type, a.flag, a.text_size, a.nested, a.address + i * a.stride);
}

void LoadSink::start_in_replay(LoadFrame& parent, const char16* name) noexcept {
    const ReplayState& r = parent.replay;
    if (!is_element(name)) {
        if (r.report_foreign) return refuse(LOAD_NESTING, "expected \"element\", found \"", name, "\"");
        return pass_over();
    }
    // Without a slot there is nowhere to write the element, so it is passed over without a
    // message.
    if (!r.slot) return pass_over();
    begin_entry(r.nested, r.type, r.size, r.slot);
}

void LoadSink::start(const char16* name, const char16* const* attributes, LoadPlace place) noexcept {
    assert(skip >= 0);
    // Starts are counted while passing over, so that the end that brings skip to 0 belongs to the
    // element that was refused.
    if (skip) {
        ++skip;
        return;
    }
    if (recording) return record_start(name, attributes, place);
    if (depth == 0) return start_top(name, attributes, place);
    assert(depth <= frame_capacity && names_length <= names_capacity);
    LoadFrame* parent = &frames[depth - 1];
    const int64_t name_length = t16_length(name);
    const bool entry = is_element(name, name_length);
    // Only children named "element" are counted, from 1. This is done before push(), which may
    // move the frames and leave `parent` dangling.
    const int64_t index = entry ? ++parent->elements : 0;
    const char16* key = entry ? attribute(attributes, u"key") : nullptr;
    push(name, key, index, place, name_length);
    if (skip) return;
    const int64_t at = depth - 1;
    if (attributes && attributes[0]) instance_attributes(attributes, place, at);
    // Fetched again because push() may have moved the frames; the parent is now the second from
    // the top.
    parent = &frames[depth - 2];
    const uint8_t role = parent->role;
    if (role == ROLE_RECORD) return start_in_record(*parent, name, name_length);
    if (role == ROLE_VALUE) return start_in_value(*parent, name);
    if (role == ROLE_ARRAY_LOAD) return start_in_replay(*parent, name);
    if (role != ROLE_MAP && role != ROLE_LIST && role != ROLE_FIXED && role != ROLE_NO_ARRAY)
        return pass_over();
    // The others hold only "element" children.
    if (!entry) return refuse(LOAD_NESTING, "expected \"element\", found \"", name, "\"");
    switch (role) {
        case ROLE_MAP:
            if (!key) {
                error_at(LOAD_MALFORMED, at, "map entry without a \"key\" attribute");
                return pass_over();
            }
            return map_entry(*parent, key);
        case ROLE_LIST:
            return start_in_list(*parent);
        case ROLE_FIXED:
            return start_in_fixed(*parent, index, place);
        default:  // ROLE_NO_ARRAY
            // Reported at the first entry only; the others would repeat the same cause.
            if (index == 1) error_at(LOAD_NO_CONTAINER, at, "the array was not created (out of memory)");
            return pass_over();
    }
}

// ---- text -------------------------------------------------------------------------

void LoadSink::text(const char16* s, int64_t n) noexcept {
    if (skip || depth == 0 || n <= 0) return;
    // At depth 0 the text stands directly in the recorded array, not in one of its elements. It is
    // not recorded but goes on to the array's own frame and its check for stray text.
    if (recording && record_depth > 0) {
        // An event is written in parts: the length first, then n * 2 bytes of text. The second
        // part is left out when the first fails.
        record_event(EVENT_TEXT, &n, 8) && record_event(0, s, n * 2);
        return;
    }
    LoadFrame& f = frames[depth - 1];
    if (in_cdata && !cdata_nonblank) cdata_nonblank = nonblank(s, n);
    if (f.role == ROLE_VALUE) {
        if (f.value.dead) return;
        // A string is gathered in its own buffer because that block itself becomes the string in
        // end_value(). Other types share a buffer that is reused from value to value.
        const bool string = f.value.type == TYPE_STRING;
        char16*& into = string ? string_value : value;
        int64_t& capacity = string ? string_capacity : value_capacity;
        // Text may come in several pieces, each appended to the last. The extra unit is for the
        // terminator, which end_value() writes.
        if (!reserve(&into, &capacity, value_length + n + 1)) {
            f.value.dead = true;
            no_memory(depth - 1);
            return;
        }
        std::memcpy(into + value_length, s, static_cast<size_t>(n) * 2);
        value_length += n;
        return;
    }
    // CDATA is left out here, as cdata_end() notes each section by itself and it would otherwise
    // be reported twice.
    if (!in_cdata && !f.text_nonblank) f.text_nonblank = nonblank(s, n);
}

void LoadSink::text_place(LoadPlace place) noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record_event(EVENT_PLACE, &place.line, 8);
        record_event(0, &place.column, 8);
        return;
    }
    LoadFrame& f = frames[depth - 1];
    // Only the first text's place is kept, since a message about the value points to where it
    // begins.
    if (f.text_at.line == 0) f.text_at = place;
}

void LoadSink::cdata_start(LoadPlace place) noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record_event(EVENT_CDATA, &place.line, 8);
        record_event(0, &place.column, 8);
        return;
    }
    in_cdata = true;
    cdata_nonblank = false;
    cdata_place = place;
}

void LoadSink::cdata_end() noexcept {
    if (skip || depth == 0) return;
    if (recording && record_depth > 0) {
        record_event(EVENT_CDATA_END, nullptr, 0);
        return;
    }
    in_cdata = false;
    // A blank section is no content: it gives no place and no error.
    if (!cdata_nonblank) return;
    LoadFrame& f = frames[depth - 1];
    // A value may hold CDATA, so only the place of its first nonblank section is noted; the return
    // below then leaves it out of the errors.
    if (f.cdata_at.line == 0 && f.role == ROLE_VALUE) f.cdata_at = cdata_place;
    if (!f.checks_text) return;
    if (f.cdata_at.line == 0) f.cdata_at = cdata_place;
    // Held back until the element ends, when end_text_checks() reports each one. Without room to
    // note the place, the error is at least counted.
    if (reserve(&cdata_errors, &cdata_error_capacity, cdata_error_count + 1)) {
        cdata_errors[cdata_error_count++] = cdata_place;
    } else {
        lost_error();
    }
}

// ---- element ends, by the element's role ----------------------------------------

void LoadSink::end() noexcept {
    assert(skip >= 0);
    if (skip) {
        --skip;
        return;
    }
    if (depth == 0) return;
    if (recording) {
        // Above 0 the end belongs to an element inside the recorded array and is stored like its
        // start. At 0 the array itself ends: recording stops, and end_array() below takes over.
        if (record_depth > 0) {
            --record_depth;
            record_event(EVENT_END, nullptr, 0);
            return;
        }
        recording = false;
        // The recorded array is the top frame: nothing is pushed while recording.
        assert(frames[depth - 1].role == ROLE_ARRAY);
    }
    LoadFrame& f = frames[depth - 1];
    switch (f.role) {
        case ROLE_VALUE: end_value(f); break;
        case ROLE_RECORD: end_record(f); break;
        case ROLE_MAP: end_map(f); break;
        case ROLE_ARRAY: end_array(f); break;
        case ROLE_FIXED: end_fixed(f); break;
        default: break;
    }
    // Replaying an array may have moved the frames.
    end_text_checks(frames[depth - 1]);
    // Last, because the end functions and the text checks still need the frame for their messages.
    pop();
}

// Text and CDATA sections where an element was expected.
void LoadSink::end_text_checks(LoadFrame& f) noexcept {
    if (!f.checks_text) return;
    // However many pieces of stray text there were, they give one message, while each CDATA
    // section below gets its own, with the path of its unnamed node.
    if (f.text_nonblank) {
        const char t[] = "text where an element was expected";
        problem(LOAD_ERROR, LOAD_NESTING, value_place(f), depth - 1, false, nullptr, t, sizeof t - 1);
    }
    for (int64_t i = f.cdata_errors_from; i < cdata_error_count; ++i) {
        const char t[] = "text where an element was expected";
        problem(LOAD_ERROR, LOAD_NESTING, cdata_errors[i], depth - 1, true, nullptr, t, sizeof t - 1);
    }
}

void LoadSink::end_value(LoadFrame& f) noexcept {
    const ValueState& v = f.value;
    if (v.dead) return;
    const int64_t at = depth - 1;
    if (v.type == TYPE_STRING) {
        // The gathered block becomes the string; a text too long for a
        // string variable is refused as assigning it would be.
        if (value_length >= INT32_MAX || !reserve(&string_value, &string_capacity, value_length + 1))
            return no_memory(at);
        string_value[value_length] = 0;
        // A text gathered from many pieces may have twice the room it needs;
        // the record keeps only a little more than its text (and the larger
        // block when giving the rest back fails).
        if (string_capacity > value_length + 1 + 16) {
            if (void* fitted = heap_resize(string_value, static_cast<uint64_t>(value_length + 1) * 2))
                string_value = static_cast<char16*>(fitted);
        }
        auto* variable = reinterpret_cast<StringVar*>(v.address);
        // The variable's old string is freed before the new one is stored. The block now belongs
        // to the record, so the sink forgets it and the next string starts a new one.
        heap_free(variable->get());
        *variable = string_value;
        string_value = nullptr;
        string_capacity = 0;
        return;
    }
    // Needed even for an empty element: no text may have arrived, and read_value() is still given
    // a terminated string.
    if (!reserve(&value, &value_capacity, value_length + 1)) return no_memory(at);
    value[value_length] = 0;
    Utf8 why;
    // 0 means the value was read. Any other result is the number of the problem, with its
    // explanation in `why`.
    const int32_t kind = read_value(value, v.type, v.flag, v.size, v.address, why);
    if (kind != 0) say(*this, LOAD_ERROR, static_cast<LoadProblem>(kind), value_place(f), at, why);
}

void LoadSink::end_record(LoadFrame& f) noexcept {
    const LoadMemberTable* t = f.record.members;
    const uint64_t* seen = f.record.seen_big ? f.record.seen_big : &f.record.seen_small;
    for (int32_t i = 0; i < t->count; ++i) {
        // The bit was set when the element started, so a member whose value was given but wrong is
        // not also called missing.
        if (seen[i >> 6] & (uint64_t{1} << (i & 63))) continue;
        const LoadMember& m = t->members[i];
        // A member of a map or list that was not created is an error even
        // when it is not given: the record would differ from its start state.
        if ((m.kind == MEMBER_MAP || m.kind == MEMBER_LIST) &&
            !load_unaligned<void*>(f.record.record + m.offset)) {
            error_at(LOAD_NO_CONTAINER, depth - 1, "a container of the record was not created (out of memory)");
            continue;
        }
        Utf8 text;
        text.ascii("missing element \"");
        text.latin1(m.element, m.length);
        text.ascii("\"; it keeps its start value");
        // The missing member has no frame of its own. The record's place is used, and the member's
        // name is appended to the record's path.
        say(*this, LOAD_WARNING, LOAD_MISSING, f.place, depth - 1, text, m.name);
    }
}

void LoadSink::end_fixed(LoadFrame& f) noexcept {
    // Elements beyond the count are included in f.elements, so a surplus never looks like a
    // shortage.
    if (f.elements >= f.fixed.count) return;
    Utf8 t;
    t.number(f.elements);
    t.ascii(" of ");
    t.number(f.fixed.count);
    t.ascii(" elements given; the others keep their start values");
    say(*this, LOAD_WARNING, LOAD_MISSING, f.place, depth - 1, t);
}

// ---- the load's end ---------------------------------------------------------------

int32_t LoadSink::close(bool discard) noexcept {
    // An input that ended early leaves frames open.
    while (depth > 0) {
        // pop() does not touch map_depth, so the level of a map left open is given back here.
        if (frames[depth - 1].role == ROLE_MAP) --map_depth;
        pop();
    }
    // Each open map held one level.
    assert(map_depth == 0);
    skip = 0;
    recording = false;
    // A load is all or nothing: a single error empties the target, including the parts that were
    // read correctly. Warnings do not.
    if (errors || discard) {
        switch (target.kind) {
            case LOAD_RECORD:
                // The order matters: what the record holds is released while its pointers are
                // still there, then the bytes are zeroed, and only then is the start state built.
                if (target.layout) layout_free(target.target, target.layout);
                if (target.record_size > 0) std::memset(target.target, 0, static_cast<size_t>(target.record_size));
                if (target.layout) layout_init(target.target, target.layout);
                break;
            case LOAD_MAP: map_clear(static_cast<HashMap*>(target.target)); break;
            case LOAD_LIST: list_clear(static_cast<LinkedList*>(target.target)); break;
            default: array_free(load_unaligned<void*>(target.target)); break;
        }
    }
    // A discarded load leaves no trace in the report: its messages are freed and the counts return
    // to the marks set in open(). Earlier messages stay.
    if (report && discard) {
        for (int32_t i = first_message; i < report->count; ++i) {
            heap_free(report->messages[i].path);
            heap_free(report->messages[i].text);
        }
        report->count = first_message;
        report->errors = first_errors;
        report->warnings = first_warnings;
        report->lost = first_lost;
    } else if (report) {
        // Places must be resolved before sorting, which compares lines and columns.
        if (resolve && report->count > first_message &&
            !resolve(resolve_user, report->messages + first_message, report->count - first_message)) {
            static constexpr char UNPLACED[] =
                "messages without a line and column: their places could not be found (out of memory)";
            // A warning leaves `errors` unchanged, so failing to find the places does not turn a
            // good load into a failed one after the target has been kept.
            problem(LOAD_WARNING, LOAD_NO_MEMORY, LoadPlace{}, -1, false, nullptr, UNPLACED,
                    sizeof UNPLACED - 1);
        }
        // Only this load's messages are sorted; those of earlier loads stay ahead of them.
        sort_messages(report->messages + first_message, report->count - first_message);
    }
    return errors == 0 && !discard ? 1 : 0;
}

// Open frames are popped first, while the frame array still exists, because pop() frees the blocks
// their roles own. The target is not touched here; emptying it is the work of close().
LoadSink::~LoadSink() {
    while (depth > 0) pop();
    heap_free(frames);
    heap_free(names);
    heap_free(value);
    heap_free(string_value);
    heap_free(cdata_errors);
    // The blocks of each table go before the array that holds their pointers, and likewise for the
    // levels below.
    for (int32_t i = 0; i < table_count; ++i) {
        heap_free(tables[i].members);
        heap_free(tables[i].slots);
        heap_free(tables[i].units);
    }
    heap_free(tables);
    for (int32_t i = 0; i < level_count; ++i) {
        heap_free(levels[i].keys);
        heap_free(levels[i].tails);
    }
    heap_free(levels);
}

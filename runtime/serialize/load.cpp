// The document walker: a parsed element given to the loader as the events a
// parse of its markup would give, and the loads over a document.
#include "runtime/serialize/load.h"

#include "runtime/serialize/detail/load_state.h"
#include "runtime/xml/parser.h"

using namespace load_detail;

namespace {

// Gives the loader the events a parse of `top`'s markup would give.
// Elements the loader passes over are not entered.
struct TreeFeed {
    LoadSink& sink;
    const char16** attributes = nullptr;
    int64_t attribute_capacity = 0;
    struct Open {
        const XmlNode* node;
        const XmlNode* next;  // the child to give next
        int64_t taken, length;  // units of its text given, and all of them
    };
    Open* open = nullptr;
    int64_t depth = 0, capacity = 0;

    ~TreeFeed() {
        heap_free(attributes);
        heap_free(open);
    }

    // False, with nothing given, when the element's attributes cannot be.
    bool start(const XmlNode* node) noexcept {
        int64_t count = node->attribute_count.get();
        const char16* const* pairs = nullptr;
        if (count > 0 && !reserve(&attributes, &attribute_capacity, 2 * count + 1)) return false;
        if (count > 0) {
            for (int64_t i = 0; i < count; ++i) {
                const char16* name = xml_attribute_name(node, static_cast<int32_t>(i));
                const char16* value = xml_attribute_value(node, static_cast<int32_t>(i));
                attributes[2 * i] = name ? name : u"";
                attributes[2 * i + 1] = value ? value : u"";
            }
            attributes[2 * count] = nullptr;
            pairs = attributes;
        }
        LoadPlace place{};
        xml_node_position(node, &place.line, &place.column);
        const char16* name = node->name.get();
        sink.start(name ? name : u"", pairs, place);
        LoadPlace text{};
        if (xml_text_position(node, &text.line, &text.column)) sink.text_place(text);
        return true;
    }

    // False when the loader passes over the element (it has ended it).
    bool enter(const XmlNode* node) noexcept {
        if (!start(node)) {
            // Given without its attributes it would read as another element
            // (a map entry without its key): an error of memory, unless the
            // loader passes over it anyway.
            if (sink.skip > 0) return false;
            if (sink.depth > 0) {
                sink.no_memory(sink.depth - 1);
            } else {
                sink.lost_error();
            }
            return false;
        }
        if (sink.skip > 0) {
            sink.end();
            return false;
        }
        if (!reserve(&open, &capacity, depth + 1)) {
            // The rest of it cannot be given; the load fails.
            sink.lost_error();
            sink.end();
            return false;
        }
        open[depth++] = Open{node, node->first_child.get(), 0, t16_length(node->text.get())};
        return true;
    }

    // The open elements are kept in an array on the heap, so a deep tree does not use up the call
    // stack. Each turn gives one child of the innermost element or, when none is left, the rest of
    // its text and its end.
    void run(const XmlNode* top) noexcept {
        if (!enter(top)) return;
        while (depth > 0) {
            Open& o = open[depth - 1];
            const char16* own = o.node->text.get();
            const XmlNode* c = o.next;
            if (!c) {
                if (o.length > o.taken) sink.text(own + o.taken, o.length - o.taken);
                --depth;
                sink.end();
                continue;
            }
            o.next = c->next.get();
            // The number of text units between the previous child and this one, limited to what is
            // left. For the text "abcd" with children at 1 and 2, the sink gets "a", the first
            // child, "bc", the second child, then "d".
            int64_t run = c->offset.get() < 0 ? 0 : c->offset.get();
            if (run > o.length - o.taken) run = o.length - o.taken;
            if (run > 0) sink.text(own + o.taken, run);
            o.taken += run;
            if (c->kind.get() == NODE_ELEMENT) {
                // This may move the array of open elements, so `o` must not be used after it;
                // `next` and `taken` were brought up to date before.
                enter(c);
            } else if (c->kind.get() == NODE_CDATA) {
                // A CDATA child is given in one piece. Children of other kinds give no event of
                // their own, but the text before them has been passed on above.
                LoadPlace place{};
                xml_node_position(c, &place.line, &place.column);
                sink.cdata_start(place);
                sink.text(c->text.get() ? c->text.get() : u"", t16_length(c->text.get()));
                sink.cdata_end();
            }
        }
    }
};

int32_t load_tree(const XmlNode* element, const LoadTarget& target, LoadReport* report) noexcept {
    LoadSink sink;
    sink.open(target, report);
    // Only an element can be the one insertion made.
    if (element->kind.get() != NODE_ELEMENT) sink.failed_top = true;
    {
        TreeFeed feed{sink};
        feed.run(element);
    }
    return sink.close(false);
}

}  // namespace


// Loads a record in place. A null element, record or schema gives 0 before anything is touched, so
// neither the record nor the report changes. A `record_size` of 0 turns off the size check and the
// clearing after an error, and a schema with strings or containers needs `layout`.
int32_t load_record(const XmlNode* element, void* record, int64_t record_size,
                    const RecordSchema* schema, const RecordLayout* layout,
                    LoadReport* report) noexcept {
    if (!element || !record || !schema) return 0;
    return load_tree(element, LoadTarget{LOAD_RECORD, record, record_size, schema, layout}, report);
}

int32_t load_map(const XmlNode* element, HashMap* map, const RecordSchema* schema,
                 LoadReport* report) noexcept {
    if (!element || !map) return 0;
    // The map has to exist already, and entries it holds are kept when the load succeeds; a key
    // among them counts as a duplicate. After an error the whole map is cleared, the earlier
    // entries included.
    return load_tree(element, LoadTarget{LOAD_MAP, map, 0, schema, nullptr}, report);
}

int32_t load_list(const XmlNode* element, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report) noexcept {
    if (!element || !list) return 0;
    return load_tree(element, LoadTarget{LOAD_LIST, list, 0, schema, nullptr}, report);
}

// `owner_cell` is the variable that holds the array's address. For an array with several
// dimensions the sizes are written behind that address, so the cell needs room for them too. The
// array must exist already for its elements to be loaded, since its header supplies their type.
int32_t load_array(const XmlNode* element, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report) noexcept {
    if (!element || !owner_cell) return 0;
    return load_tree(element, LoadTarget{LOAD_ARRAY, owner_cell, 0, schema, nullptr}, report);
}

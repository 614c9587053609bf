// The formatter with every flag and step, against the model formatter of
// xml_model.h. The input builds a tree (nodes of every kind, texts full of
// blanks and line breaks, children at chosen offsets in their parents'
// texts, chains of elements up to 200 levels deep), then formats it one or
// more times. After each format the runtime's tree must equal the model's,
// texts and offsets exactly, the newline kind must be the model's, and the
// composed document must equal the model's composition.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/xml_model.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"

namespace {

constexpr char16 alphabet[] = {u' ', u' ', u'\t', u'\r', u'\n', u'\n', u'\r', u'\n', u'a', u'b', u'<', u'&', 0xE9};

model::u16 make_text(Input& in, size_t most) {
    size_t n = in.byte() % (most + 1);
    model::u16 s;
    for (size_t i = 0; i < n; ++i) s += alphabet[in.byte() % (sizeof alphabet / sizeof alphabet[0])];
    return s;
}

struct Pair {
    XmlNode* x;
    model::Node* m;
};

int64_t depth_of(const model::Node* m) {
    int64_t d = 0;
    for (; m->parent; m = m->parent) ++d;
    return d;
}

// Gives the children of a node offsets that together cover at most its
// text (or, now and then, any offsets at all).
void place_children(Pair p, Input& in) {
    const int64_t length = static_cast<int64_t>(p.m->text.size());
    const bool wild = in.byte() % 16 == 0;
    int64_t left = length;
    size_t i = 0;
    for (XmlNode* k = p.x->first_child.get(); k; k = k->next.get(), ++i) {
        int32_t offset;
        if (wild) {
            offset = static_cast<int8_t>(in.byte());
        } else {
            offset = static_cast<int32_t>(left == 0 ? 0 : in.byte() % (left + 1));
            left -= offset;
        }
        k->offset = offset;
        p.m->children[i]->offset = offset;
    }
}

void check_same(XmlDocument* doc, const model::Document& m) {
    CHECK(model::same_tree(doc->root.get(), m.root.get()));
    CHECK(doc->newline_kind.get() == m.newline_kind);
}

void check_compose(const model::Document& m, int32_t flags) {
    ws_set_position(0);
    xml_compose_with_flags(0, flags, 0);
    const StringWorkspace& ws = ws_state();
    const char16* p = ws_address(0);
    size_t units = static_cast<size_t>(ws.top) / 2;
    CHECK(p[units] == 0);
    CHECK(model::u16(p, units) == model::compose16(m, flags));
    ws_set_position(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ws_init();
    xml_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    XmlDocument* doc = xml_create_document(0);
    CHECK(doc != nullptr);
    model::Document m;
    Pair cur{doc->root.get(), m.root.get()};
    int64_t nodes = 0;

    while (in.size > 0) {
        uint8_t op = in.byte();
        switch (op % 9) {
        case 0:
        case 1: {
            // a child of the current node at the end, the start or after a child
            if (nodes > 2000) break;
            uint8_t k = in.byte();
            NodeKind kind = static_cast<NodeKind>(k % 8 < 4 ? NODE_ELEMENT : k % 8 - 2);
            model::u16 name = k & 0x80 ? u"n" : u"item";
            uint8_t where = in.byte();
            size_t count = cur.m->children.size();
            size_t at = where % 3 == 0 || count == 0 ? count : where % 3 == 1 ? 0 : 1 + where / 3 % count;
            NodePosition position = at == count ? NodePosition(POSITION_LAST)
                                    : at == 0   ? NodePosition(POSITION_FIRST)
                                                : NodePosition(nullptr);
            if (at != count && at != 0) {
                XmlNode* after = cur.x->first_child.get();
                for (size_t i = 1; i < at; ++i) after = after->next.get();
                position = NodePosition(after);
            }
            bool refused = kind == NODE_ELEMENT && cur.m->kind == NODE_ROOT && [&] {
                for (auto& c : cur.m->children)
                    if (c->kind == NODE_ELEMENT) return true;
                return false;
            }();
            XmlNode* node = xml_create_node(cur.x, name.c_str(), position, kind);
            if (refused) {
                CHECK(node == nullptr);
                break;
            }
            CHECK(node != nullptr);
            ++nodes;
            model::Node* mn = cur.m->add(kind, name, at);
            model::u16 text = make_text(in, 12);
            if (!text.empty() || in.byte() & 1) {
                xml_set_text(node, text.c_str());
                mn->text = text;
            }
            if (kind == NODE_ELEMENT && (k & 0x40)) {
                xml_set_attribute(node, u"k", u"v<\"\n");
                mn->attributes.emplace_back(u"k", u"v<\"\n");
            }
            break;
        }
        case 2: {
            // down into an element child
            if (cur.m->children.empty()) break;
            size_t i = in.byte() % cur.m->children.size();
            if (cur.m->children[i]->kind != NODE_ELEMENT) break;
            XmlNode* x = cur.x->first_child.get();
            for (size_t j = 0; j < i; ++j) x = x->next.get();
            cur = {x, cur.m->children[i].get()};
            break;
        }
        case 3:
            if (cur.m->parent) cur = {cur.x->parent.get(), cur.m->parent};
            break;
        case 4: {
            model::u16 text = make_text(in, 24);
            xml_set_text(cur.x, text.c_str());
            cur.m->text = text;
            break;
        }
        case 5:
            place_children(cur, in);
            break;
        case 6: {
            // a chain of elements, each the only child of the one before
            int n = 1 + in.byte() % 128;
            if (depth_of(cur.m) + n > 200 || cur.m->kind == NODE_ROOT) break;
            model::u16 text = make_text(in, 4);
            for (int i = 0; i < n; ++i) {
                XmlNode* x = xml_create_node(cur.x, u"d", POSITION_LAST, NODE_ELEMENT);
                CHECK(x != nullptr);
                model::Node* mn = cur.m->add(NODE_ELEMENT, u"d", cur.m->children.size());
                xml_set_text(x, text.c_str());
                mn->text = text;
                cur = {x, mn};
            }
            nodes += n;
            break;
        }
        case 7: {
            uint32_t flags = in.byte();
            flags |= (in.byte() & 3u) << 8;  // FORMAT_REINDENT, FORMAT_INDENT
            int32_t step = in.byte() % 10 - 1;
            bool sound = model::offsets_sound(m.root.get());
            xml_format_step(0, flags, step);
            if (sound) {
                model::format(m, flags, step);
                check_same(doc, m);
            } else {
                // The outcome is open; only the newline kind is settled.
                model::Document scratch;
                scratch.newline_kind = m.newline_kind;
                model::format(scratch, flags, step);
                CHECK(doc->newline_kind.get() == scratch.newline_kind);
                m.root = model::mirror(doc->root.get());
                m.newline_kind = scratch.newline_kind;
                m.values_kept = scratch.values_kept;
                cur = {doc->root.get(), m.root.get()};
            }
            check_compose(m, in.byte() % 8);
            break;
        }
        case 8:
            m.standalone = in.byte() % 4 - 1;
            doc->standalone = m.standalone;
            break;
        }
    }
    check_compose(m, 0);
    xml_free_document(0);
    return 0;
}

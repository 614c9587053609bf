// The XML model, formatter and composer driven by a little program read from
// the input: nodes of every kind created at various positions, texts with
// line breaks and blanks, attributes, unlinking, documents made again and
// freed, formatting with any flags and step, composing with any flags.
//
// Checked after every step: the tree's links; the composed text against the
// composer of xml_model.h run on a copy of the tree, terminated at the
// workspace top; formatting against the model's formatter, texts and
// offsets exactly. When a heap request was made to fail, formatting must
// still keep every character that is not whitespace, and every child, in its
// place (the tree's text with whitespace removed stays the same), and the
// whitespace pass alone never lengthens a text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/xml_model.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/objects/registry.h"
#include "runtime/files/file.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"

namespace {

constexpr char16 alphabet[] = {u' ', u'\t', u'\r', u'\n', u'\r', u'\n', u'a', u'b', u'<', u'>',
                               u'&', u'"', u'\'', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xFFFF, u'I', u'D'};

std::u16string make_text(Input& in) {
    uint8_t head = in.byte();
    std::u16string s;
    if (head == 0xFF) {
        // Longer than the composer's first region.
        s.assign(3000, u'x');
        s[in.byte()] = u'\n';
        return s;
    }
    size_t n = head % 12;
    for (size_t i = 0; i < n; ++i) s += alphabet[in.byte() % (sizeof alphabet / sizeof alphabet[0])];
    return s;
}

// Documents live in four slots: numbers 0 to 2 and one made with OBJECT_ANY,
// which is named by its address.
struct Slot {
    int64_t number = -1;  // -1: none
    std::vector<XmlNode*> nodes;
};
Slot slots[4];

std::u16string str(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

bool is_blank_or_break(char16 u) { return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n'; }

std::u16string strip(const std::u16string& s) {
    std::u16string out;
    for (char16 u : s)
        if (!is_blank_or_break(u)) out += u;
    return out;
}

// Walks the content of a root or element node: the parent's text in runs
// cut at the children's offsets. Used only for the whitespace-free
// signature; the composed text is checked against the model's composer.
template <class Run, class Child>
void walk_content(const XmlNode* node, Run run, Child child) {
    std::u16string text = str(node->text.get());
    size_t length = text.size(), p = 0;
    for (XmlNode* k = node->first_child.get(); k; k = k->next.get()) {
        int32_t offset = k->offset.get();
        if (offset > 0 && p < length) {
            run(text.substr(p, offset));
            p += offset;
        }
        child(k);
    }
    if (p < length) run(text.substr(p));
}

// The model of a runtime document: its tree copied, composed and formatted
// by xml_model.h.
model::Document model_of(XmlDocument* doc) {
    model::Document m;
    m.root = model::mirror(doc->root.get());
    m.standalone = doc->standalone.get();
    m.newline_kind = doc->newline_kind.get();
    m.values_kept = doc->values_kept.get() != 0;
    return m;
}

// A writer of its own, outside the workspace: a heap region that grows by a
// given number of bytes, or refuses to grow after a given number of times.
struct OwnWriter {
    XmlWriter writer;
    int32_t step;
    int32_t growths_left;
};
OwnWriter own;

// Set while one step runs with a heap request made to fail: operations may
// then answer null or leave a field null, but must stay sound.
bool failing = false;

int32_t own_grow(XmlWriter* w) noexcept {
    if (own.growths_left-- == 0) return 0;
    size_t used = w->cur - w->start;
    size_t size = used + w->room + own.step;
    auto* bigger = static_cast<unsigned char*>(malloc(size));
    memcpy(bigger, w->start, used);
    free(w->start);
    w->start = bigger;
    w->cur = bigger + used;
    w->room = static_cast<int32_t>(size - used);
    return 1;
}

// Composes in UTF-8 or single bytes through xml_write_document with a
// writer of its own, whose region is exactly as large as it says.
void check_write_document(int64_t number, Input& in) {
    XmlDocument* doc = xml_document(number);
    if (!doc) return;
    int32_t encoding = (in.byte() & 1) ? 2 : 24;
    int32_t flags = in.byte() % 8;
    int32_t first = in.byte() % 32;
    own.step = 16 + in.byte() * 4;  // always more than the largest single write
    own.growths_left = (in.byte() % 8 == 0) ? in.byte() % 4 : -1;
    own.writer = XmlWriter{};
    own.writer.start = static_cast<unsigned char*>(malloc(first));
    own.writer.cur = own.writer.start;
    own.writer.room = first;
    own.writer.grow = own_grow;
    int32_t ok = xml_write_document(doc, &own.writer, encoding, flags);
    std::string got(reinterpret_cast<char*>(own.writer.start), own.writer.cur - own.writer.start);
    free(own.writer.start);

    model::Sink want;
    want.encoding = encoding;
    model::compose(want, model_of(doc), flags, first);
    if (ok && got != want.bytes && getenv("FUZZ_VERBOSE"))
        fprintf(stderr, "encoding %d flags %d\n got: %s\nwant: %s\n", encoding, flags, got.c_str(),
                want.bytes.c_str());
    if (ok) {
        CHECK(!want.failed && got == want.bytes);
    } else {
        // A text the encoding cannot hold fails after the bytes before it.
        CHECK((failing || own.growths_left < 0 || want.failed) && want.bytes.compare(0, got.size(), got) == 0);
        CHECK(xml_failed(number));
    }
}

// One node (and its subtree) written on its own in UTF-8, as the model
// composes the copy of that node.
void check_write_node(Slot& slot, Input& in) {
    if (slot.nodes.empty()) return;
    XmlNode* node = slot.nodes[in.byte() % slot.nodes.size()];
    own.step = 64;
    own.growths_left = -1;
    own.writer = XmlWriter{};
    own.writer.start = static_cast<unsigned char*>(malloc(16));
    own.writer.cur = own.writer.start;
    own.writer.room = 16;
    own.writer.grow = own_grow;
    own.writer.encode = xml_encode_utf8;
    int32_t ok = xml_write_node(node, &own.writer);
    std::string got(reinterpret_cast<char*>(own.writer.start), own.writer.cur - own.writer.start);
    free(own.writer.start);
    model::Sink want;
    want.encoding = 2;
    if (const XmlDocument* doc = xml_document(node->document.get())) want.newline_kind = doc->newline_kind.get();
    auto copy = model::mirror(node);
    model::compose_node(want, copy.get());
    CHECK(ok == 1 || failing || want.failed);
    if (ok) CHECK(!want.failed && got == want.bytes);
}

// Composes straight into a numbered file (on an anonymous memory file) in
// any encoding; the file must then hold the model's bytes (UTF-16 as units
// in memory order).
void check_compose_to_file(int64_t number, Input& in) {
    XmlDocument* doc = xml_document(number);
    uint8_t e = in.byte();
    int32_t encoding = e % 4 == 0 ? 2 : e % 4 == 1 ? 24 : e % 4 == 2 ? 25 : 0;
    int32_t flags = in.byte() % 8;
    int fd = memfd_create("xml_fuzz", 0);
    CHECK(fd >= 0);
    FILE* stream = fdopen(dup(fd), "w+");
    CHECK(stream != nullptr);
    file_buffer_size = (e & 0x80) ? 4096 : 1 + in.byte() % 64;
    if (file_attach(7, stream, FileAccess::create, (e & 0x40) ? FILE_UTF16 : 0) == 0) {
        CHECK(failing);  // no file object when heap requests fail
        fclose(stream);
        close(fd);
        return;
    }
    int32_t ok = xml_compose_to_file(number, 7, encoding, flags);
    CHECK(file_close_checked(7, nullptr) == 1);
    off_t size = lseek(fd, 0, SEEK_END);
    std::string got(static_cast<size_t>(size), '\0');
    CHECK(pread(fd, got.data(), got.size(), 0) == size);
    if (e & 0x20) {
        // read back from its path: a document, or an error that says where
        XmlParseError error{};
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        XmlDocument* parsed = xml_parse_file(5, path.c_str(), &error);
        CHECK((parsed != nullptr) == (error.code == 0));
        if (parsed) xml_free_document(5);
    }
    close(fd);
    if (!doc) {
        CHECK(ok == 0 && got.empty());
        return;
    }
    model::Sink want;
    want.encoding = encoding != 0 ? encoding : (e & 0x40) ? 25 : 2;
    model::compose(want, model_of(doc), flags, 4096);
    if (!ok) {
        CHECK((failing || want.failed) && xml_failed(number));
        return;
    }
    CHECK(!want.failed);
    if (want.encoding == 25)
        want.bytes.assign(reinterpret_cast<const char*>(want.units.data()), 2 * want.units.size());
    CHECK(got == want.bytes);
}

// The tree with its whitespace removed, each child marked where it stands.
void signature(std::u16string& out, const XmlNode* node) {
    out += char16(0xF000 + node->kind.get());
    out += str(node->name.get()) + u'\x01';
    for (int32_t i = 0; i < node->attribute_count.get(); ++i)
        out += str(xml_attribute_name(node, i)) + u'\x02' + str(xml_attribute_value(node, i)) + u'\x02';
    NodeKind kind = node->kind.get();
    if (kind == NODE_ROOT || kind == NODE_ELEMENT) {
        walk_content(node, [&](const std::u16string& run) { out += strip(run); },
                     [&](const XmlNode* k) { signature(out, k); });
    } else {
        out += strip(str(node->text.get()));
    }
    out += u'\x03';
}

// Every child's offsets stay within its parent's text.
bool offsets_within(const XmlNode* node) {
    int64_t sum = 0;
    for (XmlNode* k = node->first_child.get(); k; k = k->next.get()) {
        if (k->offset.get() < 0) return false;
        sum += k->offset.get();
        if (!offsets_within(k)) return false;
    }
    return sum <= static_cast<int64_t>(str(node->text.get()).size());
}

int64_t text_units(const XmlNode* node) {
    int64_t n = static_cast<int64_t>(str(node->text.get()).size());
    for (XmlNode* k = node->first_child.get(); k; k = k->next.get()) n += text_units(k);
    return n;
}

void check_links(const XmlNode* node, int64_t document) {
    CHECK(node->document.get() == document);
    const XmlNode* prev = nullptr;
    for (XmlNode* k = node->first_child.get(); k; k = k->next.get()) {
        CHECK(node->kind.get() == NODE_ROOT || node->kind.get() == NODE_ELEMENT);
        CHECK(k->parent.get() == node);
        CHECK(k->prev.get() == prev);
        CHECK(k->kind.get() != NODE_ROOT);
        check_links(k, document);
        prev = k;
    }
}

void check_document(const Slot& slot) {
    XmlDocument* doc = xml_document(slot.number);
    CHECK(doc != nullptr);
    XmlNode* root = doc->root.get();
    CHECK(root == xml_root(slot.number));
    check_links(root, slot.number);
    int elements = 0;
    for (XmlNode* k = root->first_child.get(); k; k = k->next.get())
        if (k->kind.get() == NODE_ELEMENT) ++elements;
    XmlNode* root_element = doc->root_element.get();
    if (root_element) {
        CHECK(elements == 1);
        CHECK(root_element->parent.get() == root && root_element->kind.get() == NODE_ELEMENT);
    }
}

void check_compose(int64_t number, int32_t flags, Input& in) {
    ws_set_position(0);
    int pad = in.byte() % 4;
    for (int i = 0; i < pad; ++i) ws_append_text(u"pad");
    int32_t position = ws_position();
    xml_compose_with_flags(number, flags, position);
    const StringWorkspace& ws = ws_state();
    CHECK(ws.top >= position);
    const char16* p = ws_address(position);
    size_t units = static_cast<size_t>(ws.top - position) / 2;
    CHECK(p[units] == 0);
    std::u16string got(p, units);

    model::Sink want;
    XmlDocument* doc = xml_document(number);
    if (doc) model::compose(want, model_of(doc), flags, 4096);
    if (want.failed) CHECK(got.empty() && xml_failed(number));
    else CHECK(got == want.units || (failing && got.empty()));
    ws_set_position(0);
}

void check_format(int64_t number, uint32_t flags, int32_t step) {
    XmlDocument* doc = xml_document(number);
    if (!doc) {
        xml_format_step(number, flags, step);
        return;
    }
    XmlNode* root = doc->root.get();
    bool sound = offsets_within(root);  // otherwise the outcome is open
    std::u16string before;
    signature(before, root);
    model::Document expected = model_of(doc);
    int64_t units_before = text_units(root);
    int32_t kind_before = doc->newline_kind.get();

    xml_format_step(number, flags, step);

    int32_t kind = (flags & FORMAT_CRLF)  ? NEWLINE_CRLF
                   : (flags & FORMAT_LF)  ? NEWLINE_LF
                   : (flags & FORMAT_CR)  ? NEWLINE_CR
                   : kind_before == 0     ? NEWLINE_LF
                                          : kind_before;
    CHECK(doc->newline_kind.get() == kind);
    if (!sound) return;
    if (!failing) {
        model::format(expected, flags, step);
        CHECK(model::same_tree(root, expected.root.get()));
    }
    CHECK(offsets_within(root));
    std::u16string after;
    signature(after, root);
    CHECK(after == before);
    if ((flags & (FORMAT_CRLF | FORMAT_LAYOUT | FORMAT_REINDENT)) == 0) CHECK(text_units(root) <= units_before);
}

XmlNode* pick(Slot& slot, Input& in) {
    if (slot.nodes.empty()) return nullptr;
    return slot.nodes[in.byte() % slot.nodes.size()];
}

void forget(Slot& slot) {
    slot.number = -1;
    slot.nodes.clear();
}

void make_document(Slot& slot, int index, Input& in) {
    // A numbered slot made again frees the old document through the registry.
    XmlDocument* doc = xml_create_document(index < 3 ? index : OBJECT_ANY);
    slot.nodes.clear();
    if (!doc) {
        CHECK(failing);
        slot.number = -1;
        return;
    }
    slot.number = index < 3 ? index : reinterpret_cast<int64_t>(doc);
    slot.nodes.push_back(doc->root.get());
    // No operation sets it; the composer writes it for 0 and 1.
    doc->standalone = in.byte() % 4 - 1;
}

}  // namespace

// One-time set-up, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ws_init();
    xml_init();
    file_init();
    CHECK(xml_documents() != nullptr && xml_node_pool() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    make_document(slots[0], 0, in);

    while (in.size > 0) {
        uint8_t op = in.byte();
        int index = in.byte() % 4;
        Slot& slot = slots[index];
        if (op >= 0xF0) {
            // the step's n-th heap request fails, and with `persistent` all after it
            uint8_t n = in.byte();
            heap_fail_at(n % 32, n & 0x80);
            failing = true;
            op = in.byte();
        }
        if (slot.number == -1 && op % 10 < 6) make_document(slot, index, in);
        if (slot.number == -1 && op % 10 < 6) op = 9;  // its document could not be made
        switch (op % 10) {
        case 0:
        case 1: {
            XmlNode* parent = pick(slot, in);
            uint8_t k = in.byte();
            NodeKind kind = static_cast<NodeKind>(k % 8);
            std::u16string name = make_text(in);
            uint8_t where = in.byte() % 4;
            NodePosition position = where == 0   ? NodePosition(POSITION_LAST)
                                    : where == 1 ? NodePosition(POSITION_FIRST)
                                                 : NodePosition(pick(slot, in));
            const char16* n = (k & 8) ? nullptr : name.c_str();
            // the element forms: at a position, and appended
            XmlNode* node = kind != NODE_ELEMENT || !(k & 0x10) ? xml_create_node(parent, n, position, kind)
                            : where == 0                         ? xml_append_element(parent, n)
                                                                 : xml_create_element(parent, n, position);
            if (kind == NODE_ROOT) CHECK(node == nullptr);
            // a refusal or a failure marks the document
            if (!node && kind != NODE_ROOT && xml_document(parent->document.get()))
                CHECK(xml_failed(parent->document.get()));
            if (node) {
                CHECK(node->kind.get() == kind);
                slot.nodes.push_back(node);
            }
            break;
        }
        case 2: {
            std::u16string text = make_text(in);
            XmlNode* node = pick(slot, in);
            Text16 stored = xml_set_text(node, text.c_str());
            CHECK(str(stored) == text || (failing && stored == nullptr));
            if (!stored) CHECK(xml_failed(node->document.get()));
            break;
        }
        case 3: {
            XmlNode* node = pick(slot, in);
            std::u16string name = make_text(in);
            std::u16string value = make_text(in);
            if (name.size() > 2) name.resize(2);  // so that names repeat
            int16_t count = node->attribute_count.get();
            intptr_t result = xml_set_attribute(node, name.c_str(), value.c_str());
            const bool named = t16_is_xml_name(name.data(), static_cast<int64_t>(name.size()), true);
            if (node->kind.get() != NODE_ELEMENT) {
                CHECK(node->attribute_count.get() == count);
            } else if (!named) {
                // a name a file cannot hold is refused and marks the document
                CHECK(result == 0 && node->attribute_count.get() == count && xml_failed(node->document.get()));
            } else if (node->attribute_count.get() == count) {
                // replaced, or refused when memory ran out
                CHECK(str(reinterpret_cast<Text16>(result)) == value || (failing && result == 0));
            } else {
                CHECK(result == count + 1);
            }
            break;
        }
        case 4: {
            XmlNode* node = pick(slot, in);
            if (node->kind.get() == NODE_ROOT) {
                xml_delete_node(node);  // refused
                CHECK(xml_root(slot.number) == node);
            } else if (op & 0x80) {
                // Deleted with its subtree; the nodes unlinked from it before
                // stay, with stale links that must never be followed.
                std::vector<XmlNode*> gone{node};
                for (size_t i = 0; i < gone.size(); ++i)
                    for (XmlNode* k = gone[i]->first_child.get(); k; k = k->next.get()) gone.push_back(k);
                xml_delete_node(node);
                std::erase_if(slot.nodes, [&](XmlNode* n) {
                    return std::find(gone.begin(), gone.end(), n) != gone.end();
                });
            } else {
                xml_unlink_node(node);
            }
            break;
        }
        case 5: {
            std::u16string name = make_text(in);
            xml_set_name(pick(slot, in), name.c_str());
            break;
        }
        case 6: {
            uint32_t flags = in.byte();
            flags |= (in.byte() & 1u) << 8;
            int32_t step = in.byte() % 10 - 1;
            int64_t number = slot.number == -1 ? index : slot.number;
            check_format(number, flags, step);
            break;
        }
        case 7: {
            int32_t flags = in.byte() % 8;
            check_compose(slot.number == -1 ? index : slot.number, flags, in);
            break;
        }
        case 8:
            if (op & 0x80) check_write_node(slot, in);
            else if (op & 0x40) check_compose_to_file(slot.number == -1 ? index : slot.number, in);
            else check_write_document(slot.number, in);
            break;
        case 9:
            if (slot.number != -1) {
                xml_free_document(slot.number);
                CHECK(xml_document(slot.number) == nullptr);
                forget(slot);
            }
            break;
        }
        heap_fail_off();
        failing = false;
        for (Slot& s : slots)
            if (s.number != -1) check_document(s);
    }

    for (Slot& s : slots) {
        if (s.number != -1) check_compose(s.number, 0, in);
        forget(s);
    }
    xml_free_document(OBJECT_ANY);
    return 0;
}

#include "runtime/xml/document.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/objects/block_pool.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/composer.h"
#include "support/xml_fixture.h"

namespace {

using DocumentTest = XmlFixture;

// Blocks of the node pool currently handed out.
int64_t nodes_in_use() {
    int64_t n = 0;
    BlockPool* pool = xml_node_pool();
    for (PoolChunk* list : {pool->open_chunks, pool->full_chunks})
        for (PoolChunk* c = list; c; c = c->next) n += c->handed_out - c->free_count;
    return n;
}

std::u16string str(const char16* text) { return text ? std::u16string(text) : u"<null>"; }

// Short texts share the document's pages; a text this long takes a page of
// its own, so copying it is a heap request of its own.
const std::u16string LONG(20000, u'l');

// The children's names in order, checking the back links on the way.
std::u16string children(const XmlNode* parent) {
    std::u16string names;
    const XmlNode* prev = nullptr;
    for (XmlNode* c = parent->first_child.get(); c; c = c->next.get()) {
        EXPECT_EQ(c->prev.get(), prev);
        EXPECT_EQ(c->parent.get(), parent);
        names += str(c->name.get());
        prev = c;
    }
    return names;
}

TEST_F(DocumentTest, NewDocumentHasEmptyRootAndDefaults) {
    XmlDocument* doc = xml_create_document(0);
    ASSERT_NE(doc, nullptr);
    XmlNode* root = xml_root(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(doc->root.get(), root);
    EXPECT_EQ(doc->live.get(), 1u);
    EXPECT_EQ(doc->mode.get(), 2);
    EXPECT_EQ(doc->standalone.get(), -1);
    EXPECT_EQ(doc->newline_kind.get(), 2);
    EXPECT_EQ(doc->root_element.get(), nullptr);
    EXPECT_EQ(doc->extra_blocks.get(), nullptr);
    EXPECT_EQ(doc->parser.get(), nullptr);
    EXPECT_EQ(root->kind.get(), NODE_ROOT);
    EXPECT_EQ(root->first_child.get(), nullptr);
    EXPECT_EQ(root->parent.get(), nullptr);
    EXPECT_EQ(root->text.get(), nullptr);
    EXPECT_EQ(root->name.get(), nullptr);
    EXPECT_EQ(root->id_index.get(), -1);
    EXPECT_EQ(root->document.get(), 0);
}

TEST_F(DocumentTest, UnknownNumbersAnswerNull) {
    ASSERT_NE(xml_create_document(2), nullptr);
    for (int64_t number : {int64_t{0}, int64_t{7}, int64_t{1} << 40, OBJECT_ANY, int64_t{-9}}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(xml_root(number), nullptr);
        EXPECT_EQ(xml_document(number), nullptr);
        xml_free_document(number == OBJECT_ANY ? 99 : number);
    }
    EXPECT_NE(xml_root(2), nullptr);
    EXPECT_EQ(xml_create_document(-2), nullptr);

    // A parent whose document is gone (or never was) gets no children.
    XmlNode orphan{};
    orphan.kind = NODE_ELEMENT;
    orphan.document = 5;
    EXPECT_EQ(xml_append_element(&orphan, u"x"), nullptr);
    EXPECT_EQ(xml_append_element(nullptr, u"x"), nullptr);
    xml_free_document(2);
    EXPECT_EQ(xml_root(2), nullptr);
}

TEST_F(DocumentTest, CreatingANumberAgainFreesTheOldTree) {
    XmlDocument* first = xml_create_document(0);
    XmlNode* cfg = xml_append_element(xml_root(0), u"cfg");
    xml_set_text(cfg, u"old");
    xml_set_attribute(cfg, u"a", u"1");
    xml_append_element(cfg, u"child");
    EXPECT_EQ(nodes_in_use(), 3);

    XmlDocument* second = xml_create_document(0);
    EXPECT_EQ(second, first);  // the registry keeps number 0 in one place
    XmlNode* root = xml_root(0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->first_child.get(), nullptr);
    EXPECT_EQ(second->root_element.get(), nullptr);
    EXPECT_EQ(nodes_in_use(), 1);
    EXPECT_NE(xml_append_element(root, u"cfg"), nullptr);
}

TEST_F(DocumentTest, AnyDocumentIsNamedByItsAddress) {
    XmlDocument* doc = xml_create_document(OBJECT_ANY);
    ASSERT_NE(doc, nullptr);
    auto id = reinterpret_cast<intptr_t>(doc);
    EXPECT_EQ(registry_get(xml_documents(), id), doc);
    XmlNode* root = doc->root.get();
    EXPECT_EQ(root->document.get(), id);
    XmlNode* e = xml_append_element(root, u"e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->document.get(), id);
    EXPECT_EQ(xml_root(id), root);
    xml_free_document(id);
    EXPECT_EQ(xml_document(id), nullptr);
    EXPECT_EQ(nodes_in_use(), 0);
}

TEST_F(DocumentTest, OneRootElementUntilItIsUnlinked) {
    XmlDocument* doc = xml_create_document(0);
    XmlNode* root = xml_root(0);
    XmlNode* first = xml_append_element(root, u"first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(doc->root_element.get(), first);
    EXPECT_EQ(xml_append_element(root, u"second"), nullptr);
    EXPECT_EQ(xml_create_node(root, u"x", POSITION_FIRST, NODE_ROOT), nullptr);
    EXPECT_NE(xml_create_node(root, nullptr, POSITION_LAST, NODE_COMMENT), nullptr);
    EXPECT_NE(xml_create_node(root, u"tgt", POSITION_FIRST, NODE_PI), nullptr);
    EXPECT_NE(xml_append_element(first, u"inner"), nullptr);

    xml_unlink_node(first);
    EXPECT_EQ(doc->root_element.get(), nullptr);
    EXPECT_EQ(children(root), u"tgt<null>");
    // The unlinked node keeps its links, but is out of the tree for good.
    EXPECT_EQ(first->parent.get(), root);
    XmlNode* again = xml_append_element(root, u"again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(doc->root_element.get(), again);
    xml_unlink_node(first);  // a second unlink must not touch the new list
    EXPECT_EQ(children(root), u"tgt<null>again");
    EXPECT_EQ(doc->root_element.get(), again);

    // Nodes cannot hang below a comment.
    XmlNode* comment = root->first_child.get()->next.get();
    EXPECT_EQ(xml_append_element(comment, u"x"), nullptr);
    EXPECT_EQ(comment->first_child.get(), nullptr);
    // The unlinked subtree goes with the document (LeakSanitizer checks).
    xml_free_document(0);
    EXPECT_EQ(nodes_in_use(), 0);
}

TEST_F(DocumentTest, PositionsPlaceNewChildren) {
    xml_create_document(0);
    XmlNode* p = xml_append_element(xml_root(0), u"p");
    XmlNode* a = xml_create_element(p, u"a", POSITION_LAST);
    xml_create_element(p, u"b", POSITION_LAST);
    xml_create_element(p, u"c", POSITION_FIRST);
    EXPECT_EQ(children(p), u"cab");

    xml_create_element(p, u"d", a);  // directly after a
    XmlNode* other = xml_append_element(a, u"o");
    xml_create_element(p, u"e", other);  // not a child of p: appended
    xml_create_element(p, u"f", nullptr);  // the null node means first
    EXPECT_EQ(children(p), u"fcadbe");

    XmlNode* d = a->next.get();
    xml_unlink_node(d);
    xml_create_element(p, u"g", d);  // an unlinked node no longer names a place
    EXPECT_EQ(children(p), u"fcabeg");
    EXPECT_EQ(children(a), u"o");
}

TEST_F(DocumentTest, AppendingToOneParentKeepsOrder) {
    // Appends are served from the last appended node, which must not go
    // stale when it is unlinked or when the tree changes around it.
    xml_create_document(0);
    XmlNode* p = xml_append_element(xml_root(0), u"p");
    std::u16string expected;
    for (char16 c = u'a'; c <= u'z'; ++c) {
        const char16 name[] = {c, 0};
        XmlNode* n = xml_append_element(p, name);
        if (c == u'm') {
            xml_unlink_node(n);
            xml_append_element(n, u"below");
        } else {
            expected += c;
        }
        if (c == u'q') xml_append_element(p->first_child.get(), u"nested");
    }
    EXPECT_EQ(children(p), expected);
}

TEST_F(DocumentTest, AppendingAfterEntriesWithSubtreesKeepsOrder) {
    // Each entry grows a subtree before the next is appended, so the last
    // appended node lies levels below the parent's last child; once it lies
    // in an unlinked subtree it must not be trusted.
    xml_create_document(0);
    XmlNode* p = xml_append_element(xml_root(0), u"p");
    for (char16 c = u'a'; c <= u'e'; ++c) {
        const char16 name[] = {c, 0};
        XmlNode* entry = xml_append_element(p, name);
        XmlNode* member = xml_append_element(entry, u"m");
        xml_append_element(xml_append_element(member, u"v"), u"w");
        if (c == u'c') xml_unlink_node(entry);
    }
    EXPECT_EQ(children(p), u"abde");
}

TEST_F(DocumentTest, AttributesReplaceByExactName) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    EXPECT_EQ(xml_set_attribute(e, u"key", u"1"), 1);
    intptr_t replaced = xml_set_attribute(e, u"key", u"2");
    EXPECT_EQ(reinterpret_cast<Text16>(replaced), xml_attribute_value(e, 0));
    EXPECT_EQ(str(xml_attribute_value(e, 0)), u"2");
    EXPECT_EQ(xml_set_attribute(e, u"Key", nullptr), 2);
    EXPECT_EQ(str(xml_attribute_value(e, 1)), u"");
    EXPECT_EQ(e->attribute_count.get(), 2);

    XmlNode* comment = xml_create_node(e, nullptr, POSITION_LAST, NODE_COMMENT);
    xml_set_attribute(comment, u"a", u"b");
    EXPECT_EQ(comment->attribute_count.get(), 0);
    EXPECT_EQ(comment->attributes.get(), nullptr);
}

TEST_F(DocumentTest, IdIndexFollowsTheLatestIdPair) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    struct Step {
        const char16* name;
        int16_t id_index;
    } steps[] = {{u"a", -1}, {u"id", 1}, {u"b", 1}, {u"ID", 3}, {u"id", 3}, {u"iD", 4}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name, s.name + t16_length(s.name)));
        xml_set_attribute(e, s.name, u"v");
        EXPECT_EQ(e->id_index.get(), s.id_index);
    }
    EXPECT_EQ(e->attribute_count.get(), 5);  // the second "id" replaced a value
}

TEST_F(DocumentTest, AttributeArrayGrowsFourPairsAtATime) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    const int16_t spare[] = {3, 2, 1, 0, 3, 2, 1, 0, 3};
    const uint64_t room[] = {4, 4, 4, 4, 8, 8, 8, 8, 12};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const char16 name[] = {static_cast<char16>(u'a' + i), 0};
        EXPECT_EQ(xml_set_attribute(e, name, name), i + 1);
        EXPECT_EQ(e->spare_pairs.get(), spare[i]);
        EXPECT_EQ(mem_length(e->attributes.get()), room[i] * sizeof(XmlAttribute));
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(xml_attribute_name(e, i)[0], u'a' + i);
}

TEST_F(DocumentTest, FailedGrowthLeavesThePairsIntact) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    for (const char16* name : {u"a", u"b", u"c", u"d"}) xml_set_attribute(e, name, u"v");
    XmlAttribute* before = e->attributes.get();

    heap_fail_at(0, false);  // the resize of the array
    EXPECT_EQ(xml_set_attribute(e, u"x", u"y"), 0);
    EXPECT_EQ(e->attributes.get(), before);
    EXPECT_EQ(e->attribute_count.get(), 4);
    EXPECT_EQ(e->spare_pairs.get(), 0);
    EXPECT_EQ(str(xml_attribute_name(e, 3)), u"d");

    // A copy that fails still counts its pair.
    heap_fail_at(1, false);  // resize succeeds, the name copy fails
    EXPECT_EQ(xml_set_attribute(e, LONG.c_str(), u"y"), 5);
    EXPECT_EQ(xml_attribute_name(e, 4), nullptr);
    EXPECT_EQ(str(xml_attribute_value(e, 4)), u"y");

    // A count that cannot record another pair refuses it as well.
    XmlNode* full = xml_append_element(e, u"full");
    full->attributes = static_cast<XmlAttribute*>(mem_alloc(INT16_MAX * sizeof(XmlAttribute)));
    full->attribute_count = INT16_MAX;
    EXPECT_EQ(xml_set_attribute(full, u"x", u"y"), 0);
    EXPECT_EQ(full->attribute_count.get(), INT16_MAX);
    EXPECT_EQ(mem_length(full->attributes.get()), INT16_MAX * sizeof(XmlAttribute));
}

TEST_F(DocumentTest, RegistryFailureGivesTheRootNodeBack) {
    xml_create_document(0);  // the pool now has a chunk, so taking a node needs no heap
    heap_fail_at(0, false);  // the registry's block for the new document
    EXPECT_EQ(xml_create_document(OBJECT_ANY), nullptr);
    EXPECT_EQ(nodes_in_use(), 1);
}

TEST_F(DocumentTest, BorrowedBlocksAreNeverFreedOrResized) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    // Storage the node does not own: addresses that are not multiples of 8,
    // and an array of pairs at an odd address.
    alignas(8) char16 texts[16] = {0, u'b', u'o', u'r', u'r', u'o', u'w', 0};
    Text16 borrowed = texts + 1;
    alignas(8) unsigned char pairs_storage[1 + sizeof(XmlAttribute)];
    auto* pairs = reinterpret_cast<XmlAttribute*>(pairs_storage + 1);
    XmlAttribute pair;
    pair.name = borrowed;
    pair.value = borrowed;
    std::memcpy(pairs, &pair, sizeof pair);
    e->attributes = pairs;
    e->attribute_count = 1;
    e->text = borrowed;

    xml_set_attribute(e, u"borrow", u"mine");  // replaces the borrowed value
    EXPECT_EQ(str(xml_attribute_value(e, 0)), u"mine");
    EXPECT_EQ(str(borrowed), u"borrow");
    EXPECT_EQ(xml_set_attribute(e, u"n", u"v"), 2);  // new owned array
    EXPECT_NE(e->attributes.get(), pairs);
    EXPECT_EQ(xml_attribute_name(e, 0), borrowed);
    EXPECT_EQ(load_unaligned<Text16>(pairs_storage + 1), borrowed);  // old array left alone
    EXPECT_EQ(str(xml_set_text(e, u"own")), u"own");
    EXPECT_EQ(str(borrowed), u"borrow");
    // Freeing the tree frees only what is owned (ASan would see a bad free).
}

TEST_F(DocumentTest, NamesAndTexts) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    EXPECT_EQ(str(e->name.get()), u"e");
    xml_set_name(e, u"renamed");
    EXPECT_EQ(str(e->name.get()), u"renamed");

    Text16 empty = xml_set_text(e, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    xml_set_text(e, u"first");
    xml_set_text(e, u"second");  // every replaced block is freed once
    EXPECT_EQ(str(xml_set_text(e, e->text.get())), u"second");  // its own text again

    XmlNode* comment = xml_create_node(e, u"ignored", POSITION_LAST, NODE_COMMENT);
    EXPECT_EQ(comment->name.get(), nullptr);
    xml_set_name(comment, u"x");
    EXPECT_EQ(comment->name.get(), nullptr);
    EXPECT_EQ(str(xml_set_text(comment, u"note")), u"note");
    XmlNode* pi = xml_create_node(e, u"tgt", POSITION_LAST, NODE_PI);
    EXPECT_EQ(str(pi->name.get()), u"tgt");

    heap_fail_at(0, false);
    EXPECT_EQ(xml_set_text(e, LONG.c_str()), nullptr);
    EXPECT_EQ(e->text.get(), nullptr);
}

TEST_F(DocumentTest, FailureMarkIsStickyPerDocument) {
    EXPECT_NE(xml_failed(0), 0);  // no such document
    xml_mark_failed(nullptr);
    XmlDocument* any = xml_create_document(OBJECT_ANY);
    auto any_id = reinterpret_cast<intptr_t>(any);
    XmlNode* other = xml_append_element(any->root.get(), u"other");

    // Each step fails one operation on document 0 and must mark it, and
    // only it; the document is made anew before each step.
    struct Case {
        const char* what;
        void (*fail)(XmlNode* root, XmlNode* e);
    };
    const Case cases[] = {
        {"node from the pool", [](XmlNode*, XmlNode* e) {
             // Comments need no heap of their own, so the first null is the
             // pool that could not take a new chunk.
             heap_fail_at(0, true);
             int made = 0;
             while (made < 4096 && xml_create_node(e, nullptr, POSITION_LAST, NODE_COMMENT)) ++made;
             EXPECT_LT(made, 4096);
         }},
        {"second root element", [](XmlNode* root, XmlNode*) {
             EXPECT_EQ(xml_append_element(root, u"second"), nullptr);
         }},
        {"child of a comment", [](XmlNode*, XmlNode* e) {
             XmlNode* comment = xml_create_node(e, nullptr, POSITION_LAST, NODE_COMMENT);
             EXPECT_EQ(xml_append_element(comment, u"x"), nullptr);
         }},
        {"name copy", [](XmlNode*, XmlNode* e) {
             heap_fail_at(0, false);
             xml_set_name(e, LONG.c_str());
         }},
        {"text copy", [](XmlNode*, XmlNode* e) {
             heap_fail_at(0, false);
             EXPECT_EQ(xml_set_text(e, LONG.c_str()), nullptr);
         }},
        {"attribute array", [](XmlNode*, XmlNode* e) {
             heap_fail_at(0, false);
             EXPECT_EQ(xml_set_attribute(e, u"a", u"v"), 0);
         }},
        {"attribute value copy", [](XmlNode*, XmlNode* e) {
             heap_fail_at(1, false);  // the array, then the value (the name shares a page)
             EXPECT_EQ(xml_set_attribute(e, u"a", LONG.c_str()), 1);
         }},
        {"replaced attribute value", [](XmlNode*, XmlNode* e) {
             xml_set_attribute(e, u"a", u"v");
             heap_fail_at(0, false);
             EXPECT_EQ(xml_set_attribute(e, u"a", LONG.c_str()), 0);
         }},
        {"attribute on a comment", [](XmlNode*, XmlNode* e) {
             XmlNode* comment = xml_create_node(e, nullptr, POSITION_LAST, NODE_COMMENT);
             EXPECT_EQ(xml_set_attribute(comment, u"a", u"v"), 0);
         }},
        // Names a file cannot hold: refused, nothing changes. A prefixed
        // name (as parsed files have them) and a supplementary character
        // are names.
        {"element named with a blank", [](XmlNode*, XmlNode* e) {
             EXPECT_NE(xml_append_element(e, u"p:q\U00010000"), nullptr);
             EXPECT_EQ(xml_append_element(e, u"my rec"), nullptr);
             EXPECT_EQ(e->first_child.get()->next.get(), nullptr);
         }},
        {"element without a name", [](XmlNode*, XmlNode* e) {
             EXPECT_EQ(xml_create_node(e, nullptr, POSITION_FIRST, NODE_ELEMENT), nullptr);
             EXPECT_EQ(e->first_child.get(), nullptr);
         }},
        {"element named by a lone surrogate", [](XmlNode*, XmlNode* e) {
             EXPECT_EQ(xml_create_element(e, u"a\xD800", POSITION_LAST), nullptr);
         }},
        {"renamed to a digit first", [](XmlNode*, XmlNode* e) {
             xml_set_name(e, u"1e");
             EXPECT_EQ(str(e->name.get()), u"e");
         }},
        {"attribute named with a blank", [](XmlNode*, XmlNode* e) {
             EXPECT_EQ(xml_set_attribute(e, u"xmlns:p", u"urn:x"), 1);
             EXPECT_EQ(xml_set_attribute(e, u"a b", u"v"), 0);
             EXPECT_EQ(e->attribute_count.get(), 1);
         }},
        {"attribute without a name", [](XmlNode*, XmlNode* e) {
             EXPECT_EQ(xml_set_attribute(e, nullptr, u"v"), 0);
             EXPECT_EQ(xml_set_attribute(e, u"", u"v"), 0);
             EXPECT_EQ(e->attribute_count.get(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml_create_document(0);
        XmlNode* root = xml_root(0);
        XmlNode* e = xml_append_element(root, u"e");
        xml_set_text(e, u"fine");
        EXPECT_EQ(xml_failed(0), 0);
        c.fail(root, e);
        heap_fail_off();
        EXPECT_NE(xml_failed(0), 0);
        xml_set_text(e, u"later success");  // the mark stays
        EXPECT_NE(xml_failed(0), 0);
        EXPECT_EQ(xml_failed(any_id), 0);
    }

    xml_mark_failed(other);  // a caller's own mark, on an unnumbered document
    EXPECT_NE(xml_failed(any_id), 0);
    xml_create_document(0);  // a new document starts clean
    EXPECT_EQ(xml_failed(0), 0);
    xml_free_document(0);
    EXPECT_NE(xml_failed(0), 0);
}

// The texts a document's nodes get are slots of the document's pages, 2
// past a multiple of 8, so nothing but the document frees one; the pages go
// with the document (LeakSanitizer checks that nothing stays behind).
TEST_F(DocumentTest, TextsShareTheDocumentsPages) {
    xml_create_document(0);
    XmlNode* p = xml_append_element(xml_root(0), u"p");
    struct Expected {
        XmlNode* node;
        std::u16string text;
        std::u16string value;
    };
    std::vector<Expected> expected;
    for (int i = 0; i < 3000; ++i) {
        // Lengths 0 to 40 fill several pages; every 500th text is long.
        const std::u16string text =
            i % 500 == 0 ? LONG : std::u16string(static_cast<size_t>(i % 41), static_cast<char16>(u'a' + i % 26));
        XmlNode* e = xml_append_element(p, u"e");
        xml_set_text(e, text.c_str());
        xml_set_attribute(e, u"k", text.c_str());
        expected.push_back({e, text, text});
    }
    xml_set_text(expected[7].node, u"replaced");
    expected[7].text = u"replaced";
    for (const Expected& x : expected) {
        ASSERT_EQ(str(x.node->text.get()), x.text);
        ASSERT_EQ(str(xml_attribute_value(x.node, 0)), x.value);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(x.node->text.get()) % 8, 2u);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(x.node->name.get()) % 8, 2u);
    }
    EXPECT_EQ(xml_failed(0), 0);
    xml_free_document(0);

    // Pages filled to their last bytes by texts of one size each: the last
    // text of a page must end inside it (AddressSanitizer watches the end).
    for (size_t length = 0; length < 12; ++length) {
        SCOPED_TRACE(length);
        xml_create_document(0);
        XmlNode* e = xml_append_element(xml_root(0), u"e");
        const std::u16string text(length, u'q');
        for (int i = 0; i < 20000; ++i) ASSERT_EQ(str(xml_set_text(e, text.c_str())), text);
        xml_free_document(0);
    }
}

TEST_F(DocumentTest, FreeingReleasesParserAndExtraBlocks) {
    XmlDocument* doc = xml_create_document(3);
    doc->parser = XML_ParserCreate(nullptr);
    ASSERT_NE(doc->parser.get(), nullptr);
    void* older = mem_alloc(32);
    void* newer = mem_alloc(16);
    store_unaligned<void*>(newer, older);
    doc->extra_blocks = newer;
    xml_free_document(3);  // LeakSanitizer reports anything left
    EXPECT_EQ(xml_document(3), nullptr);
}

// Names, texts and pairs not at a multiple of 8 are taken as they are and
// never freed by the node; 8-aligned ones are copied. LeakSanitizer and the
// allocator's checks report a borrowed block that is freed, or a copy lost.
TEST_F(DocumentTest, BorrowingFormsTakeUnalignedTextsAndCopyOthers) {
    ASSERT_NE(xml_create_document(0), nullptr);
    XmlNode* root = xml_root(0);
    alignas(8) char16 store[32] = {};
    char16* name = store + 1;  // 2 bytes past a multiple of 8
    char16* text = store + 9;
    std::memcpy(name, u"held", 10);
    std::memcpy(text, u"body", 10);
    XmlNode* e = xml_create_node_borrowing(root, name, POSITION_LAST, NODE_ELEMENT);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name.get(), name);
    EXPECT_EQ(xml_set_text_borrowing(e, text), text);
    EXPECT_EQ(e->text.get(), text);
    // Replacing a borrowed text frees nothing; an 8-aligned one is copied.
    alignas(8) const char16 aligned[] = u"copy";
    EXPECT_NE(xml_set_text_borrowing(e, aligned), aligned);
    EXPECT_EQ(str(e->text.get()), u"copy");
    EXPECT_EQ(xml_set_text_borrowing(e, text), text);  // and the copy is freed
    XmlNode* c = xml_create_node_borrowing(e, aligned, POSITION_LAST, NODE_ELEMENT);
    EXPECT_NE(c->name.get(), aligned);
    EXPECT_EQ(str(c->name.get()), u"copy");
    XmlNode* comment = xml_create_node_borrowing(e, name, POSITION_LAST, NODE_COMMENT);
    EXPECT_EQ(comment->name.get(), nullptr);

    // One borrowed pair; adding a second moves both into an owned array.
    auto* pairs = reinterpret_cast<XmlAttribute*>(store + 17);
    pairs[0].name = text;
    pairs[0].value = name;
    EXPECT_EQ(xml_adopt_attributes(c, pairs, 1), 1);
    EXPECT_EQ(xml_set_attribute(c, u"id", u"7"), 2);
    EXPECT_NE(c->attributes.get(), pairs);
    EXPECT_EQ(xml_attribute_name(c, 0), text);
    EXPECT_EQ(str(xml_attribute_value(c, 1)), u"7");
    EXPECT_EQ(c->id_index.get(), 1);
    EXPECT_EQ(xml_failed(0), 0);

    // Refused, each on a fresh node of a fresh document: attributes already
    // there, an owned array, no pairs, not an element.
    struct Refusal {
        const char* what;
        NodeKind kind;
        bool has_attribute;
        XmlAttribute* pairs;
        int16_t count;
    } refusals[] = {
        {"has attributes", NODE_ELEMENT, true, pairs, 1},
        {"owned array", NODE_ELEMENT, false, reinterpret_cast<XmlAttribute*>(store), 1},
        {"no pairs", NODE_ELEMENT, false, pairs, 0},
        {"comment", NODE_COMMENT, false, pairs, 1},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(xml_create_document(1), nullptr);
        XmlNode* node = xml_create_node(xml_root(1), u"f", POSITION_LAST, r.kind);
        if (r.has_attribute) xml_set_attribute(node, u"a", u"b");
        const int16_t before = node->attribute_count.get();
        EXPECT_EQ(xml_adopt_attributes(node, r.pairs, r.count), 0);
        EXPECT_EQ(node->attribute_count.get(), before);
        EXPECT_NE(xml_failed(1), 0);
    }
    xml_free_document(0);  // before `store` goes out of scope
}

TEST_F(DocumentTest, FreeAllReleasesEveryDocument) {
    xml_create_document(1);
    xml_append_element(xml_root(1), u"a");
    XmlDocument* any = xml_create_document(OBJECT_ANY);
    xml_append_element(any->root.get(), u"b");
    xml_create_document(OBJECT_ANY);
    xml_free_document(OBJECT_ANY);
    EXPECT_EQ(xml_root(1), nullptr);
    EXPECT_EQ(nodes_in_use(), 0);
}

// A name, text or value set again takes the old one's room when it fits
// and wastes little there, and moves to new room otherwise.
TEST_F(DocumentTest, TextsAreSetAgainInTheirOwnRoom) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    const std::u16string forty(40, u'f'), thirty(30, u'h'), ten(10, u't');
    struct Step {
        const char16* text;
        bool same_room;
    };
    const Step steps[] = {
        {forty.c_str(), false},  // first text: new room
        {forty.c_str(), true},   // the same length
        {thirty.c_str(), true},  // shorter, a quarter left over
        {ten.c_str(), false},    // more than half of the room left over
        {u"tiny", true},         // any text that fits a small room
        {forty.c_str(), false},  // longer than the room
        {LONG.c_str(), false},   // a page of its own
        {LONG.c_str(), true},
        {ten.c_str(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(str(step.text).size());
        Text16 before = e->text.get();
        Text16 after = xml_set_text(e, step.text);
        EXPECT_EQ(str(after), str(step.text));
        EXPECT_EQ(after == before, step.same_room);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(after) % 8, 2u);
    }
    // Its own text again, and a part of it: read before it is written over.
    xml_set_text(e, u"abcdef");
    EXPECT_EQ(str(xml_set_text(e, e->text.get())), u"abcdef");
    EXPECT_EQ(str(xml_set_text(e, e->text.get() + 2)), u"cdef");
    // An owned block (as the formatter leaves) is written over as well.
    auto* block = static_cast<Text16>(mem_alloc(2 * 41));
    e->text = block;
    EXPECT_EQ(xml_set_text(e, thirty.c_str()), block);
    // Names and attribute values follow the same rule; texts set in turn
    // for a long time keep to a page or two.
    xml_set_attribute(e, u"k", forty.c_str());
    Text16 value = xml_attribute_value(e, 0);
    for (int i = 0; i < 100000; ++i) {
        xml_set_name(e, i % 2 ? u"first" : u"second");
        xml_set_attribute(e, u"k", i % 2 ? forty.c_str() : thirty.c_str());
        xml_set_text(e, i % 3 ? ten.c_str() : forty.c_str());
    }
    EXPECT_EQ(xml_attribute_value(e, 0), value);
    EXPECT_LE(xml_document(0)->node_page_count.get(), 2);
    EXPECT_EQ(xml_failed(0), 0);
}

// xml_delete_node takes a node out of any list and frees its subtree with
// its texts at once; the pages its texts filled go back.
TEST_F(DocumentTest, DeletedNodesAndTheirTextsAreFreedAtOnce) {
    struct Case {
        const char* what;
        const char16* deleted;  // name of the child of r to delete
        bool unlink_first;
        const char16* left;
    };
    const Case cases[] = {
        {"first child", u"a", false, u"bc"},
        {"middle child", u"b", false, u"ac"},
        {"last child", u"c", false, u"ab"},
        {"an unlinked child", u"b", true, u"ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xml_create_document(0);
        XmlNode* r = xml_append_element(xml_root(0), u"r");
        const int64_t base_nodes = nodes_in_use();
        XmlNode* target = nullptr;
        for (const char16* name : {u"a", u"b", u"c"}) {
            XmlNode* k = xml_append_element(r, name);
            if (name[0] == c.deleted[0]) target = k;
        }
        // The target's subtree fills several pages with its texts.
        for (int i = 0; i < 3000; ++i) {
            XmlNode* d = xml_append_element(target, u"d");
            xml_set_text(d, LONG.c_str() + i % 50 * 100);
            xml_set_attribute(d, u"k", u"value");
        }
        const int32_t pages_before = xml_document(0)->node_page_count.get();
        if (c.unlink_first) xml_unlink_node(target);
        xml_delete_node(target);
        EXPECT_EQ(children(r), c.left);
        EXPECT_EQ(nodes_in_use(), base_nodes + 2);
        EXPECT_LT(xml_document(0)->node_page_count.get(), pages_before / 10);
        EXPECT_EQ(xml_document(0)->detached_count.get(), 0);
        // The list takes new children where it ends.
        xml_append_element(r, u"z");
        EXPECT_EQ(children(r), std::u16string(c.left) + u"z");
        EXPECT_EQ(xml_failed(0), 0);
    }
    // An unlinked node's old parent and neighbours deleted: its stale links
    // are never followed again (AddressSanitizer watches), neither as a
    // position, nor by unlinking or deleting it, nor by the append cache.
    xml_create_document(0);
    XmlNode* top = xml_append_element(xml_root(0), u"top");
    XmlNode* p = xml_append_element(top, u"p");
    XmlNode* a = xml_append_element(p, u"a");
    XmlNode* x = xml_append_element(p, u"x");
    xml_append_element(p, u"b");
    xml_unlink_node(x);
    xml_append_element(x, u"kept");  // the cache now names a child of x
    xml_delete_node(a);
    xml_delete_node(p);
    EXPECT_NE(xml_append_element(xml_append_element(top, u"q"), u"r"), nullptr);
    EXPECT_NE(xml_create_node(top, u"after", x, NODE_ELEMENT), nullptr);
    EXPECT_EQ(children(top), u"qafter");
    xml_unlink_node(x);
    EXPECT_EQ(children(x), u"kept");
    xml_delete_node(x);
    EXPECT_EQ(xml_document(0)->detached_count.get(), 0);

    // The root element may be made again once it is deleted; the root node
    // itself, and null, are refused.
    xml_create_document(0);
    XmlNode* root = xml_root(0);
    xml_delete_node(xml_append_element(root, u"first"));
    EXPECT_EQ(root->first_child.get(), nullptr);
    ASSERT_NE(xml_append_element(root, u"second"), nullptr);
    xml_delete_node(root);
    xml_delete_node(nullptr);
    EXPECT_EQ(xml_root(0), root);
    EXPECT_EQ(children(root), u"second");
    xml_free_document(0);
    EXPECT_EQ(nodes_in_use(), 0);
}

// A document in long use, every heap request of a round of edits made to
// fail in turn: each failure marks the document, and the tree stays whole:
// its links hold, every text reads, it composes, and freeing it leaves
// nothing behind (LeakSanitizer).
TEST_F(DocumentTest, EveryFailedRequestOfAnEditLeavesTheDocumentWhole) {
    auto edit = [](XmlNode* r) {
        XmlNode* e = r->first_child.get();
        xml_set_text(e, LONG.c_str());
        xml_set_text(e, u"back to short");
        xml_set_name(e, u"renamed");
        xml_set_attribute(e, u"k", LONG.c_str() + 10000);
        xml_set_attribute(e, u"new", u"pair");
        XmlNode* s = xml_append_element(r, u"sub");
        xml_set_text(xml_append_element(s, u"leaf"), u"leaf text");
        xml_set_attribute(s, u"a", u"b");
        xml_delete_node(r->first_child.get()->next.get());
        xml_delete_node(s);
    };
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        xml_create_document(0);
        XmlNode* r = xml_append_element(xml_root(0), u"r");
        for (int i = 0; i < 50; ++i) xml_set_text(xml_append_element(r, u"e"), u"entry text");
        xml_set_attribute(r->first_child.get(), u"k", u"v");
        ASSERT_EQ(xml_failed(0), 0);
        const int64_t before = heap_request_count();
        heap_fail_at(n, false);
        edit(r);
        const bool done = heap_request_count() - before <= n;
        heap_fail_off();
        EXPECT_EQ(xml_failed(0) != 0, !done);
        for (XmlNode* k = r->first_child.get(); k; k = k->next.get()) {
            EXPECT_EQ(k->parent.get(), r);
            if (XmlNode* next = k->next.get()) {
                EXPECT_EQ(next->prev.get(), k);
            }
            str(k->text.get());
            for (int32_t i = 0; i < k->attribute_count.get(); ++i) str(xml_attribute_value(k, i));
        }
        ws_push();
        const int32_t at = ws_pop();
        xml_compose(0, at);
        ws_set_position(at);
        xml_free_document(0);
        EXPECT_EQ(nodes_in_use(), 0);
        if (done) break;
    }
}

TEST_F(DocumentTest, DeepTreesAreFreedWithoutRecursion) {
    xml_create_document(0);
    XmlNode* node = xml_root(0);
    for (int i = 0; i < 300000; ++i) node = xml_append_element(node, u"d");
    ASSERT_NE(node, nullptr);
    xml_free_document(0);
    EXPECT_EQ(nodes_in_use(), 0);
}

TEST_F(DocumentTest, ExhaustedMemoryFailsCleanlyAtEveryRequest) {
    // Walk the failure point through building, composing and freeing a small
    // document; nothing may crash or leak, a failed creation is null, and a
    // composed text is either the whole document or its document is marked.
    auto build_and_compose = [](XmlDocument* doc) {
        XmlNode* e = xml_append_element(doc->root.get(), u"cfg");
        if (e) {
            xml_set_text(e, u"text & more");
            for (const char16* name : {u"a", u"b", u"c", u"d", u"ID", u"f"})
                xml_set_attribute(e, name, u"v");
            xml_append_element(e, u"child");
        }
        ws_push();
        int32_t at = ws_pop();
        xml_compose(0, at);
        EXPECT_EQ(ws_address(at)[(ws_position() - at) / 2], 0);
        std::u16string text(ws_address(at));
        ws_set_position(at);
        return text;
    };
    const std::u16string whole = build_and_compose(xml_create_document(0));
    xml_free_document(0);
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        int64_t before = heap_request_count();
        heap_fail_at(n, false);
        XmlDocument* doc = xml_create_document(0);
        if (doc) {
            std::u16string text = build_and_compose(doc);
            if (text != whole) {
                EXPECT_NE(xml_failed(0), 0) << std::string(text.begin(), text.end());
            }
        }
        bool done = heap_request_count() - before <= n;
        heap_fail_off();
        xml_free_document(0);
        EXPECT_EQ(nodes_in_use(), 0);
        if (done) break;
    }
}

}  // namespace

// Compositions of more than 1 GiB of 16-bit text (several GiB of memory;
// run one at a time under the `large` label).
#include "runtime/xml/composer.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/document.h"
#include "support/xml_fixture.h"

namespace {

using ComposerLargeTest = XmlFixture;

// Document 0 holding one element e whose text is `units` units of 'x'. The
// text is placed straight into the node (an owned block), not copied.
void build(int64_t units) {
    xml_create_document(0);
    XmlNode* e = xml_append_element(xml_root(0), u"e");
    auto* text = static_cast<char16*>(mem_alloc(static_cast<uint64_t>(units + 1) * 2));
    ASSERT_NE(text, nullptr);
    for (int64_t i = 0; i < units; ++i) text[i] = u'x';
    e->text = text;
}

TEST_F(ComposerLargeTest, TextAboveOneGibComposesWhole) {
    constexpr int64_t UNITS = 600'000'000;  // 1.2 GB of text
    build(UNITS);
    ws_push();
    const int32_t at = ws_pop();
    xml_compose_with_flags(0, COMPOSE_NO_DECLARATION, at);
    EXPECT_EQ(xml_failed(0), 0);
    ASSERT_EQ(ws_position() - at, 2 * (UNITS + 7));
    const char16* out = ws_address(at);
    EXPECT_EQ(std::u16string(out, 4), u"<e>x");
    EXPECT_EQ(std::u16string(out + UNITS + 2, 5), u"x</e>");
    EXPECT_EQ(out[UNITS + 7], 0);
    ws_set_position(at);
}

TEST_F(ComposerLargeTest, TextBeyondTheWorkspaceIsMarkedFailed) {
    constexpr int64_t UNITS = 1'100'000'000;  // 2.2 GB: more than the workspace can hold
    build(UNITS);
    ws_push();
    const int32_t at = ws_pop();
    xml_compose(0, at);
    EXPECT_NE(xml_failed(0), 0);
    EXPECT_EQ(ws_position(), at);
    EXPECT_EQ(ws_address(at)[0], 0);
}

}  // namespace

// A document kept and edited for a long time holds memory by what it holds
// now, not by its history: millions of names, texts and attribute values set
// again, and subtrees created and deleted, in one process whose peak RSS
// is compared with its RSS early on.
#include "runtime/xml/document.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/xml_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in AddressSanitizer's quarantine (256 MiB by default)
// before they are used again, which would count as held memory here.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }
#endif

namespace {

using DocumentLargeTest = XmlFixture;

// A field of /proc/self/status in KiB (VmRSS now, VmHWM the peak so far).
int64_t status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtoll(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

TEST_F(DocumentLargeTest, LongEditingHoldsMemoryByLiveContent) {
    ASSERT_NE(xml_create_document(0), nullptr);
    XmlNode* config = xml_append_element(xml_root(0), u"config");
    XmlNode* e = xml_append_element(config, u"e");
    // Two texts of about 40 characters in turn, as an editor would set them,
    // and lengths that do not fit each other's room, so texts are both
    // written in place and moved to new room.
    const std::u16string texts[] = {
        u"upstream 10.0.0.1:8080 weight=5 max_fails=3",
        u"upstream 10.0.0.2:8081 weight=1 max_fails=30",
        std::u16string(300, u'w'),
        u"short",
    };
    constexpr int64_t EDITS = 10'000'000;
    constexpr int64_t EVERY_SUBTREE = EDITS / 1'000'000;
    int64_t early_kib = 0;
    for (int64_t i = 0; i < EDITS; ++i) {
        const std::u16string& a = texts[i % 2 + (i / 1024 % 2) * 2];
        const std::u16string& b = texts[(i + 1) % 4];
        ASSERT_NE(xml_set_text(e, a.c_str()), nullptr);
        ASSERT_NE(xml_set_attribute(e, u"server", b.c_str()), 0);
        if (i % 64 == 0) xml_set_name(e, i % 128 ? u"e" : u"entry");
        if (i % EVERY_SUBTREE == 0) {
            // A small subtree: an element with an attribute, a text and a child.
            XmlNode* s = xml_append_element(config, u"upstream");
            xml_set_attribute(s, u"name", u"backend");
            xml_set_text(xml_append_element(s, u"host"), a.c_str());
            xml_create_node(s, nullptr, POSITION_LAST, NODE_COMMENT);
            xml_delete_node(s);
        }
        if (i + 1 == 10'000) early_kib = status_kib("VmRSS");
    }
    EXPECT_EQ(xml_failed(0), 0);
    EXPECT_EQ(config->first_child.get(), e);
    EXPECT_EQ(e->next.get(), nullptr);
    const int64_t peak_kib = status_kib("VmHWM");
    ASSERT_GT(early_kib, 0);
    EXPECT_LE(peak_kib, 2 * early_kib + 4096) << "RSS after 10,000 edits " << early_kib << " KiB";
    std::printf("RSS after 10,000 edits: %lld KiB; peak after %lld: %lld KiB\n",
                static_cast<long long>(early_kib), static_cast<long long>(EDITS),
                static_cast<long long>(peak_kib));
}

}  // namespace

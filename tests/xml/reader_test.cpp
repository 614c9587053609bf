#include "runtime/xml/reader.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/sized_block.h"

namespace {

// The events as one line of text: <name n=count> text [ CDATA ] /end; the
// optional ones as !comment ?target #standalone, other text as {...}.
struct Events {
    XmlReader reader;
    std::string log;
    int stop_at_start = 0;  // stop the reader at this start, 0 never
    int starts = 0;
};

std::string ascii(const char16* s, int32_t n = -1) {
    std::string out;
    for (int32_t i = 0; n < 0 ? s[i] != 0 : i < n; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

Events& of(void* user) { return *static_cast<Events*>(user); }

void on_start(void* user, const char16* name, const char16* const* attributes, int32_t count) noexcept {
    Events& e = of(user);
    int32_t pairs = 0;
    while (attributes[2 * pairs]) ++pairs;
    e.log += "<" + ascii(name) + " n=" + std::to_string(count) + (pairs == count ? "" : "!") + ">";
    if (++e.starts == e.stop_at_start) xml_reader_stop(&e.reader);
}
void on_text(void* user, const char16* s, int32_t n) noexcept { of(user).log += ascii(s, n); }
void on_cdata_start(void* user) noexcept { of(user).log += "["; }
void on_cdata_end(void* user) noexcept { of(user).log += "]"; }
void on_end(void* user) noexcept { of(user).log += "/"; }
void on_comment(void* user, const char16* s) noexcept { of(user).log += "!" + ascii(s); }
void on_instruction(void* user, const char16* target, const char16*) noexcept {
    of(user).log += "?" + ascii(target);
}
void on_declaration(void* user, int32_t standalone) noexcept {
    of(user).log += "#" + std::to_string(standalone);
}
void on_other(void* user, const char16* s, int32_t n) noexcept { of(user).log += "{" + ascii(s, n) + "}"; }

const XmlEvents required{on_start, on_text, on_cdata_start, on_cdata_end, on_end,
                         nullptr, nullptr, nullptr, nullptr};
const XmlEvents all{on_start, on_text, on_cdata_start, on_cdata_end, on_end,
                    on_comment, on_instruction, on_declaration, on_other};

// Reads `text` whole; the error's code.
int32_t read(Events& e, const std::string& text, const XmlEvents& events, XmlParseError* error) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (!xml_reader_open(&e.reader, bytes, static_cast<int64_t>(text.size()), &events, &e)) return -100;
    xml_reader_feed(&e.reader, text.data(), static_cast<int64_t>(text.size()), true, error);
    xml_reader_close(&e.reader);
    return error->code;
}

std::string many_attributes(int n) {
    std::string text = "<r>\n<e";
    for (int i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=''";
    return text + "/></r>";
}

// The events come as expat gives them; the optional ones only when asked
// for, and never a DOCTYPE's pieces as other text. What the reader itself
// refuses comes with the place of the event it refused.
TEST(XmlReader, EventsRefusalsAndPlaces) {
    struct Case {
        const char* name;
        std::string text;
        const XmlEvents* events;
        int32_t code;
        std::string log;
        int64_t line = 0, column = 0;
    };
    const std::string doctype = "<!DOCTYPE r [<!ENTITY x 'y'>]>\n";
    const Case cases[] = {
        {"required only", "<?xml version='1.0' standalone='yes'?><!--c--><r a='1'>t<![CDATA[c]]><?p d?></r>",
         &required, XML_ERROR_NONE, "<r n=1>t[c]/"},
        {"all", "<?xml version='1.0' standalone='yes'?><!--c--><r a='1'>t<![CDATA[c]]><?p d?></r>\n", &all,
         XML_ERROR_NONE, "#1!c<r n=1>t[c]?p/{\n}"},
        {"doctype is not other text", doctype + "<r>&x;</r>", &all, XML_ERROR_NONE, "{\n}<r n=0>y/"},
        {"undeclared entity", "<!DOCTYPE r SYSTEM 'r.dtd'>\n<r>\n  &u;</r>", &required,
         XML_ERROR_UNDEFINED_ENTITY, "<r n=0>\n  ", 3, 3},
        {"INT16_MAX attributes", many_attributes(INT16_MAX), &required, XML_ERROR_NONE,
         "<r n=0>\n<e n=32767>//"},
        {"one more", many_attributes(INT16_MAX + 1), &required, XML_PARSE_TOO_LARGE, "<r n=0>\n/", 2, 1},
        {"expat's own error", "<r>\n <a></b></r>", &required, XML_ERROR_TAG_MISMATCH, "<r n=0>\n <a n=0>", 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events e;
        XmlParseError error{};
        EXPECT_EQ(read(e, c.text, *c.events, &error), c.code);
        EXPECT_EQ(e.log, c.log);
        if (c.code != XML_ERROR_NONE) {
            EXPECT_EQ(error.line, c.line);
            EXPECT_EQ(error.column, c.column);
            EXPECT_STREQ(error.message, xml_parse_message(c.code));
        }
    }
}

// A handler's own refusal is kept over later ones and over expat's; a stop
// without one is XML_ERROR_ABORTED. The end of an empty element still
// comes after its start stopped the reader.
TEST(XmlReader, AHandlersRefusalOrStop) {
    const std::string text = "<r>\n  <a/><b/></r>";
    Events stopped;
    stopped.stop_at_start = 2;
    XmlParseError error{};
    EXPECT_EQ(read(stopped, text, required, &error), XML_ERROR_ABORTED);
    EXPECT_EQ(stopped.log, "<r n=0>\n  <a n=0>/");

    static const XmlEvents refusing{
        [](void* user, const char16*, const char16* const*, int32_t) noexcept {
            Events& e = of(user);
            if (++e.starts == 2) {
                xml_reader_fail(&e.reader, XML_PARSE_TOO_LARGE);
                xml_reader_fail(&e.reader, XML_ERROR_NO_MEMORY);
            }
        },
        on_text, on_cdata_start, on_cdata_end, on_end, nullptr, nullptr, nullptr, nullptr};
    Events refused;
    error = XmlParseError{};
    EXPECT_EQ(read(refused, text, refusing, &error), XML_PARSE_TOO_LARGE);
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.column, 3);
}

// Where a text's first non-blank character stands, from the text handler.
TEST(XmlReader, TextStart) {
    struct Place {
        XmlReader reader;
        int64_t line = 0, column = 0;
        int found = 0;
    };
    static const XmlEvents events{
        [](void*, const char16*, const char16* const*, int32_t) noexcept {},
        [](void* user, const char16* s, int32_t n) noexcept {
            Place& p = *static_cast<Place*>(user);
            if (!p.found && xml_reader_text_start(&p.reader, s, n, &p.line, &p.column)) p.found = 1;
        },
        [](void*) noexcept {}, [](void*) noexcept {}, [](void*) noexcept {},
        nullptr, nullptr, nullptr, nullptr};
    const std::string text = "<r>\n \t\r\n   x</r>";
    Place p;
    ASSERT_TRUE(xml_reader_open(&p.reader, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int64_t>(text.size()), &events, &p));
    XmlParseError error{};
    EXPECT_TRUE(xml_reader_feed(&p.reader, text.data(), static_cast<int64_t>(text.size()), true, &error));
    xml_reader_close(&p.reader);
    EXPECT_EQ(p.found, 1);
    EXPECT_EQ(p.line, 3);
    EXPECT_EQ(p.column, 4);
}

// Every heap request of the reader, expat's included, goes through the
// runtime's heap: failing the first one is a refusal to open.
TEST(XmlReader, OpenWithoutMemory) {
    Events e;
    heap_fail_at(0, false);
    const bool opened = xml_reader_open(&e.reader, reinterpret_cast<const unsigned char*>("<r/>"), 4,
                                        &required, &e);
    heap_fail_off();
    EXPECT_FALSE(opened);
    xml_reader_close(&e.reader);
}

}  // namespace

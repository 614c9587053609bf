// Where parsed nodes and load messages say they stand. The input drives a
// generator of well-formed XML (elements with attributes over several lines,
// texts with blanks, line ends of every kind, multi-byte characters and
// references, comments, CDATA sections, processing instructions); as it
// writes each byte it counts lines and columns itself (columns in
// characters, CR LF and a lone CR one line end each), so every node's place
// is known apart from the parser.
//
// Checked: after the parse, each node in document order has the line and
// column where its markup starts, and each element the place of the first
// non-blank character of its text (or none); every message of a load of the
// document as a host configuration names one of those places.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "runtime/serialize/load.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "tools/config-check/config_check.h"

namespace {

using Place = std::pair<int64_t, int64_t>;  // line, column; (0, 0) for none

struct Expected {
    Place markup;
    Place text;  // of an element: its first non-blank text character
    // The element a message at one of these places may be about: this one,
    // or for a CDATA section its parent (whose value it may start).
    std::string element;
};

struct Generator {
    Input in;
    std::string out;
    int64_t line = 1, column = 1;
    std::vector<Expected> nodes;  // in document order
    int budget = 60;              // nodes still to make
    bool after_cr = false;        // the last byte was a CR

    Place here() const { return {line, column}; }

    // Appends bytes, counting: a UTF-8 lead byte starts a character, CR LF
    // and a lone CR end a line as LF does.
    void put(const std::string& bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (b == '\n' && after_cr) {
                // the second half of CR LF
            } else if (b == '\n' || b == '\r') {
                ++line;
                column = 1;
            } else if ((b & 0xC0) != 0x80) {
                ++column;
            }
            after_cr = b == '\r';
        }
        out += bytes;
    }

    void blanks() {
        static const char* const choices[] = {"", " ", "\n", "\t", "\r\n", "\r", "  \n "};
        put(choices[in.byte() % 7]);
    }

    std::string name() {
        static const char* const names[] = {"a", "b", "port", "enabled", "description", "http", "\xC3\xA9t\xC3\xA9",
                                            "\xE5\x90\x8D"};
        return names[in.byte() % 8];
    }

    // One piece of character data; `*first` gets the place of its first
    // non-blank character while the element has none yet.
    void text(Place* first) {
        static const char* const pieces[] = {"x", " ", "\n", "\t", "\r\n", "\r", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80", "&amp;", "&#x41;", "&lt;", "12"};
        const int n = 1 + in.byte() % 6;
        for (int i = 0; i < n; ++i) {
            const std::string piece = pieces[in.byte() % 13];
            const bool blank = piece == " " || piece == "\n" || piece == "\t" || piece == "\r\n" || piece == "\r";
            if (!blank && first->first == 0) *first = here();
            put(piece);
        }
    }

    // A comment, CDATA section or processing instruction (outside the root
    // element no CDATA).
    void other(bool top_level, const std::string& parent) {
        const uint8_t kind = in.byte() % 3 + (top_level ? 3 : 0);
        nodes.push_back({here(), {0, 0}, kind == 1 ? parent : ""});
        switch (kind) {
        case 3:
        case 0: put("<!-- c\n\xC3\xA9 -->"); break;
        case 1: put("<![CDATA[ d\r\n<&> ]]>"); break;
        case 4: put("<!--\r\n-->"); break;
        default: put("<?p x\ny?>"); break;
        }
    }

    void element(int depth, const std::string& forced_name) {
        --budget;
        const size_t index = nodes.size();
        const std::string tag = forced_name.empty() ? name() : forced_name;
        nodes.push_back({here(), {0, 0}, tag});
        put("<" + tag);
        const int attributes = in.byte() % 3;
        for (int i = 0; i < attributes; ++i) {
            put(i == 0 ? " " : "\n ");
            put(std::string(1, char('k' + i)) + "=\"v\xC3\xA9\r\n\"");
        }
        blanks();
        if (in.byte() % 4 == 0) {
            put("/>");
            return;
        }
        put(">");
        Place first{0, 0};
        const int items = in.byte() % 5;
        for (int i = 0; i < items && in.size > 0; ++i) {
            const uint8_t what = in.byte() % 4;
            if (what == 0 && depth < 5 && budget > 0) {
                element(depth + 1, "");
            } else if (what == 1 && budget > 0) {
                --budget;
                other(false, tag);
            } else {
                text(&first);
            }
        }
        nodes[index].text = first;
        put("</" + tag + ">");
    }
};

const std::string* generated = nullptr;
int64_t messages_checked = 0;  // for the messages of a failed check

void check_tree(const XmlNode* node, const std::vector<Expected>& expected, size_t* at) {
    for (const XmlNode* child = node->first_child.get(); child != nullptr; child = child->next.get()) {
        CHECK(*at < expected.size());
        const Expected& e = expected[(*at)++];
        int64_t line = -1, column = -1;
        CHECK(xml_node_position(child, &line, &column) == 1);
        CHECK(Place(line, column) == e.markup);
        if (child->kind.get() == NODE_ELEMENT) {
            line = column = -1;
            const int32_t found = xml_text_position(child, &line, &column);
            CHECK(found == (e.text.first != 0 ? 1 : 0));
            if (found && Place(line, column) != e.text) {
                std::fprintf(stderr, "%s\n", generated->c_str());
                std::fprintf(stderr, "text of the element at %lld:%lld at %lld:%lld, not %lld:%lld\n",
                             static_cast<long long>(e.markup.first), static_cast<long long>(e.markup.second),
                             static_cast<long long>(line), static_cast<long long>(column),
                             static_cast<long long>(e.text.first), static_cast<long long>(e.text.second));
                CHECK(Place(line, column) == e.text);
            }
            check_tree(child, expected, at);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Generator g{Input{data, size}, {}, 1, 1, {}, 60, false};
    if (g.in.byte() & 1) g.put("<?xml version=\"1.0\"?>");
    g.blanks();
    if (g.in.byte() & 1) {
        --g.budget;
        g.other(true, "");
        g.blanks();
    }
    g.element(0, g.in.byte() & 1 ? "host" : "");
    g.blanks();

    XmlParseError error{};
    XmlDocument* document = xml_parse(0, g.out.data(), static_cast<int64_t>(g.out.size()), &error);
    if (document == nullptr) {
        // Only exhausted memory could stop a well-formed text.
        std::fprintf(stderr, "%s\n", g.out.c_str());
        CHECK(document != nullptr);
    }
    generated = &g.out;
    size_t at = 0;
    check_tree(document->root.get(), g.nodes, &at);
    CHECK(at == g.nodes.size());

    std::map<Place, std::set<std::string>> about;  // the elements a message at a place may name
    for (const Expected& e : g.nodes) {
        if (e.element.empty()) continue;
        about[e.markup].insert(e.element);
        if (e.text.first != 0) about[e.text].insert(e.element);
    }
    const XmlNode* root = document->root_element.get();
    if (config_kind_of(root) == CONFIG_HOST) {
        ConfigRecord record;
        config_init(&record, CONFIG_HOST);
        LoadReport report{};
        config_load(root, &record, &report);
        for (int32_t m = 0; m < report.count; ++m) {
            const LoadMessage& message = report.messages[m];
            // The last step of the path names the element: host/http/port,
            // .../element[@key="k"]/name.
            // A member that is missing is reported at the element that
            // lacks it, one step up.
            std::string step = message.path;
            while (!step.empty() && step.back() == '/') step.pop_back();  // text in "host/"
            if (message.problem == LOAD_MISSING) step = step.substr(0, step.rfind('/'));
            step = step.substr(step.rfind('/') == std::string::npos ? 0 : step.rfind('/') + 1);
            step = step.substr(0, step.find('['));
            const Place place(message.line, message.column);
            if (!about.count(place) || !about[place].count(step)) {
                std::fprintf(stderr, "%s\n%s at %lld:%lld: %s\n", g.out.c_str(), message.path,
                             static_cast<long long>(message.line), static_cast<long long>(message.column),
                             message.text);
                CHECK(about.count(place) && about[place].count(step));
            }
            ++messages_checked;
        }
        load_report_free(&report);
        config_release(&record);
    }
    xml_free_document(0);
    return 0;
}

/*
 * Edits configuration XML as text. An expat scan records the byte range of each element, a path is
 * matched against those elements and the record schemas, and the change is spliced into the bytes,
 * so text outside the splice keeps its form. The three edit functions load the text with the
 * loader's checks first, change a copy, and load the result again before handing it out. A splice
 * shifts the bytes behind it, so a scan fits one text only and set_one scans anew for each
 * assignment. Going the other way, record_values and default_values list a record's values by path
 * through a scratch document.
 */
#include "tools/varoka-config/config_edit.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <expat.h>

#include "runtime/core/char_class.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/insert.h"
#include "runtime/xml/parser.h"
#include "tools/common/cli.h"
#include "tools/common/writer.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

namespace varoka_config {

namespace {

// A record of zeros: the start values of a new map entry, and the record a
// schema cursor walks when only the members matter.
alignas(8) constinit const unsigned char zero_record[4096]{};

// The writers whose fill code gives the defaults, by ConfigKind.
struct Writer {
    void (*fill)() noexcept;
    const ProgramStart* start;
    size_t size;  // of its global record
};
// default_values takes its row as writers[kind] without a range check, so the rows must stand in
// the order of the ConfigKind values, and the kind passed in must be one of these three.
constinit const Writer writers[] = {
    {statuscodes::fill_status_codes, &statuscodes::start, sizeof statuscodes::status_codes},
    {httpconfig::fill_server_config, &httpconfig::start, sizeof httpconfig::server_config},
    {hostconfig::fill_host_config, &hostconfig::start, sizeof hostconfig::host_config},
};
// default_values copies the whole global record into the bytes of a ConfigRecord; a host record
// grown past that room stops the build here instead of overrunning the copy.
static_assert(sizeof hostconfig::host_config <= CONFIG_RECORD_BYTES);

// The document number shared by record_values and edit_add. Each creates the document, takes what
// it needs as strings and frees it again, so the two uses must not overlap.
constexpr int64_t SCRATCH_DOCUMENT = 1;

// UTF-8 of a 16-bit text, converted into the string's own storage: the
// runtime's allocating copies fall back to an empty text when memory runs
// out, which would pass for the value.
bool to_utf8(const char16* text, std::string* out) noexcept {
    out->clear();
    if (text == nullptr || *text == 0) return true;
    const int32_t size = t16_to_multibyte(CODEPAGE_UTF8, text, -1, nullptr, 0);
    // The size asked for with length -1 includes the terminator, so a text that converts has at
    // least one byte. Zero or less is therefore a failure, and the caller must not take the
    // cleared string for an empty value.
    if (size <= 0) return false;
    out->resize(static_cast<size_t>(size));
    const int32_t written = t16_to_multibyte(CODEPAGE_UTF8, text, -1, out->data(), size);
    out->resize(static_cast<size_t>(written));
    // The count of a whole text takes its terminator with it.
    if (!out->empty() && out->back() == 0) out->pop_back();
    return true;
}

// The schema gives the name as a start and a length, so it is copied out here to be compared with
// names from paths and from the file.
std::string element_name(const char* member) {
    const SchemaElementName name = schema_element_name(member);
    return std::string(name.start, name.length);
}

// Looks for a part of the name in any ASCII case: "DbPassword" is lowered to "dbpassword" and
// matches by "pass". The result only marks the listed Value; its text is filled in all the same.
bool is_secret(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find("pass") != std::string::npos || lower.find("secret") != std::string::npos;
}

// An empty range counts as blank too. insert_child and edit_remove rely on that for elements with
// nothing between their tags.
bool all_blank(const std::string& t, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i)
        if (!is_xml_space(t[static_cast<size_t>(i)])) return false;
    return true;
}

// The bytes [from, to) of a text, by the places expat gives.
std::string slice(const std::string& t, int64_t from, int64_t to) {
    return t.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// ---- The file's elements by byte places ----

struct Element {
    std::string name;
    std::string key;
    bool has_key = false;
    int64_t open_start = 0, open_end = 0;    // the start tag
    int64_t close_start = 0, close_end = 0;  // the end tag; both open_end for <x/>
    // Written as one self-closing tag. There is no end tag to splice in front of, so a change that
    // gives such an element content has to rewrite the tag.
    bool empty = false;
    // Parent and children are indexes into Scan::elements and not pointers, because that vector
    // moves its elements while it grows. Only the root has parent -1.
    int32_t parent = -1;
    std::vector<int32_t> children;  // element children in file order
};

// The result of one pass over a text. It points at the caller's string and its places count that
// string's bytes, so it is of use only while the string lives and stays unchanged.
struct Scan {
    const std::string* text = nullptr;
    XML_Parser parser = nullptr;
    std::vector<Element> elements;  // [0] is the root element
    // The elements whose end has not been reached, outermost first; the last one is the parent of
    // the next element to start.
    std::vector<int32_t> open;
    ConfigKind kind = CONFIG_UNKNOWN;
    bool failed = false;  // memory, or a place expat could not give
    bool declared = false;
    std::string encoding;
};

// The range is tested before the bytes are compared, and a negative place, expat's answer when it
// has none, gives false. Callers can therefore pass places such as open_end - 2 without a test of
// their own.
bool bytes_at(const std::string& t, int64_t at, const char* bytes) {
    const size_t n = std::strlen(bytes);
    const auto from = static_cast<size_t>(at);
    return at >= 0 && from + n <= t.size() && t.compare(from, n, bytes) == 0;
}

// Appends the element in document order and links it to the innermost open one. For a root a
// holding b and c, a gets index 0, b 1 and c 2, and a's children are {1, 2}. A failure is only
// noted, and the element is still pushed, so that on_end finds one open element for each end.
void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
    Scan& s = *static_cast<Scan*>(user);
    const std::string& t = *s.text;
    Element e;
    e.open_start = XML_GetCurrentByteIndex(s.parser);
    e.open_end = e.open_start + XML_GetCurrentByteCount(s.parser);
    // An element that an entity reference brings in has no bytes of its own.
    if (!bytes_at(t, e.open_start, "<") || !bytes_at(t, e.open_end - 1, ">")) s.failed = true;
    if (!to_utf8(reinterpret_cast<const char16*>(name), &e.name)) s.failed = true;
    // expat hands over names and values in turn, ended by a null name, hence the step of two.
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
        if (t16_compare(reinterpret_cast<const char16*>(a[0]), u"key") == 0) {
            e.has_key = true;
            if (!to_utf8(reinterpret_cast<const char16*>(a[1]), &e.key)) s.failed = true;
        }
    }
    // The first element to start is the root, and its name alone decides which schema the paths
    // are matched against.
    if (s.elements.empty()) s.kind = config_kind_named(reinterpret_cast<const char16*>(name));
    e.parent = s.open.empty() ? -1 : s.open.back();
    const auto index = static_cast<int32_t>(s.elements.size());
    if (e.parent >= 0) s.elements[static_cast<size_t>(e.parent)].children.push_back(index);
    s.elements.push_back(std::move(e));
    s.open.push_back(index);
}

void XMLCALL on_end(void* user, const XML_Char*) {
    Scan& s = *static_cast<Scan*>(user);
    Element& e = s.elements[static_cast<size_t>(s.open.back())];
    s.open.pop_back();
    const int count = XML_GetCurrentByteCount(s.parser);
    // For a self-closing tag expat reports the end as an event of no bytes, since the start event
    // has used the tag up. The test for "/>" below confirms that the zero count really comes from
    // this form.
    if (count == 0) {
        e.empty = true;
        e.close_start = e.close_end = e.open_end;
        if (!bytes_at(*s.text, e.open_end - 2, "/>")) s.failed = true;
    } else {
        e.close_start = XML_GetCurrentByteIndex(s.parser);
        e.close_end = e.close_start + count;
        if (!bytes_at(*s.text, e.close_start, "</") || !bytes_at(*s.text, e.close_end - 1, ">"))
            s.failed = true;
    }
}

void XMLCALL on_declaration(void* user, const XML_Char*, const XML_Char* encoding, int) {
    Scan& s = *static_cast<Scan*>(user);
    // A declaration without an encoding leaves `declared` false, so scan_text treats such a file
    // like one with no declaration at all.
    if (encoding == nullptr) return;
    s.declared = true;
    if (!to_utf8(reinterpret_cast<const char16*>(encoding), &s.encoding)) s.failed = true;
}

// The elements of a text that loaded without error; false with the reason.
bool scan_text(const std::string& text, Scan* s, std::string* why) noexcept {
    // XML_Parse takes its length as an int. This limit keeps the cast below within that type's
    // range.
    constexpr size_t MOST = 1 << 30;
    if (text.size() > MOST) {
        *why = "the file is too large to edit";
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto size = static_cast<int64_t>(text.size());
    s->text = &text;
    s->parser = xml_parser_for(bytes, size);
    if (s->parser == nullptr) {
        *why = "out of memory";
        return false;
    }
    // The handlers reach the Scan through the user data and ask s->parser for byte places, so the
    // pointer has to stay set until XML_Parse is back.
    XML_SetUserData(s->parser, s);
    XML_SetElementHandler(s->parser, on_start, on_end);
    XML_SetXmlDeclHandler(s->parser, on_declaration);
    const bool parsed = XML_Parse(s->parser, text.data(), static_cast<int>(size), 1) == XML_STATUS_OK;
    // Read before the parser is freed, because the code is kept inside it.
    const XML_Error code = XML_GetErrorCode(s->parser);
    XML_ParserFree(s->parser);
    s->parser = nullptr;
    if (!parsed || s->failed || s->elements.empty()) {
        *why = !parsed && code != XML_ERROR_NO_MEMORY ? xml_parse_message(code) : "out of memory";
        if (parsed && s->failed) *why = "its elements cannot all be found in its bytes (entity references)";
        return false;
    }
    // An encoding detected from the bytes outweighs the declared one; the declaration counts only
    // when nothing was detected, and without either the text is taken as UTF-8. US-ASCII passes as
    // a subset of UTF-8. Other encodings are refused because the splices put UTF-8 bytes into the
    // text.
    const char* detected = xml_detect_encoding(bytes, size);
    const bool eight_bit =
        detected ? std::strcmp(detected, "UTF-8") == 0
                 : !s->declared || strcasecmp(s->encoding.c_str(), "UTF-8") == 0 ||
                       strcasecmp(s->encoding.c_str(), "US-ASCII") == 0;
    if (!eight_bit) {
        *why = "only UTF-8 files can be edited";
        return false;
    }
    return true;
}

// ---- Paths ----

enum Form { FORM_RECORD, FORM_MAP, FORM_SCALAR };

// What one step of a path is according to the schema, whether or not the file has it. For a map,
// schema, type and text size describe its values, so value_shape has nothing to look up.
struct Shape {
    Form form = FORM_RECORD;
    const RecordSchema* schema = nullptr;  // a record's; a map's values' when they are records
    uint8_t type = 0;                      // a scalar's TypeCode; a map's values'
    int32_t text_size = 0;
    std::string name;  // the member's element name
};

Shape root_shape(ConfigKind kind) {
    Shape s;
    s.schema = config_schema(kind);
    // In a status-code file the root element is itself the map, and the schema describes its
    // entries. For the other kinds the root is the record. The name is left empty for the caller
    // to fill.
    if (kind == CONFIG_STATUS_CODES) {
        s.form = FORM_MAP;
        s.type = TYPE_RECORD;
    }
    return s;
}

// The shape of the member under the cursor; false for members that hold no
// text value (an address) or are not edited here (lists, arrays).
bool member_shape(const SchemaCursor& c, Shape* s) {
    s->name = element_name(c.member_name);
    s->schema = c.nested;
    s->type = c.type;
    s->text_size = c.text_size;
    if (c.flag & TYPE_FLAG_POINTER) return false;
    if (c.kind == MEMBER_SCALAR) {
        // MEMBER_SCALAR covers nested records as well; only the type code tells them from single
        // values.
        s->form = c.type == TYPE_RECORD ? FORM_RECORD : FORM_SCALAR;
        return true;
    }
    if (c.kind == MEMBER_MAP) {
        s->form = FORM_MAP;
        return true;
    }
    return false;
}

// The entry keeps the map's name. Messages about an entry of "hosts" therefore say "hosts", and
// is_secret judges the plain values of a map by the name of the map.
Shape value_shape(const Shape& map) {
    Shape s = map;
    s.form = map.type == TYPE_RECORD ? FORM_RECORD : FORM_SCALAR;
    return s;
}

// The member of a record by element name: its place in schema order, or -1.
int32_t find_member(const RecordSchema* schema, const std::string& name, Shape* shape,
                    bool* usable) {
    // The place counts the members that cannot be edited too, so the places of siblings always
    // compare in schema order: in the server record, "status" is 1 and "config_file" is 2. *usable
    // is written only when the name is found, so test the result for -1 first.
    SchemaCursor c;
    schema_begin(&c, zero_record, schema);
    for (int32_t i = 0; schema_next(&c); ++i) {
        if (element_name(c.member_name) == name) {
            *usable = member_shape(c, shape);
            return i;
        }
    }
    return -1;
}

struct Step {
    std::string name;
    bool entry = false;
    // The key as it stands between the quotes of a path; no escape or entity is undone.
    std::string key;
};

// Splits a path into its steps: server/config_file/element[@key="hosts_dir"]/name gives server,
// config_file, the entry hosts_dir and name. Success means at least one step, which resolve needs.
// After a failure *steps may hold the steps read so far.
bool parse_path(const std::string& path, std::vector<Step>* steps) {
    const size_t n = path.size();
    size_t i = 0;
    for (;;) {
        Step s;
        size_t j = i;
        while (j < n && path[j] != '/' && path[j] != '[') ++j;
        s.name = path.substr(i, j - i);
        if (s.name.empty()) return false;
        if (j < n && path[j] == '[') {
            if (s.name != "element" || path.compare(j, 7, "[@key=\"") != 0) return false;
            const size_t from = j + 7;
            size_t close = std::string::npos;
            // A key may contain the closing pair itself, so the key ends at the first pair
            // followed by '/' or by the end of the path. In element[@key="a"]b"] the pair after a
            // is followed by b and passed over, which makes the key a"]b.
            for (size_t q = from; (q = path.find("\"]", q)) != std::string::npos; ++q) {
                if (q + 2 == n || path[q + 2] == '/') {
                    close = q;
                    break;
                }
            }
            if (close == std::string::npos) return false;
            s.entry = true;
            s.key = path.substr(from, close - from);
            j = close + 2;
        }
        steps->push_back(std::move(s));
        if (j == n) return true;
        // Refuses a slash at the end of the path. A doubled slash gets past this line and fails at
        // the top of the next turn, where the name comes out empty.
        if (path[j] != '/' || j + 1 == n) return false;
        i = j + 1;
    }
}

std::string entry_step(const std::string& key) { return "element[@key=\"" + key + "\"]"; }

// A path matched against the file: for every step its element (-1 when the
// file leaves it out), its place among its record's members, its shape.
struct Resolved {
    // The four lists run in parallel, index 0 being the root. The ordinal is -1 for the root and
    // for map entries, which have no place among a record's members. After a failed resolve the
    // lists are of unequal length and not to be used.
    std::vector<Step> steps;
    std::vector<int32_t> nodes;
    std::vector<int32_t> ordinals;
    std::vector<Shape> shapes;
};

int32_t child_named(const Scan& s, int32_t parent, const std::string& name) {
    // With no parent in the file there is no child either, so once resolve meets a member the file
    // leaves out, the members below it get -1 as well. Among children of the same name the first
    // one counts.
    if (parent < 0) return -1;
    for (int32_t c : s.elements[static_cast<size_t>(parent)].children)
        if (s.elements[static_cast<size_t>(c)].name == name) return c;
    return -1;
}

// Element::key holds what expat made of the attribute, so a key written with entities in the file
// is matched by its plain characters here.
int32_t entry_of(const Scan& s, int32_t map, const std::string& key) {
    if (map < 0) return -1;
    for (int32_t c : s.elements[static_cast<size_t>(map)].children) {
        const Element& e = s.elements[static_cast<size_t>(c)];
        if (e.name == "element" && e.has_key && e.key == key) return c;
    }
    return -1;
}

// Appends to *steps and does not clear it. edit_add uses this to put a path relative to the new
// entry behind the entry's own steps.
bool steps_of(const std::string& path, std::vector<Step>* steps, std::string* why) {
    if (parse_path(path, steps)) return true;
    *why = "not a path (members by name, map entries as element[@key=\"KEY\"], "
           "separated by '/')";
    return false;
}

// The steps to the entry KEY of the map at `map_path`: the key is taken as
// given, so it may hold what a path could not ('"]/').
bool entry_steps(const std::string& map_path, const std::string& key, std::vector<Step>* steps,
                 std::string* why) {
    if (!steps_of(map_path, steps, why)) return false;
    steps->push_back({"element", true, key});
    return true;
}

// A member the schema knows but the file leaves out is no error: its node is -1 and set_one can
// create it. A map entry that is not there is an error, because entries are created by edit_add
// alone. The steps must not be empty.
bool resolve(const Scan& s, const std::vector<Step>& steps, Resolved* r, std::string* why) {
    r->steps = steps;
    const std::string& root = s.elements[0].name;
    if (r->steps[0].entry || r->steps[0].name != root) {
        *why = "the path does not start at the file's root element <" + root + ">";
        return false;
    }
    r->nodes.push_back(0);
    r->ordinals.push_back(-1);
    r->shapes.push_back(root_shape(s.kind));
    r->shapes.back().name = root;
    for (size_t i = 1; i < r->steps.size(); ++i) {
        const Step& step = r->steps[i];
        // Refers into r->shapes, which may move when the end of this turn appends to it, so `up`
        // must not be used after that.
        const Shape& up = r->shapes.back();
        const int32_t parent = r->nodes.back();
        Shape shape;
        int32_t node = -1, ordinal = -1;
        if (up.form == FORM_SCALAR) {
            *why = "\"" + up.name + "\" is a value, it has no members";
            return false;
        }
        if (up.form == FORM_RECORD) {
            bool usable = false;
            ordinal = step.entry ? -1 : find_member(up.schema, step.name, &shape, &usable);
            if (ordinal < 0) {
                *why = "\"" + up.name + "\" has no member \"" + step.name +
                       (step.entry ? "[...]" : "") + "\"";
                return false;
            }
            if (!usable) {
                *why = "\"" + step.name + "\" holds no value that can be changed here";
                return false;
            }
            node = child_named(s, parent, step.name);
        } else {
            if (!step.entry) {
                *why = "the entries of \"" + up.name + "\" are element[@key=\"KEY\"]";
                return false;
            }
            node = entry_of(s, parent, step.key);
            if (node < 0) {
                *why = "\"" + up.name + "\" has no entry with the key \"" + step.key + "\"";
                return false;
            }
            shape = value_shape(up);
        }
        r->nodes.push_back(node);
        r->ordinals.push_back(ordinal);
        r->shapes.push_back(shape);
    }
    return true;
}

// ---- Texts spliced in ----

std::string escape_text(const std::string& v) {
    // Works byte by byte, which suits UTF-8: bytes of longer characters are 0x80 or above and
    // never equal one of these. Escaping '>' also keeps the sequence "]]>" out of the content,
    // where XML does not allow it.
    std::string out;
    for (char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;  // a raw CR would be read as a line feed
        default: out += c;
        }
    }
    return out;
}

// A parser reads a raw tab or line break in an attribute as a space, and the key would no longer
// match what was asked for; as character references they survive. Only the quote that encloses the
// value is escaped, so a'b stays as it is between double quotes.
std::string escape_attribute(const std::string& v, char quote) {
    std::string out;
    for (char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += quote == '"' ? "&quot;" : "\""; break;
        case '\'': out += quote == '\'' ? "&apos;" : "'"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

// Whether XML text can hold the value: UTF-8 of characters XML allows.
bool holdable(const std::string& v) {
    if (!cli_is_utf8(v.c_str())) return false;
    // Runs over the string's full size, so a zero byte, at which the C string tested above ends,
    // is refused here along with the other control characters.
    for (size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        // The last bytes of the two, BE and BF, differ in the lowest bit alone, so clearing it
        // catches both. U+FFFD, EF BF BD, gives BC and passes.
        if (c == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(v[i + 2]) & 0xFE) == 0xBE)
            return false;  // U+FFFE, U+FFFF
    }
    return true;
}

// Replaces the bytes [from, to). With from equal to `to` it inserts, and with an empty `with` it
// removes. Places behind the splice no longer fit the result.
std::string splice(const std::string& t, int64_t from, int64_t to, const std::string& with) {
    return t.substr(0, static_cast<size_t>(from)) + with + t.substr(static_cast<size_t>(to));
}

size_t blank_run_start(const std::string& t, size_t at) {
    while (at > 0 && is_xml_space(t[at - 1])) --at;
    return at;
}

// The line break and indentation in front of the element starting at `at`
// (from the last line feed of the blanks before it, a CR with it), or those
// blanks whole when they hold no line feed.
std::string lead_of(const std::string& t, int64_t at_) {
    // Only the last line break is taken. Where an empty line separates two elements, the blanks CR
    // LF CR LF and two spaces give CR LF and two spaces, so a new sibling does not repeat the
    // empty line.
    const auto at = static_cast<size_t>(at_);
    const size_t run = blank_run_start(t, at);
    size_t p = at;
    while (p > run && t[p - 1] != '\n') --p;
    if (p > run) {
        size_t from = p - 1;
        if (from > run && t[from - 1] == '\r') --from;
        return t.substr(from, at - from);
    }
    return t.substr(run, at - run);
}

// The spaces and tabs that begin the line of `at`, when nothing else stands before it.
std::string indent_of(const std::string& t, int64_t at_) {
    const auto at = static_cast<size_t>(at_);
    size_t p = at;
    while (p > 0 && is_space_or_tab(t[p - 1])) --p;
    if (p == 0 || t[p - 1] == '\n') return t.substr(p, at - p);
    // Something else stands before the element on its line, as in a file written without line
    // breaks, and there is no indentation to copy.
    return "";
}

struct Layout {
    std::string line_end;
    std::string unit;  // one level of indentation
};

// Takes the style from the file: the first line feed decides the line ending, and the first child
// of the root the unit. With the root at column 0 and its child behind four spaces, the unit is
// four spaces; where nothing can be derived it is two.
Layout layout_of(const std::string& t, const Scan& s) {
    Layout l;
    const size_t lf = t.find('\n');
    l.line_end = lf != std::string::npos && lf > 0 && t[lf - 1] == '\r' ? "\r\n" : "\n";
    const Element& root = s.elements[0];
    if (!root.children.empty()) {
        const std::string outer = indent_of(t, root.open_start);
        const std::string inner = indent_of(t, s.elements[static_cast<size_t>(root.children[0])].open_start);
        // The child's indentation has to begin with the root's. If one uses tabs and the other
        // spaces, the surplus is not one level and the fallback applies.
        if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0)
            l.unit = inner.substr(outer.size());
    }
    if (l.unit.empty()) l.unit = "  ";
    return l;
}

using MakeElement = std::function<std::string(const std::string& indent)>;

// The text with a new child of element `p` made by `make` (at the children's
// indentation): after the last child whose order is below `order`, else
// before the first, else as the only child.
std::string insert_child(const std::string& t, const Scan& s, const Layout& l, int32_t p,
                         const std::vector<int32_t>& orders, int32_t order, const MakeElement& make) {
    const Element& parent = s.elements[static_cast<size_t>(p)];
    if (!parent.children.empty()) {
        const Element& first = s.elements[static_cast<size_t>(parent.children[0])];
        const std::string indent = indent_of(t, first.open_start);
        int32_t after = -1;
        // `orders` must hold one number per child, in file order. The last lower one wins: with
        // orders {0, 3, 7} and order 5 the new child goes behind the second. A name the schema
        // does not know has order -1 and counts as lower than any member.
        for (size_t k = 0; k < parent.children.size(); ++k)
            if (orders[k] < order) after = static_cast<int32_t>(k);
        if (after >= 0) {
            const Element& e = s.elements[static_cast<size_t>(parent.children[static_cast<size_t>(after)])];
            return splice(t, e.close_end, e.close_end, lead_of(t, e.open_start) + make(indent));
        }
        // The blanks already in front of the first child now lead to the new one, so a copy of
        // them goes behind it to lead to the old first child.
        return splice(t, first.open_start, first.open_start, make(indent) + lead_of(t, first.open_start));
    }
    const std::string outer = indent_of(t, parent.open_start);
    const std::string inner = l.line_end + outer + l.unit + make(outer + l.unit) + l.line_end + outer;
    if (parent.empty) {
        // Leaves off the two bytes "/>" and keeps the rest of the start tag, attributes included,
        // before it is written again with an end tag.
        const std::string tag = slice(t, parent.open_start, parent.open_end - 2);
        return splice(t, parent.open_start, parent.open_end, tag + ">" + inner + "</" + parent.name + ">");
    }
    // Mere blanks between the tags are replaced, since the new content brings its own line breaks.
    // Anything else there, such as a comment, stays, and the child goes behind it.
    if (all_blank(t, parent.open_end, parent.close_start))
        return splice(t, parent.open_end, parent.close_start, inner);
    return splice(t, parent.close_start, parent.close_start, inner);
}

// Elements names[i..] nested, the innermost made by `innermost`.
std::string chain(const std::vector<std::string>& names, size_t i, const std::string& indent,
                  const Layout& l, const MakeElement& innermost) {
    // The recursion ends at the last name, whose element `innermost` writes in full, so the list
    // must not be empty. For {log, Accesslog}, log is opened and closed here and Accesslog stands
    // between, one unit deeper.
    if (i + 1 == names.size()) return innermost(indent);
    const std::string inner = indent + l.unit;
    return "<" + names[i] + ">" + l.line_end + inner + chain(names, i + 1, inner, l, innermost) +
           l.line_end + indent + "</" + names[i] + ">";
}

// The order of each child of a record element among its record's members.
std::vector<int32_t> member_orders(const Scan& s, int32_t p, const Shape& record) {
    std::vector<int32_t> orders;
    for (int32_t c : s.elements[static_cast<size_t>(p)].children) {
        Shape ignored;
        bool usable = false;
        const std::string& name = s.elements[static_cast<size_t>(c)].name;
        // Whether the member can be edited does not matter here; it has its place in the order
        // either way.
        orders.push_back(record.form == FORM_RECORD ? find_member(record.schema, name, &ignored, &usable) : 0);
    }
    return orders;
}

// The text with the elements of r's steps from the first one missing down
// to the last made, the innermost by `innermost`.
std::string add_missing(const std::string& t, const Scan& s, const Resolved& r,
                        const MakeElement& innermost) {
    // Counts from 1 because a scanned text has its root. The caller must know that some step is
    // absent, or the loop would run off the list. For server/log/Accesslog in a file without log
    // the nodes are {0, -1, -1}: m is 1, and both elements are built and placed by the order of
    // log.
    size_t m = 1;
    while (r.nodes[m] >= 0) ++m;
    std::vector<std::string> names;
    for (size_t i = m; i < r.steps.size(); ++i) names.push_back(r.steps[i].name);
    const Layout l = layout_of(t, s);
    const int32_t p = r.nodes[m - 1];
    return insert_child(t, s, l, p, member_orders(s, p, r.shapes[m - 1]), r.ordinals[m],
                        [&](const std::string& indent) { return chain(names, 0, indent, l, innermost); });
}

std::string value_element(const std::string& name, const std::string& value) {
    if (value.empty()) return "<" + name + "/>";
    return "<" + name + ">" + escape_text(value) + "</" + name + ">";
}

// One assignment applied to the text; false with the reason.
bool set_one(std::string* t, const std::vector<Step>& steps, const std::string& value, std::string* why) {
    // Scans the text as earlier assignments left it, since their splices moved the bytes. If a
    // path is assigned twice, the later value stands. On failure *t is unchanged.
    Scan s;
    if (!scan_text(*t, &s, why)) return false;
    Resolved r;
    if (!resolve(s, steps, &r, why)) return false;
    const Shape& shape = r.shapes.back();
    if (shape.form != FORM_SCALAR) {
        *why = "\"" + shape.name + "\" holds members, not a value";
        return false;
    }
    if (!holdable(value)) {
        *why = "the value is not UTF-8 text that XML can hold";
        return false;
    }
    const int32_t node = r.nodes.back();
    // The schema has the member and the file does not, so it is created along with any parents
    // that are absent too.
    if (node < 0) {
        const std::string& name = r.steps.back().name;
        *t = add_missing(*t, s, r, [&](const std::string&) { return value_element(name, value); });
        return true;
    }
    const Element& e = s.elements[static_cast<size_t>(node)];
    // Changing between empty and filled also changes the form of the tags, so the whole element is
    // rewritten. From one value to another, only what lies between the tags is replaced, comments
    // in it included.
    if (e.empty || value.empty()) {
        if (e.empty && value.empty()) return true;
        if (!e.empty && e.open_end == e.close_start) return true;  // <x></x> is empty already
        // The start tag as it stands (the key of a map entry with it).
        const int64_t tag_end = e.empty ? e.open_end - 2 : e.open_end - 1;
        const std::string tag = slice(*t, e.open_start, tag_end);
        *t = splice(*t, e.open_start, e.close_end,
                    value.empty() ? tag + "/>" : tag + ">" + escape_text(value) + "</" + e.name + ">");
        return true;
    }
    *t = splice(*t, e.open_end, e.close_start, escape_text(value));
    return true;
}

// A text checked as the loader checks it, its messages to `to` when it has an error.
bool check_text(const std::string& text, const Reporter& to) {
    return load_text(text, to, nullptr);
}

// The XML text of a new element from a tree the inserter made.
bool emit(const XmlNode* element, const std::string& name, const std::string& attributes,
          const std::string& indent, const Layout& l, std::string* out) {
    // Writes nothing in front of the element, as the caller has placed it already; `indent` serves
    // the children, one unit deeper, and the end tag. If there are child elements, the element's
    // own text is left out. After false *out holds only a part and has to be dropped.
    bool children = false;
    for (const XmlNode* c = element->first_child.get(); c; c = c->next.get())
        children = children || c->kind.get() == NODE_ELEMENT;
    if (!children) {
        std::string text;
        if (!to_utf8(element->text.get(), &text)) return false;
        *out += text.empty() ? "<" + name + attributes + "/>"
                             : "<" + name + attributes + ">" + escape_text(text) + "</" + name + ">";
        return true;
    }
    *out += "<" + name + attributes + ">";
    for (const XmlNode* c = element->first_child.get(); c; c = c->next.get()) {
        if (c->kind.get() != NODE_ELEMENT) continue;
        std::string child;
        if (!to_utf8(c->name.get(), &child)) return false;
        *out += l.line_end + indent + l.unit;
        if (!emit(c, child, "", indent + l.unit, l, out)) return false;
    }
    *out += l.line_end + indent + "</" + name + ">";
    return true;
}

// The quote of the key attributes of the map's entries ('"' when it has none).
char key_quote(const std::string& t, const Scan& s, int32_t map) {
    if (map < 0) return '"';
    for (int32_t c : s.elements[static_cast<size_t>(map)].children) {
        const Element& e = s.elements[static_cast<size_t>(c)];
        // expat does not report which quote was used, so it is looked up in the raw start tag. The
        // first entry that shows one decides, and a new key then looks like its neighbours.
        const std::string tag = slice(t, e.open_start, e.open_end);
        const size_t at = tag.find("key");
        if (!e.has_key || at == std::string::npos) continue;
        const size_t q = tag.find_first_of("\"'", at);
        if (q != std::string::npos) return tag[q];
    }
    return '"';
}

}  // namespace

void refuse(const Reporter& to, const std::string& path, const std::string& message) noexcept {
    report_problem(to.sink, {to.file, 0, 0, LOAD_ERROR, "edit", path.c_str(), message.c_str()});
}

bool load_text(const std::string& text, const Reporter& to, ConfigRecord* record) noexcept {
    // The loader's warnings (members left out) matter only when the text is refused.
    char* buffer = nullptr;
    size_t length = 0;
    std::FILE* held = open_memstream(&buffer, &length);
    if (held == nullptr) {
        refuse(to, "", "out of memory");
        return false;
    }
    ReportSink sink{held, REPORT_TEXT, 0, 0};
    const int32_t ok = config_check_source(XmlSource{nullptr, text.data(), static_cast<int64_t>(text.size())},
                                           to.file, &sink, record);
    // buffer and length are sure to be up to date only once the stream is closed, so this has to
    // come before they are read. The buffer belongs to the caller of open_memstream and is freed
    // on both outcomes.
    std::fclose(held);
    if (!ok) {
        std::fwrite(buffer, 1, length, to.sink->out);
        // The problem count is passed on together with the messages. After a successful load both
        // are dropped, and warnings do not count as problems of the edit.
        to.sink->problems += sink.problems;
    }
    std::free(buffer);
    return ok == 1;
}

namespace {

bool list_values(const XmlNode* element, const Shape& shape, const std::string& path,
                 std::vector<Value>* out) {
    if (shape.form == FORM_SCALAR) {
        // The name tested for secrets is the shape's; a plain value in a map carries the name of
        // the map and not its own key.
        Value v{path, "", shape.type, is_secret(shape.name), false};
        if (!to_utf8(element->text.get(), &v.text)) return false;
        out->push_back(std::move(v));
        return true;
    }
    const XmlNode* child = element->first_child.get();
    auto next_element = [&] {
        while (child && child->kind.get() != NODE_ELEMENT) child = child->next.get();
    };
    if (shape.form == FORM_MAP) {
        const Shape value = value_shape(shape);
        // Text and other nodes may stand between the entries, so next_element runs before the
        // first turn and again after each move to a sibling.
        for (next_element(); child; child = child->next.get(), next_element()) {
            std::string key;
            for (int16_t i = 0; i < child->attribute_count.get(); ++i) {
                const XmlAttribute& a = child->attributes.get()[i];
                if (t16_compare(a.name.get(), u"key") == 0 && !to_utf8(a.value.get(), &key)) return false;
            }
            if (!list_values(child, value, path + "/" + entry_step(key), out)) return false;
        }
        return true;
    }
    // A record element has one child per member, in schema order.
    SchemaCursor c;
    schema_begin(&c, zero_record, shape.schema);
    while (schema_next(&c)) {
        next_element();
        if (!child) return false;
        Shape member;
        if (member_shape(c, &member) && !list_values(child, member, path + "/" + member.name, out))
            return false;
        // Moves on for members that were not listed as well. Child and schema member have to
        // advance together, or each later value would be listed under the wrong name.
        child = child->next.get();
    }
    return true;
}

}  // namespace

// Lets the inserter write the record as XML and reads the texts back, so numbers appear in the
// form they have in a file. After a failure *values may hold part of the list.
bool record_values(ConfigRecord* record, std::vector<Value>* values) noexcept {
    if (!xml_create_document(SCRATCH_DOCUMENT)) return false;
    XmlNode* element = config_insert(xml_root(SCRATCH_DOCUMENT), record);
    bool ok = element && !xml_failed(SCRATCH_DOCUMENT);
    if (ok) {
        Shape root = root_shape(record->kind);
        ok = to_utf8(element->name.get(), &root.name) &&
             list_values(element, root, root.name, values);
    }
    // Reached on success and on failure alike. The values are std::string copies by then, so
    // nothing listed depends on the document.
    xml_free_document(SCRATCH_DOCUMENT);
    return ok;
}

bool default_values(ConfigKind kind, std::vector<Value>* values) noexcept {
    const Writer& w = writers[kind];
    // The maps must exist before fill runs, because the fill code adds entries to them. Whatever
    // fill does, layout_free below undoes this call.
    layout_init(w.start->global_record, w.start->global_layout);
    w.fill();
    ConfigRecord record;
    record.kind = kind;
    // A copy of the bytes and so of the pointers in them: the maps and texts are still those of
    // the global record. The values must be read before layout_free.
    std::memcpy(record.bytes, w.start->global_record, w.size);
    const bool ok = !fill_has_failed() && record_values(&record, values);
    layout_free(w.start->global_record, w.start->global_layout);
    // Puts the record back to the zeros it starts with, so a later call for the same kind finds no
    // pointers to freed maps.
    std::memset(w.start->global_record, 0, w.size);
    return ok;
}

bool edit_set(const std::string& text, const std::vector<Assignment>& assignments,
              const Reporter& to, std::string* out) noexcept {
    // A file with an error is refused before any change, with its own messages.
    if (!check_text(text, to)) return false;
    // The assignments build on one another in this copy. A refused one leaves it as it was and the
    // loop goes on; *out is written only when none was refused and the result loads.
    std::string edited = text;
    bool refused = false;
    for (const Assignment& a : assignments) {
        std::string why;
        std::vector<Step> steps;
        if (!steps_of(a.path, &steps, &why) || !set_one(&edited, steps, a.value, &why)) {
            refuse(to, a.path, why);
            refused = true;
        }
    }
    // The values that could be placed are checked even when others could not,
    // so that one run names every problem.
    if (!check_text(edited, to) || refused) return false;
    *out = std::move(edited);
    return true;
}

// Works in two stages: an entry with all start values is spliced in, then each assignment is
// applied to it as edit_set would. The entry therefore has its members even where no assignment
// names them. *out is written only on success.
bool edit_add(const std::string& text, const std::string& map_path, const std::string& key,
              const std::vector<Assignment>& assignments, const Reporter& to,
              std::string* out) noexcept {
    if (!check_text(text, to)) return false;
    std::string why;
    Scan s;
    Resolved r;
    std::vector<Step> map_steps;
    if (!steps_of(map_path, &map_steps, &why) || !scan_text(text, &s, &why) ||
        !resolve(s, map_steps, &r, &why)) {
        refuse(to, map_path, why);
        return false;
    }
    const Shape& map = r.shapes.back();
    if (map.form != FORM_MAP) {
        refuse(to, map_path, "\"" + map.name + "\" is not a map");
        return false;
    }
    if (!holdable(key)) {
        refuse(to, map_path, "the key is not UTF-8 text that XML can hold");
        return false;
    }
    // If the file leaves the map out, the node is -1 and entry_of finds nothing, so the key counts
    // as free and the map is created further down.
    if (entry_of(s, r.nodes.back(), key) >= 0) {
        refuse(to, map_path, "\"" + map.name + "\" has an entry with the key \"" + key + "\" already");
        return false;
    }
    // The entry's start values, as the inserter writes a record of zeros.
    if (!xml_create_document(SCRATCH_DOCUMENT)) {
        refuse(to, map_path, "out of memory");
        return false;
    }
    XmlNode* entry = create_member_element(xml_root(SCRATCH_DOCUMENT), "element", POSITION_LAST);
    const Shape value = value_shape(map);
    if (entry) {
        if (value.form == FORM_RECORD) {
            insert_members(entry, zero_record, value.schema);
        } else {
            set_scalar_text(entry, value.type, value.text_size, zero_record);
        }
    }
    const char quote = key_quote(text, s, r.nodes.back());
    const std::string attribute = std::string(" key=") + quote + escape_attribute(key, quote) + quote;
    const Layout l = layout_of(text, s);
    // Carries every failure of the building stage, since make_entry can return only text. It is
    // looked at once, after the splice.
    bool made = entry && !xml_failed(SCRATCH_DOCUMENT);
    auto make_entry = [&](const std::string& indent) {
        std::string e;
        made = made && emit(entry, "element", attribute, indent, l, &e);
        return e;
    };
    std::string edited;
    if (r.nodes.back() >= 0) {
        const int32_t p = r.nodes.back();
        // After every entry there is.
        const std::vector<int32_t> orders(s.elements[static_cast<size_t>(p)].children.size(), 0);
        // Existing entries have order 0 and the new one 1, so insert_child settles on the last of
        // them. In a map without entries the list is empty and the entry becomes the only child.
        edited = insert_child(text, s, l, p, orders, 1, make_entry);
    } else {
        const std::string& name = r.steps.back().name;
        // The map is created around the entry. The entry stands one unit inside it, and
        // add_missing supplies the parents of the map where they are absent too.
        edited = add_missing(text, s, r, [&](const std::string& indent) {
            return "<" + name + ">" + l.line_end + indent + l.unit + make_entry(indent + l.unit) +
                   l.line_end + indent + "</" + name + ">";
        });
    }
    // Freed only now because make_entry reads the tree while the text is being spliced; from here
    // on the entry exists as text alone.
    xml_free_document(SCRATCH_DOCUMENT);
    if (!made) {
        refuse(to, map_path, "out of memory");
        return false;
    }
    // The values, at paths relative to the entry.
    std::vector<Step> entry_path;
    // The result needs no test, as the same map_path went through steps_of above.
    entry_steps(map_path, key, &entry_path, &why);
    bool refused = false;
    for (const Assignment& a : assignments) {
        std::vector<Step> steps = entry_path;
        // An empty path means the entry itself, which is how a map of plain values gets its value.
        // For an entry that is a record, set_one refuses it because it holds members.
        const bool parsed = a.path.empty() || steps_of(a.path, &steps, &why);
        if (!parsed || !set_one(&edited, steps, a.value, &why)) {
            refuse(to, map_path + "/" + entry_step(key) + (a.path.empty() ? "" : "/" + a.path), why);
            refused = true;
        }
    }
    if (!check_text(edited, to) || refused) return false;
    *out = std::move(edited);
    return true;
}

bool edit_remove(const std::string& text, const std::string& map_path, const std::string& key,
                 const Reporter& to, std::string* out) noexcept {
    if (!check_text(text, to)) return false;
    std::string why;
    Scan s;
    Resolved r;
    const std::string path = map_path + "/" + entry_step(key);
    std::vector<Step> steps;
    // entry_steps takes the key as a step of its own, so the joined `path` above serves the
    // messages only and is never parsed.
    if (!entry_steps(map_path, key, &steps, &why) || !scan_text(text, &s, &why) ||
        !resolve(s, steps, &r, &why)) {
        refuse(to, path, why);
        return false;
    }
    if (r.steps.back().entry == false || r.shapes[r.shapes.size() - 2].form != FORM_MAP) {
        refuse(to, map_path, "not a map");
        return false;
    }
    const Element& e = s.elements[static_cast<size_t>(r.nodes.back())];
    const Element& map = s.elements[static_cast<size_t>(e.parent)];
    // The blanks before the entry go with it, its line break included, so no empty line is left.
    // Those behind it stay and lead to the next entry or to the end tag.
    const auto from = static_cast<int64_t>(blank_run_start(text, static_cast<size_t>(e.open_start)));
    std::string edited;
    // Applies only if the entry is the sole thing between the tags. With a comment beside it
    // all_blank is false, and just the entry is cut out so that the comment stays.
    if (map.children.size() == 1 && all_blank(text, map.open_end, e.open_start) &&
        all_blank(text, e.close_end, map.close_start)) {
        // The last entry gone, the map is written as the writers write an empty one.
        const std::string tag = slice(text, map.open_start, map.open_end - 1);
        edited = splice(text, map.open_start, map.close_end, tag + "/>");
    } else {
        edited = splice(text, from, e.close_end, "");
    }
    // A removal is loaded again like the other edits, and *out keeps its old content if the loader
    // refuses the result.
    if (!check_text(edited, to)) return false;
    *out = std::move(edited);
    return true;
}

}  // namespace varoka_config

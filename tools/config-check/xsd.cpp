/*
 * Turns the record schemas of the configuration writers into an XML Schema on a stream. An option
 * handler or a direct caller picks a root record, and one Generator then makes two passes. The
 * first collects the reachable record types, text lengths and the use of bools. The second prints
 * the root element, the record types and last the value types, looking names up in what was
 * collected. Output is streamed, so a failure noticed at the end can leave part of a schema
 * already written.
 */
#include "tools/config-check/xsd.h"

#include <cstdarg>
#include <cstring>

#include "runtime/containers/layout.h"
#include "tools/common/cli.h"
#include "tools/config-check/config_check.h"
#include "runtime/serialize/describe.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/schema.h"
#include "tools/common/status_codes.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"

namespace {

// `schema` and `layout` must describe the same record, because Generator pairs their members by
// offset.
struct Kind {
    const char* name;
    const char* title;
    const RecordSchema* schema;  // of the record, or of the map's values
    const RecordLayout* layout;
    bool map;  // the file is a map of such records
};

// Joins adjacent string literals, so both arguments must be literals themselves.
#define TITLE(kind, writer)                                                          \
    "The " kind " files that config-check reads, made by \"config-check --schema " kind \
    "\" from the record schemas of " writer "."

// Compares exactly, case included. A null name matches nothing and gives null. The result points
// into static storage, so callers may keep it.
const Kind* kind_named(const char* name) noexcept {
    // The table holds addresses only, so what config_start later binds in the schemas is seen
    // through it.
    static constinit const Kind kinds[] = {
        {"status-codes", TITLE("status-codes", "statuscodes-writer"),
         http_status_codes_schema.data(),
         describe_layout<http_status_codes_description>, true},
        {"server", TITLE("server", "httpconfig-writer"),
         httpconfig::server_schema.data(),
         describe_layout<httpconfig::server_description>, false},
        {"host", TITLE("host", "hostconfig-writer"),
         hostconfig::host_schema.data(),
         describe_layout<hostconfig::host_description>, false},
    };
    for (const Kind& k : kinds)
        if (name && std::strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

#undef TITLE

// Names are schema identifiers, and record names are ASCII identifiers too,
// so neither needs escaping in an attribute value.
constexpr int32_t NAME_ROOM = 96;

// An element name as insertion makes it (schema_element_name).
void element_name(const char* member, char (&out)[NAME_ROOM]) noexcept {
    const SchemaElementName name = schema_element_name(member);
    // The source text is taken by length, not by a closing zero. Names over 95 bytes are cut to
    // leave room for the zero added below.
    const size_t n = name.length < NAME_ROOM ? name.length : NAME_ROOM - 1;
    std::memcpy(out, name.start, n);
    out[n] = 0;
}

// The index attribute of dimension d, as insertion names it.
void index_name(int32_t d, char (&out)[8]) noexcept {
    char16 name[8];
    dimension_name(d, name);
    int32_t k = 0;
    // Narrowing to char loses nothing for the letters a, b, ... that serve as index names.
    for (; name[k]; ++k) out[k] = static_cast<char>(name[k]);
    out[k] = 0;
}

// The schema's address is the identity of a type; `name` is only what gets printed. `layout` is
// null when the enclosing layout did not list the member that led here.
struct RecordType {
    const RecordSchema* schema;
    const RecordLayout* layout;
    char name[NAME_ROOM];
};

// The type of one value (a member, or an element of a container).
struct ValueType {
    char name[NAME_ROOM];
    bool simple;  // simple content: derived types extend it as such
};

// Serves for one schema: the tables only grow and are not cleared between calls. The stream stays
// the caller's and is not closed.
class Generator {
public:
    explicit Generator(std::FILE* out) noexcept : out_(out) {}

    int32_t write(const RecordSchema* schema, const RecordLayout* layout, bool map,
                  const char* title) noexcept {
        // Has to come first: type_of and value_of find record names only in the table this fills,
        // and value_types prints only the text lengths it noted.
        collect(schema, layout);
        line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        line("<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">");
        ++depth_;
        line("<xs:annotation>");
        line("  <xs:documentation>%s</xs:documentation>", title);
        line("</xs:annotation>");
        if (map) {
            // The root is passed as not optional because XSD forbids minOccurs on a top-level
            // element.
            container("map", false, "key.map", value_of(TYPE_RECORD, 0, 0, schema), true, 0,
                      "unbounded");
        } else if (const RecordType* t = type_of(schema)) {
            char name[NAME_ROOM];
            element_name(record_name(schema), name);
            line("<xs:element name=\"%s\" type=\"%s\"/>", name, t->name);
        }
        for (int32_t i = 0; i < type_count_; ++i) record_type(types_[i]);
        value_types();
        --depth_;
        line("</xs:schema>");
        // Both conditions are sticky, so one test at the end covers the whole run. A full table
        // gives 0 even when each write succeeded.
        return !full_ && std::ferror(out_) == 0 ? 1 : 0;
    }

private:
    static constexpr int32_t MOST_TYPES = 64;
    static constexpr int32_t MOST_TEXTS = 32;

    // A record schema starts with its own zero-terminated name, so its address can be read as that
    // text.
    static const char* record_name(const RecordSchema* schema) noexcept {
        return reinterpret_cast<const char*>(schema);
    }

    // Indents by two spaces per level of depth_. Arguments go out unescaped, so they must already
    // be fit for XML. The format attribute counts the hidden `this` as argument 1, hence 2 and 3.
    __attribute__((format(printf, 2, 3))) void line(const char* format, ...) noexcept {
        for (int32_t i = 0; i < depth_; ++i) std::fputs("  ", out_);
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(out_, format, arguments);
        va_end(arguments);
        std::fputc('\n', out_);
    }

    // Compares addresses, so two records that share a name stay separate types. Results stay valid
    // because types_ is a fixed array that does not move.
    const RecordType* type_of(const RecordSchema* schema) const noexcept {
        for (int32_t i = 0; i < type_count_; ++i)
            if (types_[i].schema == schema) return &types_[i];
        return nullptr;
    }

    // Every record type reachable from `schema`, named in the order met,
    // and every length of fixed-length text.
    void collect(const RecordSchema* schema, const RecordLayout* layout) noexcept {
        // A type already in the table ends the recursion, which is what lets records refer to each
        // other in a circle.
        if (!schema || type_of(schema)) return;
        if (type_count_ == MOST_TYPES) {
            full_ = true;
            return;
        }
        // The entry is made before its members are walked, so a record that contains its own type
        // finds itself and stops.
        RecordType& t = types_[type_count_++];
        t.schema = schema;
        t.layout = layout;
        // Counts the earlier types with this name; the loop leaves out the entry just added. A
        // second record called "item" gets same = 2 and becomes "item.2", while the first keeps
        // the plain name.
        int32_t same = 1;
        for (int32_t i = 0; i + 1 < type_count_; ++i)
            if (std::strcmp(record_name(types_[i].schema), record_name(schema)) == 0) ++same;
        if (same == 1) {
            std::snprintf(t.name, sizeof t.name, "%s", record_name(schema));
        } else {
            std::snprintf(t.name, sizeof t.name, "%s.%d", record_name(schema), same);
        }
        SchemaCursor c;
        schema_begin(&c, nullptr, schema);
        while (schema_next(&c)) {
            // text_size is in bytes and a UTF-16 unit takes two, so 64 bytes give a limit of 32.
            // Flagged members become value.any and need no length.
            if (c.type == TYPE_FIXED_TEXT && !c.flag) text_length(c.text_size / 2);
            if (c.boolean) booleans_ = true;
            // Only nested records lead further. A flagged one is written as value.any, so its type
            // would go unused.
            if (c.type != TYPE_RECORD || c.flag) continue;
            LayoutMember m{};
            const bool listed = layout_member_at(layout, c.offset, &m);
            // A member the layout does not list is still collected, with a null layout for its
            // record.
            collect(c.nested, listed ? m.elements : nullptr);
        }
    }

    // Keeps each length once, since each makes two named types and XSD refuses a name defined
    // twice. Two members of 32 units share value.text.32.
    void text_length(int32_t units) noexcept {
        for (int32_t i = 0; i < text_count_; ++i)
            if (texts_[i] == units) return;
        if (text_count_ == MOST_TEXTS) {
            full_ = true;
            return;
        }
        texts_[text_count_++] = units;
    }

    // Picks the name of the complex type for one value. It starts from value.any and replaces that
    // only when a readable form is known, so the early returns all leave a usable name.
    ValueType value_of(uint8_t type, uint8_t flag, int32_t text_size,
                       const RecordSchema* nested) const noexcept {
        ValueType v{"value.any", false};
        if (flag) return v;
        const char* scalar = nullptr;
        switch (type) {
        case TYPE_INT8: scalar = "int8"; break;
        case TYPE_UINT8: scalar = "uint8"; break;
        case TYPE_INT16: scalar = "int16"; break;
        case TYPE_UINT16: scalar = "uint16"; break;
        case TYPE_CHAR16: scalar = "char16"; break;
        case TYPE_INT32: scalar = "int32"; break;
        case TYPE_INT64:
        case TYPE_INT64_B: scalar = "int64"; break;
        case TYPE_FLOAT32: scalar = "float32"; break;
        case TYPE_FLOAT64: scalar = "float64"; break;
        case TYPE_STRING: scalar = "string"; break;
        case TYPE_FIXED_TEXT:
            // Must halve text_size just as collect does, or the name would refer to a type that
            // value_types does not write.
            std::snprintf(v.name, sizeof v.name, "value.text.%d", text_size / 2);
            v.simple = true;
            return v;
        case TYPE_RECORD:
            // A record missing from the table, as when it was full, keeps value.any.
            if (const RecordType* t = type_of(nested)) std::snprintf(v.name, sizeof v.name, "%s", t->name);
            return v;
        default: return v;  // no text form: the loader reads nothing of it
        }
        // Only the cases that set `scalar` get here; the others have returned.
        std::snprintf(v.name, sizeof v.name, "value.%s", scalar);
        v.simple = true;
        return v;
    }

    // A container's element (or a fixed array's): "element" children of
    // `entry` type, with a required "key" or index attributes a, b, ... and
    // the constraint that keeps them unique.
    void container(const char* name, bool optional, const char* constraint, const ValueType& entry,
                   bool keyed, int64_t dimensions, const char* most) noexcept {
        // `most` is text because it is either a number or "unbounded". `dimensions` has no effect
        // when `keyed` is set.
        line("<xs:element name=\"%s\"%s>", name, optional ? " minOccurs=\"0\"" : "");
        ++depth_;
        line("<xs:complexType>");
        ++depth_;
        line("<xs:sequence>");
        ++depth_;
        // Lists and one-dimensional arrays go by position, so their elements use the entry type
        // directly, with no required attribute and no uniqueness rule.
        if (!keyed && dimensions <= 1) {
            line("<xs:element name=\"element\" type=\"%s\" minOccurs=\"0\" maxOccurs=\"%s\"/>",
                 entry.name, most);
        } else {
            line("<xs:element name=\"element\" minOccurs=\"0\" maxOccurs=\"%s\">", most);
            ++depth_;
            line("<xs:complexType>");
            ++depth_;
            // XSD derives from a type with simple content only under simpleContent, so the wrapper
            // has to follow the entry type.
            const char* content = entry.simple ? "xs:simpleContent" : "xs:complexContent";
            line("<%s>", content);
            ++depth_;
            line("<xs:extension base=\"%s\">", entry.name);
            ++depth_;
            if (keyed) {
                line("<xs:attribute name=\"key\" type=\"xs:string\" use=\"required\"/>");
            } else {
                // Two dimensions give the required attributes a and b.
                for (int32_t d = 0; d < dimensions; ++d) {
                    char index[8];
                    index_name(d, index);
                    line("<xs:attribute name=\"%s\" type=\"scalar.count\" use=\"required\"/>", index);
                }
            }
            --depth_;
            line("</xs:extension>");
            --depth_;
            line("</%s>", content);
            --depth_;
            line("</xs:complexType>");
            --depth_;
            line("</xs:element>");
        }
        --depth_;
        line("</xs:sequence>");
        line("<xs:anyAttribute processContents=\"skip\"/>");
        --depth_;
        line("</xs:complexType>");
        // XSD wants the constraint after the type. Placed inside this element, it applies to each
        // container separately, so two maps may use the same keys.
        if (keyed || dimensions > 1) {
            line("<xs:unique name=\"%s\">", constraint);
            ++depth_;
            // Selects direct children only, so the keys of a nested map do not count here.
            line("<xs:selector xpath=\"element\"/>");
            if (keyed) {
                line("<xs:field xpath=\"@key\"/>");
            } else {
                // One constraint with several fields compares the combination: indices (0,1) and
                // (1,0) may stand together, but a second (0,1) is refused. The values are compared
                // as integers, so "1" and "01" are the same index.
                for (int32_t d = 0; d < dimensions; ++d) {
                    char index[8];
                    index_name(d, index);
                    line("<xs:field xpath=\"@%s\"/>", index);
                }
            }
            --depth_;
            line("</xs:unique>");
        }
        --depth_;
        line("</xs:element>");
    }

    void member(const RecordType& owner, const SchemaCursor& c) noexcept {
        char name[NAME_ROOM];
        element_name(c.member_name, name);
        // The bool mark is tested before type and flag, so it decides alone; value_of would
        // otherwise name an integer type from the width.
        const ValueType value = c.boolean ? ValueType{"value.bool", true}
                                          : value_of(c.type, c.flag, c.text_size, c.nested);
        // Room for the longest case: "index." (6), two names of up to 95, the dot between them and
        // the closing zero make 198 of 200 bytes.
        char constraint[2 * NAME_ROOM + 8];
        switch (c.kind) {
        case MEMBER_FIXED_ARRAY: {
            char most[16];
            // A negative count is written as 0, because maxOccurs takes no negative number.
            std::snprintf(most, sizeof most, "%d", c.count < 0 ? 0 : c.count);
            // The constraint name can be empty: with one dimension and no key, container prints no
            // constraint.
            container(name, true, "", value, false, 1, most);
            return;
        }
        case MEMBER_LIST: container(name, true, "", value, false, 1, "unbounded"); return;
        case MEMBER_MAP:
            // Identity constraints share one set of names across the schema, so the owner's type
            // name keeps equal member names apart.
            std::snprintf(constraint, sizeof constraint, "key.%s.%s", owner.name, name);
            container(name, true, constraint, value, true, 0, "unbounded");
            return;
        case MEMBER_ARRAY: {
            LayoutMember m{};
            // The record schema does not give the number of dimensions; only the layout does,
            // found by the member's offset. Without such an entry the array is treated as
            // one-dimensional.
            int64_t dimensions = 1;
            if (layout_member_at(owner.layout, c.offset, &m) && m.kind == LAYOUT_ARRAY_DIMS)
                dimensions = m.count;
            std::snprintf(constraint, sizeof constraint, "index.%s.%s", owner.name, name);
            container(name, true, constraint, value, false, dimensions, "unbounded");
            return;
        }
        // A single value or nested record: it may be missing but, under xs:all, cannot appear
        // twice.
        default: line("<xs:element name=\"%s\" type=\"%s\" minOccurs=\"0\"/>", name, value.name);
        }
    }

    void record_type(const RecordType& t) noexcept {
        line("<xs:complexType name=\"%s\">", t.name);
        ++depth_;
        SchemaCursor c;
        schema_begin(&c, nullptr, t.schema);
        // xs:all is opened at the first member only, so a record without members can take the
        // other form below.
        bool any = false;
        while (schema_next(&c)) {
            if (!any) {
                line("<xs:all>");
                ++depth_;
                any = true;
            }
            member(t, c);
        }
        if (any) {
            --depth_;
            line("</xs:all>");
            line("<xs:anyAttribute processContents=\"skip\"/>");
        } else {
            // Without members: blanks only, which empty content would refuse.
            line("<xs:simpleContent>");
            line("  <xs:extension base=\"scalar.blank\">");
            line("    <xs:anyAttribute processContents=\"skip\"/>");
            line("  </xs:extension>");
            line("</xs:simpleContent>");
        }
        --depth_;
        line("</xs:complexType>");
    }

    // A value type: the scalar's simple type as content, any attribute.
    void value_type(const char* name, const char* base) noexcept {
        // Only a complex type can carry attributes, so each scalar is wrapped in one; the simple
        // type alone would refuse any attribute on the element.
        line("<xs:complexType name=\"value.%s\">", name);
        ++depth_;
        line("<xs:simpleContent>");
        ++depth_;
        line("<xs:extension base=\"%s\">", base);
        ++depth_;
        line("<xs:anyAttribute processContents=\"skip\"/>");
        --depth_;
        line("</xs:extension>");
        --depth_;
        line("</xs:simpleContent>");
        --depth_;
        line("</xs:complexType>");
    }

    // The order of definitions is free, as XSD resolves names over the whole schema: scalar.count
    // names scalar.index.value before that is written.
    void value_types() noexcept {
        line("<xs:simpleType name=\"scalar.blank\">");
        // xs:token collapses blanks before the length is checked, so spaces and line ends alone
        // count as length 0.
        line("  <xs:restriction base=\"xs:token\">");
        line("    <xs:length value=\"0\"/>");
        line("  </xs:restriction>");
        line("</xs:simpleType>");
        line("<xs:simpleType name=\"scalar.flag\">");
        line("  <xs:restriction base=\"xs:token\">");
        line("    <xs:enumeration value=\"true\"/>");
        line("    <xs:enumeration value=\"false\"/>");
        line("  </xs:restriction>");
        line("</xs:simpleType>");
        line("<xs:simpleType name=\"scalar.int8\">");
        line("  <xs:union memberTypes=\"xs:byte scalar.flag\"/>");
        line("</xs:simpleType>");
        // Zero with a minus sign is an unsigned value too (as the built-in
        // unsigned types define it, which libxml2 does not follow).
        line("<xs:simpleType name=\"scalar.zero\">");
        line("  <xs:restriction base=\"xs:token\">");
        // Takes "-0" and "-000", but not "-1" or a bare "-".
        line("    <xs:pattern value=\"-0+\"/>");
        line("  </xs:restriction>");
        line("</xs:simpleType>");
        line("<xs:simpleType name=\"scalar.uint8\">");
        line("  <xs:union memberTypes=\"xs:unsignedByte scalar.flag scalar.zero\"/>");
        line("</xs:simpleType>");
        // What the number formatter writes and the loader reads back: a
        // decimal with an optional exponent, and the three words.
        line("<xs:simpleType name=\"scalar.float\">");
        line("  <xs:restriction base=\"xs:token\">");
        // Takes "1.", ".5" and "-2.5e+3"; refuses "." and "e5", since a digit is needed before the
        // exponent. Backslashes are doubled for the C++ literal.
        line("    <xs:pattern value=\"[+\\-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+\\-]?[0-9]+)?\"/>");
        // Patterns in one restriction are alternatives, so a value needs to match only one of the
        // two.
        line("    <xs:pattern value=\"[+]?Infinity|-Infinity|NaN\"/>");
        line("  </xs:restriction>");
        line("</xs:simpleType>");
        // Integers are unions, some of one member type: the same values,
        // and libxml2 (2.9) takes the blanks around a number (which the
        // loader allows, and whiteSpace="collapse" of the built-in types
        // allows too) only under a union.
        static constexpr const char* INTEGERS[][2] = {
            {"int16", "xs:short"}, {"uint16", "xs:unsignedShort scalar.zero"}, {"int32", "xs:int"},
            {"int64", "xs:long"},  {"count", "scalar.index.value"}};
        // The first column becomes the suffix of "scalar.", which value_type calls and index
        // attributes refer to by that spelling.
        for (const auto& integer : INTEGERS) {
            line("<xs:simpleType name=\"scalar.%s\">", integer[0]);
            line("  <xs:union memberTypes=\"%s\"/>", integer[1]);
            line("</xs:simpleType>");
        }
        line("<xs:simpleType name=\"scalar.index.value\">");
        // Gives indices the range 0 to 2147483647.
        line("  <xs:restriction base=\"xs:int\">");
        line("    <xs:minInclusive value=\"0\"/>");
        line("  </xs:restriction>");
        line("</xs:simpleType>");
        for (int32_t i = 0; i < text_count_; ++i) {
            line("<xs:simpleType name=\"scalar.text.%d\">", texts_[i]);
            line("  <xs:restriction base=\"xs:string\">");
            line("    <xs:maxLength value=\"%d\"/>", texts_[i]);
            line("  </xs:restriction>");
            line("</xs:simpleType>");
        }
        // value.bool is named only by members that also set booleans_ in collect, so leaving both
        // types out breaks no reference.
        if (booleans_) {
            // Under a union, as the integers: libxml2 then takes the blanks
            // around the word, which the loader allows.
            line("<xs:simpleType name=\"scalar.bool\">");
            line("  <xs:union memberTypes=\"xs:boolean\"/>");
            line("</xs:simpleType>");
            value_type("bool", "scalar.bool");
        }
        value_type("int8", "scalar.int8");
        value_type("uint8", "scalar.uint8");
        value_type("int16", "scalar.int16");
        value_type("uint16", "scalar.uint16");
        // A char16 is written as its number, so it shares the unsigned 16-bit simple type.
        value_type("char16", "scalar.uint16");
        value_type("int32", "scalar.int32");
        value_type("int64", "scalar.int64");
        value_type("float32", "scalar.float");
        value_type("float64", "scalar.float");
        value_type("string", "xs:string");
        for (int32_t i = 0; i < text_count_; ++i) {
            // "scalar.text." and an int32_t in decimal need at most 24 bytes with the zero.
            char name[32], base[32];
            std::snprintf(name, sizeof name, "text.%d", texts_[i]);
            std::snprintf(base, sizeof base, "scalar.text.%d", texts_[i]);
            value_type(name, base);
        }
        // Members the loader does not read: any content, any attributes.
        line("<xs:complexType name=\"value.any\" mixed=\"true\">");
        line("  <xs:sequence>");
        // Skipped content is not checked, so unknown elements pass. With mixed text and a minimum
        // of 0, plain text or nothing at all passes too.
        line("    <xs:any processContents=\"skip\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>");
        line("  </xs:sequence>");
        line("  <xs:anyAttribute processContents=\"skip\"/>");
        line("</xs:complexType>");
    }

    std::FILE* out_;
    // Each increment must be matched by a decrement. It affects indentation only, not which tags
    // are closed.
    int32_t depth_ = 0;
    // Set when a table had no room and not reset; it makes write give 0.
    bool full_ = false;
    // Only the first type_count_ entries are set; the rest are uninitialised. The same holds for
    // texts_ and text_count_.
    RecordType types_[MOST_TYPES];
    int32_t type_count_ = 0;
    int32_t texts_[MOST_TEXTS];
    int32_t text_count_ = 0;
    bool booleans_ = false;  // a bool member was met: value.bool is written
};

}  // namespace

int32_t xsd_write_schema(std::FILE* out, const RecordSchema* schema, const RecordLayout* layout,
                         bool map, const char* title) noexcept {
    // Refused before anything is written. A null layout is let through and a null title becomes
    // empty documentation.
    if (!out || !schema) return 0;
    Generator g(out);
    return g.write(schema, layout, map, title ? title : "");
}

int32_t xsd_write(std::FILE* out, const char* kind) noexcept {
    const Kind* k = kind_named(kind);
    return k ? xsd_write_schema(out, k->schema, k->layout, k->map, k->title) : 0;
}

int xsd_option(int argc, char** argv) noexcept {
    int at = 0;
    const char* kind = nullptr;
    for (int i = 1; i < argc && !at; ++i) {
        // Arguments after "--" are operands, so a "--schema" there is not taken as the option.
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--schema") == 0) {
            at = i;
            // As the last argument, "--schema" has no kind, and the null is reported below.
            kind = i + 1 < argc ? argv[i + 1] : nullptr;
        } else if (std::strncmp(argv[i], "--schema=", 9) == 0) {
            at = i;
            kind = argv[i] + 9;
        }
    }
    if (!at) return -1;
    // The joined form takes one argument and the separate form two, so argc must be 2 for
    // "--schema=host" and 3 for "--schema host". An equals sign in argv[at] marks the joined form.
    const int given = std::strchr(argv[at], '=') ? 1 : 2;
    if (!kind || !kind_named(kind) || argc != 1 + given) {
        // A missing kind is reported first, then an unknown one, then extra arguments, so only one
        // message is printed before the usage.
        if (!kind) {
            std::fputs("config-check: option '--schema' needs a kind: status-codes, server or host\n",
                       stderr);
        } else if (!kind_named(kind)) {
            std::fprintf(stderr, "config-check: unknown schema kind '%s' (status-codes, server or host)\n",
                         kind);
        } else {
            std::fputs("config-check: --schema takes no other argument\n", stderr);
        }
        std::fputs("Usage: config-check --schema status-codes|server|host\n"
                   "Try 'config-check --help' for more information.\n",
                   stderr);
        return 2;
    }
    // Comes after the argument checks, so a wrong command line ends without it, and before
    // writing, which needs the schemas bound.
    config_start();
    const int32_t written = xsd_write(stdout, kind);
    // The finishing call stands first in the condition, so it runs even when writing failed.
    // Either failure gives exit status 1.
    return cli_finish_output("config-check") != 0 || !written ? 1 : 0;
}

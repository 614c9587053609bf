// The XML Schemas config-check makes, run through xmllint: they accept the
// written files, reject what config-check rejects with an error and accept
// what it only warns about; the installed ones are the generated ones.
#include "tools/config-check/xsd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/text16.h"
#include "runtime/serialize/load.h"
#include "runtime/xml/parser.h"
#include "support/child_process.h"
#include "tools/config-check/config_check.h"

namespace {

namespace fs = std::filesystem;

// A std::string rather than the bare macro, so that data_dir + "/" + name concatenates.
const std::string data_dir = VAROKA_TEST_DATA;

// Binary mode keeps every byte as stored, which the byte-for-byte comparisons with generated
// schemas rely on. A file that cannot be opened yields an empty string and no error of its own, so
// the failure shows up in what the caller does with the text.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Swaps the first occurrence only, so from has to be long enough to hit the intended place:
// "<port>8080</port>" picks one port element where "<port>" alone would take whichever comes
// first. A from that is absent fails the test but still returns the text unchanged. This catches a
// fixture that has drifted away from the case that edits it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A scratch directory that goes with the object.
struct Scratch {
    fs::path dir;
    Scratch() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/xsd_test.XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Scratch() { fs::remove_all(dir); }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed out, so a child process sees all the bytes. Writing a name
    // again truncates the earlier file; the loops below reuse names such as "input.xml" this way.
    fs::path file(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    }
};

// What a general parser needs to read the writers' files: the declared
// UTF-16 over UTF-8 bytes overridden, as README shows it with sed (a file
// with a UTF-16 byte-order mark is left as it is).
std::string declared_utf8(std::string bytes) {
    // Only a match on the first line, where the XML declaration stands, is replaced. Without any
    // newline, end is npos and every match position is below it. In a real UTF-16 file a zero byte
    // follows each ASCII character, so the search finds nothing and the bytes pass through
    // untouched.
    const size_t end = bytes.find('\n');
    const size_t at = bytes.find("encoding=\"UTF-16\"");
    // 17 is the length of the text searched for: 9 characters for encoding= and 8 for the quoted
    // UTF-16.
    if (at != std::string::npos && at < end) bytes.replace(at, 17, "encoding=\"UTF-8\"");
    return bytes;
}

struct Verdict {
    int status;  // xmllint's: 0 valid, 3 invalid, 1 not well-formed
    std::string output;
};

Verdict xmllint(const fs::path& schema, const fs::path& file) {
    const ChildResult r = run_in_child([&] {
        // Sends stderr to where stdout goes, so that xmllint's messages land in the captured
        // output and can be printed when an expectation fails.
        dup2(1, 2);
        execlp("xmllint", "xmllint", "--noout", "--schema", schema.c_str(), file.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. 127 is none of the statuses the tests accept, so a
        // machine without xmllint fails them instead of passing for a rejected file.
        return 127;
    });
    return {r.status, r.output};
}

// What a writing call puts into a stream, as text.
template <class Write>
std::string written_text(Write write) {
    char* bytes = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(write(out), 1);
    // The order matters: open_memstream guarantees the pointer and the size only after a flush or
    // close, so the stream is closed before the text is built. The buffer then belongs to the
    // caller and is freed once it has been copied.
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
}

std::string schema_text(const char* kind) {
    return written_text([&](std::FILE* out) { return xsd_write(out, kind); });
}

// The same for a record defined in a test instead of one of the named kinds. The layout may be
// null, as it is for the record without members.
std::string schema_text(const RecordSchema* schema, const RecordLayout* layout) {
    return written_text(
        [&](std::FILE* out) { return xsd_write_schema(out, schema, layout, false, "a test record"); });
}

// The library is started once for the whole suite and its documents are freed once at the end,
// while the scratch directory is made anew for each test.
class Xsd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { config_start(); }
    static void TearDownTestSuite() { xml_free_all(); }

    // config-check's verdict on a file: 1 without an error.
    static int32_t checked(const fs::path& file) {
        // The report goes to an unnamed temporary file that vanishes when closed. The tests
        // compare the verdict alone, so the report text is dropped unread.
        std::FILE* sink_out = std::tmpfile();
        ReportSink sink{sink_out, REPORT_TEXT, 0, 0};
        const int32_t ok = config_check_file(file.c_str(), 0, &sink);
        std::fclose(sink_out);
        return ok;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the files of another,
    // and the directory goes away even after a failed expectation.
    Scratch scratch;
};

struct Written {
    const char* kind;
    const char* file;
};
// Pairs each kind of schema with the written file it must accept.
constexpr Written written[] = {{"status-codes", "default_http_status_codes.xml"},
                               {"server", "default_http_config.xml"},
                               {"host", "default_host.xml"}};

TEST_F(Xsd, WrittenFilesValidate) {
    // Each file must validate against the schema of its own kind with status 0. The encoding
    // declaration is rewritten first, since the files declare UTF-16 over UTF-8 bytes and xmllint
    // would take that at its word.
    for (const Written& w : written) {
        SCOPED_TRACE(w.kind);
        const fs::path schema = scratch.file(std::string(w.kind) + ".xsd", schema_text(w.kind));
        const fs::path file = scratch.file(w.file, declared_utf8(read_all(data_dir + "/" + w.file)));
        const Verdict v = xmllint(schema, file);
        EXPECT_EQ(v.status, 0) << v.output;
    }
}

// The broken inputs of config-check's own tests, and the rules of the
// schema that they do not reach: a file config-check rejects with an error
// is invalid, one that it loads (warnings allowed) is valid.
TEST_F(Xsd, AgreesWithConfigCheckOnBrokenInputs) {
    // Spliced into single tags below, so that the prefix can be bound on the very element under
    // test or on one above it.
    const std::string XSI = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    const std::string host = read_all(data_dir + "/default_host.xml");
    const std::string server = read_all(data_dir + "/default_http_config.xml");
    const std::string codes = read_all(data_dir + "/default_http_status_codes.xml");
    std::string utf16 = "\xff\xfe";
    // Widens the text to little-endian UTF-16 behind the byte-order mark FF FE: '<' becomes 3C 00.
    // This holds for ASCII only; a multi-byte UTF-8 character in the fixture would be split into
    // several wrong units.
    for (char c : host) utf16 += std::string{c, '\0'};
    // One input with the verdict expected from each side. loads is true also where config-check
    // merely warns, as for the missing member. A valid left at -1 means that both sides agree; the
    // rows that set it record known differences, such as the default namespace, which loads (true)
    // but must not validate (0).
    struct Case {
        const char* name;
        const char* kind;
        std::string bytes;
        bool loads;      // config-check's verdict
        int valid = -1;  // the schema's, where it must differ (else that of config-check)
    } cases[] = {
        {"truncated", "host", host.substr(0, host.find("    <Certs>")), false},
        {"mismatched tag", "host", replaced(host, "127.0.0.1</binding>", "127.0.0.1</bind>"), false},
        {"undefined entity", "host", replaced(host, "Default Server", "Default &server;"), false},
        {"malformed port", "host", replaced(host, "<port>8080</port>", "<port>80a</port>"), false},
        {"malformed port in a CDATA section", "host",
         replaced(host, "<port>8080</port>", "<port><![CDATA[80a]]></port>"), false},
        {"port beyond its type's range", "host",
         replaced(host, "<port>8443</port>", "<port>9223372036854775808</port>"), false},
        {"8-bit member beyond its range", "status-codes",
         replaced(codes, "<template>1</template>", "<template>300</template>"), false},
        {"unknown element", "host",
         replaced(host, "    <port>8080</port>\n", "    <port>8080</port>\n    <timeout>5</timeout>\n"),
         false},
        {"duplicate key", "server", replaced(server, "key=\"hosts_dir\"", "key=\"status_xml\""), false},
        {"missing member", "host",
         replaced(host, "    <reuse>0</reuse>\n    <thread_id>0</thread_id>\n  </http>",
                  "    <thread_id>0</thread_id>\n  </http>"),
         true},
        {"text where an element was expected", "host", replaced(host, "  <mem>\n", "  <mem>524288\n"),
         false},
        {"unknown root", "host", replaced(replaced(host, "<host>", "<hosts>"), "</host>", "</hosts>"),
         false},
        {"UTF-16 with a byte-order mark", "host", utf16, true},
        {"UTF-8 with a byte-order mark", "host", "\xef\xbb\xbf" + host, true},
        // What the table above leaves out.
        {"the broken host fixture", "host", read_all(data_dir + "/broken_host.xml"), false},
        {"members in another order", "host",
         replaced(host, "    <enabled>0</enabled>\n    <port>8080</port>\n",
                  "    <port>8080</port>\n    <enabled>0</enabled>\n"),
         true},
        {"a member given twice", "host",
         replaced(host, "    <port>8080</port>\n", "    <port>8080</port>\n    <port>8081</port>\n"), false},
        {"blanks and a comment around a number", "host",
         replaced(host, "<port>8080</port>", "<port>\n  80<!-- x -->80 </port>"), true},
        {"signs", "host", replaced(replaced(host, "<port>8080</port>", "<port>+8080</port>"),
                                   "<max_clients>10</max_clients>", "<max_clients>-0</max_clients>"),
         true},
        {"an 8-bit member as true", "status-codes",
         replaced(codes, "<template>1</template>", "<template>true</template>"), true},
        {"an 8-bit member as TRUE", "status-codes",
         replaced(codes, "<template>1</template>", "<template>TRUE</template>"), false},
        {"a 64-bit member as true", "host", replaced(host, "<port>8080</port>", "<port>true</port>"),
         false},
        {"an empty number", "host", replaced(host, "<port>8080</port>", "<port/>"), false},
        {"an attribute the loader does not read", "host",
         replaced(host, "<http>", "<http id=\"a\" xml:lang=\"en\">"), true},
        {"map entry without a key", "server", replaced(server, " key=\"hosts_dir\"", ""), false},
        {"map entry with another attribute", "server",
         replaced(server, "key=\"hosts_dir\"", "key=\"hosts_dir\" note=\"x\""), true},
        {"an element in a map that is not an entry", "server",
         replaced(server, "<element key=\"hosts_dir\">", "<entry key=\"hosts_dir\">"), false},
        {"an element inside a value", "host",
         replaced(host, "<binding>127.0.0.1</binding>", "<binding><b/>127.0.0.1</binding>"), false},
        {"an empty string", "host", replaced(host, "<description>Default Server</description>",
                                             "<description/>"),
         true},
        {"a status map entry with its members", "host",
         replaced(host, "<status/>",
                  "<status><element key=\"404\"><status>404</status><content>1</content>"
                  "</element></status>"),
         true},
        // The loader reads names as they stand; the schema has no namespace,
        // so a default one names other elements.
        {"a default namespace", "host", replaced(host, "<host>", "<host xmlns=\"urn:varoka\">"), true, 0},
        // XML Schema instance attributes, bound where they stand or above.
        {"xsi:nil on a member", "host", replaced(host, "<port>8080", "<port " + XSI + " xsi:nil=\"true\">8080"),
         false},
        {"xsi:nil=\"false\" on a member", "host",
         replaced(host, "<port>8080", "<port " + XSI + " xsi:nil=\"false\">8080"), false},
        {"xsi:nil bound on the root", "host",
         replaced(replaced(host, "<host>", "<host " + XSI + ">"), "<port>8080", "<port xsi:nil=\"true\">8080"),
         false},
        {"xsi:nil under another prefix", "host",
         replaced(host, "<http>", "<http xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"1\">"),
         false},
        {"xsi:nil on the root", "host", replaced(host, "<host>", "<host " + XSI + " xsi:nil=\"true\">"), false},
        {"xsi:nil on a map entry", "server",
         replaced(server, "<element key=\"hosts_dir\">", "<element key=\"hosts_dir\" " + XSI + " xsi:nil=\"true\">"),
         false},
        {"xsi:type on a member", "host",
         replaced(host, "<port>8080", "<port " + XSI + " xsi:type=\"xs:string\" "
                                      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">8080"),
         false},
        {"the prefix bound to another namespace below", "host",
         replaced(replaced(host, "<host>", "<host " + XSI + ">"), "<port>8080",
                  "<port xmlns:xsi=\"urn:other\" xsi:nil=\"true\">8080"),
         true},
        {"the location hint on the root", "host",
         replaced(host, "<host>", "<host " + XSI + " xsi:noNamespaceSchemaLocation=\"host.xsd\">"), true},
        {"an unbound prefix: a plain name to both (xmllint only warns)", "host",
         replaced(host, "<port>8080", "<port xsi:nil=\"true\">8080"), true},
        // Where the two still differ (README.md lists them).
        {"xsi:type naming the member's own type", "host",
         replaced(host, "<port>8080", "<port " + XSI + " xsi:type=\"value.int64\">8080"), false, 1},
        {"a location hint on a member", "host",
         replaced(host, "<port>8080", "<port " + XSI + " xsi:schemaLocation=\"urn:a a.xsd\">8080"), false, 1},
        {"another name of the namespace on a member", "host",
         replaced(host, "<port>8080", "<port " + XSI + " xsi:other=\"1\">8080"), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resolves the expected schema verdict. "a default namespace" has loads true and valid 0,
        // giving false; "a location hint on a member" has loads false and valid 1, giving true; a
        // row with -1 takes the value of loads.
        const bool valid = c.valid < 0 ? c.loads : c.valid != 0;
        // config-check reads the bytes as they are, with their false encoding declaration, while
        // xmllint gets the rewritten copy further down. The two files have different names so that
        // neither overwrites the other.
        const fs::path original = scratch.file("original.xml", c.bytes);
        // Tested separately from the schema, so that a change in the loader's behaviour is
        // reported as such and not as a disagreement of the schema.
        EXPECT_EQ(checked(original), c.loads ? 1 : 0) << "config-check's verdict changed";
        const fs::path schema = scratch.file("schema.xsd", schema_text(c.kind));
        const Verdict v = xmllint(schema, scratch.file("input.xml", declared_utf8(c.bytes)));
        if (valid) {
            EXPECT_EQ(v.status, 0) << v.output;
        } else {
            // Both statuses count as a rejection, since some inputs, such as the truncated one,
            // are not even well-formed and never get as far as validation. Any other status, such
            // as 127 when xmllint could not be started, still fails the test.
            EXPECT_TRUE(v.status == 3 || v.status == 1) << v.status << ": " << v.output;
        }
    }
}

// A record of every TypeCode, a bool, a fixed-length text, a list, a map of
// strings, a fixed array and an array of two dimensions, loaded by the
// loader and checked by the schema generated for it.
struct Every {
    int8_t i8;
    uint8_t u8;
    Packed<int16_t> i16;
    Packed<uint16_t> u16;
    Packed<char16> c16;
    Packed<int32_t> i32;
    Packed<int64_t> i64;
    Packed<float> f32;
    Packed<double> f64;
    // Room for three UTF-16 units, the 6 bytes given in the schema below. "abc" fills it
    // completely and is accepted, so no terminator is required; "abcd" is refused.
    char16 text[3];
    StringVar s;
    Packed<HashMap*> tags;
    Packed<LinkedList*> list[2];
    // Two numbers inside the record itself. The cases below load one or two elements and refuse a
    // third.
    Packed<int16_t> row[2];
    Packed<void*> grid[3];
    bool on;
};

// The layout of one value in the tags map: a string at offset 0, written as a bare offset just as
// s is in the layout that follows.
constexpr LayoutWord strings_layout[] = {0, LAYOUT_END};
// Names the members that have contents outside the record: the string, the map, the list and the
// two-dimensional array. Numbers, text and row lie within the record and have no entry.
// layout_init and layout_free work from this table, so a new member of that sort has to be added
// here as well as to the schema.
constexpr LayoutWord every_layout[] = {
    int64_t{offsetof(Every, s)},
    LAYOUT_MAP, int64_t{offsetof(Every, tags)}, 8, TYPE_STRING, strings_layout, 8,
    LAYOUT_LIST, int64_t{offsetof(Every, list)}, 4, nullptr, TYPE_INT32,
    LAYOUT_ARRAY_DIMS, int64_t{offsetof(Every, grid)}, 2, 1, TYPE_INT8, nullptr, 1, 1,
    LAYOUT_END};
// Checks the table at compile time, so a malformed one stops the build before any test runs.
static_assert(layout_is_valid(every_layout));

// Gives the loader and the schema generator one shared description, so the test compares two
// readings of the same table. The member declared as "*i64$" is read from the element i64. The
// bool flag narrows what "on" takes: true, false, 1 and 0 pass but 2 does not, while the plain u8
// goes up to 255. Types and offsets have to follow the struct.
constinit auto every_schema = schema("every")
                                  .scalar<TYPE_INT8>("i8", offsetof(Every, i8))
                                  .scalar<TYPE_UINT8>("u8", offsetof(Every, u8))
                                  .scalar<TYPE_INT16>("i16", offsetof(Every, i16))
                                  .scalar<TYPE_UINT16>("u16", offsetof(Every, u16))
                                  .scalar<TYPE_CHAR16>("c16", offsetof(Every, c16))
                                  .scalar<TYPE_INT32>("i32", offsetof(Every, i32))
                                  .scalar<TYPE_INT64_B>("*i64$", offsetof(Every, i64))
                                  .scalar<TYPE_FLOAT32>("f32", offsetof(Every, f32))
                                  .scalar<TYPE_FLOAT64>("f64", offsetof(Every, f64))
                                  .scalar<TYPE_FIXED_TEXT>("text", offsetof(Every, text), 6)
                                  .string("s", offsetof(Every, s))
                                  .map<TYPE_STRING>("tags", offsetof(Every, tags))
                                  .list<TYPE_INT32>("list", offsetof(Every, list))
                                  .fixed_array<TYPE_INT16>("row", offsetof(Every, row), 2, 2)
                                  .array<TYPE_INT8>("grid", offsetof(Every, grid))
                                  .scalar<TYPE_UINT8 | TYPE_FLAG_BOOL>("on", offsetof(Every, on))
                                  .end();

TEST_F(Xsd, EveryFormAgreesWithTheLoader) {
    SchemaCheck check;
    // An ASSERT, because loading through a schema that does not fit the layout or the record's
    // size would make every later result meaningless.
    ASSERT_EQ(schema_check(every_schema.data(), every_layout, sizeof(Every), &check), 1);
    // Generated once for all cases, since it depends on the record alone and not on the input.
    const fs::path schema =
        scratch.file("every.xsd", schema_text(every_schema.data(), every_layout));

    // The base that each case changes in one place. Most integers sit at an end of their range
    // (-128, 255, -32768, 65535, 9223372036854775807), so the cases need only one step more to
    // leave it. The second tag is an empty string. Each grid element carries its two indices in a
    // and b. The from texts of the cases must match this document literally.
    const std::string good =
        "<every><i8>-128</i8><u8>255</u8><i16>-32768</i16><u16>65535</u16><c16>65</c16>"
        "<i32>-2147483648</i32><i64>9223372036854775807</i64><f32>2.5</f32><f64>-1e-3</f64>"
        "<text>abc</text><s> as it stands </s>"
        "<tags><element key=\"a\">x</element><element key=\"b\"/></tags>"
        "<list><element>1</element><element>2</element></list>"
        "<row><element>1</element><element>2</element></row>"
        "<grid><element a=\"0\" b=\"0\">1</element><element a=\"1\" b=\"2\">2</element></grid>"
        "<on>true</on></every>";
    // from is looked up in the good document and its first occurrence becomes to; an empty from
    // stands for the document unchanged.
    struct Case {
        const char* from;
        const char* to;
        bool loads;
        // Set to 1 where the loader refuses what the schema lets through. 1e39 exceeds a 32-bit
        // float and 1e400 a 64-bit one. The text case holds two characters of four UTF-8 bytes
        // each: the schema counts 2, within the limit of 3, but the loader counts two surrogate
        // pairs, 4 units.
        int valid = -1;  // where the schema must differ from the loader
    } cases[] = {
        {"", "", true},
        {"<f64>-1e-3</f64>", "<f64>+Infinity</f64>", true},
        {"<f64>-1e-3</f64>", "<f64>-Infinity</f64>", true},
        {"<f64>-1e-3</f64>", "<f64>Infinity</f64>", true},
        {"<f64>-1e-3</f64>", "<f64> NaN </f64>", true},
        {"<f64>-1e-3</f64>", "<f64>.5</f64>", true},
        {"<f64>-1e-3</f64>", "<f64>1.</f64>", true},
        {"<f64>-1e-3</f64>", "<f64>+1.5E+7</f64>", true},
        {"<f64>-1e-3</f64>", "<f64>INF</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>-INF</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>+NaN</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>1e</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>+-1</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>0x10</f64>", false},
        {"<f64>-1e-3</f64>", "<f64>.</f64>", false},
        {"<f32>2.5</f32>", "<f32>NaN</f32>", true},
        {"<i8>-128</i8>", "<i8>false</i8>", true},
        {"<i16>-32768</i16>", "<i16> -5\n</i16>", true},
        {"<u8>255</u8>", "<u8>-0</u8>", true},
        {"<u16>65535</u16>", "<u16>-00</u16>", true},
        {"<u16>65535</u16>", "<u16>-01</u16>", false},
        {"<element a=\"1\" b=\"2\">", "<element a=\" 1\" b=\"+2 \">", true},
        // The schema does not know the range of floats, and counts
        // characters where the loader counts UTF-16 units.
        {"<f64>-1e-3</f64>", "<f64>1e400</f64>", false, 1},
        {"<f32>2.5</f32>", "<f32>1e39</f32>", false, 1},
        {"<text>abc</text>", "<text>\xf0\x9d\x84\x9e\xf0\x9d\x84\x9e</text>", false, 1},
        {"<i8>-128</i8>", "<i8>-129</i8>", false},
        {"<u8>255</u8>", "<u8>true</u8>", true},
        {"<u8>255</u8>", "<u8>256</u8>", false},
        {"<u8>255</u8>", "<u8>-1</u8>", false},
        {"<i16>-32768</i16>", "<i16>32768</i16>", false},
        {"<u16>65535</u16>", "<u16>65536</u16>", false},
        {"<u16>65535</u16>", "<u16>true</u16>", false},
        {"<c16>65</c16>", "<c16>A</c16>", false},
        {"<i32>-2147483648</i32>", "<i32>2147483648</i32>", false},
        {"<i64>9223372036854775807</i64>", "<i64>1.0</i64>", false},
        {"<text>abc</text>", "<text>abcd</text>", false},
        {"<text>abc</text>", "<text/>", true},
        {"<row><element>1</element><element>2</element></row>",
         "<row><element>1</element><element>2</element><element>3</element></row>", false},
        {"<row><element>1</element><element>2</element></row>", "<row><element>1</element></row>",
         true},
        {"<list><element>1</element>", "<list><item>1</item>", false},
        {"<element key=\"b\"/>", "<element key=\"a\"/>", false},
        {"<element a=\"1\" b=\"2\">", "<element a=\"0\" b=\"0\">", false},
        {"<element a=\"1\" b=\"2\">", "<element a=\"1\">", false},
        {"<element a=\"1\" b=\"2\">", "<element a=\"1\" b=\"-1\">", false},
        {"<element a=\"1\" b=\"2\">", "<element a=\"1\" b=\"x\">", false},
        {"<on>true</on>", "<on>1</on>", true},
        {"<on>true</on>", "<on>0</on>", true},
        {"<on>true</on>", "<on> false\n</on>", true},
        {"<on>true</on>", "<on>TRUE</on>", false},
        {"<on>true</on>", "<on>2</on>", false},
        {"<on>true</on>", "<on>+1</on>", false},
        {"<on>true</on>", "<on>yes</on>", false},
        {"<on>true</on>", "<on/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const std::string xml = *c.from ? replaced(good, c.from, c.to) : good;
        // A fresh, zeroed record for each case, so nothing loaded by the previous one can affect
        // the result. layout_init has to prepare it before load_record stores anything.
        Every record{};
        layout_init(&record, every_layout);
        XmlParseError error{};
        // Every case must be well-formed, so a later refusal comes from the rules of the record
        // and not from the parser. Document number 0 is reused by each round and freed at its end.
        ASSERT_NE(xml_parse(0, xml.data(), static_cast<int64_t>(xml.size()), &error), nullptr)
            << error.message;
        LoadReport report{};
        // The element every is the first child of the document's root node, so that child and not
        // the root is handed to the loader.
        const int32_t loaded = load_record(xml_root(0)->first_child.get(), &record, sizeof record,
                                           every_schema.data(), every_layout, &report);
        EXPECT_EQ(loaded, c.loads ? 1 : 0);
        load_report_free(&report);
        // Done after a refused load too, because members read before the error may already hold
        // storage.
        layout_free(&record, every_layout);
        xml_free_document(0);

        const Verdict v = xmllint(schema, scratch.file("every.xml", xml));
        const bool valid = c.valid < 0 ? c.loads : c.valid != 0;
        // Stricter than the test above: the parser has already accepted the text as well-formed,
        // so a rejection has to be 3, and 1 would mean that the two parsers disagree.
        EXPECT_EQ(v.status, valid ? 0 : 3) << v.output;
    }
}

// A record without members takes blanks, and nothing else.
TEST_F(Xsd, RecordWithoutMembersTakesBlanksOnly) {
    // constinit needs static storage, hence the static on a local variable.
    static constinit auto bare = schema("bare").end();
    // No layout is passed, here or to the loader, since the record has no members that own
    // anything.
    const fs::path schema = scratch.file("bare.xsd", schema_text(bare.data(), nullptr));
    for (const char* xml : {"<bare/>", "<bare>\n  </bare>", "<bare>x</bare>", "<bare><x/></bare>"}) {
        SCOPED_TRACE(xml);
        ASSERT_NE(xml_parse(0, xml, static_cast<int64_t>(std::strlen(xml)), nullptr), nullptr);
        // One byte, to give the loader a valid address and a size of 1 for a record that stores
        // nothing.
        char record = 0;
        const int32_t loaded = load_record(xml_root(0)->first_child.get(), &record, 1, bare.data(),
                                           nullptr, nullptr);
        xml_free_document(0);
        // The loader's answer is the expected value: an input it loads must validate with 0, and
        // one it refuses must give 3. All four inputs are well-formed, so 1 is never right.
        EXPECT_EQ(xmllint(schema, scratch.file("bare.xml", xml)).status, loaded ? 0 : 3);
    }
}

// What the build made and installed is what config-check prints.
TEST_F(Xsd, InstalledSchemasAreTheGeneratedOnes) {
    // Installing below the scratch directory leaves the real system alone and makes sure that the
    // files compared come from this run.
    const fs::path prefix = scratch.dir / "prefix";
    // Runs the install step of the build tree the tests belong to, limited to the component
    // "programs". CMake's messages are merged into the output to explain a failure.
    const ChildResult install = run_in_child([&] {
        dup2(1, 2);
        execlp(VAROKA_CMAKE_COMMAND, VAROKA_CMAKE_COMMAND, "--install", VAROKA_BINARY_DIR,
               "--prefix", prefix.c_str(), "--component", "programs", static_cast<char*>(nullptr));
        return 127;
    });
    // Without an installation there is nothing to compare, so the test ends here.
    ASSERT_EQ(install.status, 0) << install.output;
    for (const char* kind : XSD_KINDS) {
        SCOPED_TRACE(kind);
        const std::string generated = schema_text(kind);
        // The text generated inside the test is the reference for both the installed file and what
        // the program prints, so the three have to be identical byte for byte.
        EXPECT_EQ(read_all(prefix / "share/varoka/schema" / (std::string(kind) + ".xsd")), generated);
        // stderr is not merged in here, unlike for the install step: the output is compared
        // exactly, and a stray message would spoil it.
        const ChildResult printed = run_in_child([&] {
            execl(CONFIG_CHECK_PATH, CONFIG_CHECK_PATH, "--schema", kind, static_cast<char*>(nullptr));
            return 127;
        });
        EXPECT_EQ(printed.status, 0);
        EXPECT_EQ(printed.output, generated);
    }
}

TEST_F(Xsd, SchemaOptionUsage) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // The first line expected on stderr. The usage text that follows it is the same for each
        // failing case and is appended in the comparison.
        std::string err;
    } cases[] = {
        {{"--schema=host"}, 0, ""},
        {{"--schema", "hosts"}, 2, "config-check: unknown schema kind 'hosts' (status-codes, server or host)\n"},
        {{"--schema"}, 2, "config-check: option '--schema' needs a kind: status-codes, server or host\n"},
        {{"--schema", "host", "file.xml"}, 2, "config-check: --schema takes no other argument\n"},
    };
    const std::string usage =
        "Usage: config-check --schema status-codes|server|host\n"
        "Try 'config-check --help' for more information.\n";
    for (const Case& c : cases) {
        // Labels the case with its last argument; back() requires that each case has at least one.
        SCOPED_TRACE(c.arguments.back());
        // stderr goes to a file of its own, so that messages and the schema on stdout can be
        // checked apart. O_TRUNC clears what the previous case left there.
        const fs::path err = scratch.dir / "stderr";
        const ChildResult r = run_in_child([&] {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 126 tells a failed redirection from a failed exec, which gives 127; neither is an
            // expected status.
            if (fd < 0 || dup2(fd, 2) < 0) return 126;
            // argv[0] is the program's path, followed by the arguments and the null that execv
            // needs as an end mark. The casts are there because execv takes pointers to non-const
            // char; the strings stay alive in the case until the exec replaces the process.
            std::vector<char*> argv{const_cast<char*>(CONFIG_CHECK_PATH)};
            for (const std::string& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CONFIG_CHECK_PATH, argv.data());
            return 127;
        });
        EXPECT_EQ(r.status, c.status);
        // Success must leave stderr empty, and failure must give exactly the message and the
        // usage, with nothing in between or after.
        EXPECT_EQ(read_all(err), c.status ? c.err + usage : "");
        // Ties stdout to the status: a schema is printed on success and nothing at all on a usage
        // error, so a redirected output never receives part of a schema.
        EXPECT_EQ(r.output.empty(), c.status != 0);
    }
}

}  // namespace

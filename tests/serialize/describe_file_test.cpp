// The one-call forms: a described record written to a replaced file or to
// bytes and read back, and each cause of a failure told apart, with its
// message, the old file whole and the record as it was.
#include "runtime/serialize/describe_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/containers/hash_map.h"
#include "runtime/core/sized_block.h"
#include "runtime/files/file.h"
#include "runtime/xml/parser.h"
#include "support/serialize_runtime.h"
#include "support/temp_files.h"

namespace {

// The string owns heap memory and the weight does not. The same record serves as the map value
// inside Proxy and as the element of the bare map and list in the last test.
struct Tag {
    StringVar name;
    Packed<int32_t> weight;
};
// One member of each kind that fails or moves in its own way: a string, a plain number, a map of
// records and a list of strings.
struct Proxy {
    StringVar name;
    Packed<int16_t> port;
    MapCell tags;  // of Tag
    ListCell hosts;  // of strings
};

inline constexpr auto tag_description =
    describe<Tag>("tag").member<&Tag::name>("name").member<&Tag::weight>("weight");
// The members stand in the order in which Proxy declares them. The list names its element type,
// StringVar, where the map names another description, so the tags are written as nested records
// and the hosts as plain text.
inline constexpr auto proxy_description = describe<Proxy>("proxy")
                                              .member<&Proxy::name>("name")
                                              .member<&Proxy::port>("port")
                                              .map<&Proxy::tags, tag_description>("tags", MAP_GROWING)
                                              .list<&Proxy::hosts, StringVar>("hosts");

// Widens the path byte by byte into UTF-16 units, which is right for ASCII paths alone; a
// multi-byte UTF-8 character would become several wrong units.
std::string file_bytes(const std::string& path) {
    return TempFiles::read_all(std::u16string(path.begin(), path.end()));
}

// Truncates whatever the file held. The fatal assertion returns from this helper and not from the
// test that called it, so the caller runs on with the failure recorded.
void put_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Each test gets its own directory and its own filled record, while the runtime and the file layer
// are started once for the whole suite.
class DescribeFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_serialize_runtime();
        file_init();
    }
    static void TearDownTestSuite() { xml_free_all(); }
    // Without a directory the paths would start at the root, so the fatal check comes first;
    // GoogleTest skips the test body when SetUp fails this way.
    void SetUp() override {
        ASSERT_FALSE(files.dir.empty());
        fill(record.get());
    }
    // Runs after a fatal failure too, so an armed heap failure cannot reach the destructors below
    // or the next test.
    void TearDown() override {
        heap_fail_off();
        file_close_all();
    }
    std::string path(const char* name) const { return files.dir + "/" + name; }

    // The mode decides what an existing key does: the default replaces its entry, while
    // MAP_ADD_NEW puts a second entry beside it, which is how the duplicate key case below spoils
    // a record.
    static void add_tag(Proxy* p, const char16* key, int32_t weight, int32_t mode = MAP_ADD_REPLACE) {
        auto* t = static_cast<Tag*>(map_add(p->tags.get(), key, mode));
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t16_assign(&t->name, key), 0);
        t->weight = weight;
    }
    // The values are chosen to be hard to carry: doubled blanks, characters of two, three and four
    // UTF-8 bytes (the last a surrogate pair in UTF-16), a negative port, and a host that begins
    // with a tab and ends with a newline. A writer or loader that trims or folds blanks fails the
    // equality checks.
    static void fill(Proxy* p) {
        ASSERT_NE(t16_assign(&p->name, u"edge  \u00e9\u20ac\U0001F600"), 0);
        p->port = -8080;
        add_tag(p, u"primary", 10);
        add_tag(p, u"two  blanks", 1);
        for (const char16* host : {u"10.0.0.1", u"\t10.0.0.2\n"})
            ASSERT_NE(t16_assign(static_cast<StringVar*>(list_add(p->hosts.list.get())), host), 0);
    }

    // Declared before the record, so it is destroyed after it: the directory outlives the record.
    TempFiles files{"describe_file_test"};
    DescribedRecord<proxy_description> record;
};

TEST_F(DescribeFile, WritesAndReadsBackEqualInEveryEncodingByBothPaths) {
    std::string streamed;
    // The name in the record holds a euro sign and a character beyond 16 bits, so the single-byte
    // pass also shows that characters outside one byte come back from such a file.
    for (int32_t encoding : {FILE_UTF8, FILE_UTF16, FILE_SINGLE_BYTE}) {
        // The order matters: the stream pass sets `streamed` for this encoding, and the document
        // pass is then compared with it.
        for (bool document : {false, true}) {
            SCOPED_TRACE(testing::Message() << encoding << (document ? " document" : " stream"));
            DescribeWriteOptions options;
            options.encoding = encoding;
            options.through_document = document;
            const std::string p = path("proxy.xml");
            const DescribeResult w = describe_write_file<proxy_description>(p.c_str(), *record, options);
            ASSERT_TRUE(w) << w.message;
            // A success leaves the message empty, so a caller may print it without looking at the
            // cause.
            EXPECT_EQ(w.message[0], 0);
            if (!document) streamed = file_bytes(p);
            EXPECT_EQ(file_bytes(p), streamed);  // both paths give the same bytes

            // A fresh record on each pass, so equality cannot come from values an earlier pass
            // left behind.
            DescribedRecord<proxy_description> loaded;
            LoadReport report{};
            const DescribeResult r = describe_read_file<proxy_description>(p.c_str(), loaded.get(), &report);
            EXPECT_TRUE(r) << r.message;
            // The count takes in warnings as well as errors, so zero means that nothing at all was
            // remarked on.
            EXPECT_EQ(report.count, 0);
            load_report_free(&report);
            EXPECT_TRUE((describe_equal<proxy_description>(*record, *loaded)));

            // The same through bytes in memory.
            DescribeText text{};
            ASSERT_TRUE(describe_write_text<proxy_description>(*record, &text, options));
            // Built from pointer and size, because UTF-16 output has zero bytes in it and a C
            // string would end at the first one.
            EXPECT_EQ(std::string(text.bytes, size_t(text.size)), streamed);
            DescribedRecord<proxy_description> from_text;
            EXPECT_TRUE(describe_read_text<proxy_description>(text.bytes, text.size, from_text.get(), nullptr));
            EXPECT_TRUE((describe_equal<proxy_description>(*record, *from_text)));
            // The bytes of a successful text write belong to the caller and are released with
            // std::free.
            std::free(text.bytes);
        }
    }
}

TEST_F(DescribeFile, FormatFlagsStreamingCannotLayOutGoThroughADocument) {
    DescribeWriteOptions options;
    // Only the format is set and through_document is left at its default, so the call itself has
    // to cope with a layout that its streaming path does not do. The check is that it succeeds and
    // that the root element comes out.
    options.format = FORMAT_REINDENT;
    DescribeText text{};
    ASSERT_TRUE(describe_write_text<proxy_description>(*record, &text, options));
    EXPECT_NE(std::string(text.bytes, size_t(text.size)).find("<proxy>"), std::string::npos);
    std::free(text.bytes);
}

// Each cause of a failed write, through the file form and the text form.
TEST_F(DescribeFile, EachWriteFailureHasItsOwnCauseAndMessageAndKeepsTheOldFile) {
    // Made by hand, with no schema given for the records of the map. Offset 10 is that of
    // Proxy::tags: 8 bytes of name and 2 of port come before it. The map in the record has
    // entries, so the writer meets elements it has no schema for.
    static constinit auto unbound_schema =
        schema("proxy").string("name", 0).map<TYPE_RECORD>("tags", 10).end();
    // A description with a blank in an element name does not compile, so only a schema made by
    // hand can bring such a name to the writer at run time.
    static constinit auto misnamed_schema = schema("proxy").string("the name", 0).end();
    struct Case {
        const char* name;
        const char* target;  // under the test's directory; null: old.xml
        int32_t cause;
        int32_t error;
        const char* says;
        // Damages a freshly filled record before the write; null leaves it good, for the cases
        // where the schema or the path is at fault.
        void (*spoil)(Proxy*);
        const RecordSchema* schema;  // null: the description's
        int32_t encoding = FILE_UTF8;
    };
    // A lone surrogate is half of a character and has no valid encoded form. In the single-byte
    // case it is again the surrogate that fails, since other characters outside one byte are
    // written there without trouble. The error number is nonzero just for the two WRITE_FILE
    // cases, where it is the errno value.
    const Case cases[] = {
        {"duplicate key", nullptr, WRITE_DUPLICATE_KEY, 0, "a map holds a key twice",
         [](Proxy* p) { add_tag(p, u"primary", 3, MAP_ADD_NEW); }, nullptr},
        {"unrepresentable", nullptr, WRITE_UNREPRESENTABLE, 0, "a character the file cannot hold",
         [](Proxy* p) { t16_assign(&p->name, u"lone \xD800 surrogate"); }, nullptr},
        {"unrepresentable in single bytes", nullptr, WRITE_UNREPRESENTABLE, 0,
         "a character the file cannot hold",
         [](Proxy* p) { t16_assign(&p->name, u"\u0142 and a lone \xDC00"); }, nullptr, FILE_SINGLE_BYTE},
        {"unbound", nullptr, WRITE_UNBOUND, 0, "not bound", nullptr, unbound_schema.data()},
        {"invalid name", nullptr, WRITE_INVALID_NAME, 0, "not an XML name", nullptr,
         misnamed_schema.data()},
        {"missing directory", "no/such/dir.xml", WRITE_FILE, ENOENT, "No such file or directory",
         nullptr, nullptr},
        {"a directory", ".", WRITE_FILE, EISDIR, "Is a directory", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one kind of damage does not show up in the next case
        // and the fixture's record stays good.
        DescribedRecord<proxy_description> spoilt;
        fill(spoilt.get());
        if (c.spoil) c.spoil(spoilt.get());
        const std::string p = c.target ? path(c.target) : path("old.xml");
        // Written before each case, also where the target is another path; the later check then
        // shows that a failed write elsewhere did not touch this file either.
        put_file(path("old.xml"), "old bytes");
        const RecordSchema* s = c.schema ? c.schema : describe_schema<proxy_description>.data();
        for (bool document : {false, true}) {
            DescribeWriteOptions options;
            options.through_document = document;
            options.encoding = c.encoding;
            // The form that takes the schema as an argument, which lets the two handmade schemas
            // through the same code as the description's.
            const DescribeResult w = describe_write_record_file(p.c_str(), spoilt.get(), s, options);
            EXPECT_EQ(w.cause, c.cause) << w.message;
            EXPECT_EQ(w.error, c.error);
            EXPECT_NE(std::strstr(w.message, c.says), nullptr) << w.message;
            EXPECT_NE(std::strstr(w.message, "cannot write"), nullptr) << w.message;
            EXPECT_EQ(file_bytes(path("old.xml")), "old bytes");
            // The text form opens no file, so the causes that come from a path cannot arise in it.
            if (c.cause != WRITE_FILE) {
                DescribeText text{};
                const DescribeResult t = describe_write_record_text(spoilt.get(), s, options, &text);
                EXPECT_EQ(t.cause, c.cause) << t.message;
                // After a failure the output stays null, so there is nothing for the caller to
                // free.
                EXPECT_EQ(text.bytes, nullptr);
            }
        }
    }
    // Nothing but the old file is left in the directory.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + files.dir + "')\" = old.xml").c_str()), 0);
}

// The byte 0xFF occurs in no valid UTF-8 text. Both directions report it as WRITE_FILE with
// EILSEQ, so that cause covers reading as well as writing.
TEST_F(DescribeFile, APathThatIsNotUtf8IsRefusedWithEilseq) {
    LoadReport report{};
    const DescribeResult w = describe_write_file<proxy_description>(path("bad\xff.xml").c_str(), *record);
    const DescribeResult r = describe_read_file<proxy_description>(path("bad\xff.xml").c_str(), record.get(), &report);
    for (const DescribeResult& x : {w, r}) {
        EXPECT_EQ(x.cause, WRITE_FILE);
        EXPECT_EQ(x.error, EILSEQ);
    }
    // A bad path is told through the result alone; the report is for problems found in the content
    // of a file.
    EXPECT_EQ(report.count, 0);
}

// A file that may not be written: 0444, and immutable where we may set
// that (root may write a file of any mode).
TEST_F(DescribeFile, AReadOnlyFileIsRefusedAndKept) {
    const std::string p = path("read-only.xml");
    put_file(p, "kept");
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    bool immutable = false;
    // Root passes over the permission bits, so mode 0444 alone would not stop the write; the
    // immutable attribute stops root too, on filesystems that have it.
    if (geteuid() == 0) {
        const int fd = open(p.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) close(fd);
        // Stands after the close, so a skipped test does not leak the descriptor.
        if (!immutable) GTEST_SKIP() << "root may write the file, and it cannot be made immutable";
    }
    const DescribeResult w = describe_write_file<proxy_description>(p.c_str(), *record);
    EXPECT_EQ(w.cause, WRITE_FILE);
    // The two obstacles give different errors: EPERM for the immutable attribute, EACCES for the
    // missing write permission.
    EXPECT_EQ(w.error, immutable ? EPERM : EACCES);
    EXPECT_NE(std::strstr(w.message, std::strerror(w.error)), nullptr) << w.message;
    EXPECT_EQ(file_bytes(p), "kept");
    // An immutable file cannot be unlinked, so the attribute has to go before the directory can be
    // removed. The checks above are non-fatal for that reason: a failed one still lets control
    // reach this point. The flags are read again first, so that just this one bit changes.
    if (immutable) {
        const int fd = open(p.c_str(), O_RDONLY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
    }
}

TEST_F(DescribeFile, EachReadFailureHasItsOwnCauseAndLeavesTheRecordAsItWas) {
    struct Case {
        const char* name;
        const char* bytes;  // null: no file
        int32_t cause;
        int32_t error;
        const char* says;
        int32_t errors;  // in the report
    };
    // The mismatch is reported at 2:10 because in the second line, <name>x</nam>, the name after
    // "</" starts at column 10. The three load errors are the number 80a, the second <port> and
    // the unknown <x>; the missing <name> is no error, as a left out member is a warning.
    const Case cases[] = {
        {"missing file", nullptr, WRITE_FILE, ENOENT, "cannot read: No such file or directory", 0},
        {"not XML", "<proxy>\n<name>x</nam>", READ_NOT_XML, 0, ":2:10: error: mismatched tag", 0},
        {"load errors", "<proxy><port>80a</port><port>1</port><tags/><hosts/><x/></proxy>",
         READ_LOAD_ERROR, 0, "not loaded: 3 errors", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("in.xml");
        // Clears away the file of the case before, so the missing file case does not depend on its
        // place in the table. The result is ignored, since there may be no file yet.
        unlink(p.c_str());
        if (c.bytes) put_file(p, c.bytes);
        // A deep copy taken before the read is the yardstick; the read itself goes into the filled
        // record, so a load that stopped halfway would show as a difference.
        DescribedRecord<proxy_description> before;
        ASSERT_TRUE((describe_copy<proxy_description>(before.get(), *record)));
        LoadReport report{};
        const DescribeResult r = describe_read_file<proxy_description>(p.c_str(), record.get(), &report);
        EXPECT_EQ(r.cause, c.cause) << r.message;
        EXPECT_EQ(r.error, c.error);
        EXPECT_NE(std::strstr(r.message, c.says), nullptr) << r.message;
        // Compares the errors and not the count, because the load error case brings a warning too.
        EXPECT_EQ(report.errors, c.errors);
        load_report_free(&report);
        EXPECT_TRUE((describe_equal<proxy_description>(*before, *record)));
        // The same bytes from memory must give the same cause, here with no report passed; only
        // the missing file has no such form.
        if (c.bytes) {
            const DescribeResult t =
                describe_read_text<proxy_description>(c.bytes, int64_t(std::strlen(c.bytes)), record.get(), nullptr);
            EXPECT_EQ(t.cause, c.cause) << t.message;
            EXPECT_TRUE((describe_equal<proxy_description>(*before, *record)));
        }
    }
}

TEST_F(DescribeFile, WarningsAloneAreASuccessAndReplaceTheRecord) {
    const std::string p = path("warned.xml");
    // The element <hosts> is absent and <tags> is empty: the first gives a warning, the second
    // none.
    put_file(p, "<proxy><name>n</name><port>7</port><tags/></proxy>");
    LoadReport report{};
    const DescribeResult r = describe_read_file<proxy_description>(p.c_str(), record.get(), &report);
    EXPECT_TRUE(r) << r.message;
    EXPECT_EQ(report.warnings, 1);  // hosts left out
    load_report_free(&report);
    // Both values differ from the filled record, which had port -8080 and two tags, so they show
    // that the old content was replaced and not merged.
    EXPECT_EQ(record->port.get(), 7);
    EXPECT_EQ(record->tags.get()->element_count, 0);
    // The moved record's containers know their new cells: freed through
    // them, they clear the record's cells, not the old ones.
    EXPECT_NE(list_add(record->hosts.list.get()), nullptr);
}

// Exhausted memory at every heap request of one write and of one read: the
// call succeeds, or fails as out of memory, with the old file whole and the
// record as it was.
TEST_F(DescribeFile, EveryFailedHeapRequestIsOutOfMemoryAndKeepsFileAndRecord) {
    const std::string p = path("proxy.xml");
    ASSERT_TRUE(describe_write_file<proxy_description>(p.c_str(), *record));
    const std::string whole = file_bytes(p);
    // Pass k lets k heap requests through and fails the next one. If a write makes 5 requests,
    // passes 0 to 4 hit one of them and pass 5 hits none: that pass must succeed and ends the
    // loop.
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        put_file(p, "old bytes");
        const int64_t before = heap_request_count();
        heap_fail_at(k, true);
        const DescribeResult w = describe_write_file<proxy_description>(p.c_str(), *record);
        heap_fail_off();
        const bool reached = heap_request_count() - before > k;
        // A success is accepted even when a request failed, since the call may manage without that
        // memory; the file must then be complete.
        if (w) {
            EXPECT_EQ(file_bytes(p), whole);
        } else {
            EXPECT_EQ(w.cause, WRITE_NO_MEMORY) << w.message;
            EXPECT_NE(std::strstr(w.message, "out of memory"), nullptr);
            EXPECT_EQ(file_bytes(p), "old bytes");
        }
        if (!reached) {
            EXPECT_TRUE(w);
            break;
        }
    }
    // The reads need the complete file, whatever the last write pass left there.
    put_file(p, whole);
    // One record is used for the whole loop, so content left by a failed read would be seen at
    // once or in a later pass.
    DescribedRecord<proxy_description> target;
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        const int64_t before = heap_request_count();
        heap_fail_at(k, true);
        LoadReport report{};
        const DescribeResult r = describe_read_file<proxy_description>(p.c_str(), target.get(), &report);
        heap_fail_off();
        load_report_free(&report);
        const bool reached = heap_request_count() - before > k;
        if (r) {
            EXPECT_TRUE((describe_equal<proxy_description>(*record, *target)));
            // Emptied after each success, so that the next failed pass can be checked against an
            // empty record. Freeing comes first; starting the record again without it would lose
            // what it owns.
            describe_free<proxy_description>(target.get());
            describe_init<proxy_description>(target.get());
        } else {
            EXPECT_EQ(r.cause, WRITE_NO_MEMORY) << r.message;
            // A map cell without its container counts as empty here, so the check does not
            // dereference null.
            EXPECT_EQ(target->tags.get() ? target->tags.get()->element_count : 0, 0);
        }
        if (!reached) {
            EXPECT_TRUE(r);
            break;
        }
    }
}

// Bool members: written 0 / 1, read by both loaders from 0, 1, true and
// false (blanks around them allowed) and from nothing else; an 8-bit
// integer keeps reading its numbers and true / false.
struct Flags {
    bool on;
    // The packed form and the plain one above must be described, written and read alike.
    Packed<bool> off;
    bool pair[2];
    // Sits beside the bools to show that a one-byte integer is not taken for one of them.
    uint8_t level;
};
inline constexpr auto flags_description = describe<Flags>("flags")
                                              .member<&Flags::on>("on")
                                              .member<&Flags::off>("off")
                                              .member<&Flags::pair>("pair")
                                              .member<&Flags::level>("level");

TEST_F(DescribeFile, BoolMembersAreWrittenAsDigitsAndReadFromFourWords) {
    DescribedRecord<flags_description> f;
    f->on = true;
    f->pair[1] = true;
    // Above 1 and above 127, so it comes out right only as an unsigned number. The members left
    // unset here are expected to be written as 0.
    f->level = 200;
    DescribeWriteOptions one_line;
    // Without format flags the output has no line breaks between elements, so the whole record can
    // be searched for as one string.
    one_line.format = 0;
    DescribeText text{};
    ASSERT_TRUE(describe_write_text<flags_description>(*f, &text, one_line));
    EXPECT_NE(std::string(text.bytes, size_t(text.size))
                  .find("<flags><on>1</on><off>0</off><pair><element>0</element><element>1</element>"
                        "</pair><level>200</level></flags>"),
              std::string::npos)
        << std::string(text.bytes, size_t(text.size));
    std::free(text.bytes);

    struct Case {
        const char* on;     // the text of <on>, and of the second <pair> element
        int value;          // -1: refused
        const char* level;  // the text of <level>
        int level_value;
    };
    // Bool words are exact apart from blanks around them: TRUE, 01, +1 and -0 are refused, though
    // +1 is a good number for the level. In a row whose value is -1 the level is not compared.
    const Case cases[] = {
        {"1", 1, "true", 1},    {"0", 0, "false", 0},  {"true", 1, "7", 7},
        {"false", 0, "255", 255}, {" true\n", 1, " 0 ", 0}, {"TRUE", -1, "0", 0},
        {"2", -1, "2", 2},      {"yes", -1, "0", 0},   {"", -1, "0", 0},
        {"01", -1, "0", 0},     {"+1", -1, "+1", 1},  {"-0", -1, "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on);
        // The word under test goes into <on> and into the first <pair> element, so one refused
        // word gives two errors. The second element stays 1.
        const std::string xml = std::string("<flags><on>") + c.on + "</on><off>true</off><pair><element>" +
                                c.on + "</element><element>1</element></pair><level>" + c.level +
                                "</level></flags>";
        for (bool stream : {true, false}) {
            SCOPED_TRACE(stream ? "stream" : "document");
            DescribedRecord<flags_description> loaded;
            LoadReport report{};
            int32_t ok;
            if (stream) {
                ok = describe_read_text<flags_description>(xml.data(), int64_t(xml.size()), loaded.get(), &report)
                         .ok();
            } else {
                // The document path, done by hand: parse into document slot 3, then load from the
                // element below the root node. The document is freed before the checks, so the
                // loaded values must stand without it.
                ASSERT_NE(xml_parse(3, xml.data(), int64_t(xml.size()), nullptr), nullptr);
                ok = load_record(xml_root(3)->first_child.get(), loaded.get(), sizeof(Flags),
                                 describe_schema<flags_description>.data(), describe_layout<flags_description>,
                                 &report);
                xml_free_document(3);
            }
            EXPECT_EQ(ok, c.value >= 0 ? 1 : 0);
            if (c.value >= 0) {
                EXPECT_EQ(loaded->on, c.value == 1);
                EXPECT_TRUE(loaded->off.get());
                EXPECT_EQ(loaded->pair[0], c.value == 1);
                EXPECT_EQ(loaded->level, c.level_value);
            } else {
                // Fatal, because the next lines read the first message and need it to be there.
                ASSERT_EQ(report.errors, 2);  // <on> and the first <pair> element
                EXPECT_STREQ(report.messages[0].path, "flags/on");
                // The message quotes the refused text as it stood, so the empty word shows as two
                // quotes with nothing between.
                EXPECT_EQ(std::string(report.messages[0].text),
                          "\"" + std::string(c.on) + "\" is not a boolean (0, 1, true or false)");
            }
            load_report_free(&report);
        }
    }
}

// A map and a list of records outside a record: written and read as the
// record is, a failed read leaving them as they were, the map's flags kept.
TEST_F(DescribeFile, MapsAndListsOfRecordsInOneCallEachWay) {
    // The cell is itself the whole object, hence offset 0. Starting with 8 buckets for the 40
    // entries below makes the growing flag matter.
    static constexpr LayoutWord map_layout[] = {
        LAYOUT_MAP, 0, int64_t(sizeof(Tag)), TYPE_RECORD, describe_layout<tag_description>,
        layout_map_buckets(8, MAP_NOCASE | MAP_GROW), LAYOUT_END};
    // A list entry has the element's layout before its type, the reverse of a map entry; the two
    // cannot be copied from each other word for word.
    static constexpr LayoutWord list_layout[] = {
        LAYOUT_LIST, 0, int64_t(sizeof(Tag)), describe_layout<tag_description>, TYPE_RECORD, LAYOUT_END};
    MapCell map{}, map_back{};
    ListCell list{}, list_back{};
    layout_init(&map, map_layout);
    layout_init(&map_back, map_layout);
    layout_init(&list, list_layout);
    layout_init(&list_back, list_layout);
    for (int i = 0; i < 40; ++i) {
        // Runs from "Tag a0" to "Tag z0" and on from "Tag a1" to "Tag n1" (i = 39). The keys stay
        // distinct when case is folded, which MAP_ADD_NEW needs here to make no duplicate.
        const std::u16string key = u"Tag " + std::u16string(1, char16(u'a' + i % 26)) + char16(u'0' + i / 26);
        auto* t = static_cast<Tag*>(map_add(map.get(), key.c_str(), MAP_ADD_NEW));
        ASSERT_NE(t, nullptr);
        t16_assign(&t->name, key.c_str());
        t->weight = i;
        auto* e = static_cast<Tag*>(list_add(list.list.get()));
        ASSERT_NE(e, nullptr);
        t16_assign(&e->name, key.c_str());
        e->weight = -i;
    }
    const std::string mp = path("map.xml"), lp = path("list.xml");
    ASSERT_TRUE(describe_write_map_file<tag_description>(mp.c_str(), map.get()));
    ASSERT_TRUE(describe_write_list_file<tag_description>(lp.c_str(), list.list.get()));
    DescribeWriteOptions document;
    document.through_document = true;
    DescribeText text{};
    ASSERT_TRUE(describe_write_map_text<tag_description>(map.get(), &text, document));
    EXPECT_EQ(std::string(text.bytes, size_t(text.size)), file_bytes(mp));
    // The text is released before the next call fills it again. The list's bytes are kept longer,
    // because the read below takes them as its input.
    std::free(text.bytes);
    ASSERT_TRUE(describe_write_list_text<tag_description>(list.list.get(), &text, document));
    EXPECT_EQ(std::string(text.bytes, size_t(text.size)), file_bytes(lp));

    LoadReport report{};
    // Takes the address of the cell and not of the map, since a successful read puts a new
    // container into the cell. The report is carried through both reads and freed once.
    EXPECT_TRUE(describe_read_map_file<tag_description>(mp.c_str(), &map_back, &report));
    EXPECT_TRUE(describe_read_list_text<tag_description>(text.bytes, text.size, &list_back, &report));
    std::free(text.bytes);
    EXPECT_EQ(report.count, 0);
    load_report_free(&report);
    EXPECT_EQ(schema_map_equal(map.get(), map_back.get(), describe_schema<tag_description>.data()), 1);
    EXPECT_EQ(schema_list_equal(list.list.get(), list_back.list.get(), describe_schema<tag_description>.data()),
              1);
    // The new container must name the cell it now sits in, because freeing a container clears the
    // cell it names.
    EXPECT_EQ(map_back.get()->owner_cell, static_cast<void*>(&map_back));
    EXPECT_EQ(map_back.get()->flags & (MAP_NOCASE | MAP_GROW), MAP_NOCASE | MAP_GROW);
    // The key was added as "Tag a0", so finding it in capitals shows that the folding works and is
    // not just a flag carried over.
    EXPECT_NE(map_find(map_back.get(), u"TAG A0"), nullptr);

    // A file with an error leaves both as they were.
    const std::string bad = "<map><element key=\"x\"><name>x</name><weight>w</weight></element></map>";
    const std::string bad_list = "<list><element><weight>1.5</weight></element></list>";
    EXPECT_EQ(describe_read_map_text<tag_description>(bad.data(), int64_t(bad.size()), &map_back, nullptr).cause,
              READ_LOAD_ERROR);
    EXPECT_EQ(describe_read_list_text<tag_description>(bad_list.data(), int64_t(bad_list.size()), &list_back,
                                                       nullptr)
                  .cause,
              READ_LOAD_ERROR);
    EXPECT_EQ(schema_map_equal(map.get(), map_back.get(), describe_schema<tag_description>.data()), 1);
    EXPECT_EQ(schema_list_equal(list.list.get(), list_back.list.get(), describe_schema<tag_description>.data()),
              1);
    // A cell without its container is refused.
    MapCell none{};
    // The file is good, so the refusal can only come from the empty cell.
    EXPECT_EQ(describe_read_map_file<tag_description>(mp.c_str(), &none, nullptr).cause, WRITE_BAD_CALL);

    // Every failed heap request of a map's read: the map whole or as it was.
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        const int64_t before = heap_request_count();
        heap_fail_at(k, true);
        const DescribeResult r = describe_read_map_file<tag_description>(mp.c_str(), &map_back, nullptr);
        heap_fail_off();
        const bool reached = heap_request_count() - before > k;
        if (!r) {
            EXPECT_EQ(r.cause, WRITE_NO_MEMORY) << r.message;
        }
        EXPECT_EQ(schema_map_equal(map.get(), map_back.get(), describe_schema<tag_description>.data()), 1);
        if (!reached) break;
    }
    // Each cell is released with the layout it was started with, which tells how to free the names
    // inside the elements.
    layout_free(&map, map_layout);
    layout_free(&map_back, map_layout);
    layout_free(&list, list_layout);
    layout_free(&list_back, list_layout);
}

}  // namespace

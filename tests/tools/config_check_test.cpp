// Reading the three configuration files back: with the writers' schemas the
// files load, and insert, lay out and compose to their own bytes again;
// random records survive the writers' path; config-check run as a process
// reports broken files in the compilers' line form with the right statuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/containers/hash_map.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/load.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"
#include "runtime/xml/parser.h"
#include "support/child_process.h"
#include "support/report_soundness.h"
#include "tools/common/records.h"
#include "tools/config-check/config_check.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"

namespace {

namespace fs = std::filesystem;

// Opens in binary mode so that CRs and byte-order marks arrive as they are in the file. A path
// that cannot be opened gives the empty string, the same as an empty file, so a comparison with
// expected bytes is what brings a missing data file to light.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const std::string data_dir = VAROKA_TEST_DATA;
// The order is relied on: the test that runs both loaders pairs index 0 with root "map", 1 with
// "server" and 2 with "host". A name added or moved here has to be matched in that table.
const char* const written_files[] = {"default_http_status_codes.xml", "default_http_config.xml",
                                     "default_host.xml"};

// Start-up runs once before the first test and the documents are freed after the last, so the
// tests share the library's state and have to free the documents they parse. TearDown disarms the
// failing heap because an ASSERT returns from a test at once, possibly between heap_fail_at and
// heap_fail_off, and the next test would then start with a failure still armed.
class ConfigCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { config_start(); }
    static void TearDownTestSuite() { xml_free_all(); }
    void TearDown() override { heap_fail_off(); }
};

// The writers' path from a record: insert into document 1, lay out, compose,
// and the UTF-8 bytes the file would get.
std::string write_file_bytes(ConfigRecord* record, uint32_t layout = FORMAT_LAYOUT) {
    // Works in document 1 so that a caller can keep its parsed input in document 0 and still have
    // nodes of it in use. The steps depend on their order: the root must exist before the insert,
    // and the layout has to be applied to the tree before it is composed into text.
    xml_create_document(1);
    config_insert(xml_root(1), record);
    xml_format(1, layout);
    ws_push();
    // The pushed and popped position gives the offset where the composed text goes. The text is
    // found again through that offset, whose address is asked for after xml_compose has returned,
    // and ws_truncate puts the workspace back to the same offset, so repeated calls do not pile up
    // text.
    int32_t at = ws_pop();
    xml_compose(1, at);
    char* utf8 = t16_to_utf8_alloc(ws_address(at));
    // A conversion that gives null becomes an empty string, so the caller sees unequal bytes in
    // its own check instead of a crash here. The bytes are copied before utf8 is freed.
    std::string bytes = utf8 ? utf8 : "";
    text_free(utf8);
    ws_truncate(at);
    xml_free_document(1);
    return bytes;
}

TEST_F(ConfigCheck, WrittenFilesLoadCleanlyAndWriteBackTheSameBytes) {
    for (const char* name : written_files) {
        SCOPED_TRACE(name);
        const std::string path = data_dir + "/" + name;
        ASSERT_NE(xml_parse_file(0, path.c_str(), nullptr), nullptr);
        // Nothing tells the test which kind of file it has: the kind comes from the root element
        // of the parsed document, so parsing has to come before config_init, and the record has to
        // be initialised with that kind before config_load fills it.
        XmlNode* root = xml_document(0)->root_element.get();
        ConfigRecord record;
        config_init(&record, config_kind_of(root));
        LoadReport report{};
        EXPECT_EQ(config_load(root, &record, &report), 1);
        // The operands after << are evaluated only when the check fails, which means a nonzero
        // count, so messages[0] is not touched for an empty report. Count covers warnings too: a
        // member missing from a written file would fail here although the load still returns 1.
        EXPECT_EQ(report.count, 0) << report.messages[0].path << ": " << report.messages[0].text;
        EXPECT_EQ(write_file_bytes(&record), read_all(path));
        // The value-keeping layout gives the writers' records the same bytes.
        EXPECT_EQ(write_file_bytes(&record, FORMAT_INDENT), read_all(path));
        load_report_free(&report);
        config_release(&record);
        xml_free_document(0);
    }
}

TEST_F(ConfigCheck, EveryFailedHeapRequestOfALoadGivesAnError) {
    for (const char* name : written_files) {
        const std::string path = data_dir + "/" + name;
        // Sweeps the failing request from the first one on, with no fixed upper bound. If a load
        // makes 3 requests, n = 0, 1 and 2 each hit one of them, and at n = 3 the load makes 3 <=
        // 3 requests, so nothing failed, done is true and the loop ends.
        for (int64_t n = 0;; ++n) {
            SCOPED_TRACE(std::string(name) + " at request " + std::to_string(n));
            ASSERT_NE(xml_parse_file(0, path.c_str(), nullptr), nullptr);
            XmlNode* root = xml_document(0)->root_element.get();
            ConfigRecord record;
            config_init(&record, config_kind_of(root));
            LoadReport report{};
            // Counted from here, after the parse and config_init, so that n numbers the requests
            // of config_load alone and neither the document nor the empty record can be what
            // fails.
            int64_t before = heap_request_count();
            heap_fail_at(n, false);
            int32_t result = config_load(root, &record, &report);
            // Has to be worked out before anything else asks for memory: write_file_bytes below
            // makes requests of its own, which would be added to the count. It also relies on the
            // failed request being counted, or a load that stopped at request n would look like
            // one that never reached it.
            bool done = heap_request_count() - before <= n;
            // Disarmed before the result is checked, since composing the record for the comparison
            // uses the heap too and could otherwise meet a failure meant for the load.
            heap_fail_off();
            // A failed request is an error, unless the code that made it could
            // do without (a pool retrying with a smaller chunk): then the load is
            // whole and writes back the file.
            if (result) {
                EXPECT_EQ(write_file_bytes(&record), read_all(path));
            } else {
                EXPECT_GT(report.errors, 0);
            }
            load_report_free(&report);
            config_release(&record);
            xml_free_document(0);
            if (done) {
                // In the last pass no request failed, so the load has to succeed. Without this
                // check a load that gave an error for another reason would end the sweep
                // unnoticed.
                EXPECT_EQ(result, 1);
                break;
            }
        }
    }
}

// Both loaders under every failed heap request of a load, over the written
// files and the broken host file: the load is the normal one (its result,
// its messages, a record that writes back the same bytes) or its report
// says that memory ran out; and every message has its text, every path its
// root. A load that succeeds gives the normal record whatever it reports.
TEST_F(ConfigCheck, EveryFailedHeapRequestOfEitherLoaderGivesTheNormalLoadOrSaysSo) {
    // Holds copies of what a load left behind, so two loads can be compared after their report,
    // record and document are gone. An empty unsound means that nothing was wrong with the form of
    // the report.
    struct Load {
        int32_t result;
        std::vector<std::string> messages;  // line:column kind path: text
        bool memory;                        // a message or a lost one says memory ran out
        std::string written;
        std::string unsound;
    };
    // Runs one load from start to release and returns its Load. A negative fail_at arms nothing
    // and gives the normal run; the comparison with the request count then leaves done false, a
    // value its caller does not use.
    const auto load = [](const std::string& path, const std::u16string& root_name, bool stream,
                         int64_t fail_at, bool* done) {
        Load l{};
        ConfigRecord record;
        LoadReport report{};
        XmlParseError error{};
        int64_t before = 0;
        if (stream) {
            // There is no tree to ask for the kind when streaming, so it comes from the expected
            // root name. Parsing happens inside config_load here, which puts the parser's own heap
            // requests in the sweep as well; the other branch finishes parsing before it arms the
            // failure.
            config_init(&record, config_kind_named(root_name.c_str()));
            before = heap_request_count();
            if (fail_at >= 0) heap_fail_at(fail_at, false);
            l.result = config_load(XmlSource{path.c_str(), nullptr, 0}, &record, &report, &error);
        } else {
            EXPECT_NE(xml_parse_file(0, path.c_str(), nullptr), nullptr);
            XmlNode* root = xml_document(0)->root_element.get();
            config_init(&record, config_kind_of(root));
            before = heap_request_count();
            if (fail_at >= 0) heap_fail_at(fail_at, false);
            l.result = config_load(root, &record, &report);
        }
        *done = heap_request_count() - before <= fail_at;
        // The request count was read just above, while it still covered the load alone. Disarming
        // comes before the strings are built and the record is written, which must work even when
        // the load did not.
        heap_fail_off();
        // Running out of memory can show in three places: a message that was lost for want of
        // room, the parser's error code, or, in the loop below, a message of one of the two
        // no-memory kinds. Any one of them is enough.
        l.memory = report.lost > 0 || error.code == XML_ERROR_NO_MEMORY;
        // All four files are well-formed XML, so another parse error would be a failed request
        // passed off as a mistake in the file. It is recorded as unsound rather than checked here,
        // so that the caller reports it under its own trace.
        if (error.code != XML_ERROR_NONE && error.code != XML_ERROR_NO_MEMORY)
            l.unsound = "a parse error: " + std::string(error.message ? error.message : "");
        for (int32_t i = 0; i < report.count; ++i) {
            const LoadMessage& m = report.messages[i];
            const bool no_memory = m.problem == LOAD_NO_MEMORY || m.problem == LOAD_NO_CONTAINER;
            l.memory = l.memory || no_memory;
            // The root name is narrowed unit by unit, which is right for the plain ASCII names
            // used here. Only the first unsound message is kept; later ones do not overwrite it.
            const std::string wrong =
                unsound_message(m.path, m.text, no_memory, std::string(root_name.begin(), root_name.end()));
            if (l.unsound.empty()) l.unsound = wrong;
            l.messages.push_back(std::to_string(m.line) + ":" + std::to_string(m.column) + " " +
                                 std::to_string(m.problem) + " " + m.path + ": " + m.text);
        }
        // Written out even after a failed load, whose record may be partly filled. The caller
        // compares these bytes only when the result is 1, but composing and releasing such a
        // record is exercised in every run.
        l.written = write_file_bytes(&record);
        load_report_free(&report);
        config_release(&record);
        if (!stream) xml_free_document(0);
        return l;
    };
    // Each root must be the root element of its file: the streaming branch picks the record's kind
    // by it, and the message check expects paths to begin with it.
    struct File {
        const char* name;
        std::u16string root;
    } files[] = {{written_files[0], u"map"},
                 {written_files[1], u"server"},
                 {written_files[2], u"host"},
                 {"broken_host.xml", u"host"}};
    int64_t runs = 0;
    for (const File& f : files) {
        const std::string path = data_dir + "/" + f.name;
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (stream ? ", streaming" : ", from a document"));
            bool done = false;
            // The reference run has no failure armed. It must be sound itself before the others
            // are measured against it, hence the ASSERT. For broken_host.xml it holds the ordinary
            // messages of that file, which the runs below have to repeat.
            const Load normal = load(path, f.root, stream, -1, &done);
            ASSERT_EQ(normal.unsound, "");
            done = false;
            // Goes on until a load needs no more than n requests. That last run, in which nothing
            // failed, goes through the same checks as the others.
            for (int64_t n = 0; !done; ++n) {
                SCOPED_TRACE("request " + std::to_string(n));
                const Load l = load(path, f.root, stream, n, &done);
                ++runs;
                EXPECT_EQ(l.unsound, "");
                // A success under a failed request must be a complete one: the normal load
                // succeeded too and the record writes the same bytes. A broken file can therefore
                // not turn into a good one because memory was short.
                if (l.result == 1) {
                    EXPECT_EQ(normal.result, 1);
                    EXPECT_EQ(l.written, normal.written);
                }
                // If nothing speaks of memory, the failure must have had no effect at all, down to
                // the line, column, kind and text of each message. A swallowed failure that
                // dropped one message would show here.
                if (!l.memory) {
                    EXPECT_EQ(l.result, normal.result);
                    EXPECT_EQ(l.messages, normal.messages);
                }
            }
        }
    }
    // Guards the sweep itself. If every loop stopped at its first pass there would be 4 files
    // times 2 ways of loading, 8 runs, and the checks above would have proved next to nothing.
    EXPECT_GT(runs, 100);
    std::printf("%lld loads\n", static_cast<long long>(runs));
}

// Whatever request fails while a file is checked, every line keeps the form
// editors read: FILE:LINE:COLUMN with both from 1, or FILE alone when there
// is no place to name.
TEST_F(ConfigCheck, LinesKeepTheirFormWhenMemoryRunsOut) {
    const std::string path = data_dir + "/default_host.xml";
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        char* text = nullptr;
        size_t size = 0;
        // The report goes to a stream in memory so that each pass can be read back without a file.
        // The text pointer and size are good once the stream is closed, which is why fclose comes
        // before the string is built, and the buffer is then freed with free.
        std::FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        const int64_t before = heap_request_count();
        heap_fail_at(n, false);
        const int32_t ok = config_check_file(path.c_str(), 0, out);
        const bool done = heap_request_count() - before <= n;
        heap_fail_off();
        std::fclose(out);
        std::istringstream lines(std::string(text, size));
        std::free(text);
        for (std::string line; std::getline(lines, line);) {
            // The name is matched together with its colon and cut off before the numbers are
            // looked for, so that digits or colons in the path cannot be taken for a place.
            ASSERT_EQ(line.rfind(path + ":", 0), 0u) << line;
            const std::string rest = line.substr(path.size() + 1);
            long long l = 0, c = 0;
            int used = 0;
            // The return value does not count %n, so used > 0 is what proves the second colon was
            // there. For "5:3: warning: ..." it gives l = 5, c = 3 and used = 4. For " error: ..."
            // the first number does not match, used stays 0 and the line is checked as one without
            // a place.
            if (std::sscanf(rest.c_str(), "%lld:%lld:%n", &l, &c, &used) == 2 && used > 0) {
                EXPECT_GE(l, 1) << line;
                EXPECT_GE(c, 1) << line;
            } else {
                EXPECT_EQ(rest.rfind(" error: ", 0), 0u) << line;
            }
        }
        if (done) {
            EXPECT_EQ(ok, 1);
            break;
        }
    }
}

// ---- random records ----------------------------------------------------------

std::u16string str(const char16* t) { return t ? std::u16string(t) : std::u16string(); }

// Equal records by schema: strings by text (null is empty), maps by keys
// and values, nested records member by member.
bool equal(const void* a, const void* b, const RecordSchema* schema, const std::string& path,
           std::string* why) {
    // Walks both records with two cursors over the same schema. They step through the same members
    // in the same order, so the kind, type and nested schema of ca hold for cb as well.
    SchemaCursor ca, cb;
    schema_begin(&ca, a, schema);
    schema_begin(&cb, b, schema);
    while (schema_next(&ca) && schema_next(&cb)) {
        const std::string at = path + "/" + ca.member_name;
        if (ca.kind == MEMBER_MAP) {
            // Member addresses are byte addresses inside the record with no promise of alignment,
            // so the pointers stored there are read through load_unaligned, not through a cast
            // pointer.
            HashMap* ma = load_unaligned<HashMap*>(ca.address);
            HashMap* mb = load_unaligned<HashMap*>(cb.address);
            // Equal counts and every key of ma found in mb together make the key sets equal;
            // without the count, extra entries in mb would pass. The comma expression in the
            // return sets the reason and then gives false.
            if (ma->element_count != mb->element_count) return *why = at + ": entry count", false;
            // The position of a walk is kept in the map, so it is reset before the first map_next.
            // Only ma is walked; mb is searched by key, so the two maps may hold their entries in
            // different orders.
            map_reset(ma);
            while (void* ea = map_next(ma)) {
                void* eb = map_find(mb, map_element_key(ea));
                if (!eb) return *why = at + ": key missing", false;
                // A map with a nested schema holds records, compared by recursion; one without
                // holds strings, whose pointer is read from the element itself. A null string and
                // an empty one count as equal, because str makes both empty.
                if (ca.nested ? !equal(ea, eb, ca.nested, at, why)
                              : str(load_unaligned<char16*>(ea)) != str(load_unaligned<char16*>(eb)))
                    return *why = at + ": value", false;
            }
        } else if (ca.type == TYPE_RECORD) {
            if (!equal(ca.address, cb.address, ca.nested, at, why)) return false;
        } else if (ca.type == TYPE_STRING) {
            if (str(load_unaligned<char16*>(ca.address)) != str(load_unaligned<char16*>(cb.address)))
                return *why = at, false;
        } else {
            // Any type that is not a string, a record or an 8-bit integer is taken to be 8 bytes
            // wide. A scalar type of another width needs its own branch here and in
            // random_strings.
            int width = ca.type == TYPE_INT8 ? 1 : 8;
            if (std::memcmp(ca.address, cb.address, width) != 0) return *why = at, false;
        }
    }
    return true;
}

// Texts the layout keeps: words of markup characters, letters, non-ASCII and
// a surrogate pair, joined by single spaces.
std::u16string random_text(std::mt19937_64& random) {
    // Each piece is appended whole, so the surrogate pair stays together. None holds a blank, so
    // blanks come only from the joins below, one at a time and never at an end. The last two
    // pieces are the sequences that end a CDATA section and a comment.
    static const std::u16string pieces[] = {u"a", u"Zq", u"0", u"<", u">", u"&", u"\"", u"'",
                                            u"\u00e9", u"\u20ac", u"\U0001F600", u"]]>", u"-->"};
    std::u16string text;
    // Zero to three words of one to four pieces each. Zero words give the empty text, so empty
    // members are covered too.
    int words = static_cast<int>(random() % 4);
    for (int w = 0; w < words; ++w) {
        if (w) text += u' ';
        int n = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < n; ++i) text += pieces[random() % std::size(pieces)];
    }
    return text;
}

// Texts that only a layout keeping values keeps: runs of blanks and tabs,
// every kind of line break, leading and trailing blanks, all-blank texts.
std::u16string random_raw_text(std::mt19937_64& random) {
    static const std::u16string pieces[] = {u"a", u"<&>", u" ", u"  ", u"\t", u" \t ", u"\n",
                                            u"\r\n", u"\r", u"\n\n", u"\r\r\n", u"\u00e9"};
    std::u16string text;
    // Zero to six pieces. Neighbours can join into something new: "\r" followed by "\n" becomes a
    // CR LF pair that neither piece held.
    for (int n = static_cast<int>(random() % 7); n > 0; --n) text += pieces[random() % std::size(pieces)];
    return text;
}

using TextMaker = std::u16string (*)(std::mt19937_64&);
// The texts for string members and string map values come through this pointer; map keys call
// random_text directly and are not affected. The state is shared by the tests of the process, so a
// test that points it elsewhere has to put it back.
constinit TextMaker make_text = random_text;

// Declared ahead because the two functions call each other: a map may hold records, and a record
// may hold maps.
void random_strings(void* record, const RecordSchema* schema, std::mt19937_64& random);

void random_map(HashMap* map, const RecordSchema* schema, std::mt19937_64& random) {
    // Zero, one or two entries, so empty maps are written and read back as well.
    int entries = static_cast<int>(random() % 3);
    for (int i = 0; i < entries; ++i) {
        // Keys are attributes, which the layout leaves alone: they may hold
        // tabs and line breaks, which must come back as they were.
        std::u16string key = random_text(random) + static_cast<char16>(u'A' + i);
        // The letter added above differs for each entry, which keeps the keys of one map distinct
        // as MAP_ADD_NEW needs, and it makes the key non-empty, so the modulus is not zero. The
        // position is at most size - 1, so an insertion goes in front of the letter, which stays
        // last.
        size_t at = random() % key.size();
        // U+1F600 followed by "A" is the units D83D DE00 0041. A position of 1 would put a tab
        // between the halves and leave text that is not valid UTF-16; the unit before it is a high
        // surrogate, so the position moves back to 0.
        if (at > 0 && key[at - 1] >= 0xD800 && key[at - 1] < 0xDC00) --at;  // not inside a pair
        if (random() % 2) key.insert(at, 1, u"\t\r\n"[random() % 3]);
        // map_add returns the place of the new value. With a schema that is a nested record to
        // fill member by member, without one it is a string variable to assign.
        void* value = map_add(map, key.c_str(), MAP_ADD_NEW);
        if (schema) {
            random_strings(value, schema, random);
        } else {
            t16_assign(static_cast<StringVar*>(value), make_text(random).c_str());
        }
    }
}

// Every member of the record by its schema: random texts, numbers over their
// whole range, maps of a few entries.
void random_strings(void* record, const RecordSchema* schema, std::mt19937_64& random) {
    // The record must have been initialised: map members are read as pointers to maps that already
    // exist, and strings are assigned over what is there. Nothing here creates a map or a record.
    SchemaCursor c;
    schema_begin(&c, record, schema);
    while (schema_next(&c)) {
        // The cursor serves readers as well and hands out const addresses. The record passed in is
        // writable, so taking the const away is sound here.
        auto* at = const_cast<uint8_t*>(c.address);
        if (c.kind == MEMBER_MAP) {
            random_map(load_unaligned<HashMap*>(at), c.nested, random);
        } else if (c.type == TYPE_RECORD) {
            random_strings(at, c.nested, random);
        } else if (c.type == TYPE_STRING) {
            t16_assign(reinterpret_cast<StringVar*>(at), make_text(random).c_str());
        } else if (c.type == TYPE_INT8) {
            // Keeps the low 8 bits of the draw, so all values from -128 to 127 can come up: low
            // bits 0xFF give -1 and 0x80 gives -128.
            store_unaligned<int8_t>(at, static_cast<int8_t>(random()));
        } else {
            store_unaligned<int64_t>(at, static_cast<int64_t>(random()));
        }
    }
}

TEST_F(ConfigCheck, RandomRecordsComeBackEqualThroughTheWritersPath) {
    // The schema must be the one the kind's records are laid out by: random_strings fills the
    // record through it and equal compares through it, both by member address.
    struct Kind {
        ConfigKind kind;
        const RecordSchema* schema;
    } kinds[] = {{CONFIG_SERVER, httpconfig::server_schema.data()},
                 {CONFIG_HOST, hostconfig::host_schema.data()}};
    // A fixed seed makes each run use the same records, so a failing round can be run again.
    // Adding or moving a random draw anywhere in the generators changes every record after it.
    std::mt19937_64 random(12);
    for (int round = 0; round < 40; ++round) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::to_string(round) + " kind " + std::to_string(k.kind));
            ConfigRecord out, in;
            config_init(&out, k.kind);
            random_strings(out.bytes, k.schema, random);
            std::string bytes = write_file_bytes(&out);
            // The length is passed along with the pointer, so the parser does not depend on a
            // terminator. The text itself is attached to the failure, since the random record
            // cannot be looked up anywhere else.
            ASSERT_NE(xml_parse(0, bytes.data(), static_cast<int64_t>(bytes.size()), nullptr), nullptr) << bytes;
            config_init(&in, k.kind);
            LoadReport report{};
            EXPECT_EQ(config_load(xml_document(0)->root_element.get(), &in, &report), 1);
            // Checked apart from the result because a warning does not make a load fail: a member
            // the writer left out would return 1 and be reported here.
            EXPECT_EQ(report.count, 0);
            std::string why;
            EXPECT_TRUE(equal(out.bytes, in.bytes, k.schema, "", &why)) << why << "\n" << bytes;
            load_report_free(&report);
            config_release(&in);
            config_release(&out);
            xml_free_document(0);
        }
    }
    // The status-code table is a map at the top.
    for (int round = 0; round < 40; ++round) {
        ConfigRecord out, in;
        config_init(&out, CONFIG_STATUS_CODES);
        // The record's bytes start with the pointer to the map itself, not with a member that a
        // schema describes, so the map is filled directly and the schema given is that of its
        // elements.
        random_map(load_unaligned<HashMap*>(out.bytes), http_status_codes_schema.data(), random);
        std::string bytes = write_file_bytes(&out);
        ASSERT_NE(xml_parse(0, bytes.data(), static_cast<int64_t>(bytes.size()), nullptr), nullptr);
        config_init(&in, CONFIG_STATUS_CODES);
        EXPECT_EQ(config_load(xml_document(0)->root_element.get(), &in, nullptr), 1);
        // equal begins at a record's members and cannot be called on the outer map, so its map
        // comparison is repeated here by hand: counts first, then every key of one looked up in
        // the other.
        HashMap* a = load_unaligned<HashMap*>(out.bytes);
        HashMap* b = load_unaligned<HashMap*>(in.bytes);
        EXPECT_EQ(a->element_count, b->element_count);
        map_reset(a);
        std::string why;
        while (void* e = map_next(a)) {
            void* f = map_find(b, map_element_key(e));
            ASSERT_NE(f, nullptr) << bytes;
            EXPECT_TRUE(equal(e, f, http_status_codes_schema.data(), "", &why)) << why << "\n" << bytes;
        }
        config_release(&in);
        config_release(&out);
        xml_free_document(0);
    }
}

// Loaded straight from their bytes, the three files and random records give
// what parsing and loading gives, and write back the same bytes.
TEST_F(ConfigCheck, FilesAndRandomRecordsStreamAsTheyLoad) {
    // The texts are all made before the first is loaded: three files and twenty random records, 23
    // in all. Each is a copy, so its record can be released at once.
    std::vector<std::string> texts;
    for (const char* name : written_files) texts.push_back(read_all(data_dir + "/" + name));
    std::mt19937_64 random(31);
    for (int round = 0; round < 20; ++round) {
        ConfigRecord out;
        // Odd rounds make host records and even rounds status-code tables, ten of each. Server
        // records are covered here through their written file.
        config_init(&out, round % 2 ? CONFIG_HOST : CONFIG_STATUS_CODES);
        if (round % 2) {
            random_strings(out.bytes, hostconfig::host_schema.data(), random);
        } else {
            random_map(load_unaligned<HashMap*>(out.bytes), http_status_codes_schema.data(), random);
        }
        texts.push_back(write_file_bytes(&out));
        config_release(&out);
    }
    for (const std::string& bytes : texts) {
        // The document is parsed to feed the first loader and to name the kind for both records;
        // the streaming load reads the same bytes again by itself and does not use the tree.
        ASSERT_NE(xml_parse(0, bytes.data(), static_cast<int64_t>(bytes.size()), nullptr), nullptr);
        XmlNode* root = xml_document(0)->root_element.get();
        ConfigRecord parsed, streamed;
        config_init(&parsed, config_kind_of(root));
        config_init(&streamed, config_kind_of(root));
        EXPECT_EQ(config_load(root, &parsed, nullptr), 1);
        LoadReport report{};
        XmlParseError error{};
        // The source has a null path and a pointer with a length, so the bytes come from memory.
        // The test above that fails heap requests fills in the path instead and leaves the other
        // two empty.
        EXPECT_EQ(config_load(XmlSource{nullptr, bytes.data(), static_cast<int64_t>(bytes.size())},
                              &streamed, &report, &error),
                  1);
        EXPECT_EQ(report.count, 0);
        // Both records are compared with the original bytes, which also shows them equal to each
        // other without a walk over their members.
        EXPECT_EQ(write_file_bytes(&streamed), bytes);
        EXPECT_EQ(write_file_bytes(&parsed), bytes);
        load_report_free(&report);
        config_release(&parsed);
        config_release(&streamed);
        xml_free_document(0);
    }
}

// FORMAT_INDENT keeps every text, so records whose texts are full of blanks
// and line breaks come back equal under each newline kind, through the
// composer's references for the CRs that are not layout.
TEST_F(ConfigCheck, RandomRawTextsComeBackEqualThroughTheValueKeepingLayout) {
    struct Kind {
        ConfigKind kind;
        const RecordSchema* schema;
    } kinds[] = {{CONFIG_SERVER, httpconfig::server_schema.data()},
                 {CONFIG_HOST, hostconfig::host_schema.data()}};
    // From here random_strings and random_map draw texts full of blanks and line breaks. Such
    // texts would not survive the default layout of write_file_bytes, so the layout is passed
    // explicitly below.
    make_text = random_raw_text;
    std::mt19937_64 random(20);
    // Three newline kinds, 30 rounds and 2 kinds of record make 180 records. FORMAT_INDENT is set
    // in each of the three, the other flag changing the line breaks the layout puts in.
    for (uint32_t layout : {FORMAT_INDENT, FORMAT_INDENT | FORMAT_CRLF, FORMAT_INDENT | FORMAT_CR}) {
        for (int round = 0; round < 30; ++round) {
            for (const Kind& k : kinds) {
                SCOPED_TRACE(std::to_string(layout) + " round " + std::to_string(round));
                ConfigRecord out, in;
                config_init(&out, k.kind);
                random_strings(out.bytes, k.schema, random);
                std::string bytes = write_file_bytes(&out, layout);
                ASSERT_NE(xml_parse(0, bytes.data(), static_cast<int64_t>(bytes.size()), nullptr),
                          nullptr)
                    << bytes;
                config_init(&in, k.kind);
                EXPECT_EQ(config_load(xml_document(0)->root_element.get(), &in, nullptr), 1);
                // The comparison is by value and not by bytes: a CR that belonged to a text must
                // come back as a CR, and a line break from the layout must not end up in any
                // member.
                std::string why;
                EXPECT_TRUE(equal(out.bytes, in.bytes, k.schema, "", &why)) << why << "\n" << bytes;
                config_release(&in);
                config_release(&out);
                xml_free_document(0);
            }
        }
    }
    // Puts the generator back for the tests that follow in this process, which write with the
    // layout that trims texts.
    make_text = random_text;
}

// ---- config-check as a process -------------------------------------------------

struct Outcome {
    // Standard output and standard error are kept apart because the tests check that reports go to
    // one and usage errors to the other. The status is the one run_in_child gives for the process.
    std::string out, err;
    int status;
};

// Standard input is /dev/null, or a file that holds `input`.
Outcome run(const std::vector<std::string>& arguments, const std::string* input = nullptr) {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. Each
    // call gets its own directory and runs cannot see each other's files.
    char pattern[] = "/tmp/config_check_test.XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const std::string err_path = root / "stderr";
    const std::string in_path = input ? std::string(root / "stdin") : "/dev/null";
    // The stream is a temporary that is closed at the end of the statement, so all of the input is
    // in the file before the child opens it.
    if (input) std::ofstream(in_path, std::ios::binary) << *input;
    // The child's standard output comes back through run_in_child; standard error and input are
    // redirected by hand here. 126 for a failed redirection and 127 for a failed exec lie outside
    // the 0, 1 and 2 the tests expect of config-check, so trouble in the set-up cannot pass as a
    // result.
    const ChildResult child = run_in_child([&] {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open(in_path.c_str(), O_RDONLY);
        if (err < 0 || in < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) return 126;
        // execv wants pointers to non-const char and a null at the end. The pointers lead into the
        // strings of arguments, which stay in place until the process is replaced.
        std::vector<char*> argv{const_cast<char*>(CONFIG_CHECK_PATH)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CONFIG_CHECK_PATH, argv.data());
        return 127;
    });
    // Standard error has to be read before the directory that holds it is removed on the next
    // line.
    Outcome result{child.output, read_all(err_path), child.status};
    fs::remove_all(root);
    return result;
}

// A file in a temporary directory that goes with the object.
struct TempFile {
    fs::path dir, path;
    // The bytes are written and the file closed by the time the constructor ends, so the path can
    // be handed to a process straight away. The directory is new, so any file name will do, even
    // "-" or one with control characters.
    TempFile(const std::string& name, const std::string& bytes) {
        char pattern[] = "/tmp/config_check_file.XXXXXX";
        dir = mkdtemp(pattern);
        path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Takes the whole directory, including files that tests have put beside the first one. The
    // object must outlive every run that reads from it, and one directory should belong to one
    // object, since a copy would remove it as well.
    ~TempFile() { fs::remove_all(dir); }
};

// Changes the first occurrence and no other, which is why some callers include neighbouring lines
// in the text they look for. Text that is not found fails the test: otherwise a changed data file
// would leave the input whole and the case would test nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Widening by a zero byte is right for ASCII alone: "<" becomes 3C 00. The two-element initialiser
// list keeps the zero, which a C string would have taken for its end.
std::string utf16le_with_mark(const std::string& ascii) {
    std::string bytes = "\xff\xfe";
    for (char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
}

TEST_F(ConfigCheck, GoodFilesPrintNothingAndExitZero) {
    std::vector<std::string> all;
    for (const char* name : written_files) all.push_back(data_dir + "/" + name);
    // All three files go in one run, so the silence also shows that nothing is printed between
    // files.
    Outcome r = run(all);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ConfigCheck, BrokenFilesGiveOneLinePerProblemAtItsPlace) {
    // The host text is searched and edited as one-byte text although its declaration names UTF-16.
    // The encoding cases below change that name first and then put bytes of the new encoding into
    // the content.
    const std::string host = read_all(data_dir + "/default_host.xml");
    const std::string server = read_all(data_dir + "/default_http_config.xml");
    const std::string codes = read_all(data_dir + "/default_http_status_codes.xml");
    // Places are counted from 1 and point at the offending part, not at its element. In "
    // <port>80a</port>" four blanks and the six characters of the tag come first, so the value is
    // at column 11. For a wrong end tag the column is that of the name after "</".
    struct Case {
        const char* name;
        std::string bytes;
        // 1 as soon as one line is an error, and 0 for a warning alone or for no line at all. The
        // range cases sit outside their types: 9223372036854775808 is one more than the largest
        // signed 64-bit value, and 300 is beyond the 127 of a signed 8-bit one.
        int status;
        std::string lines;  // after "FILE:"
    } cases[] = {
        {"truncated", host.substr(0, host.find("    <Certs>")), 1,
         "20:1: error: no element found\n"},
        {"mismatched tag", replaced(host, "127.0.0.1</binding>", "127.0.0.1</bind>"), 1,
         "8:25: error: mismatched tag\n"},
        {"undefined entity", replaced(host, "Default Server", "Default &server;"), 1,
         "4:24: error: undefined entity\n"},
        {"malformed port", replaced(host, "<port>8080</port>", "<port>80a</port>"), 1,
         "7:11: error: host/http/port: \"80a\" is not an integer\n"},
        {"malformed port in a CDATA section",
         replaced(host, "<port>8080</port>", "<port><![CDATA[80a]]></port>"), 1,
         "7:11: error: host/http/port: \"80a\" is not an integer\n"},
        {"port beyond its type's range",
         replaced(host, "<port>8443</port>", "<port>9223372036854775808</port>"), 1,
         "15:11: error: host/https/port: \"9223372036854775808\" is out of range for a signed "
         "64-bit integer\n"},
        {"8-bit member beyond its range", replaced(codes, "<template>1</template>", "<template>300</template>"), 1,
         "10:15: error: map/element[@key=\"400\"]/template: \"300\" is out of range for a signed "
         "8-bit integer\n"},
        {"unknown element",
         replaced(host, "    <port>8080</port>\n", "    <port>8080</port>\n    <timeout>5</timeout>\n"),
         1, "8:5: error: host/http/timeout: unknown element \"timeout\"\n"},
        {"duplicate key", replaced(server, "key=\"hosts_dir\"", "key=\"status_xml\""), 1,
         "11:5: error: server/config_file/element[@key=\"status_xml\"]: duplicate key "
         "\"status_xml\"\n"},
        {"missing member", replaced(host, "    <reuse>0</reuse>\n    <thread_id>0</thread_id>\n  </http>",
                                    "    <thread_id>0</thread_id>\n  </http>"),
         0, "5:3: warning: host/http/reuse: missing element \"reuse\"; it keeps its start value\n"},
        {"text where an element was expected", replaced(host, "  <mem>\n", "  <mem>524288\n"), 1,
         "42:8: error: host/mem: text where an element was expected\n"},
        {"unknown root", replaced(replaced(host, "<host>", "<hosts>"), "</host>", "</hosts>"), 1,
         "3:1: error: unknown kind of file: root element \"hosts\" is none of map, server, host\n"},
        {"UTF-16 with a byte-order mark", utf16le_with_mark(host), 0, ""},
        {"UTF-8 with a byte-order mark", "\xef\xbb\xbf" + host, 0, ""},
        {"windows-1252", replaced(replaced(host, "UTF-16", "windows-1252"), "Default Server", "D\xe9" "fault \x80"), 0, ""},
        {"latin1", replaced(replaced(host, "UTF-16", "latin1"), "Default Server", "D\xe9" "fault"), 0, ""},
        {"ISO-8859-15", replaced(replaced(host, "UTF-16", "ISO-8859-15"), "Default Server", "D\xe9" "fault \xa4"), 0, ""},
        {"a byte windows-1252 leaves undefined",
         replaced(replaced(host, "UTF-16", "windows-1252"), "Default Server", "Default \x81"), 1,
         "4:24: error: not well-formed (invalid token)\n"},
        {"xsi:nil on a member",
         replaced(host, "<port>8080", "<port xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\">8080"),
         1, "7:5: error: host/http/port: attribute \"xsi:nil\": the element is not nillable\n"},
        {"xsi:type and another instance attribute, bound on the root",
         replaced(replaced(host, "<host>", "<host xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"0\">"),
                  "<http>", "<http i:type=\"x\" i:noNamespaceSchemaLocation=\"h.xsd\">"),
         1,
         "3:1: error: host: attribute \"i:nil\": the element is not nillable\n"
         "5:3: error: host/http: attribute \"i:type\": the element's type is fixed by its schema\n"
         "5:3: error: host/http: attribute \"i:noNamespaceSchemaLocation\" of the XML Schema instance "
         "namespace is not allowed here\n"},
        {"the location hints on the root",
         replaced(host, "<host>", "<host xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                  "xsi:schemaLocation=\"urn:a a.xsd\" xsi:noNamespaceSchemaLocation=\"host.xsd\">"),
         0, ""},
        {"a multi-byte encoding", replaced(host, "UTF-16", "Shift_JIS"), 1, "1:31: error: unknown encoding\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file("broken.xml", c.bytes);
        Outcome r = run({file.path.string()});
        EXPECT_EQ(r.status, c.status);
        // The temporary path is not known when the table is written, so it is put in front of each
        // line here. A case with no lines leaves expected empty and so asks for complete silence.
        std::string expected;
        std::istringstream lines(c.lines);
        for (std::string line; std::getline(lines, line);) expected += file.path.string() + ":" + line + "\n";
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

// The example README.md shows: problems in the order of the file.
TEST_F(ConfigCheck, BrokenHostFixtureListsItsProblemsInFileOrder) {
    const std::string path = data_dir + "/broken_host.xml";
    Outcome r = run({path});
    // The warning alone would have left the status at 0; the two errors after it make it 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              path + ":5:3: warning: host/http/reuse: missing element \"reuse\"; it keeps its start value\n" +
              path + ":14:11: error: host/https/port: \"84430a\" is not an integer\n" +
              path + ":26:5: error: host/cache/timeout: unknown element \"timeout\"\n");
}

TEST_F(ConfigCheck, OneBrokenFileAmongGoodOnesFailsTheRunAndUsageErrorsAreTwo) {
    const std::string good = data_dir + "/default_host.xml";
    // A good file stands on either side of the unreadable one, and neither adds a line. The
    // message has no line or column, since there is no place in the file to name.
    Outcome r = run({good, "/nonexistent/cfg.xml", good});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "/nonexistent/cfg.xml: error: cannot read the file: No such file or directory\n");

    const std::string usage =
        "Usage: config-check [--format=text|json|sarif] [--strict]\n"
        "                    [--column-unit=byte|display] [--] FILE...\n"
        "Try 'config-check --help' for more information.\n";
    // Usage errors go to standard error and leave standard output empty. "--bogus" after a file
    // shows that options are recognised behind file names, and in the last case "json" is used up
    // as the value of "--format", so no file is left.
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {{{}, "config-check: no file given\n" + usage},
                 {{good, "--bogus"}, "config-check: unknown option '--bogus'\n" + usage},
                 {{"--format=xml", good}, "config-check: unknown format 'xml' (text, json or sarif)\n" + usage},
                 {{"--format=", good}, "config-check: unknown format '' (text, json or sarif)\n" + usage},
                 {{good, "--format"}, "config-check: option '--format' needs a value: text, json or sarif\n" + usage},
                 {{"--format", "json"}, "config-check: no file given\n" + usage}};
    for (const Case& c : cases) {
        r = run(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // "--" ends the options: what follows is a file, whatever its name.
    struct After {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    } after[] = {{{"--", good}, 0, ""},
                 {{good, "--"}, 0, ""},
                 {{"--", "--help"}, 1, "--help: error: cannot read the file: No such file or directory\n"}};
    for (const After& c : after) {
        r = run(c.arguments);
        // arguments[1] exists in every case of this table, as each has two entries. The last one
        // relies on there being no file called "--help" in the working directory.
        EXPECT_EQ(r.status, c.status) << c.arguments[1];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    r = run({"--"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "config-check: no file given\n" + usage);

    r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // that the help begins with this text.
    EXPECT_EQ(r.out.rfind("Usage: config-check [--format=text|json|sarif] [--strict]\n"
                          "                    [--column-unit=byte|display] [--] FILE...\n",
                          0),
              0u);
    for (const char* part : {"  FILE:LINE:COLUMN: error: MESSAGE\n", "  FILE:LINE:COLUMN: warning: MESSAGE\n",
                             "  0  every file loaded without error (warnings allowed unless --strict)\n",
                             "  1  some file has an error or could not be read, a warning under\n",
                             "  2  usage error: no FILE, or an unknown option or format\n",
                             "  --format=json  one JSON array of every problem of every file"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_EQ(r.err, "");
}

TEST_F(ConfigCheck, StandardInputAndStrictWarnings) {
    const std::string good = data_dir + "/default_host.xml";
    const std::string broken = data_dir + "/broken_host.xml";
    const std::string host = read_all(good);
    // The match runs on to "</http>", which ties the removal to the http element; another element
    // could hold the same two lines.
    const std::string warned =
        replaced(host, "    <reuse>0</reuse>\n    <thread_id>0</thread_id>\n  </http>",
                 "    <thread_id>0</thread_id>\n  </http>");
    TempFile warning("warned.xml", warned);
    // A broken file whose name is "-". Its case supplies a good host file as standard input, so an
    // error at 2:1 can only come from the file and proves that a path ending in "/-" is not taken
    // for standard input.
    TempFile dash("-", "<host>\n");
    const std::string warning_line =
        ":5:3: warning: host/http/reuse: missing element \"reuse\"; it keeps its start value\n";
    // The input is supplied in every case, also where only files are named. In those it is empty,
    // and an unwanted read of it would show as an extra line "<stdin>:1:1: error: no element
    // found".
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        {"good standard input", {"-"}, host, 0, ""},
        {"broken standard input, named <stdin>", {"-"}, read_all(broken), 1,
         "<stdin>:5:3: warning: host/http/reuse: missing element \"reuse\"; it keeps its start value\n"
         "<stdin>:14:11: error: host/https/port: \"84430a\" is not an integer\n"
         "<stdin>:26:5: error: host/cache/timeout: unknown element \"timeout\"\n"},
        {"standard input among files", {good, "-", good}, warned, 0, "<stdin>" + warning_line},
        {"\"-\" after \"--\" is still standard input", {"--", "-"}, warned, 0, "<stdin>" + warning_line},
        {"empty standard input", {"-"}, "", 1, "<stdin>:1:1: error: no element found\n"},
        {"standard input read once, the second time empty", {"-", "-"}, host, 1,
         "<stdin>:1:1: error: no element found\n"},
        {"a file named \"-\" by its path", {dash.dir.string() + "/-"}, host, 1,
         dash.dir.string() + "/-:2:1: error: no element found\n"},
        {"a warning under --strict", {"--strict", warning.path.string()}, "", 1,
         warning.path.string() + warning_line},
        {"--strict after the files", {warning.path.string(), "--strict"}, "", 1,
         warning.path.string() + warning_line},
        {"--strict with standard input", {"--strict", "-"}, warned, 1, "<stdin>" + warning_line},
        {"--strict with good files", {"--strict", good, "-"}, host, 0, ""},
        {"--strict with JSON", {"--strict", "--format=json", warning.path.string()}, "", 1,
         "[\n  {\"file\": \"" + warning.path.string() +
             "\", \"line\": 5, \"column\": 3, \"byte-column\": 3, \"display-column\": 3, "
             "\"severity\": \"warning\", \"kind\": \"missing\", "
             "\"path\": \"host/http/reuse\", \"message\": \"missing element \\\"reuse\\\"; it keeps its "
             "start value\"}\n]\n"},
        {"a separate value, the last format winning",
         {"--format", "json", "--column-unit", "display", "--format", "text", warning.path.string()}, "", 0,
         warning.path.string() + warning_line},
        {"\"--strict\" after \"--\" is a file", {good, "--", "--strict"}, "", 1,
         "--strict: error: cannot read the file: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.arguments, &c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Closed standard input is a file that cannot be read.
    const ChildResult closed = run_in_child([&] {
        // Descriptor 0 is closed outright, which run cannot express, as it always opens something
        // in its place. Reading then fails with a bad descriptor, and that has to be told apart
        // from an input that is merely empty.
        close(0);
        // The argument list of execl has no declared types, so the null that ends it is cast to a
        // pointer; a plain 0 could be passed as an int of another size.
        execl(CONFIG_CHECK_PATH, CONFIG_CHECK_PATH, "-", static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.output, "<stdin>: error: cannot read the file: Bad file descriptor\n");
}

// A reader that goes away makes a write error, status 1, never a death by
// SIGPIPE, whatever the disposition config-check was started with.
TEST_F(ConfigCheck, AReaderThatWentAwayEndsTheRunWithStatusOne) {
    const std::string broken = data_dir + "/broken_host.xml";
    // Each entry is a different way of producing output, and each has to notice by itself that the
    // writing failed. "--help", "--version" and "--schema" read no file, so their status 1 can
    // come from nothing but the failed write.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"the report", {broken, broken, broken}},
        {"the JSON report", {"--format=json", broken}},
        {"--help", {"--help"}},
        {"--version", {"--version"}},
        {"--schema", {"--schema", "host"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/config_check_pipe.XXXXXX";
        const fs::path root = mkdtemp(pattern);
        const std::string err_path = root / "stderr";
        // Two processes are needed: the inner one becomes config-check, and the outer one waits
        // for it and turns a death by signal into a number that can be checked. SIGPIPE is 13 on
        // Linux, so such a death would come back as 113 instead of the expected 1.
        const ChildResult child = run_in_child([&] {
            int ends[2];
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard error goes to a file because the message about the failed write is checked
            // too, and standard output becomes the writing end of the pipe.
            if (err < 0 || pipe(ends) != 0 || dup2(err, 2) < 0 || dup2(ends[1], 1) < 0) return 126;
            // It has to be closed before the fork: a reading end still open in any process would
            // count as a reader, and the write would succeed into the pipe's buffer.
            close(ends[0]);  // nobody reads
            // The default action is to kill the process, and it is carried over by exec.
            // config-check therefore starts in the worst case and must arrange for itself to get
            // an error from the write.
            signal(SIGPIPE, SIG_DFL);
            std::vector<char*> argv{const_cast<char*>(CONFIG_CHECK_PATH)};
            for (const std::string& a : c.arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                execv(CONFIG_CHECK_PATH, argv.data());
                // _exit skips the exit handlers and the stdio buffers copied by the fork, which
                // would otherwise run or be flushed a second time.
                _exit(127);
            }
            int status = 0;
            // A failed fork or wait gives 126, which matches no expected status, so it cannot be
            // taken for the outcome of config-check.
            if (pid < 0 || waitpid(pid, &status, 0) != pid) return 126;
            // The status, or 100 + the signal that ended it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        });
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(read_all(err_path), "config-check: cannot write to standard output: Broken pipe\n");
        fs::remove_all(root);
    }
}

// The column of a place in characters (the parser's), bytes (Vim's, and the
// text form's by default) and display cells (Emacs's, GCC's display column):
// "80a" on the port's line after a prefix, in files of every encoding and
// line end.
TEST_F(ConfigCheck, ColumnsCountCharactersBytesAndDisplayCells) {
    const std::string host = read_all(data_dir + "/default_host.xml");
    const std::string port_line = "    <port>8080</port>\n";
    // Puts the prefix straight before "<port>80a", so the character column of the value is the
    // length of the prefix plus 7. With four blanks that is 4 + 6 + 1 = 11.
    auto with_prefix = [&](const std::string& prefix) {
        return replaced(host, port_line, prefix + "<port>80a</port>\n");
    };
    // Goes over single characters and replaces each line feed, whatever the new line end is. Both
    // CR LF and a lone CR must still count as one line, which is why the expected line stays 7 in
    // those cases.
    auto each_line_end = [](std::string text, const std::string& end) {
        std::string out;
        for (char c : text) out += c == '\n' ? end : std::string(1, c);
        return out;
    };
    // Turns UTF-8 into UTF-16, low byte first, behind a byte-order mark. The input must be well
    // formed, as lead and continuation bytes are taken at their word and no length is checked.
    auto utf16le = [](const std::string& utf8) {
        std::u16string units;
        for (size_t i = 0; i < utf8.size();) {
            const auto b = static_cast<unsigned char>(utf8[i]);
            const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            // A lead byte keeps its low bits: 5 for two bytes, 4 for three, 3 for four. E4 B8 AD
            // gives 4 from the lead byte, then 0x138 after the second byte and 0x4E2D after the
            // third.
            uint32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
            for (int k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += static_cast<size_t>(n);
            // Code points above the 16-bit range become two units. For 0x1F600 the remainder is
            // 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            if (c >= 0x10000) {
                units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                units += static_cast<char16_t>(c);
            }
        }
        std::string bytes = "\xff\xfe";
        for (char16_t u : units) bytes += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        return bytes;
    };
    // Two tags of six characters, the "1" and the "</" make 15 characters before the name in the
    // end tag, so counted from 1 its column is 16.
    const std::string bad = "<host><port>1</host>";  // "mismatched tag" at character 15
    struct Case {
        const char* name;
        std::string bytes;
        // Tabs run to the next multiple of eight cells: after one tab "<port>" fills cells 9 to 14
        // and the value is at 15, though only 7 characters come before it. The wide character in
        // its comment makes 8 characters, 10 bytes and 9 cells, which with the tag gives columns
        // 15, 17 and 16.
        int64_t line, column, byte_column, display_column;
        // Null stands for the malformed port that most of the cases share; other cases are syntax
        // errors and name their message here.
        const char* message;
    } cases[] = {
        {"spaces", with_prefix("    "), 7, 11, 11, 11, nullptr},
        {"a tab", with_prefix("\t"), 7, 8, 8, 15, nullptr},
        {"spaces and a tab", with_prefix("  \t"), 7, 10, 10, 15, nullptr},
        {"two tabs", with_prefix("\t\t"), 7, 9, 9, 23, nullptr},
        {"two bytes", with_prefix("<!--\xc3\xa9-->"), 7, 15, 16, 15, nullptr},
        {"a wide character", with_prefix("<!--\xe4\xb8\xad-->"), 7, 15, 17, 16, nullptr},
        {"four bytes, wide", with_prefix("<!--\xf0\x9f\x98\x80-->"), 7, 15, 18, 16, nullptr},
        {"a combining mark", with_prefix("<!--e\xcc\x81-->"), 7, 16, 17, 15, nullptr},
        {"CR LF line ends", each_line_end(with_prefix("\t"), "\r\n"), 7, 8, 8, 15, nullptr},
        {"CR line ends", each_line_end(with_prefix("\t"), "\r"), 7, 8, 8, 15, nullptr},
        {"latin1: one byte in the file, two in UTF-8",
         replaced(with_prefix("<!--\xe9-->"), "UTF-16", "latin1"), 7, 15, 16, 15, nullptr},
        {"UTF-16 with its mark", utf16le(with_prefix("<!--\xe4\xb8\xad-->")), 7, 15, 17, 16, nullptr},
        {"no byte-order mark", bad, 1, 16, 16, 16, "mismatched tag"},
        {"a UTF-8 byte-order mark, counted only as a character", "\xef\xbb\xbf" + bad, 1, 17, 16, 16,
         "mismatched tag"},
        {"tabs before a syntax error", "<host>\n\t\t<a></b>", 2, 8, 8, 22, "mismatched tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two kinds differ in more than the words: a malformed value has a path, which the
        // text form puts in front of the message and the JSON form keeps in a field of its own. A
        // syntax error has none, so its path is empty.
        const std::string message = c.message ? c.message : "host/http/port: \"80a\" is not an integer";
        const std::string kind = c.message ? "syntax" : "malformed";
        const std::string json_message = c.message ? c.message : "\\\"80a\\\" is not an integer";
        const std::string path = c.message ? "" : "host/http/port";
        TempFile file("columns.xml", c.bytes);
        const std::string name = file.path.string();
        const std::string at = std::to_string(c.line) + ":";
        // The text form prints a single column, in bytes unless the option says otherwise. The
        // JSON form carries all three and is not changed by the option, which is why its "column"
        // stays the character column even with display asked for.
        struct Form {
            std::vector<std::string> arguments;
            std::string out;
        } forms[] = {
            {{name}, name + ":" + at + std::to_string(c.byte_column) + ": error: " + message + "\n"},
            {{"--column-unit=byte", name}, name + ":" + at + std::to_string(c.byte_column) + ": error: " + message + "\n"},
            {{"--column-unit=display", name},
             name + ":" + at + std::to_string(c.display_column) + ": error: " + message + "\n"},
            {{"-"}, "<stdin>:" + at + std::to_string(c.byte_column) + ": error: " + message + "\n"},
            {{"--format=json", "--column-unit=display", name},
             "[\n  {\"file\": \"" + name + "\", \"line\": " + std::to_string(c.line) +
                 ", \"column\": " + std::to_string(c.column) + ", \"byte-column\": " +
                 std::to_string(c.byte_column) + ", \"display-column\": " + std::to_string(c.display_column) +
                 ", \"severity\": \"error\", \"kind\": \"" + kind + "\", \"path\": \"" + path +
                 "\", \"message\": \"" + json_message + "\"}\n]\n"},
        };
        for (const Form& f : forms) {
            // Every form gets the same bytes on standard input as are in the file, so the "-" form
            // has to give the same column as the named file.
            const Outcome r = run(f.arguments, &c.bytes);
            EXPECT_EQ(r.status, 1) << f.arguments[0];
            EXPECT_EQ(r.out, f.out);
            EXPECT_EQ(r.err, "");
        }
    }
    // A file that cannot be read a second time keeps the character column.
    const std::string text = with_prefix("<!--\xc3\xa9-->");
    const ChildResult fifo = run_in_child([&] {
        char pattern[] = "/tmp/config_check_fifo.XXXXXX";
        const fs::path dir = mkdtemp(pattern);
        const std::string path = dir / "columns.xml";
        if (mkfifo(path.c_str(), 0600) != 0) return 126;
        // Writer and reader have to be separate processes because opening a FIFO for writing waits
        // until someone opens it for reading. The write must take the whole text, or the checker
        // would see a file cut short.
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(path.c_str(), O_WRONLY);
            const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            _exit(written ? 0 : 1);
        }
        const pid_t checker = fork();
        if (checker == 0) {
            // The checker moves into the directory so that it can be given a plain relative name,
            // with no part of the temporary path in it.
            if (chdir(dir.c_str()) != 0) _exit(126);
            execl(CONFIG_CHECK_PATH, CONFIG_CHECK_PATH, "--format=json", "columns.xml", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0, written = 0;
        // The writer ends once the checker has taken its bytes. If the checker opened the FIFO for
        // reading a second time with a blocking open, no writer would be left and this test would
        // hang instead of failing.
        waitpid(writer, &written, 0);
        waitpid(checker, &status, 0);
        fs::remove_all(dir);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    });
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.output.find("\"line\": 7, \"column\": 15, \"byte-column\": 15, \"display-column\": 15,"),
              std::string::npos)
        << fifo.output;

    const std::string usage =
        "Usage: config-check [--format=text|json|sarif] [--strict]\n"
        "                    [--column-unit=byte|display] [--] FILE...\n"
        "Try 'config-check --help' for more information.\n";
    // Units are compared exactly: an empty value and one in capitals are both refused, with status
    // 2 and before anything is reported about the good file.
    for (const char* unit : {"cells", "", "BYTE"}) {
        const Outcome r = run({std::string("--column-unit=") + unit, data_dir + "/default_host.xml"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "config-check: unknown column unit '" + std::string(unit) + "' (byte or display)\n" + usage);
    }
    // Uses the second entry of the table, the single tab, whose display column of 15 differs from
    // its 8 characters and bytes. Moving the entries of the table changes what is tested here.
    const Outcome separate = run({"--column-unit", "display", "-"}, &cases[1].bytes);
    EXPECT_EQ(separate.out, "<stdin>:7:15: error: host/http/port: \"80a\" is not an integer\n");
    const Outcome missing = run({data_dir + "/default_host.xml", "--column-unit"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "config-check: option '--column-unit' needs a value: byte or display\n" + usage);
    // One letter too many must make the option unknown; it may not be accepted because it starts
    // like "--column-unit".
    const Outcome unknown = run({"--column-units=byte", data_dir + "/default_host.xml"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "config-check: unknown option '--column-units=byte'\n" + usage);
}

// The JSON form read by a JSON parser: python3 reads each output as strict
// UTF-8, checks every object's fields and their types, and prints each
// problem back as one line of ASCII-only JSON.
std::string parsed_json(const std::vector<std::string>& outputs) {
    // The script checks the form of each object: exactly the documented fields, whole numbers for
    // places, and a line of 0 if and only if every column is 0 too. It prints only the main
    // fields, so the byte and display columns are checked for form but do not appear in the
    // returned lines.
    TempFile script("check.py", R"(import json, sys
fields = ["file", "line", "column", "severity", "kind", "path", "message"]
numbers = ["line", "column", "byte-column", "display-column"]
for name in sys.argv[1:]:
    with open(name, encoding="utf-8", errors="strict") as f:
        problems = json.load(f)
    assert type(problems) is list, "not an array"
    for p in problems:
        assert type(p) is dict and sorted(p) == sorted(fields + numbers[2:]), p
        assert all(type(p[k]) is int for k in numbers), p
        assert all((p["line"] == 0) == (p[k] == 0) for k in numbers), p
        assert p["severity"] in ("error", "warning"), p
        assert all(type(p[k]) is str for k in fields if k not in numbers), p
        print(json.dumps([p[k] for k in fields]))
)");
    std::string command = "python3 '" + script.path.string() + "'";
    // Each output goes to its own file beside the script and disappears with it. One python3 run
    // reads them all in order, and its lines follow each other with no mark between outputs; an
    // empty array adds none.
    for (size_t i = 0; i < outputs.size(); ++i) {
        const fs::path file = script.dir / ("out" + std::to_string(i) + ".json");
        std::ofstream(file, std::ios::binary) << outputs[i];
        command += " '" + file.string() + "'";
    }
    // Standard error is joined to the output, so a Python traceback ends up in lines and is shown
    // with the failure below.
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return "";
    std::string lines;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) lines.append(chunk, n);
    // A failed assertion in the script ends python3 with a nonzero status, which is what makes its
    // checks count. The lines are returned all the same, for the caller to compare.
    EXPECT_EQ(pclose(pipe), 0) << "python3 could not read the JSON:\n" << lines;
    return lines;
}

TEST_F(ConfigCheck, JsonFormatHoldsEveryProblemOfEveryFileAsDocumented) {
    const std::string good = data_dir + "/default_host.xml";
    Outcome r = run({"--format=json", good, data_dir + "/default_http_config.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_EQ(parsed_json({r.out}), "");

    // A duplicate key that holds a quote, a backslash, a tab, a line feed and
    // a non-ASCII character; a file name with all of those, a control
    // character and a byte that is not UTF-8.
    const std::string server = read_all(data_dir + "/default_http_config.xml");
    // Tab and line feed are written as character references because an XML parser turns the raw
    // characters in an attribute into blanks, and the key would lose them before it reached the
    // loader.
    const std::string key = "a&quot;\\&#9;&#10;\xc3\xa9";
    // Both elements get the same key, so the second is the duplicate. The name holds the lone byte
    // 0xFF, which no UTF-8 text contains; JSON has to be valid UTF-8, so U+FFFD is expected in its
    // place.
    TempFile odd("q\"\\\x01\t\xff\xc3\xa9.xml",
                 replaced(replaced(server, "key=\"hosts_dir\"", "key=\"" + key + "\""),
                          "key=\"status_xml\"", "key=\"" + key + "\""));
    TempFile syntax("syntax.xml", "<host>\n  <port>1</host>\n");
    const std::string broken = data_dir + "/broken_host.xml";
    r = run({"--format", "json", broken, good, "/nonexistent/cfg.xml", syntax.path.string(),
             odd.path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string odd_name = odd.dir.string() + "/q\\\"\\\\\\u0001\\t\\ufffd\\u00e9.xml";
    // The loader's path and message show the key with its quote, backslash
    // and control characters escaped already.
    const std::string odd_key = R"(a\\\"\\\\\\x09\\x0a\u00e9)";
    // The key has been escaped twice. The loader turns the tab into the four characters \x09, and
    // printing as JSON doubles the backslash to \\x09; a quote becomes \" and then \\\". The good
    // file among the arguments contributes no line.
    EXPECT_EQ(parsed_json({r.out}),
              "[\"" + broken + "\", 5, 3, \"warning\", \"missing\", \"host/http/reuse\", "
              "\"missing element \\\"reuse\\\"; it keeps its start value\"]\n"
              "[\"" + broken + "\", 14, 11, \"error\", \"malformed\", \"host/https/port\", "
              "\"\\\"84430a\\\" is not an integer\"]\n"
              "[\"" + broken + "\", 26, 5, \"error\", \"unknown-element\", \"host/cache/timeout\", "
              "\"unknown element \\\"timeout\\\"\"]\n"
              "[\"/nonexistent/cfg.xml\", 0, 0, \"error\", \"unreadable\", \"\", "
              "\"cannot read the file: No such file or directory\"]\n"
              "[\"" + syntax.path.string() + "\", 2, 12, \"error\", \"syntax\", \"\", \"mismatched tag\"]\n"
              "[\"" + odd_name + "\", 11, 5, \"error\", \"duplicate\", "
              "\"server/config_file/element[@key=\\\"" + odd_key + "\\\"]\", "
              "\"duplicate key \\\"" + odd_key + "\\\"\"]\n");

    // Whatever heap request fails, the report stays one valid array.
    std::vector<std::string> outputs;
    // The same sweep as for the loaders, with request n failing, but over a whole report. No
    // result is looked at in the loop: the point is the form of what was written, which is read
    // after all the runs.
    for (int64_t n = 0;; ++n) {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        ReportSink sink{out, REPORT_JSON, 0, 0};
        const int64_t before = heap_request_count();
        heap_fail_at(n, false);
        // Opening and closing the array also happen while the failure is armed, so a request made
        // by either of them is part of the sweep and must not leave a bracket out.
        report_begin(&sink);
        config_check_file(broken.c_str(), 0, &sink);
        report_end(&sink);
        const bool done = heap_request_count() - before <= n;
        heap_fail_off();
        std::fclose(out);
        // Copied only after fclose, when the buffer and its size are complete.
        outputs.emplace_back(text, size);
        std::free(text);
        if (done) break;
    }
    // Shows that the failures reached well into the run; a sweep that ended at once would leave
    // one output and little to read.
    EXPECT_GT(outputs.size(), 10u);
    // The lines returned are not compared, since they differ with the request that failed. The
    // checks inside parsed_json are what matter: each output must be one array of complete
    // objects.
    parsed_json(outputs);

    // The text form is the default, and the same problems in the same order.
    const Outcome text = run({"--format=text", broken});
    EXPECT_EQ(text.out, run({broken}).out);
    EXPECT_EQ(text.status, 1);
}

// The SARIF form checked field by field against what SARIF 2.1.0 requires
// of each object it holds (no copy of the SARIF schema is at hand, so the
// check names the schema's required properties, types and enumerations),
// and against the JSON form of the same run: the same problems in the same
// order, each URI resolving to its file.
TEST_F(ConfigCheck, SarifFormHoldsEveryProblemAsSarifRequires) {
    // Takes the SARIF output, the JSON output of the same arguments and the working directory.
    // Results and problems are matched by position, so their order is checked as well, and each
    // URI is resolved and decoded back to the path it should name. It prints the number of results
    // when everything held.
    TempFile script("sarif.py", R"(import json, os, re, sys, urllib.parse
sarif_name, json_name, cwd = sys.argv[1:4]
with open(sarif_name, encoding="utf-8", errors="strict") as f:
    log = json.load(f)
with open(json_name, encoding="utf-8") as f:
    problems = json.load(f)
def text(o, where):
    assert type(o) is dict and type(o.get("text")) is str, where
def level(v, where):
    assert v in ("none", "note", "warning", "error"), where
uri_reference = re.compile(r"^([a-z][a-z0-9+.-]*:)?([A-Za-z0-9._~/:@!$&'()*+,;=-]|%[0-9A-F]{2})*$")
assert type(log) is dict and log["version"] == "2.1.0", "version"
assert type(log["$schema"]) is str and log["$schema"].endswith("sarif-schema-2.1.0.json")
assert type(log["runs"]) is list and len(log["runs"]) == 1, "one run"
run = log["runs"][0]
driver = run["tool"]["driver"]
assert driver["name"] == "config-check" and type(driver["version"]) is str
rules = driver["rules"]
assert type(rules) is list and rules, "rules"
ids = [r["id"] for r in rules]
assert all(type(i) is str for i in ids) and len(set(ids)) == len(ids), ids
for r in rules:
    text(r["shortDescription"], r["id"])
    level(r["defaultConfiguration"]["level"], r["id"])
assert sorted(ids) == sorted(["unreadable", "syntax", "too-large", "unknown-kind", "malformed", "range",
    "unknown-element", "duplicate", "missing", "nesting", "not-read", "schema", "attribute", "no-memory",
    "no-container"]), ids
assert run["columnKind"] == "unicodeCodePoints"
base = run["originalUriBaseIds"]["%SRCROOT%"]["uri"]
assert base.startswith("file:///") and base.endswith("/") and uri_reference.match(base), base
assert urllib.parse.unquote(urllib.parse.urlparse(base).path) == cwd.rstrip("/") + "/", base
results = run["results"]
assert type(results) is list and len(results) == len(problems), (len(results), len(problems))
for r, p in zip(results, problems):
    assert r["ruleId"] == p["kind"] and rules[r["ruleIndex"]]["id"] == r["ruleId"], r
    level(r["level"], r)
    assert r["level"] == p["severity"], r
    text(r["message"], r)
    assert r["message"]["text"] == (p["path"] + ": " if p["path"] else "") + p["message"], r
    assert type(r["locations"]) is list and len(r["locations"]) == 1, r
    physical = r["locations"][0]["physicalLocation"]
    artifact = physical["artifactLocation"]
    if p["file"] == "<stdin>":
        assert "uri" not in artifact, r
        text(artifact["description"], r)
    else:
        uri = artifact["uri"]
        assert type(uri) is str and uri_reference.match(uri), uri
        if "uriBaseId" in artifact:
            assert artifact["uriBaseId"] in run["originalUriBaseIds"] and not uri.startswith("/"), r
            uri = urllib.parse.urljoin(base, uri)
        parsed = urllib.parse.urlparse(uri)
        assert parsed.scheme == "file", uri
        path = urllib.parse.unquote_to_bytes(parsed.path)
        assert path == os.fsencode(os.path.normpath(os.path.join(cwd, os.fsdecode(p["file"].encode())))) or \
            "\ufffd" in p["file"], (path, p["file"])
    if p["line"] == 0:
        assert "region" not in physical, r
    else:
        region = physical["region"]
        assert region == {"startLine": p["line"], "startColumn": p["column"]}, r
        assert type(region["startLine"]) is int and region["startLine"] >= 1, r
    if p["path"]:
        assert r["locations"][0]["logicalLocations"] == [{"fullyQualifiedName": p["path"], "kind": "element"}], r
print(len(results))
)");
    // config-check is started from this process and inherits its working directory, so the base
    // URI in its output must decode to this path, and relative names are resolved against it.
    const std::string cwd = fs::current_path().string();
    const std::string good = data_dir + "/default_host.xml";
    const std::string broken = data_dir + "/broken_host.xml";
    const std::string relative = fs::relative(broken).string();
    const std::string server = read_all(data_dir + "/default_http_config.xml");
    // A blank, a percent sign, "#", "?", a control character and a non-ASCII letter all have to be
    // percent-encoded in a URI. Left bare, "#" and "?" would cut the path short when it is parsed.
    TempFile odd("a b%#?\xc3\xa9:\x01.xml", replaced(server, "key=\"hosts_dir\"", "key=\"status_xml\""));
    TempFile attribute("xsi.xml", replaced(read_all(good), "<port>8080",
                                           "<port xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                           "xsi:nil=\"true\">8080"));
    // Handed to every run as standard input, but read only in the case that names "-".
    const std::string syntax = "<host>\n  <port>1</host>\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        // The expected number of results. In the last case it is one for the missing file, one for
        // the syntax error on standard input and one for the attribute. A fixed number is needed
        // because two reports that were both empty by mistake would agree with each other.
        int results;
    } cases[] = {
        {"good files", {good, data_dir + "/default_http_config.xml"}, 0, 0},
        {"an absolute name", {broken}, 1, 3},
        {"a relative name", {relative}, 1, 3},
        {"a name with bytes to encode", {odd.path.string()}, 1, 1},
        {"no file, standard input, an instance attribute",
         {"/nonexistent/cfg.xml", "-", attribute.path.string()}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two runs with the same files and a different format. Each writes its own copy of the
        // standard input, so the second does not find it already read.
        std::vector<std::string> sarif_arguments{"--format=sarif"}, json_arguments{"--format=json"};
        for (const std::string& a : c.arguments) sarif_arguments.push_back(a), json_arguments.push_back(a);
        const Outcome sarif = run(sarif_arguments, &syntax);
        const Outcome json = run(json_arguments, &syntax);
        EXPECT_EQ(sarif.status, c.status);
        EXPECT_EQ(sarif.err, "");
        EXPECT_EQ(json.status, c.status);
        // Put into the script's directory, which removes them in the end; each case writes over
        // the files of the one before.
        const fs::path sarif_file = script.dir / "out.sarif", json_file = script.dir / "out.json";
        std::ofstream(sarif_file, std::ios::binary) << sarif.out;
        std::ofstream(json_file, std::ios::binary) << json.out;
        const std::string command = "python3 '" + script.path.string() + "' '" + sarif_file.string() + "' '" +
                                    json_file.string() + "' '" + cwd + "' 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string said;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) said.append(chunk, n);
        EXPECT_EQ(pclose(pipe), 0) << said << sarif.out;
        EXPECT_EQ(said, std::to_string(c.results) + "\n") << sarif.out;
    }
    // --strict counts the SARIF run's warnings too.
    TempFile warned("warned.xml", replaced(read_all(good), "    <reuse>0</reuse>\n", ""));
    EXPECT_EQ(run({"--format=sarif", warned.path.string()}).status, 0);
    EXPECT_EQ(run({"--format=sarif", "--strict", warned.path.string()}).status, 1);
}

// The checker parses files from outside: it must use the system's shared
// expat, so that the system's security fixes to it reach the checker.
TEST_F(ConfigCheck, ParsesWithTheSystemsSharedExpat) {
    // Lists the dynamic symbols the program uses but does not contain. A function that has to come
    // from a shared library is among them; one linked in from a static copy would be defined in
    // the program and missing from the list.
    std::FILE* symbols =
        popen(("nm -D --undefined-only '" + std::string(CONFIG_CHECK_PATH) + "'").c_str(), "r");
    ASSERT_NE(symbols, nullptr);
    std::string listing;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, symbols)) > 0) listing.append(chunk, n);
    // Checked before the search: if nm is not installed or cannot read the program, the listing
    // says nothing about how the program was linked.
    ASSERT_EQ(pclose(symbols), 0);
    // The blank in front makes the name start there, so a longer symbol that merely ends in the
    // same letters does not match.
    EXPECT_NE(listing.find(" XML_ParserCreate_MM"), std::string::npos) << listing;
}

}  // namespace

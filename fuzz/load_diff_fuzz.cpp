// Arbitrary bytes loaded two ways, by parsing them into a document and
// loading its root element (load.h) and straight from the parser
// (stream_load.h): both must give the same result, the same record and the
// same report (every message's place, path and text, in file order), and
// fail alike on text that is not XML (the same error and place, no messages,
// the target put back as after a load with an error: an array freed).
//
// The first byte picks the target: the three configuration kinds with the
// writers' schemas, or a record, a map, a list or an array whose schema is
// made from the next four bytes (members of every kind under a few names
// that the XML can hit, some names twice). The rest is the XML text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/compose_text.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/parser.h"
#include "tools/config-check/config_check.h"

namespace {

// Runs one fuzz input through the document load and the stream load on twin targets, then compares
// return values, reports, parse errors and the XML written back from both. Modes 0 to 2 index this
// table and use two ConfigRecords; modes 3 to 7 build one RandomType and two Targets over it, with
// load_document and load_stream choosing the load function by target kind. Document slot 0 holds
// the parsed input as long as its root is in use, while slot 3 is filled and freed again for each
// write-back. Contents are compared as composed text, so neither side needs a field-by-field
// comparison.
constexpr ConfigKind kinds[] = {CONFIG_STATUS_CODES, CONFIG_SERVER, CONFIG_HOST};

// The nested record of the random schemas: a string and a number.
constexpr LayoutWord inner_layout[] = {0, LAYOUT_END};
constinit auto inner_schema = schema("inner").string("name", 0).scalar<TYPE_INT64_B>("n", 8).end();
constexpr LayoutWord string_layout[] = {0, LAYOUT_END};

// The inner record fills a slot completely: its string starts at 0 and its 8-byte number at 8,
// ending at 16. A wider member kind would run into its neighbour unless this grows.
constexpr int64_t SLOT = 16;  // bytes per member of a random record
constexpr int MOST_MEMBERS = 8;

const char* const names[] = {"a", "b", "c", "element", "key", "map", "e$", "*f", "inner", "n", "name"};

// A record type made from a seed: its schema bytes and its layout.
struct RandomType {
    std::vector<uint8_t> schema;
    std::vector<LayoutWord> layout;
    int64_t size = 0;

    // Appends raw bytes in host order and without padding, so offsets and pointers in the schema
    // can stand at odd addresses.
    void bytes(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        schema.insert(schema.end(), b, b + n);
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void text(const char* s) { bytes(s, std::strlen(s) + 1); }
    // Widens the pointer to 64 bits so that a reference takes eight bytes whatever the pointer
    // size; null becomes eight zero bytes.
    void ref(const void* p) {
        uint64_t v = reinterpret_cast<uintptr_t>(p);
        bytes(&v, 8);
    }

    // Writes the schema header, one entry per member and the end byte, and builds the matching
    // layout alongside. The same seed gives the same type, which keeps a failing input repeatable.
    explicit RandomType(uint32_t seed) {
        // The generator would stay at zero forever if started there, so the lowest bit is forced
        // on; seeds 6 and 7 therefore make the same type. Seed 0 starts at 1 and draws 270369
        // first; 270369 % 8 is 1, giving two members and a 32-byte record.
        uint32_t x = seed | 1;
        auto next = [&] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        text("r");
        text("");
        ref(nullptr);
        int members = 1 + static_cast<int>(next() % MOST_MEMBERS);
        for (int i = 0; i < members; ++i) {
            const int32_t at = static_cast<int32_t>(i * SLOT);
            // The draws come in a fixed order: name, kind, and for maps a bucket count. Adding or
            // moving a draw changes the type that an existing input stands for.
            const char* name = names[next() % (sizeof names / sizeof *names)];
            uint32_t kind = next() % 16;
            // Writes the common start of an entry: type byte, offset, name. Kinds that need more
            // append it after the name, so this call has to come first.
            auto scalar = [&](uint8_t type) {
                bytes(&type, 1);
                i32(at);
                text(name);
            };
            // Strings, records and containers get a schema entry and a layout entry, and both must
            // give the same offset. Plain numbers appear in the schema alone.
            switch (kind) {
                case 0: scalar(TYPE_INT8); break;
                case 1: scalar(TYPE_UINT8); break;
                case 2: scalar(TYPE_INT16); break;
                case 3: scalar(TYPE_INT32); break;
                case 4: scalar(TYPE_INT64_B); break;
                case 5: scalar(TYPE_FLOAT32); break;
                case 6: scalar(TYPE_FLOAT64); break;
                // A string's layout entry is just its offset, as in inner_layout, where the
                // leading 0 is the place of the name.
                case 7: scalar(TYPE_STRING); layout.push_back(at); break;
                case 8: scalar(TYPE_FIXED_TEXT); i32(8); break;
                case 9:
                    scalar(TYPE_RECORD);
                    ref(inner_schema.data());
                    layout.insert(layout.end(), {LAYOUT_RECORD, at, SLOT, inner_layout});
                    break;
                case 10:
                case 15: {
                    // Kind 10 maps to inner records and kind 15 to strings. The record form alone
                    // carries a schema reference after the name, and the layout's value type and
                    // value layout must follow the same choice.
                    bool records = kind == 10;
                    uint8_t head[2] = {TYPE_MAP, records ? TYPE_RECORD : TYPE_STRING};
                    bytes(head, 2);
                    i32(at);
                    text(name);
                    if (records) ref(inner_schema.data());
                    int64_t buckets = 1 + next() % 8;
                    layout.insert(layout.end(), {LAYOUT_MAP, at, SLOT, records ? TYPE_RECORD : TYPE_STRING,
                                                 records ? inner_layout : string_layout, buckets});
                    break;
                }
                case 11: {
                    uint8_t head[2] = {TYPE_LIST, TYPE_INT32};
                    bytes(head, 2);
                    i32(at);
                    text(name);
                    layout.insert(layout.end(), {LAYOUT_LIST, at, 4, nullptr, TYPE_INT32});
                    break;
                }
                case 12: {
                    uint8_t head[3] = {TYPE_ARRAY, TYPE_INT64_B, 0};
                    bytes(head, 3);
                    i32(at);
                    text(name);
                    layout.insert(layout.end(), {LAYOUT_ARRAY, at, 8, 0, TYPE_INT64_B, nullptr});
                    break;
                }
                case 13: {
                    uint8_t head[2] = {SCHEMA_FIXED_ARRAY, TYPE_INT16};
                    bytes(head, 2);
                    i32(at);
                    i32(3);
                    i32(2);
                    text(name);
                    break;
                }
                // Kind 14 is the one value that gets here, since 15 shares the map case.
                default: scalar(TYPE_INT64_B | TYPE_FLAG_POINTER); break;
            }
        }
        uint8_t end = SCHEMA_END;
        bytes(&end, 1);
        layout.push_back(LAYOUT_END);
        size = members * SLOT;
        // Done last because both vectors may move their storage while they grow; the addresses
        // taken here hold as long as nothing more is appended.
        schema_bind_layout(schema.data(), layout.data());
    }
};

// Turns a report into one string, counts first and then a line per message, so that two reports
// can be compared with ==. It also checks the order of the messages on the way.
std::string describe(const LoadReport& r) {
    std::string out = std::to_string(r.errors) + "/" + std::to_string(r.warnings) + "/" +
                      std::to_string(r.lost) + "\n";
    for (int32_t i = 0; i < r.count; ++i) {
        const LoadMessage& m = r.messages[i];
        out += std::to_string(m.line) + ":" + std::to_string(m.column) + " " +
               std::to_string(m.severity) + "/" + std::to_string(m.problem) + " " + m.path + " " +
               m.text + "\n";
        if (i > 0) {
            const LoadMessage& p = r.messages[i - 1];
            // Messages may share a place: 3:5 after 3:5 passes, 3:4 after 3:5 fails.
            CHECK(p.line < m.line || (p.line == m.line && p.column <= m.column));
        }
    }
    return out;
}

// One target of a random type in its start state, written as insertion
// writes it.
struct Target {
    int mode;  // 3 record, 4 map, 5 list, 6 one-dimensional array, 7 two
    // Held by reference and read again by the destructor, so the type must be declared before the
    // targets that use it.
    const RandomType& type;
    std::vector<uint64_t> storage;  // the record, or the container's cell

    Target(int m, const RandomType& t) : mode(m), type(t) {
        // Whole zeroed words keep the cell 8-aligned. The smallest type, 16 bytes, gives 2 + 3 = 5
        // words, enough for the three that mode 7 uses.
        storage.assign(static_cast<size_t>(t.size / 8 + 3), 0);
        unsigned char* cell = bytes();
        switch (mode) {
            case 3: layout_init(cell, t.layout.data()); break;
            case 4: CHECK(map_create(static_cast<uint64_t>(t.size), TYPE_RECORD, t.layout.data(), cell, 4)); break;
            case 5: CHECK(list_create(static_cast<uint64_t>(t.size), cell, t.layout.data(), TYPE_RECORD)); break;
            case 6: CHECK(array_alloc(static_cast<uint64_t>(t.size), 1, TYPE_RECORD, t.layout.data(), cell)); break;
            default:
                // The two lengths, 1 by 1, lie in the words behind the cell and must be there
                // before the call, which is given just the cell and the number of dimensions.
                store_unaligned<int64_t>(cell + 8, 1);
                store_unaligned<int64_t>(cell + 16, 1);
                CHECK(array_alloc_dims(2, 4, TYPE_INT32, nullptr, cell));
                break;
        }
    }
    ~Target() {
        unsigned char* cell = bytes();
        switch (mode) {
            case 3: layout_free(cell, type.layout.data()); break;
            case 4: map_free(load_unaligned<HashMap*>(cell)); break;
            case 5: list_free(load_unaligned<LinkedList*>(cell)); break;
            default: array_free(load_unaligned<void*>(cell)); break;
        }
    }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(storage.data()); }
    // Mode 7 holds plain 32-bit numbers, not records of the random type, so it has no record
    // schema.
    const RecordSchema* schema() const { return mode == 7 ? nullptr : type.schema.data(); }

    // Maps and lists are passed as the container pointer read from the cell, records and arrays as
    // the address of the storage itself. The casts in load_document and load_stream rely on this.
    // The result points into this object and must not outlive it.
    LoadTarget target() {
        unsigned char* cell = bytes();
        switch (mode) {
            case 3: return {LOAD_RECORD, cell, type.size, schema(), type.layout.data()};
            case 4: return {LOAD_MAP, load_unaligned<HashMap*>(cell), 0, schema(), nullptr};
            case 5: return {LOAD_LIST, load_unaligned<LinkedList*>(cell), 0, schema(), nullptr};
            default: return {LOAD_ARRAY, cell, 0, schema(), nullptr};
        }
    }

    // Writes the target's present contents under a fresh root in slot 3 and returns the text.
    // Composing has to come before the free, and the free leaves the slot ready for the other
    // target.
    std::string written() {
        CHECK(xml_create_document(3) != nullptr);
        unsigned char* cell = bytes();
        switch (mode) {
            case 3: insert_record(xml_root(3), cell, schema()); break;
            case 4: insert_map(xml_root(3), load_unaligned<HashMap*>(cell), schema()); break;
            case 5: insert_list(xml_root(3), load_unaligned<LinkedList*>(cell), schema()); break;
            default: insert_array(xml_root(3), load_unaligned<void*>(cell), schema()); break;
        }
        std::string out = compose_utf8(3);
        xml_free_document(3);
        return out;
    }
};

// Loads from an already parsed root. Record size and layout matter for records alone; target()
// leaves them 0 and null for the other kinds.
int32_t load_document(const XmlNode* root, const LoadTarget& t, LoadReport* report) {
    switch (t.kind) {
        case LOAD_RECORD: return load_record(root, t.target, t.record_size, t.schema, t.layout, report);
        case LOAD_MAP: return load_map(root, static_cast<HashMap*>(t.target), t.schema, report);
        case LOAD_LIST: return load_list(root, static_cast<LinkedList*>(t.target), t.schema, report);
        default: return load_array(root, t.target, t.schema, report);
    }
}

// The streaming twin of load_document. Both switches must send a kind to the same sort of load, or
// the comparison would mean nothing.
int32_t load_stream(const XmlSource& source, const LoadTarget& t, LoadReport* report,
                    XmlParseError* error) {
    switch (t.kind) {
        case LOAD_RECORD:
            return load_record(source, t.target, t.record_size, t.schema, t.layout, report, error);
        case LOAD_MAP: return load_map(source, static_cast<HashMap*>(t.target), t.schema, report, error);
        case LOAD_LIST:
            return load_list(source, static_cast<LinkedList*>(t.target), t.schema, report, error);
        default: return load_array(source, t.target, t.schema, report, error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, so the setup is shared by all runs.
    config_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte for the mode and four for the seed. Exactly five bytes still run, with empty XML
    // text; the configuration modes skip the seed bytes without using them.
    if (size < 5) return 0;
    const int mode = data[0] % 8;
    uint32_t seed;
    std::memcpy(&seed, data + 1, 4);
    const XmlSource source{nullptr, data + 5, static_cast<int64_t>(size - 5)};

    XmlParseError parsed{}, streamed{};
    const bool well_formed = xml_parse(0, source.bytes, source.size, &parsed) != nullptr;
    // Borrowed from document 0, which is why that document is freed at the very end.
    const XmlNode* root = well_formed ? xml_document(0)->root_element.get() : nullptr;
    LoadReport by_document{}, by_stream{};
    int32_t a = -1, b;
    std::string written_a, written_b;
    if (mode < 3) {
        ConfigRecord ra, rb;
        config_init(&ra, kinds[mode]);
        config_init(&rb, kinds[mode]);
        if (root) a = config_load(root, &ra, &by_document);
        // A record in its start state stays so: nothing to undo.
        b = config_load(source, &rb, &by_stream, &streamed);
        // The text is taken before the record is released, and slot 3 is emptied before the second
        // record needs it.
        for (ConfigRecord* r : {&ra, &rb}) {
            CHECK(xml_create_document(3) != nullptr);
            config_insert(xml_root(3), r);
            (r == &ra ? written_a : written_b) = compose_utf8(3);
            xml_free_document(3);
            config_release(r);
        }
    } else {
        RandomType type(seed);
        Target ta(mode, type), tb(mode, type);
        if (root) {
            a = load_document(root, ta.target(), &by_document);
        } else if (mode >= 6) {
            // The stream load leaves an array freed when the text does not parse. No load ran on
            // this side, so its array is freed by hand to make the two written texts comparable.
            array_free(load_unaligned<void*>(ta.bytes()));
        }
        b = load_stream(source, tb.target(), &by_stream, &streamed);
        written_a = ta.written();
        written_b = tb.written();
    }
    // Compared for well-formed text as well, where both loads must leave the same error state.
    CHECK(streamed.code == parsed.code && streamed.line == parsed.line &&
          streamed.column == parsed.column);
    if (well_formed) {
        CHECK(a == b);
        CHECK(describe(by_document) == describe(by_stream));
    } else {
        // Here the document side's result is still -1 and is not compared; the stream load itself
        // must return 0 and report nothing.
        CHECK(b == 0 && by_stream.count == 0 && by_stream.errors == 0 && by_stream.warnings == 0);
    }
    // Without a parse the document side is the start state.
    CHECK(written_a == written_b);
    // Freed after describe has read the messages; the targets are already gone, as their block has
    // ended.
    load_report_free(&by_document);
    load_report_free(&by_stream);
    xml_free_document(0);
    return 0;
}

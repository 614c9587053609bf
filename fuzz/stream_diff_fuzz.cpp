// Streaming insertion against the document path. The input describes up to
// three record types (members of every form and TypeCode at packed offsets,
// names with '*' and '$', now and then a nested schema left unbound), a
// record, map, list or array of them filled with texts full of blanks, line
// breaks, markup characters, characters above U+00FF, surrogate pairs and
// now and then a lone surrogate, and the format flags, encoding and compose
// flags to write with.
//
// Checked: the file that xml_stream_record / _map / _list / _array writes
// holds exactly the bytes of xml_create_document, insert_*, xml_format and
// xml_compose_to_file with the same flags, and both succeed or fail alike;
// flags the stream does not reproduce are refused with nothing written.
// Some inputs make heap requests fail during either path: each then gives 0
// or exactly its whole file, and everything is freed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/schema.h"
#include "runtime/serialize/stream.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"

namespace {

std::string dir;  // scratch_directory

// The order matters twice: write_schema indexes its lead table by these values, and make_types
// picks one with b % FORMS, so FORMS has to stay last as the count.
enum Form : uint8_t { SCALAR, FIXED, LIST, MAP, ARRAY, FORMS };

// Which members mean something depends on form and type: count and stride belong to FIXED,
// value_size and buckets to the containers, int_keys to MAP, dims to ARRAY. nested is an index
// into types and stays -1 unless the type is TYPE_RECORD.
struct Field {
    Form form = SCALAR;
    uint8_t type = 0;
    bool pointer = false;
    int32_t offset = 0, text_size = 0, count = 0, stride = 0;
    int nested = -1;
    int64_t value_size = 0;  // containers: bytes per element
    int32_t buckets = 1;
    bool int_keys = false;
    std::vector<int64_t> dims;
};

// The schema bytes of another type may hold the raw address of this schema's buffer, so the vector
// must not grow or move its bytes once write_schema has finished with it.
struct RecordType {
    std::vector<Field> fields;
    int32_t size = 0;
    std::vector<uint8_t> schema;
};

constexpr int TYPES = 3;
RecordType types[TYPES];
int type_count = 0;

// Repeated entries weight the draw: 8 fills three of the 18 places and 10 fills two. The codes 0,
// 6 and 30 have no case of their own in value_width and get its default width of 2.
constexpr uint8_t codes[] = {1, 3, 5, 8, 8, 8, 9, 10, 10, 11, 12, 13, 21, 24, 25, 0, 6, 30};
const char* const names[] = {"a", "*status", "name$", "*x$", "element", "map", "Field_proc", "k"};

// A pointer takes 8 bytes whatever its type, so that test comes first. For a nested record the
// answer is the size stored in types, which must already be final when this is called.
int32_t value_width(uint8_t type, bool pointer, int32_t text_size, int nested) {
    if (pointer) return 8;
    switch (type) {
    case 1: case 24: return 1;
    case 3: case 11: case 25: return 2;
    case 5: case 9: return 4;
    case 7: return types[nested].size;
    case 10: return text_size;
    case 8: case 12: case 13: case 21: return 8;
    default: return 2;
    }
}

// Schema bytes of a type, with its nested references bound unless the
// input leaves one open.
void write_schema(RecordType& t, const std::string& name, Input& in) {
    std::vector<uint8_t>& s = t.schema;
    auto bytes = [&s](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        s.insert(s.end(), b, b + n);
    };
    // Numbers go through a byte buffer because they land right after names of varying length, at
    // positions with no alignment.
    auto word = [&](int32_t v) { uint8_t b[4]; store_unaligned(b, v); bytes(b, 4); };
    s.clear();
    bytes(name.c_str(), name.size() + 1);
    s.push_back(0);
    s.resize(s.size() + 8, 0);
    for (size_t i = 0; i < t.fields.size(); ++i) {
        const Field& f = t.fields[i];
        const uint8_t type = static_cast<uint8_t>(f.type | (f.pointer ? TYPE_FLAG_POINTER : 0));
        static constexpr uint8_t lead[] = {0, SCHEMA_FIXED_ARRAY, TYPE_LIST, TYPE_MAP, TYPE_ARRAY};
        if (f.form != SCALAR) s.push_back(lead[f.form]);
        s.push_back(type);
        if (f.form == ARRAY) s.push_back(0);
        word(f.offset);
        if (f.form == FIXED) {
            word(f.count);
            word(f.stride);
        }
        // Since 7 and 8 share no factor, the at most six fields of one type get different names.
        // With size 10, fields 0, 1 and 2 take indexes 2, 1 and 0: "name$", "*status" and "a".
        const std::string member = names[(i * 7 + t.size) % 8];
        bytes(member.c_str(), member.size() + 1);
        if (f.type == TYPE_RECORD) {
            // One time in 16 the reference stays null. Otherwise the address itself is stored,
            // which works only because the later type's schema has already been written in full.
            const RecordSchema* nested = in.byte() % 16 == 0 ? nullptr : types[f.nested].schema.data();
            uint8_t b[8];
            store_unaligned(b, reinterpret_cast<uint64_t>(nested));
            bytes(b, 8);
        } else if (f.type == TYPE_FIXED_TEXT && !f.pointer) {
            word(f.text_size);
        }
    }
    s.push_back(SCHEMA_END);
}

// Types from the last to the first, so each refers only to later ones.
void make_types(Input& in) {
    type_count = 1 + in.byte() % TYPES;
    // Going backwards means the size and schema of a nested type are final before value_width and
    // write_schema read them. It also rules out cycles, so filling nested records comes to an end.
    for (int ti = type_count - 1; ti >= 0; --ti) {
        RecordType& t = types[ti];
        // Drops the fields and schema left by the previous input, as types outlives a single run.
        t = RecordType{};
        int32_t at = 0;
        for (int n = in.byte() % 7; n > 0; --n) {
            Field f;
            const uint8_t b = in.byte();
            f.form = static_cast<Form>(b % FORMS);
            // The last type has no later one to refer to, so bit 0x10 is ignored there and a plain
            // code is drawn instead.
            const bool record = (b & 0x10) && ti + 1 < type_count;
            f.type = record ? TYPE_RECORD : codes[in.byte() % sizeof codes];
            // The range is ti + 1 to type_count - 1. With three types and ti 0, the index is 1 or
            // 2.
            if (record) f.nested = ti + 1 + in.byte() % (type_count - ti - 1);
            // Needs the top three bits of b all set and a form that is not a container. 0xE1 is
            // 225, and 225 % 5 is 0, so it gives a SCALAR pointer; 0xE0 gives 4, an ARRAY, and no
            // pointer.
            f.pointer = (f.form == SCALAR || f.form == FIXED) && (b & 0xE0) == 0xE0;
            if (f.type == TYPE_FIXED_TEXT && !f.pointer) f.text_size = in.byte() % 12;
            // A gap of 0 or 1 byte puts fields at odd offsets, which is why values are stored with
            // store_unaligned or memcpy.
            at += in.byte() % 2;
            f.offset = at;
            const int32_t w = value_width(f.type, f.pointer, f.text_size, f.nested);
            if (f.form == SCALAR) {
                at += w;
            } else if (f.form == FIXED) {
                f.count = in.byte() % 3;
                // The stride may be one byte wider than the value, so code that steps by width
                // instead of stride would read the wrong place.
                f.stride = w + in.byte() % 2;
                at += f.count * f.stride;
            } else {
                // A fixed text may have size 0, but container elements are kept at least one byte
                // wide.
                f.value_size = w > 0 ? w : 1;
                f.buckets = in.byte() % 3 == 0 ? 512 : 1 + in.byte() % 3;
                f.int_keys = f.form == MAP && in.byte() % 4 == 0;
                if (f.form == ARRAY)
                    for (int d = 1 + in.byte() % 2; d > 0; --d) f.dims.push_back(1 + in.byte() % 3);
                // The room must match what fill_container writes: an array of two dimensions needs
                // its pointer plus two lengths, 8 + 2 * 8 = 24 bytes.
                at += f.form == LIST ? 16 : f.form == ARRAY && f.dims.size() > 1 ? 24 : 8;
            }
            t.fields.push_back(f);
        }
        // The extra byte keeps the size above 0 even for a type without fields. It is set before
        // write_schema, which uses it to choose member names.
        t.size = at + 1;
        write_schema(t, names[in.byte() % 8], in);
    }
}

// ---- values, and what must be freed after -------------------------------

std::vector<uint8_t*> string_cells;
// Containers in the order they were made: inner ones after the outer ones
// whose elements hold their cells, so they are freed first.
struct Made {
    Form form;
    void* container;
};
std::vector<Made> containers;
std::vector<std::vector<uint8_t>> records;
// Elements still to be filled, shared by containers at every depth of one input. It keeps nested
// containers from multiplying the work.
int budget = 0;

// A surrogate is mostly half of a pair and now and then alone, which fails
// the write on both paths: inputs whose writes all fail compare no bytes.
std::u16string make_text(Input& in) {
    static constexpr char16 units[] = {u'a', u'Z', u' ', u' ', u'\t', u'\n', u'\r', u'<', u'&',
                                       u'"', u'\'', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'0'};
    std::u16string s;
    for (int n = in.byte() % 9; n > 0; --n) {
        const uint8_t b = in.byte();
        const char16 u = units[b % 16];
        if ((u & 0xF800) == 0xD800 && b < 0xF0)
            s += u"\U0001F600";
        else
            s += u;
    }
    return s;
}

void fill(const RecordType& t, uint8_t* r, Input& in);

void fill_value(uint8_t type, bool pointer, int32_t size, int nested, uint8_t* at, Input& in) {
    if (pointer) {
        // The eight bytes hold a number from the input, not the address of an object.
        store_unaligned(at, static_cast<int64_t>(in.word()));
    } else if (type == TYPE_RECORD) {
        fill(types[nested], at, in);
    } else if (type == TYPE_STRING) {
        // The cell keeps its null, and is not listed for release.
        if (in.byte() % 4 == 0) return;
        CHECK(t16_assign(reinterpret_cast<StringVar*>(at), make_text(in).c_str()) != 0);
        string_cells.push_back(at);
    } else if (type == TYPE_FIXED_TEXT) {
        const std::u16string s = make_text(in);
        // A shorter text is padded with zero units and a longer one is cut without a terminator.
        // With size 7, units go to offsets 0, 2 and 4 and byte 6 is left alone.
        for (int32_t i = 0; i + 1 < size; i += 2) {
            const char16 u = static_cast<size_t>(i / 2) < s.size() ? s[i / 2] : 0;
            std::memcpy(at + i, &u, 2);
        }
    } else {
        for (int32_t i = 0; i < size; ++i) at[i] = in.byte();
        // Half of the doubles are replaced by a small multiple of 1/16, from -8 to 7.9375, so that
        // ordinary numbers occur beside raw bit patterns. The byte 0x18 gives 24 / 16 = 1.5.
        if (type == TYPE_FLOAT64 && in.byte() % 2)
            store_unaligned(at, static_cast<double>(static_cast<int8_t>(in.byte())) / 16);
    }
}

void fill_container(const Field& f, uint8_t* cell, Input& in) {
    const int32_t w = static_cast<int32_t>(f.value_size);
    if (in.byte() % 8 == 0) return;  // stays null
    if (f.form == MAP) {
        HashMap* map = map_create(f.value_size, f.type, nullptr, cell, f.buckets);
        CHECK(map != nullptr);
        containers.push_back({MAP, map});
        if (f.int_keys) map->flags |= MAP_INT_KEYS;
        for (int n = in.byte() % 4; n > 0 && budget > 0; --n, --budget) {
            void* v = f.int_keys ? map_add_int(map, static_cast<int8_t>(in.byte()), MAP_ADD_NEW)
                                 : map_add(map, make_text(in).c_str(), MAP_ADD_NEW);
            CHECK(v != nullptr);
            fill_value(f.type, false, w, f.nested, static_cast<uint8_t*>(v), in);
        }
    } else if (f.form == LIST) {
        LinkedList* list = list_create(f.value_size, cell, nullptr, f.type);
        CHECK(list != nullptr);
        containers.push_back({LIST, list});
        for (int n = in.byte() % 4; n > 0 && budget > 0; --n, --budget) {
            void* v = list_add(list);
            CHECK(v != nullptr);
            fill_value(f.type, false, w, f.nested, static_cast<uint8_t*>(v), in);
        }
    } else {
        void* data;
        if (f.dims.size() == 1) {
            data = array_alloc(f.value_size, f.dims[0], f.type, nullptr, cell);
        } else {
            for (size_t d = 0; d < f.dims.size(); ++d) store_unaligned(cell + 8 * (d + 1), f.dims[d]);
            data = array_alloc_dims(static_cast<int64_t>(f.dims.size()), f.value_size, f.type, nullptr, cell);
        }
        CHECK(data != nullptr);
        containers.push_back({ARRAY, data});
        const int64_t count = array_header(data)->element_count.get();
        for (int64_t k = 0; k < count && budget > 0; ++k, --budget)
            fill_value(f.type, false, w, f.nested, static_cast<uint8_t*>(data) + k * f.value_size, in);
    }
}

void fill(const RecordType& t, uint8_t* r, Input& in) {
    for (const Field& f : t.fields) {
        uint8_t* at = r + f.offset;
        const int32_t w = value_width(f.type, f.pointer, f.text_size, f.nested);
        if (f.form == SCALAR) {
            fill_value(f.type, f.pointer, w, f.nested, at, in);
        } else if (f.form == FIXED) {
            for (int32_t i = 0; i < f.count; ++i) fill_value(f.type, f.pointer, w, f.nested, at + i * f.stride, in);
        } else {
            fill_container(f, at, in);
        }
    }
}

void free_all() {
    // Strings go first: their cells lie inside container elements or the record buffer, so the
    // pointers must be read before that memory is released.
    for (uint8_t* cell : string_cells) t16_release(load_unaligned<char16*>(cell));
    for (auto made = containers.rbegin(); made != containers.rend(); ++made) {
        if (made->form == MAP) map_free(static_cast<HashMap*>(made->container));
        else if (made->form == LIST) list_free(static_cast<LinkedList*>(made->container));
        else array_free(made->container);
    }
    string_cells.clear();
    containers.clear();
    // The record buffer holds the outermost cells, so it goes last.
    records.clear();
}

// ---- the two paths ----------------------------------------------------------

int64_t open_file(int64_t number, const char* name) {
    const std::string p = dir + "/" + name;
    // Widens byte by byte, which is right only while the directory and file names are plain ASCII.
    const std::u16string path(p.begin(), p.end());
    return file_create(number, path.c_str());
}

// What the stream reproduces: the newline, blank and break bits and both
// layouts, and the re-indentation only where a layout overrides it.
bool reproducible(uint32_t flags) {
    const uint32_t layout = FORMAT_LAYOUT | FORMAT_INDENT;
    // A re-indent bit with neither layout bit stays outside the mask and makes the answer false;
    // together with FORMAT_INDENT it is accepted.
    const uint32_t known = 0x7F | layout | ((flags & layout) ? FORMAT_REINDENT : 0);
    return (flags & ~known) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ws_init();
    xml_init();
    file_init();
    map_bind_hooks();
    list_bind_hooks();
    array_bind_hooks();
    dir = scratch_directory("stream_diff_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    make_types(in);
    budget = 48;

    // The top-level thing: a record of type 0, or a container of type-0
    // records or of scalars, held in a cell of its own.
    const int kind = in.byte() % 4;
    Field top;
    top.form = kind == 1 ? MAP : kind == 2 ? LIST : ARRAY;
    const bool of_records = in.byte() % 2 == 0;
    top.type = of_records ? TYPE_RECORD : codes[in.byte() % sizeof codes];
    top.nested = of_records ? 0 : -1;
    if (top.type == TYPE_FIXED_TEXT) top.text_size = 2 * (in.byte() % 5);
    top.value_size = std::max<int64_t>(1, value_width(top.type, false, top.text_size, top.nested));
    top.buckets = 1 + in.byte() % 4;
    top.int_keys = kind == 1 && in.byte() % 4 == 0;
    top.dims = {1 + in.byte() % 3};
    if (in.byte() % 2) top.dims.push_back(1 + in.byte() % 2);
    records.emplace_back(static_cast<size_t>(types[0].size) + 32, 0);
    uint8_t* holder = records.back().data();
    const bool null_top = in.byte() % 16 == 0;
    if (kind == 0) fill(types[0], holder, in);
    else fill_container(top, holder, in);

    static constexpr uint32_t flag_choices[] = {
        FORMAT_LAYOUT, FORMAT_LAYOUT | FORMAT_CRLF, FORMAT_LAYOUT | FORMAT_CR, FORMAT_INDENT,
        FORMAT_INDENT | FORMAT_CRLF, 0, FORMAT_CRLF, FORMAT_REINDENT};
    const uint8_t fb = in.byte();
    uint32_t format_flags = flag_choices[fb % 8];
    if (fb & 0x08) format_flags |= in.byte() & 0x7F;
    if (fb & 0x10) format_flags |= static_cast<uint32_t>(in.byte()) << 7;
    static constexpr int32_t encodings[] = {0, FILE_UTF8, FILE_UTF16, FILE_SINGLE_BYTE};
    const int32_t encoding = encodings[in.byte() % 4];
    const int32_t compose_flags = in.byte() % 8;
    const uint8_t failing = in.byte();
    const int64_t fail_at = in.byte() % 48;

    const RecordSchema* schema = of_records || kind == 0 ? types[0].schema.data() : nullptr;
    const void* cell = kind == 0 || null_top ? nullptr : load_unaligned<void*>(holder);
    const uint8_t* record = null_top ? nullptr : holder;
    const std::function<void(XmlNode*)> insert = [&](XmlNode* root) {
        switch (kind) {
        case 0: insert_record(root, record, schema); break;
        case 1: insert_map(root, static_cast<HashMap*>(const_cast<void*>(cell)), schema); break;
        case 2: insert_list(root, static_cast<LinkedList*>(const_cast<void*>(cell)), schema); break;
        default: insert_array(root, cell, schema); break;
        }
    };
    auto stream = [&](int64_t file) {
        switch (kind) {
        case 0: return xml_stream_record(file, record, schema, encoding, format_flags, compose_flags);
        case 1:
            return xml_stream_map(file, static_cast<HashMap*>(const_cast<void*>(cell)), schema,
                                  encoding, format_flags, compose_flags);
        case 2:
            return xml_stream_list(file, static_cast<LinkedList*>(const_cast<void*>(cell)), schema,
                                   encoding, format_flags, compose_flags);
        default: return xml_stream_array(file, cell, schema, encoding, format_flags, compose_flags);
        }
    };
    // Each path into a file opened beforehand, with heap requests failing
    // from `fail_from` on (or that one alone) when it is not negative.
    auto through_document = [&](bool* ok, int64_t fail_from) {
        CHECK(open_file(1, "document.xml") != 0);
        if (fail_from >= 0) heap_fail_at(fail_from, failing & 0x10);
        *ok = false;
        if (xml_create_document(0)) {
            insert(xml_root(0));
            xml_format(0, format_flags);
            *ok = xml_compose_to_file(0, 1, encoding, compose_flags) == 1 && !xml_failed(0);
        }
        xml_free_document(0);
        heap_fail_off();
        file_close(1);
        return read_whole_file(dir + "/document.xml");
    };
    auto streamed = [&](int32_t* result, int64_t fail_from) {
        CHECK(open_file(2, "stream.xml") != 0);
        if (fail_from >= 0) heap_fail_at(fail_from, failing & 0x10);
        *result = stream(2);
        heap_fail_off();
        file_close(2);
        return read_whole_file(dir + "/stream.xml");
    };
    const int32_t top_before = ws_position();

    bool document_ok;
    const std::string expected = through_document(&document_ok, -1);
    int32_t result;
    const std::string got = streamed(&result, -1);
    if (!reproducible(format_flags)) {
        CHECK(result == 0 && got.empty());
    } else {
        CHECK(result == (document_ok ? 1 : 0));
        if (document_ok) CHECK(got == expected);
    }

    // Failed heap requests: each path gives 0 or exactly its whole file.
    if (failing % 4 == 0) {
        bool ok;
        const std::string partial = through_document(&ok, fail_at);
        if (ok) CHECK(document_ok && partial == expected);
        int32_t again;
        const std::string streamed_again = streamed(&again, fail_at);
        if (again) CHECK(result == 1 && streamed_again == got);
    }
    CHECK(ws_position() == top_before);
    free_all();
    return 0;
}

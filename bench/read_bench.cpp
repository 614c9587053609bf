// R(N): reading a status-code file of N records back into records, the
// project's loads beside peer readers that fill plain structs (std::string
// members, a vector of the header fields) from the same file.
//
// The file is the project's own bytes: statuscodes-writer's path over N
// records made from the writer's types (`varoka_pipeline_bench dump`). The
// project's side loads into the writer's own map, made by start-up (512
// buckets, each record's head_fields map 512 buckets as well), as
// config-check does; making those records is part of the work.
//
// Implementations:
//   stream    load_map from the file as it is parsed (stream_load.h)
//   document  xml_parse_file, load_map over the document, the document freed
//   pugixml   load_file, then a walk into structs
//   libxml2   xmlReadFile, a walk into structs, xmlFreeDoc
//   reader    libxml2's xmlTextReader into structs
//   expat     expat (the project's 16-bit build) SAX straight into structs
//   bytes     the file read in 64 KiB pieces, nothing made of it
// Every output is checked (its records in the file's order, each field as
// the generator made it) before anything is timed; the records themselves
// are released outside the timed part.
//
// Modes (the first argument; the default is `bench`):
//   bench [--sizes=10000,100000,1000000] [--reps=5] [--document-up-to=100000]
//         [--out=FILE]
//                    per N: the file made in a fresh directory, a child
//                    (`run`) that checks and times the implementations
//                    interleaved, one fresh child per implementation
//                    (`once`) for its peak RSS, and config-check run on the
//                    file; from 1M on under the shared heavy lock
//   run FILE N REPS DOCUMENT   prints RESULT lines (DOCUMENT 0: without it)
//   once IMPL FILE N           prints RSS lines
//   repeat IMPL FILE K         K reads (for profilers)
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/containers/hash_map.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/xml/parser.h"
#include "tools/common/status_codes.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

// ---------------------------------------------------------------- records

struct PlainField {
    // Elements a reader does not meet leave their member empty or 0, and wrong_in then compares
    // that default with what the generator wrote.
    std::string name, content;
    int64_t type = 0, proc = 0;
};

// The common shape for comparing outputs: the peers fill it directly, and plain_of_map copies the
// project's map into it. key comes from the record element's attribute, the other members from its
// child elements.
struct PlainRecord {
    std::string key, status, file, header, message, message_body;
    int template_ = 0, content = 0;
    std::vector<PlainField> fields;
};

// What the generator put in record `key`; "" when the record is right.
std::string wrong_in(const PlainRecord& r) {
    // Keys count up from 100000, so the record's index comes back from its key: "100003" gives i =
    // 3, and the check further down then expects template_ to be 3 & 1 = 1.
    const int64_t i = std::atoll(r.key.c_str()) - 100000;
    if (r.status != r.key) return "status";
    if (r.file != "integrated") return "file";
    if (r.header != r.key + " Custom Status") return "header";
    if (r.message != "The quick brown fox jumps over the lazy dog") return "message";
    if (!r.message_body.empty()) return "message_body";
    if (r.template_ != static_cast<int>(i & 1) || r.content != 1) return "template or content";
    if (r.fields.size() != 2) return "head_fields";
    // Fields are matched by name and not by position, so this check accepts the two in either
    // order.
    for (const PlainField& f : r.fields) {
        const char* content = f.name == "Content-Type"    ? "text/html; charset=utf-8"
                              : f.name == "Cache-Control" ? "no-cache"
                                                          : nullptr;
        // A name that is neither of the two leaves content null. That is tested first, because
        // comparing a std::string with a null pointer is undefined.
        if (!content || f.content != content || f.type != 0 || f.proc != 0) return "a field";
    }
    return "";
}

// The records in order, as one number: equal outputs, equal digests.
uint64_t digest(const std::vector<PlainRecord>& records) {
    // Bytes are folded in one at a time, xor and then multiply, with the 64-bit product wrapping.
    // The result therefore depends on the order of the bytes as well as on their values.
    uint64_t h = 1469598103934665603ull;
    auto add = [&](const std::string& s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        // 0xFF ends each string and does not occur in UTF-8 text. Without it "ab" followed by "c"
        // would fold to the same number as "a" followed by "bc".
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    for (const PlainRecord& r : records) {
        for (const std::string* s : {&r.key, &r.status, &r.file, &r.header, &r.message, &r.message_body})
            add(*s);
        add(std::to_string(r.template_) + "/" + std::to_string(r.content));
        // Fields are folded in the order they are stored, so two readers that return the same
        // fields in different orders get different digests, even though wrong_in accepts both.
        for (const PlainField& f : r.fields)
            add(f.name + "|" + f.content + "|" + std::to_string(f.type) + "|" + std::to_string(f.proc));
    }
    return h;
}

// Narrows by dropping the high byte of each 16-bit unit, which is exact for ASCII text only. A
// null pointer gives the empty string.
std::string ascii(const char16* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

// The writer's map as plain records, in its iteration order.
std::vector<PlainRecord> plain_of_map(const HashMap* map) {
    // The strings are copied out of the map, so the result stays usable after release clears the
    // map.
    std::vector<PlainRecord> out;
    MapWalk walk;
    map_walk_begin(map, &walk);
    while (void* e = map_walk_next(&walk)) {
        auto* s = static_cast<http_status_codes*>(e);
        PlainRecord r;
        r.key = ascii(map_element_key(e));
        r.status = ascii(s->status.get());
        r.file = ascii(s->file.get());
        r.header = ascii(s->header.get());
        r.message = ascii(s->message.get());
        r.message_body = ascii(s->message_body.get());
        r.template_ = s->template_;
        r.content = s->content;
        // Each record has a head_fields map of its own, which needs a second walk with separate
        // state while the outer walk is still under way.
        MapWalk fields;
        map_walk_begin(s->head_fields.get(), &fields);
        while (void* g = map_walk_next(&fields)) {
            auto* f = static_cast<http_headerfield*>(g);
            r.fields.push_back({ascii(f->Fieldname.get()), ascii(f->Fieldcontent.get()),
                                f->Fieldcontent_type.get(), f->Fieldcontent_proc.get()});
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Which member of a record an element name fills (peers).
std::string* member_of(PlainRecord& r, const char* name) {
    // Returns null for a name that is not a string member. The callers use that to go on to
    // head_fields or set_number. The pointer leads into r, so it is good only while r stays where
    // it is.
    if (!std::strcmp(name, "status")) return &r.status;
    if (!std::strcmp(name, "file")) return &r.file;
    if (!std::strcmp(name, "header")) return &r.header;
    if (!std::strcmp(name, "message")) return &r.message;
    if (!std::strcmp(name, "message_body")) return &r.message_body;
    return nullptr;
}

// Numbers and the header fields' members, as the peers see them.
void set_number(PlainRecord& r, const char* name, const char* text) {
    // A name that matches neither leaves the record as it was, so the peers pass over unknown
    // elements silently.
    if (!std::strcmp(name, "template")) r.template_ = std::atoi(text);
    if (!std::strcmp(name, "content")) r.content = std::atoi(text);
}
void set_field(PlainField& f, const char* name, const char* text) {
    if (!std::strcmp(name, "Fieldname")) f.name = text;
    if (!std::strcmp(name, "Fieldcontent")) f.content = text;
    if (!std::strcmp(name, "Fieldcontent_type")) f.type = std::atoll(text);
    if (!std::strcmp(name, "Fieldcontent_proc")) f.proc = std::atoll(text);
}

// ------------------------------------------------------------ the project

HashMap* project_map() { return statuscodes::status_codes.get(); }

// The records go into the global map, not to the caller, so statuscodes_setup must have run first,
// and release has to empty the map before the next read.
bool project_stream(const std::string& path) {
    XmlParseError error{};
    LoadReport report{};
    int32_t ok = load_map(XmlSource{path.c_str(), nullptr, 0}, project_map(),
                          http_status_codes_schema.data(), &report, &error);
    // The report is freed whether the load succeeded or not, so it must not be looked at after
    // this.
    load_report_free(&report);
    return ok == 1;
}

bool project_document(const std::string& path) {
    if (!xml_parse_file(0, path.c_str(), nullptr)) return false;
    LoadReport report{};
    int32_t ok = load_map(xml_document(0)->root_element.get(), project_map(),
                          http_status_codes_schema.data(), &report);
    load_report_free(&report);
    // The tree can go only once load_map has walked it. Freeing it here, inside the read, makes it
    // part of the measured time.
    xml_free_document(0);
    return ok == 1;
}

// ------------------------------------------------------------------ peers

using Records = std::vector<PlainRecord>;

// pugixml's null handles give empty names, values and child ranges, so missing elements need no
// tests here. A file without a map element yields no records and still returns true; the count in
// check catches that. The tree is freed when doc goes out of scope, within the measured time.
bool pugixml_read(const std::string& path, Records& out) {
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_utf8)) return false;
    for (pugi::xml_node e : doc.child("map").children("element")) {
        PlainRecord r;
        r.key = e.attribute("key").value();
        for (pugi::xml_node m : e.children()) {
            const char* name = m.name();
            if (std::string* s = member_of(r, name)) {
                *s = m.child_value();
            } else if (!std::strcmp(name, "head_fields")) {
                for (pugi::xml_node g : m.children("element")) {
                    PlainField f;
                    for (pugi::xml_node x : g.children()) set_field(f, x.name(), x.child_value());
                    r.fields.push_back(std::move(f));
                }
            } else {
                set_number(r, name, m.child_value());
            }
        }
        out.push_back(std::move(r));
    }
    return true;
}

// Returns the first text child, or "" for an empty element such as message_body. The text belongs
// to the tree, so callers must copy or convert it before xmlFreeDoc.
const char* node_text(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content) return reinterpret_cast<const char*>(c->content);
    return "";
}

bool libxml2_read(const std::string& path, Records& out) {
    // NONET keeps the parser from fetching anything over the network, and HUGE lifts libxml2's
    // built-in size limits, which large inputs could otherwise run into.
    xmlDocPtr doc = xmlReadFile(path.c_str(), "UTF-8", XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) return false;
    for (xmlNodePtr e = xmlDocGetRootElement(doc)->children; e; e = e->next) {
        // Whitespace between elements shows up as text nodes in the tree, so each level of the
        // walk skips whatever is not an element.
        if (e->type != XML_ELEMENT_NODE) continue;
        PlainRecord r;
        // xmlGetProp hands over an allocated copy, or null when the attribute is missing. It is
        // copied into the record before it is freed.
        xmlChar* key = xmlGetProp(e, reinterpret_cast<const xmlChar*>("key"));
        r.key = key ? reinterpret_cast<const char*>(key) : "";
        xmlFree(key);
        for (xmlNodePtr m = e->children; m; m = m->next) {
            if (m->type != XML_ELEMENT_NODE) continue;
            const char* name = reinterpret_cast<const char*>(m->name);
            if (std::string* s = member_of(r, name)) {
                *s = node_text(m);
            } else if (!std::strcmp(name, "head_fields")) {
                for (xmlNodePtr g = m->children; g; g = g->next) {
                    if (g->type != XML_ELEMENT_NODE) continue;
                    PlainField f;
                    for (xmlNodePtr x = g->children; x; x = x->next)
                        if (x->type == XML_ELEMENT_NODE)
                            set_field(f, reinterpret_cast<const char*>(x->name), node_text(x));
                    r.fields.push_back(std::move(f));
                }
            } else {
                set_number(r, name, node_text(m));
            }
        }
        out.push_back(std::move(r));
    }
    xmlFreeDoc(doc);
    return true;
}

bool reader_read(const std::string& path, Records& out) {
    xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), "UTF-8", XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!reader) return false;
    std::string name;  // the member element being read
    int status;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        // Depth counts from 0 at the root: a record is at 1, its members at 2, the elements of
        // head_fields at 3 and their members at 4. Text lies one deeper than the element around
        // it, so a record member's text comes at 3 and a field member's at 5.
        int type = xmlTextReaderNodeType(reader);
        int depth = xmlTextReaderDepth(reader);
        if (type == XML_READER_TYPE_ELEMENT) {
            const char* local = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader));
            if (depth == 1) {
                // The record is built in place at the end of out and is filled through out.back()
                // until the next element at depth 1 starts another.
                out.emplace_back();
                xmlChar* key = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>("key"));
                out.back().key = key ? reinterpret_cast<const char*>(key) : "";
                xmlFree(key);
            } else if (depth == 3) {
                out.back().fields.emplace_back();
            }
            // Text arrives as a later node without its element's name, so the name is kept here.
            // Indentation after an end tag is reported as whitespace and not as text, so it is not
            // stored under the old name.
            name = local;
        } else if (type == XML_READER_TYPE_TEXT) {
            const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader));
            PlainRecord& r = out.back();
            if (depth == 3) {
                if (std::string* s = member_of(r, name.c_str())) {
                    *s = text;
                } else {
                    set_number(r, name.c_str(), text);
                }
            } else if (depth == 5) {
                set_field(r.fields.back(), name.c_str(), text);
            }
        }
    }
    xmlFreeTextReader(reader);
    // The loop ends with 0 at the end of the document and with a negative status on a parse error,
    // so a file that breaks off midway counts as a failed read.
    return status == 0;
}

// expat's 16-bit build (the one the project links) with handlers that fill
// the structs; the file goes straight into the parser's buffer.
struct Sax {
    // Borrowed from expat_read's caller; the handlers append to it and fill its last record.
    Records* out;
    // Counts open elements, so the root is 1, one more than in reader_read: a record is 2, its
    // members 3, an element of head_fields 4 and its members 5.
    int depth = 0;
    std::string name, text;
    bool in_text = false;

    static std::string narrow(const XML_Char* s) {
        std::string out;
        for (; *s; ++s) out += static_cast<char>(*s);
        return out;
    }
    static void XMLCALL start(void* user, const XML_Char* name, const XML_Char** attributes) {
        Sax& s = *static_cast<Sax*>(user);
        ++s.depth;
        if (s.depth == 2) {
            s.out->emplace_back();
            // expat passes attributes as one flat list of name, value, name, value, ended by a
            // null, hence the step of two.
            for (int i = 0; attributes[i]; i += 2)
                if (narrow(attributes[i]) == "key") s.out->back().key = narrow(attributes[i + 1]);
        } else if (s.depth == 4) {
            s.out->back().fields.emplace_back();
        }
        s.name = narrow(name);
        // Starting afresh here also throws away the indentation collected between the head_fields
        // tag and its first child, since head_fields itself is at depth 3.
        s.text.clear();
        s.in_text = s.depth == 3 || s.depth == 5;
    }
    static void XMLCALL end(void* user, const XML_Char*) {
        Sax& s = *static_cast<Sax*>(user);
        if (s.in_text) {
            PlainRecord& r = s.out->back();
            if (s.depth == 3) {
                // Text is stored only at the end tag, because expat may deliver it in several
                // pieces. An empty head_fields also gets here, and set_number ignores its name.
                if (std::string* m = member_of(r, s.name.c_str())) {
                    *m = s.text;
                } else {
                    set_number(r, s.name.c_str(), s.text.c_str());
                }
            } else {
                set_field(r.fields.back(), s.name.c_str(), s.text.c_str());
            }
        }
        // Switching off collection keeps out the whitespace that follows the end tag. It also
        // means that the end of a filled head_fields stores nothing, as its children have already
        // cleared the flag.
        s.in_text = false;
        --s.depth;
    }
    static void XMLCALL chars(void* user, const XML_Char* t, int n) {
        Sax& s = *static_cast<Sax*>(user);
        if (!s.in_text) return;
        for (int i = 0; i < n; ++i) s.text += static_cast<char>(t[i]);
    }
};

bool expat_read(const std::string& path, Records& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // XML_Char is 16 bits wide in this build, so the encoding name has to be a u"" literal; the
    // input itself is still UTF-8 bytes.
    XML_Parser parser = XML_ParserCreate(reinterpret_cast<const XML_Char*>(u"UTF-8"));
    Sax sax;
    sax.out = &out;
    XML_SetUserData(parser, &sax);
    XML_SetElementHandler(parser, Sax::start, Sax::end);
    XML_SetCharacterDataHandler(parser, Sax::chars);
    bool ok = true;
    for (;;) {
        // The buffer belongs to the parser, which saves a copy from a buffer of our own. It has to
        // be asked for again before each XML_ParseBuffer.
        void* buffer = XML_GetBuffer(parser, 65536);
        size_t n = std::fread(buffer, 1, 65536, file);
        // A short read marks the last piece. A file of exactly 65536 bytes takes a second round
        // with n = 0, and that round tells expat the input is over, so that unclosed elements are
        // reported.
        bool final = n < 65536;
        if (XML_ParseBuffer(parser, static_cast<int>(n), final) == XML_STATUS_ERROR) {
            ok = false;
            break;
        }
        if (final) break;
    }
    XML_ParserFree(parser);
    std::fclose(file);
    return ok;
}

uint64_t bytes_sum = 0;  // so the raw read is not optimised away

// Leaves the records empty, which is why check neither counts nor digests them for this entry. The
// pieces have the same size as those of expat_read.
bool bytes_read(const std::string& path, Records&) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    static char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes_sum += static_cast<unsigned char>(buffer[n - 1]);
    std::fclose(file);
    return true;
}

// ------------------------------------------------------- implementations

struct Impl {
    // Serves as the command-line argument, as the key of the result maps and as a word in the
    // RESULT and RSS lines. Those are read back with %31s, so a name needs to be free of spaces
    // and at most 31 characters long.
    const char* name;
    bool project;  // fills the writer's map (the others plain structs)
    // Returns false when the read failed. Entries with project set leave out untouched and put
    // their records in project_map().
    bool (*read)(const std::string& path, Records& out);
};

// The order here sets the order of the printed rows and of the columns in the --out file. The
// lambdas capture nothing, so they convert to plain function pointers.
const Impl IMPLS[] = {
    {"stream", true, [](const std::string& p, Records&) { return project_stream(p); }},
    {"document", true, [](const std::string& p, Records&) { return project_document(p); }},
    {"pugixml", false, pugixml_read},
    {"libxml2", false, libxml2_read},
    {"reader", false, reader_read},
    {"expat", false, expat_read},
    {"bytes", false, bytes_read},
};

const Impl* find_impl(const std::string& name) {
    for (const Impl& i : IMPLS)
        if (name == i.name) return &i;
    return nullptr;
}

// Gives back what a read made (not timed).
void release(const Impl& impl, Records& out) {
    // The next read loads into the same map, so it must start out empty, or records of two reads
    // would meet in it.
    if (impl.project) map_clear(project_map());
    // Swapping with a temporary gives the vector's memory back as well, whereas clear() would keep
    // its capacity for later.
    Records().swap(out);
}

// Reads once and checks what came out; "" when it is right.
std::string check(const Impl& impl, const std::string& path, int64_t n, uint64_t* seen) {
    Records out;
    if (!impl.read(path, out)) return "the read failed";
    // Copying the map into plain records lets one set of checks serve both kinds of
    // implementation.
    if (impl.project) out = plain_of_map(project_map());
    std::string why;
    if (std::string(impl.name) != "bytes") {
        if (static_cast<int64_t>(out.size()) != n) why = std::to_string(out.size()) + " records";
        // Stops at the first wrong record. If the count was already wrong, why is not empty and no
        // record is looked at.
        for (size_t i = 0; why.empty() && i < out.size(); ++i) {
            std::string w = wrong_in(out[i]);
            if (!w.empty()) why = "record " + out[i].key + ": " + w;
        }
        *seen = digest(out);
    }
    release(impl, out);
    return why;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The clock stops before release, so only what the read itself does and frees is counted. A failed
// read gives -1.
double timed(const Impl& impl, const std::string& path) {
    Records out;
    auto start = std::chrono::steady_clock::now();
    bool ok = impl.read(path, out);
    double t = seconds(start);
    release(impl, out);
    return ok ? t : -1;
}

// field includes the colon, as in "VmRSS:". atoll skips the blanks after it and stops at the unit,
// so a line "VmRSS:   5120 kB" gives 5120. The result is -1 if the file or the field is missing.
int64_t status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t v = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n)) v = std::atoll(line + n);
    std::fclose(f);
    return v;
}

// Takes its own copy, so sorting leaves the caller's order alone. Five values give the one at
// index 2; an even count gives the upper of the middle two, also index 2 for four values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ----------------------------------------------------------------- modes

int mode_run(const std::string& path, int64_t n, int reps, bool document) {
    // Start-up makes the map that the project's loads fill, so it has to come before the first
    // check.
    statuscodes_setup();
    std::vector<const Impl*> impls;
    for (const Impl& i : IMPLS)
        if (document || std::string(i.name) != "document") impls.push_back(&i);
    uint64_t expected = 0;
    for (const Impl* i : impls) {
        uint64_t seen = 0;
        std::string why = check(*i, path, n, &seen);
        if (!why.empty()) {
            std::fprintf(stderr, "read-bench: %s: %s\n", i->name, why.c_str());
            return 1;
        }
        if (std::string(i->name) == "bytes") continue;
        // The first digest becomes the reference for the rest, with 0 standing for none yet.
        // Comparing the digests also shows whether all readers agree on the order of the header
        // fields, which wrong_in leaves open.
        if (expected == 0) expected = seen;
        if (seen != expected) {
            std::fprintf(stderr, "read-bench: %s gives other records than %s\n", i->name, impls[0]->name);
            return 1;
        }
    }
    std::map<std::string, std::vector<double>> times;
    // Each round runs every implementation once, so a slow spell of the machine is spread over
    // them instead of falling on a single one.
    for (int r = 0; r < reps; ++r)
        for (const Impl* i : impls) times[i->name].push_back(timed(*i, path));
    for (const Impl* i : impls) std::printf("RESULT %s %.6f\n", i->name, median(times[i->name]));
    return 0;
}

int mode_once(const std::string& name, const std::string& path, int64_t n) {
    const Impl* impl = find_impl(name);
    if (!impl) return 2;
    statuscodes_setup();
    // Taken after start-up, so the memory the program needs anyway is subtracted from the figures
    // below.
    int64_t before = status_kib("VmRSS:");
    Records out;
    if (!impl->read(path, out)) return 1;
    int64_t after = status_kib("VmRSS:");
    // The kernel's high-water mark covers the whole life of the process and does not fall when
    // memory is freed, so each implementation needs a process of its own.
    int64_t peak = status_kib("VmHWM:");
    // Prints peak over the baseline, what is still held after the read, and what was needed beyond
    // that. With 5000 before, 25000 after and a peak of 40000 the line reads 35000 20000 15000.
    std::printf("RSS %s %lld %lld %lld\n", impl->name, static_cast<long long>(peak - before),
                static_cast<long long>(after - before), static_cast<long long>(peak - after));
    (void)n;
    release(*impl, out);
    return 0;
}

int mode_repeat(const std::string& name, const std::string& path, int64_t k) {
    const Impl* impl = find_impl(name);
    if (!impl) return 2;
    statuscodes_setup();
    // timed is used for its read and its release; the time it returns is dropped.
    for (int64_t i = 0; i < k; ++i) timed(*impl, path);
    return 0;
}

// A child process of this program (or another), its standard output, its
// status and peak RSS in KiB.
std::string run_child(const std::vector<std::string>& args, int* status, int64_t* max_kib) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe; its standard error stays the parent's, so
        // messages from the child still reach the user.
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so args[0] must be a path. It returns only on failure, and
        // _exit then leaves without flushing the stdio buffers copied from the parent, whose text
        // would otherwise appear twice.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held its own write end open, read would not report the end of the output
    // and the loop below would hang.
    close(pipefd[1]);
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    close(pipefd[0]);
    struct rusage usage {};
    // Waiting comes after the pipe has been read to its end. The other way round, a child with
    // more output than the pipe can hold would block while the parent waited for it. On Linux
    // ru_maxrss is in KiB.
    wait4(pid, status, 0, &usage);
    if (max_kib) *max_kib = usage.ru_maxrss;
    return out;
}

std::string self_path() {
    char buffer[4096];
    // readlink does not terminate the string, so its length is taken from the return value.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::vector<int64_t> parse_sizes(const std::string& list) {
    std::vector<int64_t> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        // For "10,200" the first comma is at 2, which gives "10" and at = 3. The second search
        // finds none, and the huge length is cut to the rest of the string, "200".
        out.push_back(std::atoll(list.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// A child killed by a signal counts as failed, whatever its status bits hold.
bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int mode_bench(const std::vector<int64_t>& sizes, int reps, int64_t document_up_to, const std::string& out_path) {
    const std::string self = self_path();
    const std::string dir_of_self = self.substr(0, self.rfind('/'));
    // The generator is looked for next to this program, so both have to lie in the same directory.
    const std::string generator = dir_of_self + "/varoka_pipeline_bench";
    const std::string checker = VAROKA_CONFIG_CHECK;
    // Stays null without --out or when the file cannot be opened; the table is then only printed.
    std::FILE* data = out_path.empty() ? nullptr : std::fopen(out_path.c_str(), "w");
    if (data) {
        std::fprintf(data, "# N");
        for (const Impl& i : IMPLS) std::fprintf(data, " %s_ns_per_record", i.name);
        std::fprintf(data, "\n");
    }
    std::printf("R(N), medians of %d interleaved rounds; files in the page cache; one fresh process per\n"
                "N for the timing and one per implementation for its peak RSS (the machine was shared).\n\n",
                reps);
    std::map<std::string, double> previous;
    int64_t previous_n = 0;
    for (int64_t n : sizes) {
        // From 1M on the run takes several GiB: one such run at a time.
        int lock = -1;
        if (n >= 1000000) {
            lock = open("/tmp/varoka-heavy.lock", O_RDWR | O_CREAT, 0666);
            // Waits until whichever process holds the lock lets go. If the lock file cannot be
            // opened, the run goes on without it.
            if (lock >= 0) flock(lock, LOCK_EX);
        }
        TempDir dir("varoka-read");
        const std::string file = dir.path + "/status_codes.xml";
        int status = 0;
        run_child({generator, "dump", std::to_string(n), file}, &status, nullptr);
        if (!exited_ok(status)) {
            std::fprintf(stderr, "read-bench: the file of %lld records could not be made\n", static_cast<long long>(n));
            return 1;
        }
        bool document = n <= document_up_to;
        std::string results = run_child({self, "run", file, std::to_string(n), std::to_string(reps),
                                         document ? "1" : "0"},
                                        &status, nullptr);
        if (!exited_ok(status)) return 1;
        std::map<std::string, double> t;
        // Stepping one past each match makes the next search find the following line. Lines that
        // do not parse are left out of t.
        for (size_t at = 0; (at = results.find("RESULT ", at)) != std::string::npos; ++at) {
            char name[32];
            double s;
            if (std::sscanf(results.c_str() + at, "RESULT %31s %lf", name, &s) == 2) t[name] = s;
        }
        // Per implementation, in KiB: the peak over the baseline, what the records hold, and the
        // peak beyond them. A child that printed no RSS line has no entry, and its row shows
        // zeros.
        std::map<std::string, std::array<int64_t, 3>> rss;
        for (const Impl& i : IMPLS) {
            if (!document && std::string(i.name) == "document") continue;
            std::string line = run_child({self, "once", i.name, file, std::to_string(n)}, &status, nullptr);
            long long a = 0, b = 0, c = 0;
            char name[32];
            if (std::sscanf(line.c_str(), "RSS %31s %lld %lld %lld", name, &a, &b, &c) == 4) rss[i.name] = {a, b, c};
        }
        int64_t check_kib = 0;
        auto start = std::chrono::steady_clock::now();
        // Timed from outside, so starting the process is included, unlike in the times from the
        // run child.
        run_child({checker, file}, &status, &check_kib);
        double check_s = seconds(start);
        bool check_ok = exited_ok(status);
        struct stat st {};
        stat(file.c_str(), &st);

        std::printf("N = %lld (%.1f MB, %.0f bytes a record)\n", static_cast<long long>(n),
                    static_cast<double>(st.st_size) / 1e6, static_cast<double>(st.st_size) / static_cast<double>(n));
        std::printf("  %-9s %10s %10s %9s %9s %12s %12s %12s\n", "impl", "time", "ns/record", "/expat",
                    "t(N)/t(N/10)", "peak MiB", "records MiB", "beyond MiB");
        for (const Impl& i : IMPLS) {
            // An implementation without a time, such as document above its size limit, gets no
            // row.
            if (!t.count(i.name)) continue;
            double s = t[i.name];
            char growth[16] = "-";
            // Growth is given only when the size before was exactly a tenth of this one. With
            // 0.020 s at 10000 and 0.210 s at 100000 it prints 10.50, where 10 would be linear.
            if (previous.count(i.name) && previous_n * 10 == n)
                std::snprintf(growth, sizeof growth, "%.2f", s / previous[i.name]);
            auto r = rss.count(i.name) ? rss[i.name] : std::array<int64_t, 3>{0, 0, 0};
            std::printf("  %-9s %9.1fms %10.0f %9.2f %12s %12.1f %12.1f %12.1f\n", i.name, s * 1e3,
                        s * 1e9 / static_cast<double>(n), t.count("expat") ? s / t["expat"] : 0, growth,
                        static_cast<double>(r[0]) / 1024, static_cast<double>(r[1]) / 1024,
                        static_cast<double>(r[2]) / 1024);
        }
        // check_kib is the peak of the whole config-check process, so the last figure includes
        // that program's own start-up memory, while the stream's records are measured over a
        // baseline.
        std::printf("  config-check on the file: %s in %.2f s, peak RSS %.1f MiB (the stream's records: %.1f MiB, "
                    "so %.1f MiB beyond them)\n\n",
                    check_ok ? "no problem" : "FAILED", check_s, static_cast<double>(check_kib) / 1024,
                    static_cast<double>(rss["stream"][1]) / 1024,
                    static_cast<double>(check_kib - rss["stream"][1]) / 1024);
        // Shows each size as soon as it is done, since the next one may take long.
        std::fflush(stdout);
        if (data) {
            std::fprintf(data, "%lld", static_cast<long long>(n));
            for (const Impl& i : IMPLS)
                if (t.count(i.name)) {
                    std::fprintf(data, " %.2f", t[i.name] * 1e9 / static_cast<double>(n));
                } else {
                    // A placeholder keeps the columns in line with the header when an
                    // implementation was left out.
                    std::fprintf(data, " NaN");
                }
            std::fprintf(data, "\n");
        }
        // Only the last size is remembered, so the growth column depends on --sizes listing the
        // sizes in rising order.
        previous = t;
        previous_n = n;
        // Closing the descriptor releases the lock, so other heavy runs can go between two sizes.
        if (lock >= 0) close(lock);
    }
    if (data) std::fclose(data);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "bench";
    // Six arguments are the program, the mode and the mode's four values. A known mode with the
    // wrong number of them falls through to the usage text and status 2.
    if (mode == "run" && argc == 6) return mode_run(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), argv[5][0] == '1');
    if (mode == "once" && argc == 5) return mode_once(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "repeat" && argc == 5) return mode_repeat(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "bench") {
        std::vector<int64_t> sizes = {10000, 100000, 1000000};
        int reps = 5;
        int64_t document_up_to = 100000;
        std::string out;
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            // rfind from position 0 tests for a prefix only. The number that skips it is the
            // prefix's length: 8 for "--sizes=", 7 for "--reps=", 17 for "--document-up-to=" and 6
            // for "--out=".
            if (a.rfind("--sizes=", 0) == 0) sizes = parse_sizes(a.substr(8));
            else if (a.rfind("--reps=", 0) == 0) reps = std::atoi(a.c_str() + 7);
            else if (a.rfind("--document-up-to=", 0) == 0) document_up_to = std::atoll(a.c_str() + 17);
            else if (a.rfind("--out=", 0) == 0) out = a.substr(6);
            else return 2;
        }
        return mode_bench(sizes, reps, document_up_to, out);
    }
    std::fprintf(stderr, "usage: %s [bench [--sizes=N,...] [--reps=K] [--document-up-to=N] [--out=FILE]]\n", argv[0]);
    return 2;
}

// W(N): statuscodes-writer's whole pipeline over a map of N status-code
// records, beside peer XML writers that build the same tree from the same
// records held in plain structs and save it indented as UTF-8.
//
// The project side follows tools/common/writer.cpp step for step (document,
// insert_map, xml_format, compose, file, close, free: `statuscodes_write` in
// bench_support.h, the one function to change when the writers' path
// changes), and the check before timing compares its bytes with a run of the
// writer's own code (`statuscodes::write_status_codes` in a child process).
//
// Modes (the first argument; the default is `bench`):
//   bench [--sizes=1000,...] [--reps=5] [--isolate-from=N] [--out=FILE]
//                      for each N a child process (`run`) builds the inputs,
//                      checks every output and times the implementations
//                      interleaved, then one fresh process per
//                      implementation (`once`) gives its peak RSS. From
//                      --isolate-from on (default: never), or when the
//                      kernel ends the `run` process for want of memory,
//                      every run of that N is a fresh process of its own
//                      (still interleaved), so only one implementation's
//                      memory is held at a time; such rows are marked
//   run N REPS         one N: check, then time; prints RESULT lines
//   once IMPL N FILE   IMPL into FILE twice: peak RSS of the first run, time
//                      of the second
//   repeat IMPL N K [FILE]  the inputs once, then K runs of IMPL (for
//                      profilers); into FILE when given (/dev/null leaves the
//                      page cache out, for the paths that write in place)
//   stages N K         the project's pipeline K times, each step timed
//   check-large N      the project's file for N records, compared with the
//                      expected bytes record by record, then deleted
//   check-large-stream N  the same for the streaming path
//   writer-path N DIR  the writer's own code over W(N), into DIR/cfg
//   dump N FILE        the project's file for N records
//   canonical FILE     the checks' digest of what FILE holds as XML
//   scaling [--impls=stream,stream-nosync] [--sizes=100000,1000000]
//           [--pairs=5] [--reps=3]
//                      t(LARGE)/t(SMALL) from pairs of fresh `repeat`
//                      processes run back to back
//   scaling-in-process SMALL LARGE ROUNDS
//                      the same for the streaming paths, both maps held
//                      in one process and timed in turn
//
// Every file goes to a fresh directory under /tmp and is deleted after.

#include <fcntl.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlsave.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/stream.h"
#include "runtime/startup/lifecycle.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "tools/common/status_codes.h"
#include "tools/statuscodes-writer/status_table.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------- records

constexpr char MESSAGE[] = "The quick brown fox jumps over the lazy dog";
static_assert(sizeof MESSAGE - 1 == 43);
constexpr int64_t FIRST_KEY = 100000;

struct FieldInput {
    const char* name;  // also the key in head_fields
    const char* content;
};
constexpr FieldInput FIELDS[2] = {{"Content-Type", "text/html; charset=utf-8"},
                                  {"Cache-Control", "no-cache"}};

struct PlainField {
    std::string name, content;
    int64_t type, proc;
};

struct PlainRecord {
    std::string key, status, file, header, message, message_body;
    int template_, content;
    PlainField fields[2];
};

std::string key_of(int64_t i) { return std::to_string(FIRST_KEY + i); }

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The texts of record i, shared by both sides so they cannot drift apart.
std::string header_of(const std::string& key) { return key + " Custom Status"; }
int template_of(int64_t i) { return static_cast<int>(i & 1); }

// The order in which a map of `keys` (added first to last) is walked:
// buckets from 0 up, each bucket newest first.
std::vector<int64_t> map_walk_order(const std::vector<std::string>& keys) {
    std::vector<std::pair<uint32_t, int64_t>> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::u16string k = widen(keys[i]);
        order[i] = {map_hash(k.c_str()) % static_cast<uint32_t>(CONFIG_MAP_BUCKETS),
                    -static_cast<int64_t>(i)};
    }
    std::sort(order.begin(), order.end());
    std::vector<int64_t> walk(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) walk[i] = -order[i].second;
    return walk;
}

// The records in the order this project's map writes them.
std::vector<PlainRecord> plain_records(int64_t n) {
    std::vector<std::string> keys(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = key_of(i);
    const std::vector<std::string> field_keys = {FIELDS[0].name, FIELDS[1].name};
    const std::vector<int64_t> field_order = map_walk_order(field_keys);
    std::vector<PlainRecord> records;
    records.reserve(static_cast<size_t>(n));
    for (int64_t i : map_walk_order(keys)) {
        PlainRecord r;
        r.key = keys[static_cast<size_t>(i)];
        r.status = r.key;
        r.file = "integrated";
        r.header = header_of(r.key);
        r.message = MESSAGE;
        r.template_ = template_of(i);
        r.content = 1;
        for (int f = 0; f < 2; ++f) {
            const FieldInput& in = FIELDS[field_order[static_cast<size_t>(f)]];
            r.fields[f] = {in.name, in.content, 0, 0};
        }
        records.push_back(std::move(r));
    }
    return records;
}

// ------------------------------------------------------- this project's side

// Fills `map`, made like the writer's own, with W(n); false when an element
// or a text could not be had.
bool fill_project(int64_t n, HashMap* map) {
    auto set = [](StringVar* cell, const std::u16string& text) { return t16_assign(cell, text.c_str()) != 0; };
    for (int64_t i = 0; i < n; ++i) {
        const std::u16string key = widen(key_of(i));
        // The keys are distinct, so nothing needs looking up.
        auto* r = static_cast<http_status_codes*>(map_add(map, key.c_str(), MAP_ADD_NEW));
        if (r == nullptr || !set(&r->status, key) || !set(&r->file, u"integrated") ||
            !set(&r->header, widen(header_of(key_of(i)))) || !set(&r->message, widen(MESSAGE)) ||
            !set(&r->message_body, u""))
            return false;
        r->template_ = static_cast<int8_t>(template_of(i));
        r->content = 1;
        for (const FieldInput& in : FIELDS) {
            const std::u16string name = widen(in.name);
            auto* f = static_cast<http_headerfield*>(map_add(r->head_fields.get(), name.c_str(), MAP_ADD_NEW));
            if (f == nullptr || !set(&f->Fieldname, name) || !set(&f->Fieldcontent, widen(in.content)))
                return false;
            f->Fieldcontent_type = 0;
            f->Fieldcontent_proc = 0;
            // An empty parameter map is written as an absent one, and 512
            // buckets for each would be most of the input's memory.
            map_free(f->Field_proc_parameters.get());
        }
    }
    return true;
}

// The writer's own map (made by start-up) filled with W(n).
bool fill_project(int64_t n) { return fill_project(n, statuscodes::status_codes.get()); }

void project_pipeline(const std::string& path) { statuscodes_write(widen(path).c_str()); }

// Streaming insertion: the same map written by its schema straight into the
// file, with the writers' encoding and flags; through a replacement
// (temporary file, sync, rename) as the writers do, or, `replace` false,
// into the target in place without a sync, as the peers write.
bool stream_pipeline(const std::string& path, bool replace, HashMap* map) {
    const std::u16string target = widen(path);
    auto stream = [map] {
        return xml_stream_map(0, map, http_status_codes_schema.data(),
                              FILE_UTF8, FORMAT_LAYOUT, COMPOSE_DECLARE_UTF16) != 0;
    };
    if (!replace) {
        const bool ok = file_create(0, target.c_str()) != 0 && stream();
        file_close(0);
        return ok;
    }
    if (file_replace_create(0, target.c_str(), 0) == 0) return false;
    if (!stream()) {
        file_replace_discard(0);
        return false;
    }
    return file_replace_commit(0, nullptr) != 0;
}

bool stream_pipeline(const std::string& path, bool replace) {
    return stream_pipeline(path, replace, statuscodes::status_codes.get());
}

// ------------------------------------------------------------------ peers

void number_text(char (&buffer)[24], int64_t value) {
    *std::to_chars(buffer, buffer + sizeof buffer - 1, value).ptr = 0;
}

void pugixml_pipeline(const std::vector<PlainRecord>& records, const std::string& path) {
    pugi::xml_document doc;
    pugi::xml_node map = doc.append_child("map");
    auto text = [](pugi::xml_node parent, const char* name, const std::string& value) {
        pugi::xml_node child = parent.append_child(name);
        if (!value.empty()) child.text().set(value.c_str());
    };
    for (const PlainRecord& r : records) {
        pugi::xml_node e = map.append_child("element");
        e.append_attribute("key").set_value(r.key.c_str());
        text(e, "status", r.status);
        text(e, "file", r.file);
        text(e, "header", r.header);
        text(e, "message", r.message);
        text(e, "message_body", r.message_body);
        e.append_child("template").text().set(r.template_);
        e.append_child("content").text().set(r.content);
        pugi::xml_node fields = e.append_child("head_fields");
        for (const PlainField& f : r.fields) {
            pugi::xml_node fe = fields.append_child("element");
            fe.append_attribute("key").set_value(f.name.c_str());
            text(fe, "Fieldname", f.name);
            text(fe, "Fieldcontent", f.content);
            fe.append_child("Fieldcontent_type").text().set(static_cast<long long>(f.type));
            fe.append_child("Fieldcontent_proc").text().set(static_cast<long long>(f.proc));
            fe.append_child("Field_proc_parameters");
        }
    }
    doc.save_file(path.c_str(), "  ", pugi::format_indent, pugi::encoding_utf8);
}

void libxml2_pipeline(const std::vector<PlainRecord>& records, const std::string& path) {
    auto name = [](const char* s) { return reinterpret_cast<const xmlChar*>(s); };
    auto text = [&](xmlNodePtr parent, const char* element, const std::string& value) {
        xmlNewChild(parent, nullptr, name(element), value.empty() ? nullptr : name(value.c_str()));
    };
    xmlDocPtr doc = xmlNewDoc(name("1.0"));
    xmlNodePtr map = xmlNewNode(nullptr, name("map"));
    xmlDocSetRootElement(doc, map);
    char number[24];
    for (const PlainRecord& r : records) {
        xmlNodePtr e = xmlNewChild(map, nullptr, name("element"), nullptr);
        xmlNewProp(e, name("key"), name(r.key.c_str()));
        text(e, "status", r.status);
        text(e, "file", r.file);
        text(e, "header", r.header);
        text(e, "message", r.message);
        text(e, "message_body", r.message_body);
        number_text(number, r.template_);
        xmlNewChild(e, nullptr, name("template"), name(number));
        number_text(number, r.content);
        xmlNewChild(e, nullptr, name("content"), name(number));
        xmlNodePtr fields = xmlNewChild(e, nullptr, name("head_fields"), nullptr);
        for (const PlainField& f : r.fields) {
            xmlNodePtr fe = xmlNewChild(fields, nullptr, name("element"), nullptr);
            xmlNewProp(fe, name("key"), name(f.name.c_str()));
            text(fe, "Fieldname", f.name);
            text(fe, "Fieldcontent", f.content);
            number_text(number, f.type);
            xmlNewChild(fe, nullptr, name("Fieldcontent_type"), name(number));
            number_text(number, f.proc);
            xmlNewChild(fe, nullptr, name("Fieldcontent_proc"), name(number));
            xmlNewChild(fe, nullptr, name("Field_proc_parameters"), nullptr);
        }
    }
    xmlSaveFormatFileEnc(path.c_str(), doc, "UTF-8", 1);
    xmlFreeDoc(doc);
}

// libxml2's streaming writer: no tree, elements written as they come,
// indented by two spaces, UTF-8 into the file.
void xmlwriter_pipeline(const std::vector<PlainRecord>& records, const std::string& path) {
    auto name = [](const char* s) { return reinterpret_cast<const xmlChar*>(s); };
    xmlTextWriterPtr w = xmlNewTextWriterFilename(path.c_str(), 0);
    if (!w) return;
    xmlTextWriterSetIndent(w, 1);
    xmlTextWriterSetIndentString(w, name("  "));
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    auto text = [&](const char* element, const std::string& value) {
        if (value.empty()) {
            xmlTextWriterStartElement(w, name(element));
            xmlTextWriterEndElement(w);
        } else {
            xmlTextWriterWriteElement(w, name(element), name(value.c_str()));
        }
    };
    char number[24];
    xmlTextWriterStartElement(w, name("map"));
    for (const PlainRecord& r : records) {
        xmlTextWriterStartElement(w, name("element"));
        xmlTextWriterWriteAttribute(w, name("key"), name(r.key.c_str()));
        text("status", r.status);
        text("file", r.file);
        text("header", r.header);
        text("message", r.message);
        text("message_body", r.message_body);
        number_text(number, r.template_);
        text("template", number);
        number_text(number, r.content);
        text("content", number);
        xmlTextWriterStartElement(w, name("head_fields"));
        for (const PlainField& f : r.fields) {
            xmlTextWriterStartElement(w, name("element"));
            xmlTextWriterWriteAttribute(w, name("key"), name(f.name.c_str()));
            text("Fieldname", f.name);
            text("Fieldcontent", f.content);
            number_text(number, f.type);
            text("Fieldcontent_type", number);
            number_text(number, f.proc);
            text("Fieldcontent_proc", number);
            text("Field_proc_parameters", "");
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
}

// tinyxml2 indents by four spaces; two, as the others do, keeps the files
// the same size.
class TwoSpacePrinter : public tinyxml2::XMLPrinter {
public:
    explicit TwoSpacePrinter(FILE* file) : XMLPrinter(file) {}

protected:
    void PrintSpace(int depth) override {
        for (int i = 0; i < depth; ++i) Write("  ", 2);
    }
};

void tinyxml2_pipeline(const std::vector<PlainRecord>& records, const std::string& path) {
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration());
    tinyxml2::XMLElement* map = doc.NewElement("map");
    doc.InsertEndChild(map);
    auto text = [](tinyxml2::XMLElement* parent, const char* name, const std::string& value) {
        tinyxml2::XMLElement* child = parent->InsertNewChildElement(name);
        if (!value.empty()) child->SetText(value.c_str());
    };
    for (const PlainRecord& r : records) {
        tinyxml2::XMLElement* e = map->InsertNewChildElement("element");
        e->SetAttribute("key", r.key.c_str());
        text(e, "status", r.status);
        text(e, "file", r.file);
        text(e, "header", r.header);
        text(e, "message", r.message);
        text(e, "message_body", r.message_body);
        e->InsertNewChildElement("template")->SetText(r.template_);
        e->InsertNewChildElement("content")->SetText(r.content);
        tinyxml2::XMLElement* fields = e->InsertNewChildElement("head_fields");
        for (const PlainField& f : r.fields) {
            tinyxml2::XMLElement* fe = fields->InsertNewChildElement("element");
            fe->SetAttribute("key", f.name.c_str());
            text(fe, "Fieldname", f.name);
            text(fe, "Fieldcontent", f.content);
            fe->InsertNewChildElement("Fieldcontent_type")->SetText(static_cast<int64_t>(f.type));
            fe->InsertNewChildElement("Fieldcontent_proc")->SetText(static_cast<int64_t>(f.proc));
            fe->InsertNewChildElement("Field_proc_parameters");
        }
    }
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        TwoSpacePrinter printer(file);
        doc.Print(&printer);
        std::fclose(file);
    }
}

// The project's exact bytes of one record, appended to `out`.
void append_record(std::string& out, const PlainRecord& r) {
    auto line = [&](const char* indent, const char* name, const std::string& value) {
        out += indent;
        out += '<';
        out += name;
        if (value.empty()) {
            out += "/>\n";
            return;
        }
        out += '>';
        out += value;
        out += "</";
        out += name;
        out += ">\n";
    };
    char number[24];
    out += "  <element key=\"";
    out += r.key;
    out += "\">\n";
    line("    ", "status", r.status);
    line("    ", "file", r.file);
    line("    ", "header", r.header);
    line("    ", "message", r.message);
    line("    ", "message_body", r.message_body);
    number_text(number, r.template_);
    line("    ", "template", number);
    number_text(number, r.content);
    line("    ", "content", number);
    out += "    <head_fields>\n";
    for (const PlainField& f : r.fields) {
        out += "      <element key=\"";
        out += f.name;
        out += "\">\n";
        line("        ", "Fieldname", f.name);
        line("        ", "Fieldcontent", f.content);
        number_text(number, f.type);
        line("        ", "Fieldcontent_type", number);
        number_text(number, f.proc);
        line("        ", "Fieldcontent_proc", number);
        out += "        <Field_proc_parameters/>\n";
        out += "      </element>\n";
    }
    out += "    </head_fields>\n  </element>\n";
}

constexpr char DOCUMENT_START[] = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n\n<map>\n";
constexpr char DOCUMENT_END[] = "</map>\n";

void write_bytes(const std::string& path, const char* bytes, size_t size) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes, 1, size, file);
        std::fclose(file);
    }
}

std::string document_bytes(const std::vector<PlainRecord>& records) {
    std::string out = DOCUMENT_START;
    for (const PlainRecord& r : records) append_record(out, r);
    out += DOCUMENT_END;
    return out;
}

void string_pipeline(const std::vector<PlainRecord>& records, const std::string& path) {
    const std::string out = document_bytes(records);
    write_bytes(path, out.data(), out.size());
}

// ------------------------------------------------------- implementations

struct Inputs {
    std::vector<PlainRecord> records;
    std::string bytes;  // the write-only peer's
};

struct Impl {
    const char* name;
    void (*run)(Inputs& in, const std::string& path);
    bool project;     // runs over the writer's map (the others over plain structs)
    bool byte_exact;  // its file must hold the writers' bytes exactly
};

const Impl IMPLS[] = {
    {"project", [](Inputs&, const std::string& p) { project_pipeline(p); }, true, true},
    {"project-nosync", [](Inputs&, const std::string& p) { statuscodes_write(widen(p).c_str(), false); },
     true, true},
    {"stream", [](Inputs&, const std::string& p) { stream_pipeline(p, true); }, true, true},
    {"stream-nosync", [](Inputs&, const std::string& p) { stream_pipeline(p, false); }, true, true},
    {"pugixml", [](Inputs& in, const std::string& p) { pugixml_pipeline(in.records, p); }, false, false},
    {"libxml2", [](Inputs& in, const std::string& p) { libxml2_pipeline(in.records, p); }, false, false},
    {"xmlTextWriter", [](Inputs& in, const std::string& p) { xmlwriter_pipeline(in.records, p); },
     false, false},
    {"tinyxml2", [](Inputs& in, const std::string& p) { tinyxml2_pipeline(in.records, p); }, false,
     false},
    {"std::string", [](Inputs& in, const std::string& p) { string_pipeline(in.records, p); }, false,
     true},
    {"write-only",
     [](Inputs& in, const std::string& p) { write_bytes(p, in.bytes.data(), in.bytes.size()); }, false,
     true},
};
constexpr size_t IMPL_COUNT = sizeof IMPLS / sizeof IMPLS[0];

// `--only=a,b` (kept in VAROKA_BENCH_ONLY for the child processes) runs
// just those implementations: for quick comparisons, not for the figures.
bool selected(size_t k) {
    const char* only = std::getenv("VAROKA_BENCH_ONLY");
    if (!only || !*only) return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + IMPLS[k].name + ",") != std::string::npos;
}

const Impl* find_impl(const std::string& name) {
    for (const Impl& impl : IMPLS)
        if (name == impl.name) return &impl;
    return nullptr;
}

// ------------------------------------------------------------- utilities

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
int64_t status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            value = std::strtoll(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Runs this binary with `args`; its standard output is returned, standard
// input is /dev/null. Exit status in *status.
std::string run_self(const std::vector<std::string>& args, int* status) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        *status = -1;
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    *status = -1;
    if (spawned == 0) waitpid(pid, status, 0);
    return out;
}

std::string describe(int status) {
    if (status >= 0 && WIFSIGNALED(status))
        return WTERMSIG(status) == SIGKILL ? "killed, most likely out of memory"
                                           : "signal " + std::to_string(WTERMSIG(status));
    if (status >= 0 && WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    return "not started";
}

bool exited_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool same_file_bytes(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static char ba[1 << 16], bb[1 << 16];
    while (same) {
        const size_t na = std::fread(ba, 1, sizeof ba, fa);
        const size_t nb = std::fread(bb, 1, sizeof bb, fb);
        if (na != nb || std::memcmp(ba, bb, na) != 0) same = false;
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// What a file holds as XML: elements with their attributes and texts in
// document order, whitespace-only texts left out, `<a/>` the same as
// `<a></a>`; read as UTF-8 whatever the declaration says.
struct Canonical {
    bool ok = false;
    uint64_t hash = 1469598103934665603ull;
    int64_t elements = 0, attributes = 0, texts = 0;

    void mix(const xmlChar* s) {
        for (; s && *s; ++s) hash = (hash ^ *s) * 1099511628211ull;
        hash = (hash ^ 0xff) * 1099511628211ull;
    }
    bool operator==(const Canonical& o) const {
        return ok && o.ok && hash == o.hash && elements == o.elements &&
               attributes == o.attributes && texts == o.texts;
    }
};

Canonical canonical_form(const std::string& path) {
    Canonical c;
    xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), "UTF-8",
                                               XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    if (!reader) return c;
    // A file that is not well formed shows as a failed check; the parser's
    // own message would only repeat it.
    xmlTextReaderSetErrorHandler(
        reader, [](void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}, nullptr);
    auto tag = [](const char* s) { return reinterpret_cast<const xmlChar*>(s); };
    int read;
    while ((read = xmlTextReaderRead(reader)) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
        case XML_READER_TYPE_ELEMENT: {
            ++c.elements;
            c.mix(tag("<"));
            c.mix(xmlTextReaderConstName(reader));
            const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
            while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                ++c.attributes;
                c.mix(xmlTextReaderConstName(reader));
                c.mix(xmlTextReaderConstValue(reader));
            }
            if (empty) c.mix(tag("</"));
            break;
        }
        case XML_READER_TYPE_END_ELEMENT: c.mix(tag("</")); break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA: {
            const xmlChar* v = xmlTextReaderConstValue(reader);
            bool blank = true;
            for (const xmlChar* p = v; p && *p; ++p)
                if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') blank = false;
            if (!blank) {
                ++c.texts;
                c.mix(tag("T"));
                c.mix(v);
            }
            break;
        }
        default: break;
        }
    }
    c.ok = read == 0;
    xmlFreeTextReader(reader);
    return c;
}

Inputs make_inputs(int64_t n, bool project, bool plain, bool bytes) {
    Inputs in;
    if (project && !fill_project(n)) {
        std::fprintf(stderr, "could not fill the map with %lld records\n", static_cast<long long>(n));
        std::exit(2);
    }
    if (plain || bytes) in.records = plain_records(n);
    if (bytes) in.bytes = document_bytes(in.records);
    if (!plain) std::vector<PlainRecord>().swap(in.records);
    return in;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// ------------------------------------------------------------------ modes

// The writer's own code (start-up, its insert function, write_config_file,
// program_end) over W(n); the file lands in dir/cfg.
int mode_writer_path(int64_t n, const std::string& dir) {
    if (chdir((dir + "/bin").c_str()) != 0) return 2;
    program_start(statuscodes::start);
    if (!fill_project(n)) return 2;
    statuscodes::write_status_codes();
}

int mode_dump(int64_t n, const std::string& path) {
    statuscodes_setup();
    if (!fill_project(n)) return 2;
    project_pipeline(path);
    return 0;
}

// The writer's own path over W(n) in a child process, under dir/writer; the
// path of its file. Run before anything large is held, so that its memory
// and the caller's inputs are never needed at once.
std::string run_writer_path(int64_t n, const std::string& dir, bool* ok) {
    const std::string writer_dir = dir + "/writer";
    mkdir(writer_dir.c_str(), 0700);
    mkdir((writer_dir + "/bin").c_str(), 0700);
    mkdir((writer_dir + "/cfg").c_str(), 0700);
    int status;
    run_self({"writer-path", std::to_string(n), writer_dir}, &status);
    *ok = exited_ok(status);
    if (!*ok) std::printf("CHECK %lld writer-path %s\n", static_cast<long long>(n), describe(status).c_str());
    return writer_dir + "/cfg/default_http_status_codes.xml";
}

// The expected bytes, written to `path` a block of records at a time; their
// digest.
Canonical write_reference(const std::vector<PlainRecord>& records, const std::string& path) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::string block = DOCUMENT_START;
        for (size_t i = 0; i < records.size(); ++i) {
            append_record(block, records[i]);
            if (block.size() >= (1u << 20) || i + 1 == records.size()) {
                std::fwrite(block.data(), 1, block.size(), file);
                block.clear();
            }
        }
        block += DOCUMENT_END;
        std::fwrite(block.data(), 1, block.size(), file);
        std::fclose(file);
    }
    const Canonical expected = canonical_form(path);
    std::printf("CHECK %lld expected %lld bytes, %lld elements, %lld attributes, %lld texts\n",
                static_cast<long long>(records.size()), static_cast<long long>(file_size(path)),
                static_cast<long long>(expected.elements), static_cast<long long>(expected.attributes),
                static_cast<long long>(expected.texts));
    return expected;
}

bool check_writer_file(int64_t n, const std::string& writer_file, const std::string& reference) {
    const bool same = same_file_bytes(writer_file, reference);
    std::printf("CHECK %lld writer-path bytes %s (%lld bytes)\n", static_cast<long long>(n),
                same ? "equal" : "DIFFER", static_cast<long long>(file_size(writer_file)));
    std::remove(writer_file.c_str());
    return same;
}

// The file of implementation k against the expected digest, and for the
// byte-exact ones against the expected bytes.
bool check_output(int64_t n, size_t k, const std::string& path, const Canonical& expected,
                  const std::string& reference) {
    bool ok = canonical_form(path) == expected;
    const bool byte_exact = IMPLS[k].byte_exact;
    const char* bytes = "";
    if (byte_exact) {
        const bool same = same_file_bytes(path, reference);
        ok = ok && same;
        bytes = same ? ", bytes equal" : ", bytes DIFFER";
    }
    std::printf("CHECK %lld %s %s (%lld bytes%s)\n", static_cast<long long>(n), IMPLS[k].name,
                ok ? "same tree" : "DIFFERS", static_cast<long long>(file_size(path)), bytes);
    std::fflush(stdout);
    return ok;
}

// Before each timed run, untimed: the writeback that earlier runs left
// (nearly a gigabyte of dirty pages per run at N = 1M) is finished, so that
// no run pays for another's.
void settle_writeback() {
    sync();
}

// Every output checked, then REPS rounds of all implementations in this
// process, each round in a rotated order.
int mode_run(int64_t n, int reps) {
    TempDir dir("varoka-pipeline");
    if (dir.path.empty()) return 2;
    const std::string path = dir.path + "/out.xml";
    bool all_ok;
    const std::string writer_file = run_writer_path(n, dir.path, &all_ok);

    statuscodes_setup();
    // The write-only peer's bytes are made just before each of its runs and
    // freed after, so the 0.9 GB of them at N = 1M are not held while the
    // others run.
    Inputs in = make_inputs(n, true, true, false);
    auto run_impl = [&](size_t k, bool timed) {
        const bool write_only = std::strcmp(IMPLS[k].name, "write-only") == 0;
        if (write_only) in.bytes = document_bytes(in.records);
        settle_writeback();
        const auto start = std::chrono::steady_clock::now();
        IMPLS[k].run(in, path);
        const double took = seconds_since(start);
        if (write_only) std::string().swap(in.bytes);
        return timed ? took : 0.0;
    };
    const std::string reference = dir.path + "/reference.xml";
    const Canonical expected = write_reference(in.records, reference);
    all_ok = check_writer_file(n, writer_file, reference) && all_ok;

    bool impl_ok[IMPL_COUNT];
    for (size_t k = 0; k < IMPL_COUNT; ++k) {
        impl_ok[k] = false;
        if (!selected(k)) continue;
        run_impl(k, false);
        impl_ok[k] = check_output(n, k, path, expected, reference);
        all_ok = all_ok && impl_ok[k];
        std::remove(path.c_str());
    }

    std::vector<double> times[IMPL_COUNT];
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t j = 0; j < IMPL_COUNT; ++j) {
            const size_t k = (j + static_cast<size_t>(rep)) % IMPL_COUNT;
            if (!selected(k)) continue;
            std::remove(path.c_str());
            times[k].push_back(run_impl(k, true));
        }
    }
    for (size_t k = 0; k < IMPL_COUNT; ++k) {
        if (times[k].empty()) continue;
        const auto [lo, hi] = std::minmax_element(times[k].begin(), times[k].end());
        std::printf("RESULT %s %lld %.9f %.9f %.9f %s\n", IMPLS[k].name, static_cast<long long>(n),
                    median(times[k]), *lo, *hi, impl_ok[k] ? "ok" : "WRONG");
    }
    return all_ok ? 0 : 1;
}

// One implementation in a fresh process, into `path`: the high-water mark
// at the start, after the inputs are built and after a first run; then the
// time of a second run. The first run warms the heap, as the check pass
// does in `run` mode: a first run in a fresh process also pays for faulting
// in every page it uses.
int mode_once(const std::string& name, int64_t n, const std::string& path) {
    const Impl* impl = find_impl(name);
    if (!impl) return 2;
    const bool project = impl->project;
    const bool write_only = std::strcmp(impl->name, "write-only") == 0;
    const int64_t start_kib = status_kib("VmHWM");
    if (project) statuscodes_setup();
    Inputs in = make_inputs(n, project, !project && !write_only, write_only);
    const int64_t input_kib = status_kib("VmHWM");
    impl->run(in, path);
    const int64_t peak_kib = status_kib("VmHWM");
    std::remove(path.c_str());
    settle_writeback();
    const auto start = std::chrono::steady_clock::now();
    impl->run(in, path);
    const double took = seconds_since(start);
    std::printf("ONCE %s %lld %.9f %lld %lld %lld\n", impl->name, static_cast<long long>(n), took,
                static_cast<long long>(start_kib), static_cast<long long>(input_kib),
                static_cast<long long>(peak_kib));
    return 0;
}

struct Once {
    bool ok = false;
    double seconds = 0;
    int64_t input_kib = 0, peak_kib = 0;
};

Once run_once(size_t k, int64_t n, const std::string& path, int* status) {
    const std::string out = run_self({"once", IMPLS[k].name, std::to_string(n), path}, status);
    Once once;
    char name[32];
    long long nn, start, input, peak;
    once.ok = std::sscanf(out.c_str(), "ONCE %31s %lld %lf %lld %lld %lld", name, &nn, &once.seconds,
                          &start, &input, &peak) == 6;
    once.input_kib = input;
    once.peak_kib = peak;
    return once;
}

// The inputs built once, then IMPL run k times: a steady workload for a
// profiler.
int mode_repeat(const std::string& name, int64_t n, int64_t k, const char* target) {
    const Impl* impl = find_impl(name);
    if (!impl) return 2;
    TempDir dir("varoka-pipeline");
    const bool project = impl->project;
    const bool write_only = std::strcmp(impl->name, "write-only") == 0;
    if (project) statuscodes_setup();
    Inputs in = make_inputs(n, project, !project && !write_only, write_only);
    const std::string path = target ? target : dir.path + "/out.xml";
    // As in `run`: each run starts on no file and with the last one's
    // writeback done, so a run does not pay for dropping its predecessor.
    const bool regular = path != "/dev/null";
    double took = 0, fastest = 0;
    std::vector<double> runs;
    for (int64_t i = 0; i < k; ++i) {
        if (regular) {
            std::remove(path.c_str());
            settle_writeback();
        }
        const auto start = std::chrono::steady_clock::now();
        impl->run(in, path);
        const double one = seconds_since(start);
        took += one;
        fastest = i == 0 || one < fastest ? one : fastest;
        runs.push_back(one);
    }
    std::printf("%s %lld records, %lld runs: %.3f s each, fastest %.3f s\n", impl->name,
                static_cast<long long>(n), static_cast<long long>(k), took / static_cast<double>(k), fastest);
    if (k > 0) std::printf("REPEAT %s %lld %.9f\n", impl->name, static_cast<long long>(n), median(runs));
    return 0;
}

// The project's pipeline k times over one filled map, each step timed; the
// medians, for finding the slow step without a profiler.
int mode_stages(int64_t n, int64_t k) {
    TempDir dir("varoka-pipeline");
    statuscodes_setup();
    if (dir.path.empty() || !fill_project(n)) return 2;
    const std::u16string path = widen(dir.path + "/out.xml");
    std::vector<double> steps[STEP_COUNT], total;
    for (int64_t i = 0; i < k; ++i) {
        WriteClock clock;
        settle_writeback();
        if (!statuscodes_write(path.c_str(), true, &clock)) std::printf("round %lld failed\n", static_cast<long long>(i));
        auto before = clock.start;
        for (int s = 0; s < STEP_COUNT; ++s) {
            steps[s].push_back(std::chrono::duration<double>(clock.marks[s] - before).count());
            before = clock.marks[s];
        }
        total.push_back(std::chrono::duration<double>(clock.marks[STEP_FREE] - clock.start).count());
    }
    std::printf("project, %lld records, medians of %lld rounds:", static_cast<long long>(n),
                static_cast<long long>(k));
    for (int s = 0; s < STEP_COUNT; ++s) std::printf(" %s %.1f ms;", WRITE_STEP_NAMES[s], median(steps[s]) * 1e3);
    std::printf(" total %.1f ms\n", median(total) * 1e3);
    return 0;
}

// The project's file for n records compared with the expected bytes, made
// record by record so that neither side is held whole in memory.
int mode_check_large(int64_t n, bool stream) {
    TempDir dir("varoka-pipeline");
    if (dir.path.empty()) return 2;
    statuscodes_setup();
    if (!fill_project(n)) return 2;
    const std::string path = dir.path + "/large.xml";
    const int64_t input_kib = status_kib("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    if (stream)
        stream_pipeline(path, true);
    else
        project_pipeline(path);
    const double took = seconds_since(start);
    const int64_t peak_kib = status_kib("VmHWM");
    layout_free(statuscodes::start.global_record, statuscodes::start.global_layout);

    const std::vector<PlainRecord> records = plain_records(n);
    FILE* file = std::fopen(path.c_str(), "rb");
    int64_t offset = 0;
    bool same = file != nullptr;
    std::string expected;
    std::vector<char> got;
    auto compare = [&](const std::string& bytes) {
        got.resize(bytes.size());
        if (!same) return;
        if (std::fread(got.data(), 1, bytes.size(), file) != bytes.size() ||
            std::memcmp(got.data(), bytes.data(), bytes.size()) != 0) {
            same = false;
            std::printf("LARGE first difference within bytes %lld..%lld\n",
                        static_cast<long long>(offset), static_cast<long long>(offset + bytes.size()));
        }
        offset += static_cast<int64_t>(bytes.size());
    };
    compare(DOCUMENT_START);
    for (size_t i = 0; i < records.size() && same; i += 4096) {
        expected.clear();
        for (size_t j = i; j < std::min(records.size(), i + 4096); ++j) append_record(expected, records[j]);
        compare(expected);
    }
    compare(DOCUMENT_END);
    if (same && std::fgetc(file) != EOF) same = false;
    if (file) std::fclose(file);
    std::printf("LARGE %s, %lld records: %lld bytes written, %s; %.2f s, peak RSS %.0f MiB, "
                "%.0f MiB of it before writing (the input records), %.1f MiB beyond\n",
                stream ? "stream" : "project", static_cast<long long>(n),
                static_cast<long long>(file_size(path)), same ? "all bytes as expected" : "WRONG",
                took, peak_kib / 1024.0, input_kib / 1024.0, (peak_kib - input_kib) / 1024.0);
    std::remove(path.c_str());
    return same ? 0 : 1;
}

std::vector<int64_t> parse_sizes(const std::string& list) {
    std::vector<int64_t> sizes;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::strtoll(list.substr(pos, comma - pos).c_str(), nullptr, 10));
        pos = comma + 1;
    }
    return sizes;
}

std::string human_n(int64_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

std::string human_time(double s) {
    char b[32];
    if (s >= 1) std::snprintf(b, sizeof b, "%.2f s", s);
    else if (s >= 1e-3) std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
    else std::snprintf(b, sizeof b, "%.0f µs", s * 1e6);
    return b;
}

void table_head() {
    std::printf("\n| N |");
    for (const Impl& impl : IMPLS) std::printf(" %s |", impl.name);
    std::printf("\n|---|");
    for (size_t k = 0; k < IMPL_COUNT; ++k) std::printf("---|");
    std::printf("\n");
}

using Key = std::pair<std::string, int64_t>;

struct Results {
    std::map<Key, double> median;
    std::map<Key, bool> ok;
    std::map<Key, Once> rss;
    std::vector<int64_t> fresh;  // the N measured in fresh processes
    bool all_ok = true;
};

// One N in a child process that holds every input and runs the
// implementations in turn; false when the kernel ended it.
bool bench_in_one_process(int64_t n, int reps, Results& r) {
    int status;
    const std::string out = run_self({"run", std::to_string(n), std::to_string(reps)}, &status);
    if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        std::printf("N=%lld: the run was killed, most likely out of memory\n", static_cast<long long>(n));
        return false;
    }
    if (!exited_ok(status)) r.all_ok = false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.rfind("CHECK ", 0) == 0) std::printf("%s\n", line.c_str());
        char name[32], verdict[16];
        long long nn;
        double m, lo, hi;
        if (std::sscanf(line.c_str(), "RESULT %31s %lld %lf %lf %lf %15s", name, &nn, &m, &lo, &hi,
                        verdict) == 6) {
            r.median[{name, nn}] = m;
            r.ok[{name, nn}] = std::strcmp(verdict, "ok") == 0;
        }
    }
    if (out.find("RESULT") == std::string::npos)
        std::printf("N=%lld: run failed (%s)\n", static_cast<long long>(n), describe(status).c_str());
    for (size_t k = 0; k < IMPL_COUNT; ++k) {
        if (!selected(k)) continue;
        TempDir dir("varoka-pipeline");
        const Once once = run_once(k, n, dir.path + "/out.xml", &status);
        if (once.ok) r.rss[{IMPLS[k].name, n}] = once;
    }
    return true;
}

// One N with every run in a fresh process of its own, the implementations
// still taking turns: only one implementation's inputs and work are in
// memory at a time. The first round's files are checked; its high-water
// marks are the peak RSS.
void bench_in_fresh_processes(int64_t n, int reps, Results& r) {
    r.fresh.push_back(n);
    TempDir dir("varoka-pipeline");
    bool ok;
    const std::string writer_file = run_writer_path(n, dir.path, &ok);
    const std::string reference = dir.path + "/reference.xml";
    Canonical expected;
    {
        const std::vector<PlainRecord> records = plain_records(n);
        expected = write_reference(records, reference);
    }
    malloc_trim(0);
    r.all_ok = check_writer_file(n, writer_file, reference) && ok && r.all_ok;

    const std::string path = dir.path + "/out.xml";
    std::vector<double> times[IMPL_COUNT];
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t j = 0; j < IMPL_COUNT; ++j) {
            const size_t k = (j + static_cast<size_t>(rep)) % IMPL_COUNT;
            if (!selected(k)) continue;
            std::remove(path.c_str());
            int status;
            const Once once = run_once(k, n, path, &status);
            if (!once.ok) {
                std::printf("N=%lld: %s failed (%s)\n", static_cast<long long>(n), IMPLS[k].name,
                            describe(status).c_str());
                r.all_ok = false;
                continue;
            }
            times[k].push_back(once.seconds);
            const Key key{IMPLS[k].name, n};
            if (!r.rss.count(key)) {
                r.rss[key] = once;
                r.ok[key] = check_output(n, k, path, expected, reference);
                r.all_ok = r.all_ok && r.ok[key];
            }
        }
    }
    std::remove(path.c_str());
    for (size_t k = 0; k < IMPL_COUNT; ++k)
        if (!times[k].empty()) r.median[{IMPLS[k].name, n}] = median(times[k]);
}

int mode_bench(const std::vector<int64_t>& sizes, int reps, int64_t isolate_from,
               const std::string& out_path) {
    // Every child's files under one directory of this process.
    TempDir root("varoka-pipeline");
    if (root.path.empty()) return 2;
    setenv("VAROKA_BENCH_TMPDIR", root.path.c_str(), 1);
    Results r;
    std::printf("W(N) pipeline: medians of %d interleaved rounds\n", reps);
    for (int64_t n : sizes) {
        if (n >= isolate_from || !bench_in_one_process(n, reps, r)) {
            std::printf("N=%lld: every run in a fresh process of its own\n", static_cast<long long>(n));
            bench_in_fresh_processes(n, reps, r);
        }
        std::fflush(stdout);
    }
    auto is_fresh = [&](int64_t n) { return std::count(r.fresh.begin(), r.fresh.end(), n) > 0; };

    FILE* tsv = out_path.empty() ? nullptr : std::fopen(out_path.c_str(), "w");
    if (tsv) std::fprintf(tsv, "# impl\tN\tmedian_s\tns_per_record\tok\n");
    std::printf("\nMedian time (time per record; ratio = project / peer, shown when the "
                "project's output is right)\n");
    table_head();
    for (int64_t n : sizes) {
        std::printf("| %s%s |", human_n(n).c_str(), is_fresh(n) ? " (fresh processes)" : "");
        const auto p = r.median.find({"project", n});
        for (const Impl& impl : IMPLS) {
            const auto it = r.median.find({impl.name, n});
            if (it == r.median.end()) {
                std::printf(" - |");
                continue;
            }
            const double per = it->second / static_cast<double>(n) * 1e9;
            std::printf(" %s (%.0f ns/rec", human_time(it->second).c_str(), per);
            if (p != r.median.end() && &impl != &IMPLS[0] && r.ok[{"project", n}])
                std::printf("; ratio %.2f", p->second / it->second);
            std::printf(")%s |", r.ok[{impl.name, n}] ? "" : " WRONG OUTPUT");
            if (tsv)
                std::fprintf(tsv, "%s\t%lld\t%.9f\t%.2f\t%d\n", impl.name, static_cast<long long>(n),
                             it->second, per, r.ok[{impl.name, n}] ? 1 : 0);
        }
        std::printf("\n");
    }
    if (tsv) std::fclose(tsv);

    // The two project paths against each peer, when their files were right.
    for (const char* subject : {"stream-nosync", "stream", "project-nosync", "project"}) {
        std::printf("\n%s / peer:", subject);
        for (int64_t n : sizes) {
            const auto p = r.median.find({subject, n});
            if (p == r.median.end() || !r.ok[{subject, n}]) continue;
            std::printf("\n  N=%s:", human_n(n).c_str());
            for (const char* peer : {"pugixml", "xmlTextWriter", "std::string", "libxml2", "project"}) {
                const auto q = r.median.find({peer, n});
                if (q != r.median.end() && r.ok[{peer, n}] && std::strcmp(peer, subject) != 0)
                    std::printf(" %s %.2f;", peer, p->second / q->second);
            }
        }
        std::printf("\n");
    }

    if (r.median.count({"project", 100000}) && r.median.count({"project", 1000000}))
        std::printf("\nt(1M)/t(100k)%s:",
                    is_fresh(100000) != is_fresh(1000000) ? " (the two measured in different ways)" : "");
    for (const Impl& impl : IMPLS) {
        const auto a = r.median.find({impl.name, 100000}), b = r.median.find({impl.name, 1000000});
        if (a != r.median.end() && b != r.median.end())
            std::printf(" %s %.2f%s;", impl.name, b->second / a->second,
                        r.ok[{impl.name, 100000}] && r.ok[{impl.name, 1000000}] ? "" : " (output wrong)");
    }
    std::printf("\n\nPeak RSS, one fresh process per implementation and N (MiB): peak / input "
                "records / peak less input\n");
    table_head();
    for (int64_t n : sizes) {
        std::printf("| %s |", human_n(n).c_str());
        for (size_t k = 0; k < IMPL_COUNT; ++k) {
            const Impl& impl = IMPLS[k];
            const auto it = r.rss.find({impl.name, n});
            if (!selected(k)) std::printf(" - |");
            else if (it == r.rss.end()) std::printf(" failed |");
            else
                std::printf(" %.0f / %.0f / %.0f |", it->second.peak_kib / 1024.0,
                            it->second.input_kib / 1024.0,
                            (it->second.peak_kib - it->second.input_kib) / 1024.0);
        }
        std::printf("\n");
    }
    return r.all_ok ? 0 : 1;
}

}  // namespace

// How an implementation's time grows from one N to another, in pairs of
// fresh processes run back to back (`repeat IMPL N REPS` each, into a file
// under the bench's directory), the order within a pair alternating. This
// machine's memory and disk change speed from minute to minute, and a
// whole `bench` run measures its sizes minutes apart; the two halves of a
// pair are seconds apart. Prints each pair's ratio of medians, and the
// median and the spread of those.
int mode_scaling(const std::vector<std::string>& impls, int64_t small, int64_t large, int pairs, int reps) {
    TempDir dir("varoka-pipeline");
    if (dir.path.empty()) return 2;
    const std::string path = dir.path + "/out.xml";
    auto timed = [&](const std::string& name, int64_t n) {
        int status;
        const std::string out = run_self({"repeat", name, std::to_string(n), std::to_string(reps), path}, &status);
        std::remove(path.c_str());
        const size_t at = out.find("REPEAT ");
        char got[32];
        long long nn;
        double seconds;
        if (!exited_ok(status) || at == std::string::npos ||
            std::sscanf(out.c_str() + at, "REPEAT %31s %lld %lf", got, &nn, &seconds) != 3)
            return -1.0;
        return seconds;
    };
    std::printf("t(%s)/t(%s): pairs of fresh processes, medians of %d runs each\n", human_n(large).c_str(),
                human_n(small).c_str(), reps);
    int failed = 0;
    for (const std::string& name : impls) {
        if (!find_impl(name)) return 2;
        std::vector<double> ratios;
        std::printf("%s:", name.c_str());
        for (int p = 0; p < pairs; ++p) {
            double a, b;
            if (p % 2 == 0) {
                a = timed(name, small);
                b = timed(name, large);
            } else {
                b = timed(name, large);
                a = timed(name, small);
            }
            if (a <= 0 || b <= 0) {
                std::printf(" (failed)");
                ++failed;
                continue;
            }
            ratios.push_back(b / a);
            std::printf(" %.2f (%s / %s);", b / a, human_time(b).c_str(), human_time(a).c_str());
            std::fflush(stdout);
        }
        if (!ratios.empty())
            std::printf("\n  median %.2f, lowest %.2f, highest %.2f\n", median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
        else
            std::printf("\n");
    }
    return failed ? 1 : 0;
}

// The same growth for the streaming paths with both maps in one process:
// the writer's map holds W(SMALL), a second map made like it W(LARGE), and
// rounds time the two in turn (the order alternating), each into a fresh
// file. Both sizes then meet the same memory and the same disk at about the
// same time; the small map is filled first and the large one after it, so
// each lies in memory as a map filled alone does.
int mode_scaling_in_process(int64_t small, int64_t large, int rounds) {
    TempDir dir("varoka-pipeline");
    if (dir.path.empty()) return 2;
    statuscodes_setup();
    HashMap* own = statuscodes::status_codes.get();
    MapCell cell{};
    HashMap* other = map_create(own->element_size, own->value_type, own->element_layout, &cell,
                                own->bucket_count);
    if (other == nullptr) return 2;
    other->flags |= own->flags & (MAP_NOCASE | MAP_INT_KEYS | MAP_GROW);
    if (!fill_project(small, own) || !fill_project(large, other)) return 2;
    const std::string path = dir.path + "/out.xml";
    std::printf("t(%s)/t(%s): both maps in one process, medians of %d rounds\n", human_n(large).c_str(),
                human_n(small).c_str(), rounds);
    for (const bool replace : {true, false}) {
        std::vector<double> times[2];
        for (int r = 0; r < rounds; ++r) {
            for (int j = 0; j < 2; ++j) {
                const int which = (j + r) % 2;
                std::remove(path.c_str());
                settle_writeback();
                const auto start = std::chrono::steady_clock::now();
                if (!stream_pipeline(path, replace, which == 0 ? own : other)) return 1;
                times[which].push_back(seconds_since(start));
            }
        }
        std::remove(path.c_str());
        const double a = median(times[0]), b = median(times[1]);
        std::printf("%s: %s / %s = %.2f\n", replace ? "stream" : "stream-nosync", human_time(b).c_str(),
                    human_time(a).c_str(), b / a);
    }
    map_free(other);
    return 0;
}

// The machine is shared and the large runs take many GB: when memory runs
// out, the kernel is to end this process before anyone else's.
void yield_to_others_when_memory_runs_out() {
    if (FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
        std::fputs("1000", f);
        std::fclose(f);
    }
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "bench";
    yield_to_others_when_memory_runs_out();
    auto arg_n = [&](int i) { return argc > i ? std::strtoll(argv[i], nullptr, 10) : 0; };
    if (mode == "run" && argc == 4) return mode_run(arg_n(2), static_cast<int>(arg_n(3)));
    if (mode == "once" && argc == 5) return mode_once(argv[2], arg_n(3), argv[4]);
    if (mode == "stages" && argc == 4) return mode_stages(arg_n(2), arg_n(3));
    if (mode == "repeat" && (argc == 5 || argc == 6))
        return mode_repeat(argv[2], arg_n(3), arg_n(4), argc == 6 ? argv[5] : nullptr);
    if (mode == "check-large" && argc == 3) return mode_check_large(arg_n(2), false);
    if (mode == "check-large-stream" && argc == 3) return mode_check_large(arg_n(2), true);
    if (mode == "writer-path" && argc == 4) return mode_writer_path(arg_n(2), argv[3]);
    if (mode == "dump" && argc == 4) return mode_dump(arg_n(2), argv[3]);
    if (mode == "canonical" && argc == 3) {
        const Canonical c = canonical_form(argv[2]);
        std::printf("%s %016llx %lld elements, %lld attributes, %lld texts\n", c.ok ? "ok" : "unreadable",
                    static_cast<unsigned long long>(c.hash), static_cast<long long>(c.elements),
                    static_cast<long long>(c.attributes), static_cast<long long>(c.texts));
        return c.ok ? 0 : 1;
    }
    if (mode == "scaling-in-process" && argc == 5)
        return mode_scaling_in_process(arg_n(2), arg_n(3), static_cast<int>(arg_n(4)));
    if (mode == "scaling") {
        std::vector<std::string> impls = {"stream", "stream-nosync"};
        int64_t small = 100000, large = 1000000;
        int pairs = 5, reps = 3;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--impls=", 0) == 0) {
                impls.clear();
                std::string rest = a.substr(8);
                for (size_t at = 0; at <= rest.size();) {
                    size_t comma = rest.find(',', at);
                    if (comma == std::string::npos) comma = rest.size();
                    if (comma > at) impls.push_back(rest.substr(at, comma - at));
                    at = comma + 1;
                }
            } else if (a.rfind("--sizes=", 0) == 0) {
                const std::vector<int64_t> two = parse_sizes(a.substr(8));
                if (two.size() != 2) return 2;
                small = two[0];
                large = two[1];
            } else if (a.rfind("--pairs=", 0) == 0) {
                pairs = std::atoi(a.c_str() + 8);
            } else if (a.rfind("--reps=", 0) == 0) {
                reps = std::atoi(a.c_str() + 7);
            } else {
                std::fprintf(stderr, "unknown argument %s\n", a.c_str());
                return 2;
            }
        }
        if (pairs < 1 || reps < 1 || small < 1 || large < 1) return 2;
        return mode_scaling(impls, small, large, pairs, reps);
    }
    if (mode == "bench" || mode.rfind("--", 0) == 0) {
        std::vector<int64_t> sizes = {1000, 10000, 100000, 1000000};
        int reps = 5;
        int64_t isolate_from = INT64_MAX;
        std::string out;
        for (int i = mode == "bench" ? 2 : 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a.rfind("--sizes=", 0) == 0) sizes = parse_sizes(a.substr(8));
            else if (a.rfind("--reps=", 0) == 0) reps = std::atoi(a.c_str() + 7);
            else if (a.rfind("--out=", 0) == 0) out = a.substr(6);
            else if (a.rfind("--isolate-from=", 0) == 0) isolate_from = std::strtoll(a.c_str() + 15, nullptr, 10);
            else if (a.rfind("--only=", 0) == 0) setenv("VAROKA_BENCH_ONLY", a.c_str() + 7, 1);
            else {
                std::fprintf(stderr, "unknown argument %s\n", a.c_str());
                return 2;
            }
        }
        return mode_bench(sizes, reps, isolate_from, out);
    }
    std::fprintf(stderr,
                 "usage: %s [bench] [--sizes=N,...] [--reps=R] [--isolate-from=N] [--out=FILE] [--only=IMPL,...]\n"
                 "       %s run N REPS | once IMPL N FILE | repeat IMPL N K [FILE] | stages N K | check-large N\n"
                 "       | check-large-stream N | writer-path N DIR | dump N FILE | canonical FILE\n"
                 "       | scaling [--impls=IMPL,...] [--sizes=SMALL,LARGE] [--pairs=P] [--reps=R]\n"
                 "       | scaling-in-process SMALL LARGE ROUNDS\n",
                 argv[0], argv[0]);
    return 2;
}

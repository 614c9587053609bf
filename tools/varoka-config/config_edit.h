// varoka-config's work: the values of a configuration file by path, the
// writers' defaults, and edits spliced into the file's own bytes.
//
// Paths are config-check's: the root element, then member names, and map
// entries as element[@key="K"] (host/http/port,
// map/element[@key="404"]/message). A member the file leaves out is a path
// like the others; its value is its start value.
//
// Values are listed from the record the file loads into, inserted again as
// its writer inserts it, so every value has the text the writer would give
// it. An edit never rewrites the file: it finds the byte places of the
// elements with expat (start tag, content, end tag) and replaces only the
// value's content, or adds an element beside its siblings with their
// indentation and line end. Every edit is checked by loading the edited text
// with the writers' schemas before anything is written: what the loader
// refuses, the edit refuses, with the loader's messages.
//
// Texts are UTF-8. Only files read as 8-bit text (UTF-8, ASCII, or a
// UTF-16 declaration over such bytes, as the writers write) can be edited.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/config-check/config_check.h"

namespace varoka_config {

// Where messages go: config-check's sink, and the name of the file in them.
struct Reporter {
    ReportSink* sink;
    const char* file;
};

// A problem without a place in the text: FILE: error: PATH: MESSAGE.
void refuse(const Reporter& to, const std::string& path, const std::string& message) noexcept;

// One scalar value of a record.
struct Value {
    std::string path;
    std::string text;  // as the writer writes it
    uint8_t type;      // TypeCode
    bool secret;       // a password or key: shown as (set)
    bool removed;      // (changed) a map entry of the defaults the file lacks
};

// The values of a loaded record in the writer's order; false when memory ran out.
bool record_values(ConfigRecord* record, std::vector<Value>* values) noexcept;
// The writers' defaults of a kind, from their own fill code.
bool default_values(ConfigKind kind, std::vector<Value>* values) noexcept;
// Loads text (checked as config-check checks it; its messages, warnings
// included, go to `to` only when it has an error) into the record, which the
// caller releases (config_release); false when it has an error, and then
// nothing is kept. `record` may be null: the text is only checked.
bool load_text(const std::string& text, const Reporter& to, ConfigRecord* record) noexcept;

struct Assignment {
    std::string path;
    std::string value;
};

// Edits of the text; each gives the edited text in *out, checked by loading
// it, or refuses (messages to `to`) and leaves *out alone.
// set: every assignment, each path a scalar.
bool edit_set(const std::string& text, const std::vector<Assignment>& assignments,
              const Reporter& to, std::string* out) noexcept;
// add: a new entry KEY in the map at `map_path`, its start values, then the
// assignments (paths relative to the entry; "" the entry itself when the
// map holds scalars).
bool edit_add(const std::string& text, const std::string& map_path, const std::string& key,
              const std::vector<Assignment>& assignments, const Reporter& to,
              std::string* out) noexcept;
// remove: the entry KEY of the map at `map_path`, with the blank run before
// it; a map left without entries is written <name/>, as the writers write an
// empty one. KEY is taken as given in add and remove, never parsed.
bool edit_remove(const std::string& text, const std::string& map_path, const std::string& key,
                 const Reporter& to, std::string* out) noexcept;

// The program: argv as main gets it; the exit status.
int run(int argc, char** argv) noexcept;

}  // namespace varoka_config

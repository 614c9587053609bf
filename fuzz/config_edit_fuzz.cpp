// Random edits (paths and values, valid and not) of random hand-edited
// variants of the three written files, through varoka-config's edit_set;
// some edits have one heap request fail.
//
// A variant is the written file with CR LF line ends, tabs, comments and
// blank lines, a member left out, two members swapped, or single-quoted keys,
// as the input chooses. Checked for every edit:
// - one that is refused while every path names a value and every value is
//   one its member takes (a model of the loader's forms: decimal integers in
//   range, XML-holdable text) is a fault, unless a heap request failed;
// - one that is accepted loads to the old values with exactly the assigned
//   paths changed (to the value itself, for texts and the canonical numbers
//   given), every other value and the order of all of them the same;
// - its bytes outside the edited elements are the old ones: the comments and
//   the declaration stay, one assignment changes bytes of one line of the
//   old text only, and setting the old values back gives the bytes that
//   setting the old values on the variant gives;
// - a failed heap request gives a refusal or the very text of the edit
//   without one;
// - an entry added to a map (and then values of it set) leaves the other
//   values as they were, and its removal gives back the bytes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/compose_text.h"
#include "runtime/containers/layout.h"
#include "runtime/core/sized_block.h"
#include "runtime/xml/document.h"
#include "runtime/xml/formatter.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"
#include "tools/varoka-config/config_edit.h"

namespace {

using varoka_config::Assignment;
using varoka_config::Value;

std::string written[3];  // the three files as the writers write them
std::FILE* quiet = nullptr;

std::string write_default(const ProgramStart& start, void (*fill)() noexcept, ConfigKind kind,
                          size_t size) {
    layout_init(start.global_record, start.global_layout);
    fill();
    ConfigRecord record;
    record.kind = kind;
    std::memcpy(record.bytes, start.global_record, size);
    CHECK(xml_create_document(2) != nullptr);
    CHECK(config_insert(xml_root(2), &record) != nullptr);
    xml_format(2, FORMAT_LAYOUT);
    CHECK(!xml_failed(2));
    std::string text = compose_utf8(2);
    xml_free_document(2);
    layout_free(start.global_record, start.global_layout);
    std::memset(start.global_record, 0, size);
    return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The line starts of a text's one-line leaf elements ("  <name>...</name>" or "  <name/>").
std::vector<size_t> leaf_lines(const std::string& t) {
    std::vector<size_t> lines;
    for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 1)) {
        const size_t start = at + 1, end = t.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = t.substr(start, end - start);
        const size_t lt = line.find('<');
        if (lt == std::string::npos || line.compare(lt, 2, "</") == 0 || line.find("<element") != std::string::npos)
            continue;
        if (line.find("/>") != std::string::npos || line.find("</") != std::string::npos) lines.push_back(start);
    }
    return lines;
}

std::string variant(Input& in, std::string t) {
    const uint8_t choice = in.byte();
    std::vector<size_t> leaves = leaf_lines(t);
    if ((choice & 1) && !leaves.empty()) {
        // A member left out.
        const size_t start = leaves[in.byte() % leaves.size()];
        t.erase(start, t.find('\n', start) + 1 - start);
    } else if ((choice & 2) && leaves.size() > 1) {
        // A member and the next line swapped, when both are members of one record.
        const size_t k = in.byte() % (leaves.size() - 1);
        const size_t a = leaves[k], b = leaves[k + 1];
        const size_t a_end = t.find('\n', a) + 1, b_end = t.find('\n', b) + 1;
        if (b == a_end) t = t.substr(0, a) + t.substr(b, b_end - b) + t.substr(a, a_end - a) + t.substr(b_end);
    }
    if (choice & 4) {
        // A comment and a blank line before a line of the input's choosing.
        const size_t lines = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
        size_t at = t.find('\n');
        for (size_t n = in.byte() % (lines > 2 ? lines - 2 : 1); n > 0 && at != std::string::npos; --n)
            at = t.find('\n', at + 1);
        if (at != std::string::npos && at + 1 < t.size() && t.find("?>") < at)
            t.insert(at + 1, "<!-- a note & <more> -->\n\n");
    }
    if (choice & 8) t = replace_all(t, "key=\"", "key='"), t = replace_all(t, "\">\n", "'>\n");
    if (choice & 16) t = replace_all(replace_all(t, "\n    ", "\n\t\t"), "\n  ", "\n\t");
    if (choice & 32) t = replace_all(t, "\n", "\r\n");
    return t;
}

bool values_of(const std::string& text, std::vector<Value>* values) {
    ReportSink sink{quiet, REPORT_TEXT, 0, 0};
    const varoka_config::Reporter to{&sink, "fuzz"};
    ConfigRecord record;
    if (!varoka_config::load_text(text, to, &record)) return false;
    const bool ok = varoka_config::record_values(&record, values);
    config_release(&record);
    return ok;
}

int64_t range_of(uint8_t type, int64_t* low) {
    switch (type) {
    case TYPE_INT8: *low = -128; return 127;
    case TYPE_UINT8: *low = 0; return 255;
    case TYPE_INT16: *low = -32768; return 32767;
    case TYPE_UINT16: *low = 0; return 65535;
    case TYPE_INT32: *low = INT32_MIN; return INT32_MAX;
    default: *low = INT64_MIN; return INT64_MAX;
    }
}

bool is_text_type(uint8_t type) { return type == TYPE_STRING; }

struct Chosen {
    Assignment a;
    bool valid;      // by the model, the loader must take it
    bool exact;      // the loaded value's text is the value itself
};

Chosen choose_edit(Input& in, const std::vector<Value>& values) {
    Chosen c{{"", ""}, true, true};
    const Value* v = values.empty() ? nullptr : &values[in.byte() % values.size()];
    const uint8_t how = in.byte();
    if (!v || how % 16 == 0) {
        // A path of its own: malformed, unknown or a record.
        c.a.path = in.bytes(24);
        c.valid = false;
    } else {
        c.a.path = v->path;
        if (how % 16 == 1) {
            c.a.path += "/x";
            c.valid = false;
        } else if (how % 16 == 2) {
            c.a.path = c.a.path.substr(0, c.a.path.rfind('/'));
            c.valid = false;
        }
    }
    const uint8_t type = v ? v->type : TYPE_STRING;
    const uint8_t kind = in.byte() % 8;
    if (kind == 0) {
        c.a.value = in.bytes(20);  // anything
        c.valid = false;
    } else if (kind == 1 && !is_text_type(type)) {
        c.a.value = std::to_string(static_cast<int64_t>(in.word())) + (in.byte() & 1 ? "x" : "");
        int64_t low = 0;
        const int64_t high = range_of(type, &low);
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(c.a.value.c_str(), &end, 10);
        c.valid = c.valid && *end == 0 && errno == 0 && n >= low && n <= high;
    } else if (!is_text_type(type)) {
        int64_t low = 0;
        const int64_t high = range_of(type, &low);
        const int64_t span = high / 2 - low / 2;
        const int64_t n = low + static_cast<int64_t>(in.word() % static_cast<uint64_t>(span > 0 ? span : 1));
        c.a.value = std::to_string(n);
    } else {
        static const char* const texts[] = {"", "plain", "a & b < c > d", "\"quoted\" 'too'", "tab\there",
                                            "line\nfeed", "cr\r\nlf", "  blanks  ", "]]>", "\xc3\xa9t\xc3\xa9",
                                            "&amp;", "x\x01y", "\xff\xfe"};
        c.a.value = texts[kind % 13 + (in.byte() % 2) * 5 % 13];
        c.valid = c.valid && c.a.value.find('\x01') == std::string::npos && c.a.value != "\xff\xfe";
    }
    return c;
}

// An entry added to a map and removed again: the new entry's values are
// there besides the old ones, and the removal gives back the bytes (where
// the file holds the map's element: else the removal leaves it empty).
void add_and_remove(Input& in, int base, const std::string& text, const std::vector<Value>& before,
                    const varoka_config::Reporter& to) {
    static const char* const maps[3][3] = {{"map", "map", "map"},
                                           {"server/config_file", "server/hosts", "server/status"},
                                           {"host/status", "host/status", "host/status"}};
    const std::string map = maps[base][in.byte() % 3];
    const std::string key = in.bytes(8);
    const std::string empty_form = "<" + map.substr(map.rfind('/') + 1) + "/>";
    const bool element_there = map == "map" || map == "server/config_file" || text.find(empty_form) != std::string::npos;
    std::vector<Assignment> values;
    if (in.byte() & 1) values.push_back({in.byte() & 1 ? "message" : "name", in.bytes(6)});
    std::string added, removed;
    if (!varoka_config::edit_add(text, map, key, values, to, &added)) {
        CHECK(added.empty());
        return;
    }
    std::vector<Value> after;
    CHECK(values_of(added, &after));
    const std::string entry = map + "/element[@key=\"" + key + "\"]";
    size_t old_ones = 0;
    for (const Value& v : after) {
        if (v.path.compare(0, entry.size() + 1, entry + "/") == 0 || v.path == entry) continue;
        CHECK(old_ones < before.size() && v.path == before[old_ones].path && v.text == before[old_ones].text);
        ++old_ones;
    }
    CHECK(old_ones == before.size());
    CHECK(varoka_config::edit_remove(added, map, key, to, &removed));
    if (element_there) CHECK(removed == text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config_start();
    quiet = std::fopen("/dev/null", "w");
    written[0] = write_default(statuscodes::start, statuscodes::fill_status_codes, CONFIG_STATUS_CODES,
                               sizeof statuscodes::status_codes);
    written[1] = write_default(httpconfig::start, httpconfig::fill_server_config, CONFIG_SERVER,
                               sizeof httpconfig::server_config);
    written[2] = write_default(hostconfig::start, hostconfig::fill_host_config, CONFIG_HOST,
                               sizeof hostconfig::host_config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const int base = in.byte() % 3;
    const std::string text = variant(in, written[base]);
    std::vector<Value> before;
    if (!values_of(text, &before)) return 0;  // the variant broke the file (a swap across records)

    std::vector<Chosen> chosen;
    for (int n = 1 + in.byte() % 3; n > 0; --n) chosen.push_back(choose_edit(in, before));
    std::vector<Assignment> assignments, restore;
    bool all_valid = true;
    for (const Chosen& c : chosen) {
        assignments.push_back(c.a);
        all_valid = all_valid && c.valid;
    }
    ReportSink sink{quiet, REPORT_TEXT, 0, 0};
    const varoka_config::Reporter to{&sink, "fuzz"};
    std::string edited;
    if (in.byte() % 4 == 0) {
        add_and_remove(in, base, text, before, to);
        return 0;
    }
    const bool accepted = varoka_config::edit_set(text, assignments, to, &edited);
    CHECK(accepted || !all_valid);
    CHECK(accepted || edited.empty());

    // The same with a heap request failing: refused, or the same text.
    if (size % 4 == 1) {
        std::string failing;
        heap_fail_at(static_cast<int64_t>(in.word() % 400), false);
        const bool failing_ok = varoka_config::edit_set(text, assignments, to, &failing);
        heap_fail_off();
        CHECK(!failing_ok || (accepted && failing == edited));
    }
    if (!accepted) return 0;

    // The values: the old ones with exactly the assigned paths changed.
    std::map<std::string, const Chosen*> assigned;
    for (const Chosen& c : chosen) assigned[c.a.path] = &c;
    std::vector<Value> after;
    CHECK(values_of(edited, &after));
    CHECK(after.size() == before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        CHECK(after[i].path == before[i].path);
        const auto a = assigned.find(after[i].path);
        if (a == assigned.end()) {
            CHECK(after[i].text == before[i].text);
        } else if (a->second->exact && is_text_type(after[i].type)) {
            CHECK(after[i].text == a->second->a.value);
        } else if (a->second->exact && a->second->valid) {
            CHECK(std::strtoll(after[i].text.c_str(), nullptr, 10) ==
                  std::strtoll(a->second->a.value.c_str(), nullptr, 10));
        }
    }

    // The bytes: declaration and comments kept; the old values set back on
    // the edit give what they give on the variant itself.
    CHECK(edited.compare(0, edited.find('\n'), text, 0, text.find('\n')) == 0);
    size_t comments_before = 0, comments_after = 0;
    for (size_t at = 0; (at = text.find("<!--", at)) != std::string::npos; ++at) ++comments_before;
    for (size_t at = 0; (at = edited.find("<!--", at)) != std::string::npos; ++at) ++comments_after;
    CHECK(comments_before == comments_after);
    for (const auto& [path, c] : assigned) {
        (void)c;
        for (const Value& v : before)
            if (v.path == path) restore.push_back({path, v.text});
    }
    // One value changed in place (or one element added) touches one line:
    // the written values hold no line feed, so what differs between the old
    // text and the new, from the first differing byte to the last, holds none
    // in the old text, and no comment.
    if (assigned.size() == 1) {
        size_t p = 0, q = 0;
        while (p < text.size() && p < edited.size() && text[p] == edited[p]) ++p;
        while (q < text.size() - p && q < edited.size() - p &&
               text[text.size() - 1 - q] == edited[edited.size() - 1 - q])
            ++q;
        const std::string old_middle = text.substr(p, text.size() - p - q);
        CHECK(old_middle.find('\n') == std::string::npos);
        CHECK(old_middle.find("<!--") == std::string::npos);
    }
    std::string normal, back;
    CHECK(varoka_config::edit_set(text, restore, to, &normal));
    CHECK(varoka_config::edit_set(edited, restore, to, &back));
    CHECK(back == normal);
    return 0;
}

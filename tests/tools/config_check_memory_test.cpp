// config-check and the two loaders under every failed heap request: each
// run of a file is the normal run exactly, or says that memory ran out, and
// never crashes, prints a message without text, or names a path without its
// root element. config-check runs as its main does, start-up included, in a
// forked child per request, in both report forms (under the sanitizers each
// child also checks that nothing leaked). The loaders' own walk is in
// config_check_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "runtime/xml/parser.h"
#include "support/child_process.h"
#include "support/report_soundness.h"
#include "tools/common/cli.h"
#include "tools/config-check/config_check.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace {

const std::string data_dir = VAROKA_TEST_DATA;

struct File {
    const char* name;
    const char* root;  // every path starts with it
};
const File files[] = {{"default_http_status_codes.xml", "map"},
                      {"default_http_config.xml", "server"},
                      {"default_host.xml", "host"},
                      {"broken_host.xml", "host"}};

// A whole run of config-check over one file, as its main makes it, with heap
// request `fail_at` (counted from start-up) made to fail; none when negative.
// With `count`, a last line gives the number of requests the run made.
constexpr int LEAKED = 99;
int check_run(const std::string& path, ReportFormat format, int64_t fail_at, bool count) {
    const int64_t base = heap_request_count();
    if (fail_at >= 0) heap_fail_at(fail_at, false);
    config_start();
    ReportSink sink{stdout, format, 0, 0};
    report_begin(&sink);
    int status = config_check_file(path.c_str(), 0, &sink) ? 0 : 1;
    report_end(&sink);
    xml_free_all();
    if (cli_finish_output("config-check") != 0) status = 1;
    if (count) std::printf("requests %lld\n", static_cast<long long>(heap_request_count() - base));
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) return LEAKED;
#endif
    return status;
}

// One problem as the JSON form gives it.
struct Problem {
    std::string file, severity, kind, path, message;
    long long line = 0, column = 0, byte_column = 0, display_column = 0;
};

// Reads a JSON string at `at` (its opening quote) into `out`; false when it
// is not one. The report escapes only quotes, backslashes and control
// characters (\uXXXX below 0x20, and U+FFFD for bytes that are not UTF-8).
bool json_string(const std::string& s, size_t& at, std::string& out) {
    if (at >= s.size() || s[at] != '"') return false;
    for (++at; at < s.size(); ++at) {
        char c = s[at];
        if (c == '"') return ++at, true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= s.size()) return false;
        switch (s[at]) {
        case '"': case '\\': case '/': out += s[at]; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (at + 4 >= s.size()) return false;
            const unsigned long u = std::strtoul(s.substr(at + 1, 4).c_str(), nullptr, 16);
            at += 4;
            if (u < 0x80) {
                out += static_cast<char>(u);
            } else {
                out += "\xef\xbf\xbd";  // only U+FFFD is written above 0x7F
            }
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool expect_text(const std::string& s, size_t& at, const char* text) {
    const std::string t(text);
    if (s.compare(at, t.size(), t) != 0) return false;
    at += t.size();
    return true;
}

bool json_number(const std::string& s, size_t& at, long long& out) {
    char* end = nullptr;
    out = std::strtoll(s.c_str() + at, &end, 10);
    if (end == s.c_str() + at) return false;
    at = static_cast<size_t>(end - s.c_str());
    return true;
}

// The problems of a JSON report, one object a line as the report writes
// them; false when it is not that.
bool parse_report(const std::string& json, std::vector<Problem>& problems) {
    if (json == "[]\n") return true;
    if (json.rfind("[\n", 0) != 0 || json.size() < 4 || json.compare(json.size() - 3, 3, "\n]\n") != 0)
        return false;
    size_t at = 2;
    for (;;) {
        Problem p;
        if (!(expect_text(json, at, "  {\"file\": ") && json_string(json, at, p.file) &&
              expect_text(json, at, ", \"line\": ") && json_number(json, at, p.line) &&
              expect_text(json, at, ", \"column\": ") && json_number(json, at, p.column) &&
              expect_text(json, at, ", \"byte-column\": ") && json_number(json, at, p.byte_column) &&
              expect_text(json, at, ", \"display-column\": ") && json_number(json, at, p.display_column) &&
              expect_text(json, at, ", \"severity\": ") && json_string(json, at, p.severity) &&
              expect_text(json, at, ", \"kind\": ") && json_string(json, at, p.kind) &&
              expect_text(json, at, ", \"path\": ") && json_string(json, at, p.path) &&
              expect_text(json, at, ", \"message\": ") && json_string(json, at, p.message) &&
              expect_text(json, at, "}")))
            return false;
        problems.push_back(p);
        if (expect_text(json, at, ",\n")) continue;
        return at == json.size() - 3;
    }
}

// The text form's line of a problem (its column counts bytes).
std::string text_line(const Problem& p) {
    std::string line = p.file + ": ";
    if (p.line > 0) line = p.file + ":" + std::to_string(p.line) + ":" + std::to_string(p.byte_column) + ": ";
    line += p.severity + ": ";
    if (!p.path.empty()) line += p.path + ": ";
    return line + p.message + "\n";
}

struct CheckRun {
    int status;  // 0, 1, or what went wrong (-1: a signal; 2: the forms' statuses differ)
    std::string text, json;
};

// What is unsound in a run against the normal one (empty when nothing).
std::string unsound_run(const CheckRun& run, const CheckRun& normal, const char* root) {
    if (run.status == -1) return "ended by a signal";
    if (run.status == LEAKED) return "leaked";
    if (run.status != 0 && run.status != 1) return "exit status " + std::to_string(run.status);
    std::vector<Problem> problems;
    if (!parse_report(run.json, problems)) return "not the JSON report's form:\n" + run.json;
    std::string text;
    bool memory = false, error = false;
    for (const Problem& p : problems) {
        text += text_line(p);
        const bool no_memory = p.kind == "no-memory" || p.kind == "no-container";
        memory = memory || no_memory;
        error = error || p.severity == "error";
        const std::string wrong = unsound_message(p.path, p.message, no_memory, root);
        if (!wrong.empty()) return wrong;
    }
    if (text != run.text) return "the text form differs from the JSON form:\n" + run.text + "JSON:\n" + text;
    if (error != (run.status == 1)) return "status " + std::to_string(run.status) + " for:\n" + run.text;
    if (run.text == normal.text) {
        if (run.status != normal.status) return "the normal output with status " + std::to_string(run.status);
        return "";
    }
    if (!memory) return "neither the normal output nor says that memory ran out:\n" + run.text;
    return "";
}

// Every failed heap request of a whole run of config-check, text and JSON,
// over the three written files and the broken host file.
TEST(ConfigCheckMemory, EveryFailedRequestGivesTheNormalRunOrSaysMemoryRanOut) {
    int64_t runs = 0, unsound = 0;
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = data_dir + "/" + f.name;
        const auto run = [&](ReportFormat format, int64_t fail_at, bool count) {
            return run_in_child([&] { return check_run(path, format, fail_at, count); });
        };
        const ChildResult counted = run(REPORT_TEXT, -1, true);
        const size_t last = counted.output.rfind("requests ");
        ASSERT_NE(last, std::string::npos) << counted.output;
        const int64_t total = std::atoll(counted.output.c_str() + last + 9);
        ASSERT_GT(total, 0);
        CheckRun normal{counted.status, counted.output.substr(0, last), run(REPORT_JSON, -1, false).output};
        ASSERT_EQ(unsound_run(normal, normal, f.root), "");
        ASSERT_EQ(normal.status, std::string(f.name) == "broken_host.xml" ? 1 : 0);
        for (int64_t n = 0; n < total; ++n) {
            const ChildResult text = run(REPORT_TEXT, n, false);
            const ChildResult json = run(REPORT_JSON, n, false);
            CheckRun r{text.status, text.output, json.output};
            if (json.status != text.status) r.status = json.status == -1 ? -1 : 2;
            ++runs;
            const std::string wrong = unsound_run(r, normal, f.root);
            if (!wrong.empty()) {
                ++unsound;
                ADD_FAILURE() << "request " << n << " of " << total << ": " << wrong;
            }
        }
    }
    std::printf("%lld runs of each form, %lld unsound\n", static_cast<long long>(runs),
                static_cast<long long>(unsound));
}

}  // namespace

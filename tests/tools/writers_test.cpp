// The three writers as whole programs: each run happens in a fresh temporary
// tree (tmp/bin as working directory, tmp/cfg and tmp/cfg/hosts present or
// absent) in a child process, and the file, both console lines and the exit
// status are checked. The failure cases run a writer's own work functions in
// a forked child, with one allocation made to fail. The bound schemas are
// walked in this process and checked against the record tables.
#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/sized_block.h"
#include "runtime/files/replace.h"
#include "runtime/serialize/schema.h"
#include "runtime/xml/document.h"
#include "support/directory_names.h"
#include "support/long_path.h"
#include "tools/common/status_codes.h"
#include "tools/common/writer.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

struct Writer {
    const char* name;
    const char* program;
    const char* output;  // relative to the tree
    const char* golden;  // in tests/data
    const char* console;  // both lines
    int lines;
    long bytes;
    const ProgramStart* start;
    const RecordSchema* schema;  // of the record the document is made from
    void (*fill)() noexcept;
    void (*write)() noexcept;
};

const Writer writers[] = {
    {"statuscodes", STATUSCODES_WRITER_PATH, "cfg/default_http_status_codes.xml",
     "default_http_status_codes.xml",
     "Create default_http_status_codes.xml...\n"
     "Default status codes xml created: default_http_status_codes.xml\n",
     94, 2294, &statuscodes::start, http_status_codes_schema.data(), statuscodes::fill_status_codes,
     statuscodes::write_status_codes},
    {"httpconfig", HTTPCONFIG_WRITER_PATH, "cfg/default_http_config.xml",
     "default_http_config.xml",
     "Create default_http_config.xml...\n"
     "Default config xml created: default_http_config.xml\n",
     35, 817, &httpconfig::start, httpconfig::server_schema.data(), httpconfig::fill_server_config,
     httpconfig::write_server_config},
    {"hostconfig", HOSTCONFIG_WRITER_PATH, "cfg/hosts/default_host.xml", "default_host.xml",
     "Create default_host.xml...\n"
     "Default config xml created: default_host.xml\n",
     49, 1282, &hostconfig::start, hostconfig::host_schema.data(), hostconfig::fill_host_config,
     hostconfig::write_host_config},
};

std::optional<std::string> read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The program's name, as it names itself in its failure line.
const char* program_name(const Writer& w) { return std::strrchr(w.program, '/') + 1; }

// What a writer's main does before its work, for the work functions run in
// a child: its name and default options, then the start-up.
void start_as_program(const Writer& w) {
    writer_set_options(program_name(w), WriterOptions{});
    program_start(*w.start);
}

std::string golden(const Writer& w) {
    return read_file(std::string(VAROKA_TEST_DATA) + "/" + w.golden).value_or("");
}

// A temporary directory tree, removed with everything in it.
struct Tree {
    std::string root;
    enum Shape { no_cfg, cfg_only, cfg_and_hosts };

    explicit Tree(Shape shape) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/writers_test.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) std::abort();
        root = name.data();
        ::mkdir(bin().c_str(), 0755);
        if (shape != no_cfg) ::mkdir((root + "/cfg").c_str(), 0755);
        if (shape == cfg_and_hosts) ::mkdir((root + "/cfg/hosts").c_str(), 0755);
    }
    ~Tree() {
        ::nftw(
            root.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string bin() const { return root + "/bin"; }
    std::string path(const char* relative) const { return root + "/" + relative; }

    // Every path below the root, to show that a run created nothing.
    std::vector<std::string> listing() const {
        static std::vector<std::string>* out;
        std::vector<std::string> found;
        out = &found;
        ::nftw(
            root.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) {
                out->push_back(path);
                return 0;
            },
            16, FTW_PHYS);
        return found;
    }
};

// Everything below a tree's root: each path with what it is, the bytes of
// a file, the target of a link, and the permission bits. Two snapshots
// equal means that nothing was created, removed or changed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const Tree& tree) {
    static Snapshot* out;
    static size_t prefix;
    Snapshot found;
    out = &found;
    prefix = tree.root.size();
    ::nftw(
        tree.root.c_str(),
        [](const char* path, const struct stat* st, int, struct FTW*) {
            std::string what = std::to_string(st->st_mode & 07777) + " ";
            if (S_ISLNK(st->st_mode)) {
                char target[4096];
                ssize_t n = ::readlink(path, target, sizeof target);
                what += "link " + std::string(target, n > 0 ? size_t(n) : 0);
            } else if (S_ISREG(st->st_mode)) {
                what += "file " + read_file(path).value_or("?");
            } else {
                what += S_ISDIR(st->st_mode) ? "directory" : "other";
            }
            (*out)[std::string(path).substr(prefix)] = what;
            return 0;
        },
        16, FTW_PHYS);
    return found;
}

struct Outcome {
    std::string console;
    std::string errors;  // standard error
    int status = -1;  // exit status, or -1 when the child did not exit normally
    int signal = 0;   // the signal that ended the child, if one did
};

std::string drain(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, n);
    ::close(fd);
    return text;
}

// A child process started by start_child, with its two output pipes.
struct Child {
    pid_t pid;
    int out, err;
};

// Starts `body` in a child process with the working directory `cwd`,
// standard input from `input`, standard output and error captured.
// `prepare` runs in the child first (limits, descriptors).
Child start_child(const std::string& cwd, int input, const std::function<void()>& body,
                  const std::function<void()>& prepare = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (prepare) prepare();
        body();
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return {pid, out[0], err[0]};
}

// Everything the child wrote, and how it ended.
Outcome finish_child(const Child& child) {
    Outcome result;
    result.console = drain(child.out);
    result.errors = drain(child.err);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// start_child and finish_child; `parent` runs in this process meanwhile.
Outcome run_child(const std::string& cwd, int input, const std::function<void()>& body,
                  const std::function<void()>& prepare = {},
                  const std::function<void(pid_t)>& parent = {}) {
    const Child child = start_child(cwd, input, body, prepare);
    if (parent) parent(child.pid);
    return finish_child(child);
}

struct DevNull {
    int fd = ::open("/dev/null", O_RDWR);
    ~DevNull() { ::close(fd); }
};

Outcome run_program(const Writer& w, const Tree& tree, int input,
                    const std::vector<std::string>& extra_env = {},
                    const std::function<void()>& prepare = {}) {
    return run_child(
        tree.bin(), input,
        [&] {
            for (const std::string& assignment : extra_env)
                ::putenv(const_cast<char*>(assignment.c_str()));
            ::execl(w.program, w.program, static_cast<char*>(nullptr));
        },
        prepare);
}

// The program run with command-line arguments.
Outcome run_with_arguments(const Writer& w, const Tree& tree, const std::vector<std::string>& arguments,
                           const std::function<void()>& prepare = {}) {
    DevNull null;
    return run_child(
        tree.bin(), null.fd,
        [&] {
            std::vector<char*> argv{const_cast<char*>(w.program)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(w.program, argv.data());
        },
        prepare);
}

// Output of a command run with its arguments, and its exit status.
Outcome run_command(const std::vector<std::string>& argv) {
    DevNull null;
    return run_child("/", null.fd, [&] {
        ::dup2(1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
    });
}

int count_lines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(Writers, GoldenFilesHaveTheirStatedSize) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        std::string expected = golden(w);
        EXPECT_EQ(count_lines(expected), w.lines);
        EXPECT_EQ(static_cast<long>(expected.size()), w.bytes);
        EXPECT_EQ(expected.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n\n<", 0), 0u);
    }
}

// The schemas as the record tables describe them: each member as the walk
// yields it, with the record type a TypeCode-7 member refers to.
struct SchemaMember {
    uint8_t kind;
    uint8_t type;
    int32_t offset;
    const char* name;
    const char* nested;
};
// The layout reference: null stays 0, ANY_LAYOUT is one of the program's own.
const char any_layout_marker = 0;
const void* const ANY_LAYOUT = &any_layout_marker;
struct SchemaTable {
    const void* layout;
    std::vector<SchemaMember> members;
};
using Schemas = std::map<std::string, SchemaTable>;

constexpr uint8_t SCALAR = MEMBER_SCALAR, MAP = MEMBER_MAP;

const Schemas status_code_schemas = {
    {"http_status_codes",
     {http_status_codes_layout,
      {{SCALAR, 8, 0, "status", nullptr},
       {SCALAR, 8, 8, "file", nullptr},
       {SCALAR, 8, 16, "header", nullptr},
       {SCALAR, 8, 24, "message", nullptr},
       {SCALAR, 8, 32, "message_body", nullptr},
       {SCALAR, 1, 40, "template", nullptr},
       {SCALAR, 1, 41, "content", nullptr},
       {MAP, 7, 42, "head_fields", "http_headerfield"}}}},
    {"http_headerfield",
     {http_headerfield_layout,
      {{SCALAR, 8, 0, "Fieldname", nullptr},
       {SCALAR, 8, 8, "Fieldcontent", nullptr},
       {SCALAR, 21, 16, "Fieldcontent_type", nullptr},
       {SCALAR, 21, 24, "Fieldcontent_proc", nullptr},
       {MAP, 7, 32, "Field_proc_parameters", "http_headerfield_params"}}}},
    {"http_headerfield_params",
     {http_headerfield_params_layout,
      {{SCALAR, 21, 0, "Type", nullptr},
       {SCALAR, 8, 8, "Content_string", nullptr},
       {MAP, 8, 16, "Content_Maps", nullptr},
       {SCALAR, 21, 24, "Content_integer", nullptr}}}},
};

// The parts the server and host writers share; `host` and `log_config`
// differ between them.
Schemas server_part_schemas() {
    Schemas s = status_code_schemas;
    s["server_http"] = {nullptr,
                        {{SCALAR, 21, 0, "enabled", nullptr},
                         {SCALAR, 21, 8, "port", nullptr},
                         {SCALAR, 8, 16, "binding", nullptr},
                         {SCALAR, 21, 24, "max_clients", nullptr},
                         {SCALAR, 1, 32, "reuse", nullptr},
                         {SCALAR, 21, 33, "thread_id", nullptr}}};
    s["server_https"] = {nullptr,
                         {{SCALAR, 21, 0, "enabled", nullptr},
                          {SCALAR, 21, 8, "port", nullptr},
                          {SCALAR, 8, 16, "binding", nullptr},
                          {SCALAR, 21, 24, "max_clients", nullptr},
                          {SCALAR, 1, 32, "reuse", nullptr},
                          {SCALAR, 8, 33, "CA", nullptr},
                          {SCALAR, 8, 41, "Certs", nullptr},
                          {SCALAR, 8, 49, "key", nullptr},
                          {SCALAR, 8, 57, "key_pass", nullptr},
                          {SCALAR, 21, 65, "thread_id", nullptr}}};
    s["server_cache"] = {nullptr,
                         {{SCALAR, 21, 0, "time", nullptr},
                          {SCALAR, 21, 8, "maxsize", nullptr},
                          {SCALAR, 21, 16, "current", nullptr},
                          {SCALAR, 21, 24, "enable", nullptr}}};
    s["memory"] = {nullptr,
                   {{SCALAR, 21, 0, "MaxFileSize", nullptr},
                    {SCALAR, 21, 8, "DefaultBlockSize", nullptr}}};
    return s;
}

// The host record from its `log` on, whose offsets follow that writer's
// log_config.
std::vector<SchemaMember> host_members(int32_t log_size) {
    const int32_t mem = 154 + log_size;
    return {{SCALAR, 8, 0, "description", nullptr},
            {SCALAR, 7, 8, "http", "server_http"},
            {SCALAR, 7, 49, "https", "server_https"},
            {SCALAR, 7, 122, "cache", "server_cache"},
            {SCALAR, 7, 154, "log", "log_config"},
            {SCALAR, 7, mem, "mem", "memory"},
            {SCALAR, 8, mem + 16, "defaultfile", nullptr},
            {SCALAR, 8, mem + 24, "basedir", nullptr},
            {MAP, 7, mem + 32, "status", "http_status_codes"}};
}

Schemas server_config_schemas() {
    Schemas s = server_part_schemas();
    s["server"] = {ANY_LAYOUT,
                   {{MAP, 7, 0, "hosts", "host"},
                    {MAP, 7, 8, "status", "http_status_codes"},
                    {MAP, 7, 16, "config_file", "config_loader"},
                    {SCALAR, 7, 24, "log", "log_config"},
                    {SCALAR, 7, 88, "mem", "memory"},
                    {SCALAR, 21, 104, "global_max_cli_threads", nullptr},
                    {SCALAR, 21, 112, "global_max_cli_memory", nullptr},
                    {SCALAR, 8, 120, "version", nullptr},
                    {SCALAR, 8, 128, "identifikation", nullptr},
                    {SCALAR, 21, 136, "type", nullptr}}};
    s["host"] = {ANY_LAYOUT, host_members(64)};
    s["log_config"] = {nullptr,
                       {{SCALAR, 8, 0, "DebuglogUUID", nullptr},
                        {SCALAR, 21, 8, "Debugdisable", nullptr},
                        {SCALAR, 8, 16, "Accesslog", nullptr},
                        {SCALAR, 8, 24, "AccesslogUUID", nullptr},
                        {SCALAR, 8, 32, "Errorlog", nullptr},
                        {SCALAR, 8, 40, "ErrorlogUUID", nullptr},
                        {SCALAR, 8, 48, "Cachelog", nullptr},
                        {SCALAR, 8, 56, "CachelogUUID", nullptr}}};
    s["config_loader"] = {ANY_LAYOUT,
                          {{SCALAR, 8, 0, "name", nullptr}, {SCALAR, 8, 8, "type", nullptr}}};
    return s;
}

Schemas host_config_schemas() {
    Schemas s = server_part_schemas();
    s["host"] = {ANY_LAYOUT, host_members(72)};
    s["log_config"] = {nullptr,
                       {{SCALAR, 8, 0, "DebuglogUUID", nullptr},
                        {SCALAR, 8, 8, "DebuglogFile", nullptr},
                        {SCALAR, 21, 16, "Debugdisable", nullptr},
                        {SCALAR, 8, 24, "AccesslogFile", nullptr},
                        {SCALAR, 8, 32, "AccesslogUUID", nullptr},
                        {SCALAR, 8, 40, "ErrorlogFile", nullptr},
                        {SCALAR, 8, 48, "ErrorlogUUID", nullptr},
                        {SCALAR, 8, 56, "CachelogFile", nullptr},
                        {SCALAR, 8, 64, "CachelogUUID", nullptr}}};
    return s;
}

// Walks `schema` and every schema it refers to, checking each against its
// table; `reached` collects the record names walked.
void check_schema(const RecordSchema* schema, const Schemas& tables,
                  std::set<std::string>& reached) {
    SchemaCursor c;
    schema_begin(&c, nullptr, schema);
    const std::string record = c.record_name;
    SCOPED_TRACE(record);
    if (!reached.insert(record).second) return;
    auto table = tables.find(record);
    ASSERT_NE(table, tables.end());
    EXPECT_STREQ(c.second_name, "");
    const void* layout = table->second.layout;
    if (layout == ANY_LAYOUT)
        EXPECT_NE(c.layout_ref, 0u);
    else
        EXPECT_EQ(c.layout_ref, reinterpret_cast<uint64_t>(layout));
    for (const SchemaMember& m : table->second.members) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(schema_next(&c), 1);
        EXPECT_STREQ(c.member_name, m.name);
        EXPECT_EQ(int{c.kind}, int{m.kind});
        EXPECT_EQ(int{c.type}, int{m.type});
        EXPECT_EQ(int{c.flag}, 0);
        EXPECT_EQ(c.offset, m.offset);
        if (!m.nested) {
            EXPECT_EQ(c.nested, nullptr);
            continue;
        }
        ASSERT_NE(c.nested, nullptr);
        SchemaCursor nested;
        schema_begin(&nested, nullptr, c.nested);
        EXPECT_STREQ(nested.record_name, m.nested);
        check_schema(c.nested, tables, reached);
    }
    EXPECT_EQ(schema_next(&c), 0);
}

TEST(Writers, BoundSchemasMatchTheirRecords) {
    const Schemas tables[] = {status_code_schemas, server_config_schemas(),
                              host_config_schemas()};
    for (size_t i = 0; i < std::size(writers); ++i) {
        const Writer& w = writers[i];
        SCOPED_TRACE(w.name);
        w.start->bind_schemas();
        std::set<std::string> reached;
        check_schema(w.schema, tables[i], reached);
        EXPECT_EQ(reached.size(), tables[i].size());
    }
}

TEST(Writers, WriteTheirFileAndReplaceItOnASecondRun) {
    DevNull null;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Tree tree(Tree::cfg_and_hosts);
        // A longer file already there must be replaced, not overwritten in place.
        write_file(tree.path(w.output), std::string(5000, 'x'));
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            Outcome o = run_program(w, tree, null.fd);
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.console, w.console);
            EXPECT_EQ(read_file(tree.path(w.output)), golden(w));
        }
    }
}

std::string opening_line(const Writer& w) {
    const std::string lines = w.console;
    return lines.substr(0, lines.find('\n') + 1);
}

// The one outcome of a failed run: only the opening line, one line on
// standard error naming the file (and `cause` when given), status 1, and
// the tree exactly as it was before.
void expect_failure(const Writer& w, const Outcome& o, const Snapshot& before, const Tree& tree,
                    const char* cause = nullptr) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.console, opening_line(w));
    const std::string prefix = std::string(program_name(w)) + ": cannot write ../" + w.output + ": ";
    EXPECT_EQ(o.errors.rfind(prefix, 0), 0u) << o.errors;
    EXPECT_EQ(count_lines(o.errors), 1) << o.errors;
    if (cause != nullptr) {
        EXPECT_EQ(o.errors, prefix + cause + "\n");
    }
    EXPECT_EQ(snapshot(tree), before);
}

// The one outcome of a run that succeeded: both lines, nothing on standard
// error, status 0, and the tree as before but for the file `written` (the
// target, or the file a link names), which holds the golden bytes.
void expect_success(const Writer& w, const Outcome& o, Snapshot before, const Tree& tree,
                    const std::string& written, const char* mode = "420 ") {
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.console, w.console);
    EXPECT_EQ(o.errors, "");
    const std::string key = "/" + written;
    const std::string kept = before.count(key) ? before[key].substr(0, before[key].find(' ') + 1) : mode;
    before[key] = kept + "file " + golden(w);
    EXPECT_EQ(snapshot(tree), before);
}

TEST(Writers, FailingTargetsLeaveEverythingAsItWas) {
    DevNull null;
    const std::string old = "the old configuration\n";
    // Whoever may open a read-only file for writing (root) may replace it.
    Tree probe(Tree::cfg_only);
    write_file(probe.path("cfg/probe"), old);
    ::chmod(probe.path("cfg/probe").c_str(), 0444);
    const int probe_fd = ::open(probe.path("cfg/probe").c_str(), O_WRONLY);
    const bool read_only_writable = probe_fd >= 0;
    if (probe_fd >= 0) ::close(probe_fd);

    struct Case {
        const char* name;
        Tree::Shape shape;
        void (*arrange)(const std::string& target, const std::string& old);
        void (*prepare)();
        const char* cause;  // null: the run may succeed
    };
    const Case cases[] = {
        {"missing cfg", Tree::no_cfg, nullptr, nullptr, "No such file or directory"},
        {"target a directory", Tree::cfg_and_hosts,
         [](const std::string& target, const std::string&) { ::mkdir(target.c_str(), 0755); },
         nullptr, "Is a directory"},
        {"symlink to /dev/full", Tree::cfg_and_hosts,
         [](const std::string& target, const std::string&) { ASSERT_EQ(::symlink("/dev/full", target.c_str()), 0); },
         nullptr, "No space left on device"},
        {"file size limit 1000", Tree::cfg_and_hosts,
         [](const std::string& target, const std::string& old) { write_file(target, old); },
         [] {
             const rlimit limit{1000, 1000};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         "File too large"},
        {"read-only file", Tree::cfg_and_hosts,
         [](const std::string& target, const std::string& old) {
             write_file(target, old);
             ::chmod(target.c_str(), 0444);
         },
         nullptr, read_only_writable ? nullptr : "Permission denied"},
    };
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            Tree tree(c.shape);
            if (c.arrange) c.arrange(tree.path(w.output), old);
            const Snapshot before = snapshot(tree);
            Outcome o = run_program(w, tree, null.fd, {}, c.prepare);
            // The limit only stops files longer than it.
            const bool fits = c.prepare != nullptr && w.bytes <= 1000;
            if (c.cause == nullptr || fits) {
                expect_success(w, o, before, tree, w.output);
            } else {
                expect_failure(w, o, before, tree, c.cause);
            }
        }
    }
    // With cfg present only the host file's directory is missing.
    Tree tree(Tree::cfg_only);
    const Snapshot before = snapshot(tree);
    expect_failure(writers[2], run_program(writers[2], tree, null.fd), before, tree,
                   "No such file or directory");
}

TEST(Writers, ReplacementKeepsModeAndLinks) {
    DevNull null;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Tree tree(Tree::cfg_and_hosts);
        ::mkdir(tree.path("elsewhere").c_str(), 0755);
        // The target is a relative link to a file elsewhere, mode 0600.
        const std::string depth = std::string(w.output).rfind("cfg/hosts/", 0) == 0 ? "../../" : "../";
        write_file(tree.path("elsewhere/real.xml"), "old");
        ::chmod(tree.path("elsewhere/real.xml").c_str(), 0600);
        ASSERT_EQ(::symlink((depth + "elsewhere/real.xml").c_str(), tree.path(w.output).c_str()), 0);
        Snapshot before = snapshot(tree);
        expect_success(w, run_program(w, tree, null.fd), before, tree, "elsewhere/real.xml");
        // A new file gets 0666 less the umask.
        Tree fresh(Tree::cfg_and_hosts);
        before = snapshot(fresh);
        Outcome o = run_program(w, fresh, null.fd, {}, [] { ::umask(027); });
        expect_success(w, o, before, fresh, w.output, "416 ");  // 0640
    }
}

// Standard streams closed or going nowhere change nothing of the file.
TEST(Writers, AConsoleThatIsGoneDoesNotStopTheWork) {
    struct Case {
        const char* name;
        void (*prepare)();
    } cases[] = {
        {"standard output closed", [] { ::close(1); }},
        {"all three closed", [] { ::close(0), ::close(1), ::close(2); }},
        {"pipe without reader",
         [] {
             int ends[2];
             if (::pipe(ends) != 0) ::_exit(125);
             ::close(ends[0]);
             ::dup2(ends[1], 1);
             ::close(ends[1]);
         }},
    };
    DevNull null;
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            Tree tree(Tree::cfg_and_hosts);
            Outcome o = run_program(w, tree, null.fd, {}, c.prepare);
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.console, "");
            EXPECT_EQ(read_file(tree.path(w.output)), golden(w));
            EXPECT_EQ(tree.listing().size(), 5u) << "no stray files";
        }
    }
}

// -o writes another path exactly as the fixed one, and "-" standard output,
// with the console lines moved to standard error.
TEST(Writers, OutputOptionWritesThereInstead) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Tree tree(Tree::no_cfg);
        ::mkdir(tree.path("out").c_str(), 0755);
        Snapshot before = snapshot(tree);
        expect_success(w, run_with_arguments(w, tree, {"-o", "../out/new.xml"}), before, tree,
                       "out/new.xml");
        // A longer old file, named absolutely, is replaced.
        write_file(tree.path("out/old.xml"), std::string(5000, 'x'));
        before = snapshot(tree);
        expect_success(w, run_with_arguments(w, tree, {"--output=" + tree.path("out/old.xml")}),
                       before, tree, "out/old.xml");

        before = snapshot(tree);
        const Outcome o = run_with_arguments(w, tree, {"-o", "-"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.console, golden(w));
        EXPECT_EQ(o.errors, w.console);
        EXPECT_EQ(snapshot(tree), before);
    }
}

// --declare names the encoding in the first line and changes no other byte:
// UTF-16 (the default) gives the golden files, UTF-8 the true declaration,
// which xmllint and config-check read as the file is. "--" ends the options.
TEST(Writers, DeclarationOptionNamesTheEncodingOverTheSameBytes) {
    struct Case {
        std::vector<std::string> arguments;
        bool utf8;
        bool to_stdout;
    };
    const Case cases[] = {
        {{"--declare=UTF-8"}, true, false},
        {{"--declare", "utf-8", "-o", "../cfg/x.xml"}, true, false},
        {{"-o", "-", "--declare=UTF-8", "--"}, true, true},
        {{"--declare=UTF-16"}, false, false},
        {{"--declare=utf-16", "--"}, false, false},
        {{"--"}, false, false},
        {{"-o", "-", "--"}, false, true},
    };
    const std::string utf16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            std::string arguments;
            for (const std::string& a : c.arguments) arguments += " " + a;
            SCOPED_TRACE(w.name + arguments);
            Tree tree(Tree::cfg_and_hosts);
            const Outcome o = run_with_arguments(w, tree, c.arguments);
            EXPECT_EQ(o.status, 0) << o.errors;
            const bool fixed = c.arguments[0] != "-o" && c.arguments.size() < 4;
            const std::string file = c.to_stdout ? "" : tree.path(fixed ? w.output : "cfg/x.xml");
            const std::string bytes = c.to_stdout ? o.console : read_file(file).value_or("");
            std::string expected = golden(w);
            ASSERT_EQ(expected.rfind(utf16, 0), 0u);
            if (c.utf8) expected.replace(0, utf16.size(), utf8);
            EXPECT_EQ(bytes, expected);
            if (c.to_stdout) continue;
            // As the file is, with no override of its encoding.
            const Outcome xmllint = run_command({"xmllint", "--noout", file});
            EXPECT_EQ(xmllint.status, c.utf8 ? 0 : 1) << xmllint.console;
            const Outcome check = run_command({CONFIG_CHECK_PATH, file});
            EXPECT_EQ(check.status, 0);
            EXPECT_EQ(check.console, "");
        }
    }
}

// -o with a name of 255 bytes (NAME_MAX) or a path of 4,090 bytes, new or
// replacing an old file: written like any other, with nothing left beside.
TEST(Writers, OutputOptionTakesNamesAndPathsAtTheLimits) {
    struct Case {
        size_t name_length;
        size_t path_length;  // 0: the name in out/
        bool old;
    };
    const Case cases[] = {
        {255, 0, false}, {255, 0, true}, {248, 0, true}, {12, 4090, false}, {255, 4090, true},
    };
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << w.name << ", name " << c.name_length << ", path "
                                              << c.path_length << (c.old ? ", old file" : ""));
            Tree tree(Tree::no_cfg);
            const std::string out = tree.path("out");
            ::mkdir(out.c_str(), 0755);
            const std::string target = c.path_length == 0 ? out + "/" + std::string(c.name_length, 'n')
                                                          : long_path(out, c.path_length, c.name_length);
            ASSERT_FALSE(target.empty());
            if (c.old) write_file(target, "old");
            const Outcome o = run_with_arguments(w, tree, {"-o", target});
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.errors, "");
            EXPECT_EQ(o.console, w.console);
            EXPECT_EQ(read_file(target), golden(w));
            const std::string parent = target.substr(0, target.rfind('/'));
            EXPECT_EQ(directory_names(parent), std::set<std::string>{target.substr(parent.size() + 1)});
        }
    }
}

// Failures keep their contract: only the opening line, one line naming the
// target as given, status 1, nothing changed.
TEST(Writers, OutputOptionFailuresLeaveEverythingAsItWas) {
    struct Case {
        std::vector<std::string> arguments;
        void (*prepare)();
        const char* line;  // on standard error after the opening line
    };
    const Case cases[] = {
        {{"-o", "../missing/new.xml"}, nullptr,
         "cannot write ../missing/new.xml: No such file or directory\n"},
        {{"-o../out"}, nullptr, "cannot write ../out: Is a directory\n"},
        {{"--declare=UTF-8", "-o../out", "--"}, nullptr, "cannot write ../out: Is a directory\n"},
        // Files are opened by their UTF-8 names: this one would open another.
        {{"-o", "../out/\xff.xml"}, nullptr,
         "cannot write ../out/\xff.xml: Invalid or incomplete multibyte or wide character\n"},
        {{"-o", "-"},
         [] {
             const int full = ::open("/dev/full", O_WRONLY);
             if (full < 0 || ::dup2(full, 1) < 0) ::_exit(125);
         },
         "cannot write standard output: No space left on device\n"},
        // Not the /dev/null the start-up puts in its place.
        {{"--output", "-"}, [] { ::close(1); }, "cannot write standard output: Bad file descriptor\n"},
    };
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " " + c.line);
            Tree tree(Tree::cfg_and_hosts);
            ::mkdir(tree.path("out").c_str(), 0755);
            const Snapshot before = snapshot(tree);
            const Outcome o = run_with_arguments(w, tree, c.arguments, c.prepare);
            EXPECT_EQ(o.status, 1);
            const bool on_stdout = c.arguments.back() == "-";
            EXPECT_EQ(o.console, on_stdout ? "" : opening_line(w));
            EXPECT_EQ(o.errors, (on_stdout ? opening_line(w) : "") + program_name(w) + ": " + c.line);
            EXPECT_EQ(snapshot(tree), before);
        }
    }
}

bool same_mode(const termios& a, const termios& b) {
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(Writers, RunOnATerminalAndLeaveItAsItWas) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios before;
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);
    ASSERT_TRUE((before.c_lflag & ECHO) && (before.c_lflag & ICANON));

    // All three one after another on the same terminal.
    Tree tree(Tree::cfg_and_hosts);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Outcome o = run_program(w, tree, terminal);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.console, w.console);
        EXPECT_EQ(read_file(tree.path(w.output)), golden(w));
        termios after;
        ASSERT_EQ(::tcgetattr(terminal, &after), 0);
        EXPECT_TRUE(same_mode(before, after));
        EXPECT_TRUE((after.c_lflag & ECHO) && (after.c_lflag & ICANON));
    }
    ::close(terminal);
    ::close(master);
}

TEST(Writers, UnderAGermanLocaleFilesAreTheSameAndFailuresSpeakGerman) {
    Tree locales(Tree::no_cfg);
    const std::string locale_dir = locales.root + "/de_DE.UTF-8";
    Outcome made = run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", locale_dir});
    ASSERT_TRUE(exists(locale_dir + "/LC_NUMERIC"))
        << "localedef could not create de_DE.UTF-8: " << made.console;

    // The locale must really use a comma, or the test shows nothing. Checked
    // in a child, so that this process's environment stays as it is.
    DevNull null;
    Outcome comma = run_child("/", null.fd, [&] {
        ::setenv("LOCPATH", locales.root.c_str(), 1);
        locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
        ::_exit(german && std::strcmp(::nl_langinfo_l(RADIXCHAR, german), ",") == 0 ? 0 : 1);
    });
    ASSERT_EQ(comma.status, 0) << "de_DE.UTF-8 has no comma as its decimal separator";

    const std::vector<std::string> german_env = {"LOCPATH=" + locales.root, "LC_ALL=de_DE.UTF-8",
                                                 "LANG=de_DE.UTF-8"};
    Tree tree(Tree::cfg_and_hosts);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Outcome o = run_program(w, tree, null.fd, german_env);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.console, w.console);
        EXPECT_EQ(read_file(tree.path(w.output)), golden(w));
    }

    // A failure names its cause in the environment's language, though the
    // messages are loaded only once the run has failed.
    Outcome german = run_child("/", null.fd, [&] {
        for (const std::string& assignment : german_env)
            ::putenv(const_cast<char*>(assignment.c_str()));
        std::setlocale(LC_ALL, "");
        std::fputs(std::strerror(ENOENT), stdout);
        std::fflush(stdout);
        ::_exit(0);
    });
    ASSERT_NE(german.console, "No such file or directory")
        << "no German system messages (Debian package libc-l10n)";
    Tree missing(Tree::no_cfg);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const Snapshot before = snapshot(missing);
        expect_failure(w, run_program(w, missing, null.fd, german_env), before, missing,
                       german.console.c_str());
    }
}

// Runs `body` in a child (like run_child) and returns the number it sends
// with `send_count`.
int count_fd = -1;
void send_count(int64_t n) {
    if (::write(count_fd, &n, sizeof n) != sizeof n) ::_exit(125);
}
int64_t count_in_child(const Tree& tree, const std::function<void()>& body) {
    int counted[2];
    if (::pipe(counted) != 0) std::abort();
    count_fd = counted[1];
    DevNull null;
    run_child(tree.bin(), null.fd, [&] {
        ::close(counted[0]);
        body();
    });
    ::close(counted[1]);
    int64_t n = -1;
    if (::read(counted[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = -1;
    ::close(counted[0]);
    return n;
}

// A writer's run in a child of this process: start-up, its data, then the
// write step with its allocation `fail_at` made to fail (none when negative).
Outcome run_in_child(const Writer& w, const Tree& tree, int64_t fail_at) {
    DevNull null;
    return run_child(tree.bin(), null.fd, [&] {
        start_as_program(w);
        w.fill();
        if (fail_at >= 0) heap_fail_at(fail_at, false);
        w.write();
    });
}

TEST(Writers, WorkFunctionsMatchThePrograms) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Tree tree(Tree::cfg_and_hosts);
        Outcome o = run_in_child(w, tree, -1);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.console, w.console);
        EXPECT_EQ(read_file(tree.path(w.output)), golden(w));
    }
}

TEST(Writers, FailedDocumentFailsTheRun) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Tree tree(Tree::cfg_and_hosts);
        write_file(tree.path(w.output), "old");
        // The write step starts by creating the document; its last allocation
        // (the document object, after the root node) is the one to fail.
        static int64_t base;
        int64_t creating = count_in_child(tree, [&] {
            program_start(*w.start);
            w.fill();
            base = heap_request_count();
            xml_create_document(0);
            send_count(heap_request_count() - base);
            ::_exit(0);
        });
        ASSERT_GT(creating, 0);
        const Snapshot before = snapshot(tree);
        expect_failure(w, run_in_child(w, tree, creating - 1), before, tree, "out of memory");
    }
}

// Shutdown releases the global record after the files are closed (its
// packed pointers would otherwise look lost to leak checkers), and only once.
TEST(Writers, ShutdownReleasesTheGlobalRecordOnce) {
    Tree tree(Tree::cfg_and_hosts);
    DevNull null;
    Outcome o = run_child(tree.bin(), null.fd, [] {
        // The host record holds strings of its own, which a second release
        // would free twice.
        program_start(hostconfig::start);
        hostconfig::fill_host_config();
        bool had_map = hostconfig::host_config.status.get() != nullptr;
        runtime_shutdown();
        bool released = hostconfig::host_config.status.get() == nullptr;
        runtime_shutdown();
        ::_exit(had_map && released ? 0 : 1);
    });
    EXPECT_EQ(o.status, 0);
}

// Every heap request of a whole run, one at a time, made to fail, with and
// without an old file: the run either succeeds exactly or fails leaving the
// tree as it was (under the sanitizers: without a report either way).
TEST(Writers, EveryFailedAllocationGivesAllOrNothing) {
    DevNull null;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        static int64_t base;
        Tree probe(Tree::cfg_and_hosts);
        int64_t total = count_in_child(probe, [&] {
            base = heap_request_count();
            std::atexit([] { send_count(heap_request_count() - base); });
            start_as_program(w);
            w.fill();
            w.write();
        });
        ASSERT_GT(total, 0);
        // Several runs at a time, each in its own tree: a forked run is slow
        // under the sanitizers.
        struct Run {
            int64_t n;
            bool old;
            std::unique_ptr<Tree> tree;
            Snapshot before;
            Child child;
        };
        std::deque<Run> running;
        int failures = 0;
        auto finish_oldest = [&] {
            Run& r = running.front();
            SCOPED_TRACE(::testing::Message() << "request " << r.n << " of " << total
                                              << (r.old ? ", old file" : ", no file"));
            Outcome o = finish_child(r.child);
            if (o.status == 0) {
                expect_success(w, o, r.before, *r.tree, w.output);
            } else {
                ++failures;
                expect_failure(w, o, r.before, *r.tree, "out of memory");
            }
            running.pop_front();
        };
        for (int64_t n = 0; n < total && !::testing::Test::HasFailure(); ++n) {
            for (bool old : {false, true}) {
                Run r{n, old, std::make_unique<Tree>(Tree::cfg_and_hosts), {}, {}};
                if (old) write_file(r.tree->path(w.output), "old");
                r.before = snapshot(*r.tree);
                r.child = start_child(r.tree->bin(), null.fd, [&] {
                    heap_fail_at(n, false);
                    start_as_program(w);
                    w.fill();
                    w.write();
                });
                running.push_back(std::move(r));
                if (running.size() >= 12) finish_oldest();
            }
        }
        while (!running.empty()) finish_oldest();
        EXPECT_GT(failures, 0);
    }
}

// A writer loads no expat, which it never calls, and binds every symbol at
// start.
TEST(Writers, LoadNoExpatAndBindAtStart) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Outcome dynamic = run_command({"readelf", "-d", "-W", w.program});
        ASSERT_EQ(dynamic.status, 0) << dynamic.console;
        EXPECT_NE(dynamic.console.find("[libc.so.6]"), std::string::npos) << dynamic.console;
        EXPECT_EQ(dynamic.console.find("libexpat"), std::string::npos) << dynamic.console;
        EXPECT_NE(dynamic.console.find("BIND_NOW"), std::string::npos) << dynamic.console;
    }
}

TEST(Writers, NoStaticConstructors) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        Outcome symbols = run_command({"nm", "-C", w.program});
        ASSERT_EQ(symbols.status, 0) << symbols.console;
        EXPECT_NE(symbols.console.find(" main"), std::string::npos);
        EXPECT_EQ(symbols.console.find("_GLOBAL__sub_I_"), std::string::npos) << symbols.console;
    }
}

}  // namespace

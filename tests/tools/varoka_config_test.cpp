// varoka-config run as a process on copies of the written files and of
// hand-edited variants: edits change only the value's bytes, refusals leave
// the file whole (same bytes, same inode), twenty edits at once all land, and
// every failed heap request of a set leaves the old file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/sized_block.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"
#include "support/temp_files.h"
#include "tools/varoka-config/config_edit.h"

namespace {

namespace fs = std::filesystem;

// The test's paths are ASCII, which TempFiles' reader takes unit by unit.
std::string read_all(const fs::path& path) { return TempFiles::read_all(path.u16string()); }

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string data(const char* name) { return read_all(fs::path(VAROKA_TEST_DATA) / name); }

const std::string host = data("default_host.xml");
const std::string server = data("default_http_config.xml");
const std::string codes = data("default_http_status_codes.xml");

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// `text` with its one occurrence of `from` replaced (the test fails when there is not exactly one).
std::string replace_once(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at == std::string::npos) return text;
    std::string out = text;
    out.replace(at, from.size(), to);
    return out;
}

// Hand-edited forms of a written file.
struct Variant {
    const char* name;
    std::string (*make)(const std::string&);
};
const Variant variants[] = {
    {"as written", [](const std::string& t) { return t; }},
    {"CR LF", [](const std::string& t) { return replace_all(t, "\n", "\r\n"); }},
    {"tabs", [](const std::string& t) { return replace_all(replace_all(t, "\n    ", "\n\t\t"), "\n  ", "\n\t"); }},
    {"comments and blank lines",
     [](const std::string& t) {
         std::string out = replace_once(t, "?>\n", "?>\n<!-- kept -->\n");
         const size_t root_end = out.find('>', out.find("-->") + 4);
         out.insert(root_end + 1, "\n\n  <!-- a note, & more -->\n");
         return out + "<!-- trailer -->\n";
     }},
    {"references and single quotes",
     [](const std::string& t) {
         std::string out = replace_all(replace_all(t, "key=\"", "key='"), "\">\n", "'>\n");
         for (const auto& [from, to] : {std::pair<const char*, const char*>{"127.0.0.1</binding>", "127.0.0&#46;1</binding>"},
                                        {"Varoka Webserver", "Varoka&#32;Webserver"},
                                        {"404 Not Found</header>", "404 Not&#x20;Found</header>"}}) {
             const size_t at = out.find(from);
             if (at != std::string::npos) out.replace(at, std::strlen(from), to);
         }
         return out;
     }},
    {"members reordered",
     [](const std::string& t) {
         // The last two members (or entries) of the root swap places.
         auto opening_before = [&](size_t at) {
             do at = t.rfind("\n  <", at - 1);
             while (t[at + 4] == '/');
             return at;
         };
         const size_t close = t.rfind("\n</");
         const size_t second = opening_before(close);
         const size_t first = opening_before(second);
         return t.substr(0, first) + t.substr(second, close - second) + t.substr(first, second - first) +
                t.substr(close);
     }},
};

struct Outcome {
    std::string out, err;
    int status;
};

class VarokaConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varoka_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name, const std::string& bytes) {
        write_all(dir / name, bytes);
        return dir / name;
    }

    // The program with standard input from `input` (or /dev/null).
    Outcome run(const std::vector<std::string>& arguments, const std::string* input = nullptr,
                bool close_stdout = false) {
        const std::string err_path = dir / ".stderr";
        const std::string in_path = input ? std::string(dir / ".stdin") : "/dev/null";
        if (input) write_all(in_path, *input);
        const ChildResult child = run_in_child([&] {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open(in_path.c_str(), O_RDONLY);
            if (err < 0 || in < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0) return 126;
            if (close_stdout) close(1);
            std::vector<char*> argv{const_cast<char*>(VAROKA_CONFIG_PATH)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VAROKA_CONFIG_PATH, argv.data());
            return 127;
        });
        return {child.output, read_all(err_path), child.status};
    }

    int check(const fs::path& path) {
        const ChildResult child = run_in_child([&] {
            execl(CONFIG_CHECK_PATH, CONFIG_CHECK_PATH, path.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        return child.status;
    }

    fs::path dir;
};

// The files of a test's directory besides the test's own (a temporary file
// left behind would count).
int files_in(const fs::path& dir) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        files += name != ".stderr" && name != ".stdin" && name != ".count";
    }
    return files;
}

bool bare_line_feeds(const std::string& text) {
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
        if (at == 0 || text[at - 1] != '\r') return true;
    return false;
}

ino_t inode(const fs::path& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? s.st_ino : 0;
}

struct Edit {
    const std::string* base;
    const char* path;
    const char* value;
    const char* before;  // the bytes of the old value's element
    const char* after;   // and of the new
};
const Edit edits[] = {
    {&host, "host/http/port", "80", "<port>8080</port>", "<port>80</port>"},
    {&host, "host/description", "A & <B>", "<description>Default Server</description>",
     "<description>A &amp; &lt;B&gt;</description>"},
    {&host, "host/https/key_pass", "pw", "<key_pass/>", "<key_pass>pw</key_pass>"},
    {&host, "host/mem/MaxFileSize", "-5", "<MaxFileSize>524288</MaxFileSize>", "<MaxFileSize>-5</MaxFileSize>"},
    {&server, "server/config_file/element[@key=\"hosts_dir\"]/name", "/etc/varoka/hosts/",
     "<name>cfg/server/</name>", "<name>/etc/varoka/hosts/</name>"},
    {&server, "server/version", "", "<version>V0.9</version>", "<version/>"},
    {&codes, "map/element[@key=\"404\"]/message", "Nothing here", "<message>404 Not Found</message>",
     "<message>Nothing here</message>"},
    {&codes, "map/element[@key=\"500\"]/template", "0",
     "<message>500 Internal Server Error</message>\n    <message_body/>\n    <template>1</template>",
     "<message>500 Internal Server Error</message>\n    <message_body/>\n    <template>0</template>"},
};

TEST_F(VarokaConfig, SetChangesOnlyTheValueAndResetBringsBackTheDefault) {
    for (const Variant& v : variants) {
        for (const Edit& e : edits) {
            SCOPED_TRACE(std::string(v.name) + ": " + e.path);
            const std::string before = v.make(*e.base);
            // The variant's own line ends and indentation, around the same elements.
            const std::string after = v.make(replace_once(*e.base, e.before, e.after));
            const fs::path f = file("f.xml", before);
            Outcome o = run({"set", f, std::string(e.path) + "=" + e.value});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_all(f), after);
            EXPECT_EQ(check(f), 0);
            o = run({"get", f, e.path});
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, std::string(e.value) + "\n");
            o = run({"changed", f});
            EXPECT_EQ(o.out.rfind(std::string(e.path) + " = ", 0), 0u) << o.out;
            EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
            o = run({"reset", f, e.path});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_all(f), before);
        }
    }
}

TEST_F(VarokaConfig, AMemberLeftOutIsAddedAtItsPlaceAsItsSiblingsAre) {
    struct Case {
        const std::string* base;
        const char* original;  // bytes of the written file
        const char* without;   // the same with the member left out
        const char* path;
        const char* value;
        const char* expected;  // what the edit puts in the original's place
    } cases[] = {
        {&host, "    <port>8080</port>\n", "", "host/http/port", "81", "    <port>81</port>\n"},
        {&host, "  <description>Default Server</description>\n", "", "host/description", "D",
         "  <description>D</description>\n"},
        {&host, "<key_pass/>\n    <thread_id>0</thread_id>", "<key_pass/>", "host/https/thread_id", "3",
         "<key_pass/>\n    <thread_id>3</thread_id>"},
        {&host,
         "  <mem>\n    <MaxFileSize>524288</MaxFileSize>\n    <DefaultBlockSize>65536</DefaultBlockSize>\n  </mem>\n",
         "", "host/mem/DefaultBlockSize", "4096", "  <mem>\n    <DefaultBlockSize>4096</DefaultBlockSize>\n  </mem>\n"},
        {&host, "<time>120</time>\n    <maxsize>1</maxsize>\n    <current>0</current>\n    <enable>0</enable>\n  </cache>",
         "</cache>", "host/cache/current", "7", "<current>7</current>\n  </cache>"},
        {&server, "  <type>0</type>\n", "", "server/type", "2", "  <type>2</type>\n"},
    };
    for (const Variant& v : {variants[0], variants[1], variants[2]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.path);
            const fs::path f = file("f.xml", v.make(replace_once(*c.base, c.original, c.without)));
            EXPECT_EQ(run({"get", f, c.path}).status, 0);
            const Outcome o = run({"set", f, std::string(c.path) + "=" + c.value});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_all(f), v.make(replace_once(*c.base, c.original, c.expected)));
            EXPECT_EQ(check(f), 0);
        }
    }
}

TEST_F(VarokaConfig, RefusedEditsLeaveTheFileWhole) {
    const std::string broken = "<?xml version=\"1.0\"?>\n<host><http></host>\n";
    struct Case {
        std::string text;
        std::vector<std::string> arguments;  // after the command, FILE first
        const char* message;
    } cases[] = {
        {host, {"set", "F", "host/http/port=80x"}, "{F}:7:11: error: host/http/port: \"80x\" is not an integer"},
        {host, {"set", "F", "host/http/reuse=300"}, "host/http/reuse: \"300\" is out of range"},
        {host, {"set", "F", "host/http/port=70000000000000000000"}, "out of range for a signed 64-bit integer"},
        {host, {"set", "F", "host/http/prt=1"}, "{F}: error: host/http/prt: \"http\" has no member \"prt\""},
        {host, {"set", "F", "host/http=1"}, "\"http\" holds members, not a value"},
        {host, {"set", "F", "server/type=1"}, "does not start at the file's root element <host>"},
        {host, {"set", "F", "host/http/port=1", "host/cache/time=x"}, "host/cache/time: \"x\" is not an integer"},
        {host, {"set", "F", "host/description=a\001b"}, "not UTF-8 text that XML can hold"},
        {host, {"set", "F", "host/description"}, "not PATH=VALUE"},
        {codes, {"set", "F", "map/element[@key=\"999\"]/message=x"}, "has no entry with the key \"999\""},
        {codes, {"add", "F", "map", "404"}, "has an entry with the key \"404\" already"},
        {codes, {"add", "F", "map", "418", "template=yes"}, "\"yes\" is not an integer"},
        {codes, {"remove", "F", "map", "418"}, "has no entry with the key \"418\""},
        {codes, {"reset", "F", "map/element[@key=\"404\"]/nothing"}, "no default value"},
        {data("broken_host.xml"), {"set", "F", "host/http/port=1"}, "{F}:14:11: error: host/https/port: \"84430a\" is not an integer"},
        {broken, {"set", "F", "host/http/port=1"}, "{F}:2:15: error: mismatched tag"},
        {replace_once(host, "encoding=\"UTF-16\"", "encoding=\"ISO-8859-1\""), {"set", "F", "host/http/port=1"},
         "only UTF-8 files can be edited"},
        {host, {"get", "F", "host/http/nope"}, "{F}: error: host/http/nope: no value at this path"},
        {host, {"get", "F", "host/http"}, "host/http: holds members, not a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[2]);
        const fs::path f = file("f.xml", c.text);
        const ino_t before = inode(f);
        std::vector<std::string> arguments = c.arguments;
        arguments[1] = f;
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 1);
        // The message, once: a file with an error is refused before any edit.
        const std::string message = replace_all(c.message, "{F}", f.string());
        const size_t at = o.err.find(message);
        EXPECT_NE(at, std::string::npos) << o.err;
        if (at != std::string::npos) {
            EXPECT_EQ(o.err.find(message, at + 1), std::string::npos) << o.err;
        }
        EXPECT_EQ(read_all(f), c.text);
        EXPECT_EQ(inode(f), before);
    }
    EXPECT_EQ(files_in(dir), 1);
}

TEST_F(VarokaConfig, ChangedListsOnlyWhatDiffersFromTheDefaults) {
    for (const std::string* base : {&host, &server, &codes}) {
        const fs::path f = file("f.xml", *base);
        const Outcome o = run({"changed", f});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(run({"changed", "--format=json", f}).out, "{}\n");
    }
    const fs::path f = file("f.xml", host);
    ASSERT_EQ(run({"set", f, "host/http/port=8081", "host/https/key_pass=hidden"}).status, 0);
    EXPECT_EQ(run({"changed", f}).out, "host/http/port = 8081\nhost/https/key_pass = (set)\n");
    EXPECT_EQ(run({"changed", "--show-secrets", f}).out, "host/http/port = 8081\nhost/https/key_pass = hidden\n");
    EXPECT_EQ(run({"changed", "--format=json", f}).out,
              "{\n  \"host/http/port\": 8081,\n  \"host/https/key_pass\": \"(set)\"\n}\n");
    EXPECT_NE(run({"show", f}).out.find("host/https/key_pass = (set)\nhost/https/thread_id = 0\n"),
              std::string::npos);
    EXPECT_EQ(run({"get", f, "host/https/key_pass"}).out, "hidden\n");
    // A removed entry of the defaults is named as removed.
    const fs::path c = file("c.xml", codes);
    ASSERT_EQ(run({"remove", c, "map", "404"}).status, 0);
    EXPECT_EQ(run({"changed", c}).out, "map/element[@key=\"404\"] (removed)\n");
    EXPECT_EQ(run({"changed", "--format=json", c}).out, "{\n  \"map/element[@key=\\\"404\\\"]\": null\n}\n");
}

TEST_F(VarokaConfig, ShowAndDefaultsGiveEveryValueTyped) {
    for (const char* kind : {"status-codes", "server", "host"}) {
        SCOPED_TRACE(kind);
        const std::string& base = std::string(kind) == "host" ? host : std::string(kind) == "server" ? server : codes;
        const fs::path f = file("f.xml", base);
        const Outcome shown = run({"show", f});
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(run({"defaults", kind}).out, shown.out);
        EXPECT_EQ(run({"show", "--format=json", f}).out, run({"defaults", "--format", "json", kind}).out);
        EXPECT_EQ(run({"show", "-"}, &base).out, shown.out);
    }
    const Outcome json = run({"defaults", "--format=json", "host"});
    EXPECT_NE(json.out.find("\n  \"host/http/port\": 8080,\n"), std::string::npos);
    EXPECT_NE(json.out.find("\n  \"host/http/binding\": \"127.0.0.1\",\n"), std::string::npos);
    EXPECT_NE(json.out.find("\n  \"host/https/key_pass\": \"\",\n"), std::string::npos);
    // Every line of the text form is PATH = VALUE.
    std::istringstream lines(run({"show", file("s.xml", codes)}).out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_NE(line.find(" = "), std::string::npos) << line;
    EXPECT_EQ(count, 9 * 7);
}

TEST_F(VarokaConfig, AddThenRemoveGivesBackTheBytes) {
    struct Case {
        const std::string* base;
        const char* map;
        std::vector<std::string> values;
        const char* expect_path;
        const char* expect_value;
    } cases[] = {
        {&codes, "map", {"message=I'm a teapot", "template=0"}, "map/element[@key=\"K\"]/message", "I'm a teapot"},
        {&host, "host/status", {"header=x"}, "host/status/element[@key=\"K\"]/header", "x"},
        {&server, "server/config_file", {"name=n", "type=file"}, "server/config_file/element[@key=\"K\"]/type", "file"},
        {&server, "server/hosts", {"http/port=81"}, "server/hosts/element[@key=\"K\"]/http/port", "81"},
    };
    for (const Variant& v : variants) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(v.name) + ": " + c.map);
            const std::string before = v.make(*c.base);
            const fs::path f = file("f.xml", before);
            std::vector<std::string> arguments{"add", f, c.map, "a \"quoted\" & <key>"};
            arguments.insert(arguments.end(), c.values.begin(), c.values.end());
            Outcome o = run(arguments);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(check(f), 0);
            o = run({"get", f, replace_all(c.expect_path, "K", "a \"quoted\" & <key>")});
            EXPECT_EQ(o.out, std::string(c.expect_value) + "\n") << o.err;
            // The new entry has its siblings' line ends.
            if (std::string(v.name) == "CR LF") {
                EXPECT_FALSE(bare_line_feeds(read_all(f)));
            }
            o = run({"remove", f, c.map, "a \"quoted\" & <key>"});
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(read_all(f), before);
        }
    }
}

TEST_F(VarokaConfig, MapsInsideEntriesAreEditedAtEveryDepth) {
    const fs::path f = file("f.xml", codes);
    const std::string fields = "map/element[@key=\"404\"]/head_fields";
    const std::string parameters = fields + "/element[@key=\"Server\"]/Field_proc_parameters";
    const std::string contents = parameters + "/element[@key=\"p\"]/Content_Maps";
    struct Level {
        std::string map, key;
        std::vector<std::string> values;
    } levels[] = {
        {fields, "Server", {"Fieldname=Server", "Fieldcontent=varoka"}},
        {parameters, "p", {"Type=3"}},
        {contents, "k", {"=v"}},  // a map of texts: the entry is the value
    };
    for (const Level& l : levels) {
        SCOPED_TRACE(l.map);
        std::vector<std::string> arguments{"add", f, l.map, l.key};
        arguments.insert(arguments.end(), l.values.begin(), l.values.end());
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(check(f), 0);
    }
    EXPECT_EQ(run({"get", f, contents + "/element[@key=\"k\"]"}).out, "v\n");
    EXPECT_EQ(run({"get", f, parameters + "/element[@key=\"p\"]/Content_integer"}).out, "0\n");
    for (auto l = std::rbegin(levels); l != std::rend(levels); ++l)
        EXPECT_EQ(run({"remove", f, l->map, l->key}).status, 0);
    EXPECT_EQ(read_all(f), codes);
}

TEST_F(VarokaConfig, TwentyEditsAtOnceAllTakeEffect) {
    const fs::path f = file("f.xml", codes);
    const char* keys[] = {"200", "303", "400", "403", "404", "500", "501", "502", "503"};
    std::vector<std::string> paths;
    for (const char* member : {"message", "header"})
        for (const char* key : keys) paths.push_back(std::string("map/element[@key=\"") + key + "\"]/" + member);
    paths.push_back("map/element[@key=\"200\"]/file");
    paths.push_back("map/element[@key=\"303\"]/file");
    std::vector<pid_t> children;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string assignment = paths[i] + "=value " + std::to_string(i);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(VAROKA_CONFIG_PATH, VAROKA_CONFIG_PATH, "set", f.c_str(), assignment.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(run({"get", f, paths[i]}).out, "value " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(check(f), 0);
}

TEST_F(VarokaConfig, ALockIsWaitedForAndALockOfAKilledProcessIsNone) {
    const fs::path f = file("f.xml", host);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(f.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    Outcome o = run({"set", "--wait=0", f, "host/http/port=1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("another edit holds the file's lock; gave up after 0 seconds"), std::string::npos) << o.err;
    EXPECT_EQ(read_all(f), host);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    o = run({"set", "--wait=0", f, "host/http/port=1"});
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(VarokaConfig, TheFileKeepsItsModeAndItsLink) {
    const fs::path f = file("f.xml", host);
    chmod(f.c_str(), 0640);
    fs::create_symlink(f, dir / "link.xml");
    ASSERT_EQ(run({"set", dir / "link.xml", "host/http/port=1"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    EXPECT_EQ(read_all(f), replace_once(host, "<port>8080</port>", "<port>1</port>"));
    struct stat s {};
    ASSERT_EQ(stat(f.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0640u);
    // --dry-run checks and writes nothing.
    EXPECT_EQ(run({"set", "--dry-run", f, "host/http/port=2"}).status, 0);
    EXPECT_EQ(run({"set", "--dry-run", f, "host/http/port=x"}).status, 1);
    EXPECT_EQ(run({"get", f, "host/http/port"}).out, "1\n");
}

TEST_F(VarokaConfig, StandardInputAndOutput) {
    // "-" edits standard input onto standard output.
    Outcome o = run({"set", "-", "host/http/port=1"}, &host);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, replace_once(host, "<port>8080</port>", "<port>1</port>"));
    o = run({"get", "-", "host/http/port"}, &host);
    EXPECT_EQ(o.out, "8080\n");
    // A closed standard output is a failure where output is the result.
    const fs::path f = file("f.xml", host);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"get", f, "host/http/port"}, {"show", f}, {"defaults", "host"}, {"--version"},
          {"set", "-", "host/http/port=1"}}) {
        SCOPED_TRACE(arguments[0]);
        o = run(arguments, &host, true);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("standard output"), std::string::npos) << o.err;
    }
    // An edit of a file writes nothing there.
    o = run({"set", f, "host/http/port=2"}, nullptr, true);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_all(f), replace_once(host, "<port>8080</port>", "<port>2</port>"));
}

TEST_F(VarokaConfig, UsageErrorsAreStatusTwo) {
    const fs::path f = file("f.xml", host);
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"get", f}, {"get", f, "a", "b"}, {"set", f}, {"show"}, {"show", "--dry-run", f},
             {"set", "--format=json", f, "a=b"}, {"defaults", "nothing"}, {"remove", f, "map"},
             {"set", "--wait=x", f, "a=b"}, {"show", "--format=xml", f}}) {
        SCOPED_TRACE(arguments.empty() ? "" : arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("Try 'varoka-config --help'"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(read_all(f), host);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"set", "--help"}, {"show", f, "--help"}}) {
        const Outcome help = run(arguments);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("varoka-config set [--dry-run]"), std::string::npos);
    }
    // "--" ends the options: a key that starts with '-'.
    const fs::path c = file("c.xml", codes);
    EXPECT_EQ(run({"add", c, "--", "map", "-1", "message=minus one"}).status, 0);
    EXPECT_EQ(run({"get", c, "map/element[@key=\"-1\"]/message"}).out, "minus one\n");
}

TEST_F(VarokaConfig, AnEditKilledBeforeTheRenameLeavesTheOldFile) {
    const fs::path f = file("f.xml", host);
    const ino_t before = inode(f);
    const std::string path = f;
    const ChildResult child = run_in_child([&] {
        // Killed once the new bytes are written, before they are synced and renamed.
        file_replace_commit_hook = []() noexcept { raise(SIGKILL); };
        char* argv[] = {const_cast<char*>("varoka-config"), const_cast<char*>("set"), const_cast<char*>(path.c_str()),
                        const_cast<char*>("host/http/port=1"), nullptr};
        return varoka_config::run(4, argv);
    });
    EXPECT_EQ(child.status, -1);
    EXPECT_EQ(read_all(f), host);
    EXPECT_EQ(inode(f), before);
    EXPECT_EQ(files_in(dir), 1);
    // The lock went with the killed process.
    EXPECT_EQ(run({"set", "--wait=0", f, "host/http/port=1"}).status, 0);
}

// The program's run in a child with heap request `fail_at` made to fail.
int run_failing(const fs::path& dir, const std::vector<std::string>& arguments, int64_t fail_at,
                int64_t* requests) {
    const std::string err_path = dir / ".stderr";
    const std::string count_path = dir / ".count";
    const ChildResult child = run_in_child([&] {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0) return 126;
        std::vector<char*> argv{const_cast<char*>("varoka-config")};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int64_t base = heap_request_count();
        if (fail_at >= 0) heap_fail_at(fail_at, false);
        const int status = varoka_config::run(static_cast<int>(argv.size()) - 1, argv.data());
        heap_fail_off();
        const std::string count = std::to_string(heap_request_count() - base);
        write_all(count_path, count);
        return status;
    });
    if (requests) *requests = std::stoll("0" + read_all(count_path));
    return child.status;
}

TEST_F(VarokaConfig, EveryFailedHeapRequestOfAnEditLeavesTheOldFile) {
    struct Case {
        const std::string* base;
        std::vector<std::string> arguments;  // after the command, FILE left out
    } cases[] = {
        {&host, {"set", "host/http/port=80", "host/https/key_pass=k", "host/cache/time=7"}},
        {&server, {"add", "server/config_file", "new", "name=n", "type=dir"}},
        {&server, {"remove", "server/config_file", "hosts_dir"}},
        {&host, {"reset", "host/http/port"}},
    };
    const fs::path f = dir / "f.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin() + 1, f);
        const std::string old = c.arguments[0] == "reset" ? replace_once(*c.base, "<port>8080</port>", "<port>1</port>")
                                                          : *c.base;
        write_all(f, old);
        int64_t total = 0;
        ASSERT_EQ(run_failing(dir, arguments, -1, &total), 0);
        const std::string edited = read_all(f);
        ASSERT_NE(edited, old);
        ASSERT_GT(total, 0);
        int failures = 0;
        for (int64_t n = 0; n < total; ++n) {
            SCOPED_TRACE("request " + std::to_string(n) + " of " + std::to_string(total));
            write_all(f, old);
            const ino_t before = inode(f);
            const int status = run_failing(dir, arguments, n, nullptr);
            if (status == 0) {
                EXPECT_EQ(read_all(f), edited);
            } else {
                ++failures;
                EXPECT_EQ(status, 1);
                EXPECT_EQ(read_all(f), old);
                EXPECT_EQ(inode(f), before);
                // The loader names some of these failures by what could not be made
                // ("the map was not created").
                const std::string err = read_all(dir / ".stderr");
                EXPECT_TRUE(err.find(": error: ") != std::string::npos ||
                            err == "varoka-config: out of memory\n")
                    << err;
            }
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_GT(failures, 0);
        EXPECT_EQ(files_in(dir), 1);
    }
}

}  // namespace

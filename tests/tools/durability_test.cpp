// What "created" promises beyond the bytes: a writer's system calls, traced
// with strace, show the new file synced, renamed over the target and its
// directory synced before the closing line; a failed directory sync (strace
// injects the error) is a failure. Replacements of a large file killed at
// random moments leave the old file or the complete new one, nothing else.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/startup/lifecycle.h"
#include "support/directory_names.h"

namespace {

std::optional<std::string> read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

std::string make_directory(const char* parent, const char* prefix) {
    std::string pattern = std::string(parent) + "/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) std::abort();
    return name.data();
}

void remove_tree(const std::string& root) {
    ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// hostconfig-writer in tmp/bin with an old tmp/cfg/hosts/default_host.xml,
// run under strace with `options`; the trace, both streams and the status.
struct TracedRun {
    std::string root;
    std::vector<std::string> trace;
    std::string out, err;
    int status;
    std::string target() const { return root + "/cfg/hosts/default_host.xml"; }
    std::string hosts() const { return root + "/cfg/hosts"; }
};

TracedRun run_traced(const std::string& options) {
    const char* tmp = std::getenv("TMPDIR");
    TracedRun run{make_directory(tmp && *tmp ? tmp : "/tmp", "durability_test"), {}, {}, {}, -1};
    const std::string& r = run.root;
    EXPECT_EQ(std::system(("mkdir -p '" + r + "/bin' '" + r + "/cfg/hosts' && echo old > '" + r +
                           "/cfg/hosts/default_host.xml'")
                              .c_str()),
              0);
    const std::string command = "cd '" + r + "/bin' && LC_ALL=C ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 200 " +
                                options + " -o ../trace " + HOSTCONFIG_WRITER_PATH +
                                " <" "/dev/null >../out 2>../err";
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(r + "/out").value_or("");
    run.err = read_file(r + "/err").value_or("");
    const std::string trace = read_file(r + "/trace").value_or("");
    size_t at = 0;
    while (at < trace.size()) {
        const size_t end = trace.find('\n', at);
        run.trace.push_back(trace.substr(at, end - at));
        at = end == std::string::npos ? trace.size() : end + 1;
    }
    for (const char* scratch : {"/trace", "/out", "/err"}) unlink((r + scratch).c_str());
    return run;
}

// Index of the first line at or after `from` that holds every piece; -1 when none.
long find_line(const std::vector<std::string>& lines, size_t from, std::initializer_list<std::string> pieces) {
    for (size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& piece : pieces) all = all && lines[i].find(piece) != std::string::npos;
        if (all) return long(i);
    }
    return -1;
}

std::string golden_host() {
    return read_file(std::string(VAROKA_TEST_DATA) + "/default_host.xml").value_or("?");
}

const char* const TRACED = "-e trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2,write";

TEST(Durability, TheClosingLineFollowsTheSyncsAndTheRename) {
    ASSERT_TRUE(have_strace()) << "strace is not installed (apt-get install strace)";
    const TracedRun run = run_traced(TRACED);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Create default_host.xml...\nDefault config xml created: default_host.xml\n");
    EXPECT_EQ(read_file(run.target()), golden_host());
    EXPECT_EQ(directory_names(run.hosts()), std::set<std::string>{"default_host.xml"});

    // fsync(3</tmp/.../cfg/hosts/#12 (deleted)>): the file, by a descriptor
    // inside the directory; fsync(4</tmp/.../cfg/hosts>): the directory.
    const long file_sync = find_line(run.trace, 0, {"fsync(", run.hosts() + "/", "= 0"});
    // The temporary file by its name in the directory's descriptor.
    const long renamed = find_line(run.trace, 0, {"renameat(", "<" + run.hosts() + ">, \".default_host.xml.",
                                                  "<" + run.hosts() + ">, \"default_host.xml\") = 0"});
    const long directory_sync = find_line(run.trace, 0, {"fsync(", "<" + run.hosts() + ">) = 0"});
    const long closing = find_line(run.trace, 0, {"write(1", "Default config xml created"});
    std::string trace;
    for (const std::string& line : run.trace) trace += line + "\n";
    SCOPED_TRACE(trace);
    ASSERT_GE(file_sync, 0);
    ASSERT_GE(renamed, 0);
    ASSERT_GE(directory_sync, 0);
    ASSERT_GE(closing, 0);
    EXPECT_LT(file_sync, renamed);
    EXPECT_LT(renamed, directory_sync);
    EXPECT_LT(directory_sync, closing);
    // Written without a name, and named only just before the rename.
    const long anonymous = find_line(run.trace, 0, {"O_TMPFILE", "= "});
    const long linked = find_line(run.trace, 0, {"linkat(", "<" + run.hosts() + ">, \".default_host.xml.", "= 0"});
    ASSERT_GE(anonymous, 0);
    EXPECT_LT(file_sync, linked);
    EXPECT_EQ(linked + 1, renamed);
    remove_tree(run.root);
}

TEST(Durability, AFailedDirectorySyncIsAFailure) {
    ASSERT_TRUE(have_strace()) << "strace is not installed (apt-get install strace)";
    // The writer's second fsync is the directory's; the trace shows it.
    const TracedRun run = run_traced("-e trace=fsync -e inject=fsync:error=EIO:when=2");
    std::string trace;
    for (const std::string& line : run.trace) trace += line + "\n";
    SCOPED_TRACE(trace);
    EXPECT_GE(find_line(run.trace, 0, {"fsync(", "<" + run.hosts() + ">)", "EIO", "(INJECTED)"}), 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Create default_host.xml...\n");
    EXPECT_EQ(run.err, "hostconfig-writer: cannot write ../cfg/hosts/default_host.xml: Input/output error\n");
    // In place, but it may not outlive a power loss.
    EXPECT_EQ(read_file(run.target()), golden_host());
    EXPECT_EQ(directory_names(run.hosts()), std::set<std::string>{"default_host.xml"});
    remove_tree(run.root);
}

// A child that replaces `target` with `bytes` as a library program would,
// protected; it exits 0 once the commit succeeded.
pid_t start_replacement(const std::string& target, const std::string& bytes) {
    const pid_t child = fork();
    if (child != 0) return child;
    runtime_init(nullptr);
    file_replace_protect();
    const std::u16string path(target.begin(), target.end());
    if (file_replace_create(0, path.c_str(), 0) == 0) _exit(1);
    auto* file = static_cast<FileObject*>(registry_get(file_registry, 0));
    constexpr int32_t PIECE = 1 << 16;
    for (size_t at = 0; at < bytes.size(); at += PIECE) {
        const auto n = int32_t(std::min<size_t>(PIECE, bytes.size() - at));
        if (file_buffered_write(file, bytes.data() + at, n) != n) _exit(2);
    }
    _exit(file_replace_commit(0, nullptr) == 1 ? 0 : 3);
}

double seconds_since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// 100 replacements of a 24 MB file, each SIGKILLed at a random moment
// between its start and the time a whole one took: the target is then
// whole, old or new, and beside it there is nothing, or (a kill between
// the link and the rename) the complete new file under its temporary name.
// On a tmpfs and on the file system of TMPDIR (or /tmp).
TEST(Durability, AKilledReplacementLeavesTheOldFileOrTheNewOne) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string disk = tmp && *tmp ? tmp : "/tmp";
    std::string versions[2];
    for (int v = 0; v < 2; ++v) {
        versions[v].resize(24u << 20);
        for (size_t i = 0; i < versions[v].size(); ++i) versions[v][i] = char((i * 7 + size_t(v) * 131) % 253);
    }
    std::mt19937_64 random(std::random_device{}());
    for (const std::string& where : {std::string("/dev/shm"), disk}) {
        SCOPED_TRACE(where);
        const std::string dir = make_directory(where.c_str(), "durability_kill");
        const std::string target = dir + "/large.xml";
        // Replacements unkilled, to know how long a whole one takes (the
        // shortest of three: a busy machine only makes one longer).
        FILE* f = std::fopen(target.c_str(), "wb");
        std::fwrite(versions[1].data(), 1, versions[1].size(), f);
        std::fclose(f);
        double whole = 1e9;
        int status = 0;
        for (int v : {0, 1, 0, 1}) {
            timespec start{};
            clock_gettime(CLOCK_MONOTONIC, &start);
            waitpid(start_replacement(target, versions[v]), &status, 0);
            whole = std::min(whole, seconds_since(start));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ASSERT_TRUE(read_file(target) == versions[v]);
        }

        int current = 1, killed_before = 0, killed_after = 0, in_link_window = 0;
        for (int kill_number = 0; kill_number < 100; ++kill_number) {
            const int next = 1 - current;
            const auto delay = long(std::uniform_real_distribution<double>(0, whole)(random) * 1e9);
            const pid_t child = start_replacement(target, versions[next]);
            const timespec pause{delay / 1000000000, delay % 1000000000};
            nanosleep(&pause, nullptr);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            SCOPED_TRACE(::testing::Message() << "kill " << kill_number << " after " << delay / 1000 << " us");
            // A kill between the link of the complete file under its
            // temporary name and the rename (some tens of microseconds) leaves that
            // name: the only debris there may be. Counted, then removed.
            std::set<std::string> found = directory_names(dir);
            found.erase("large.xml");
            if (found.size() == 1 && found.begin()->size() == 17 && found.begin()->rfind(".large.xml.", 0) == 0) {
                const std::string left = dir + "/" + *found.begin();
                ASSERT_TRUE(read_file(left) == versions[next]) << "a named temporary file before the commit";
                unlink(left.c_str());
                ++in_link_window;
                found.clear();
            }
            ASSERT_EQ(found, std::set<std::string>{});
            const std::optional<std::string> now = read_file(target);
            ASSERT_TRUE(now == versions[0] || now == versions[1]) << "the target is not whole";
            if (now == versions[next]) {
                current = next;
                ++killed_after;
            } else {
                ++killed_before;
            }
        }
        // Many kills must land before the rename, or the test shows nothing.
        EXPECT_GE(killed_before, 10) << killed_before << " kills left the old file, " << killed_after
                                     << " the new one (a whole replacement took " << whole << " s)";
        EXPECT_LE(in_link_window, 5);
        std::printf("%s: %d kills left the old file, %d the new one, %d of them in the link's window; "
                    "a whole replacement took %.3f s\n",
                    where.c_str(), killed_before, killed_after, in_link_window, whole);
        remove_tree(dir);
    }
}

}  // namespace

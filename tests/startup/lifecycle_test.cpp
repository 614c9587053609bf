/*
 * Checks what starting the runtime does to a process, and how file replacement behaves before the
 * start and under a file-size limit. Every test does its work in a child, because changed
 * descriptors, signal dispositions and limits would otherwise stay with the test runner. The
 * children report by exit status or by printed facts, which the parent compares as exact text.
 * program_start sets up standard descriptors and signals, while runtime_init leaves those looked
 * at here as they were, and file_replace_protect is a separate step after it.
 */
#include "runtime/startup/lifecycle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "support/child_process.h"

namespace {

// What program_start leaves for the three standard descriptors and for the
// signals it takes care of, printed one fact a line.
TEST(Lifecycle, StartMakesTheProcessSafeToRun) {
    struct Case {
        const char* name;
        void (*before)();
        const char* expected;
    } cases[] = {
        {"all open",
         [] {
             // Any file that is neither a pipe nor the null device would do: it makes descriptors
             // 0 and 2 read as "open". Descriptor 1 is left alone because the facts travel through
             // it.
             const int file = open("/proc/self/exe", O_RDONLY);
             dup2(file, 0);
             dup2(file, 2);
             close(file);
         },
         "0 open\n1 pipe\n2 open\npipe ignored\nfile size ignored\nhangup handled\nterminate handled\n"},
        // Closed ones come back on /dev/null; a hangup ignored by whoever
        // started us stays ignored.
        {"closed, hangup ignored",
         [] {
             close(0);
             close(2);
             std::signal(SIGHUP, SIG_IGN);
         },
         "0 null\n1 pipe\n2 null\npipe ignored\nfile size ignored\nhangup ignored\nterminate handled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult run = run_in_child([&] {
            c.before();
            struct stat null_device{};
            stat("/dev/null", &null_device);
            program_start(ProgramStart{nullptr, nullptr, nullptr, {nullptr, nullptr, nullptr}});
            std::string facts;
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat info{};
                const bool open = fstat(fd, &info) == 0;
                // Comparing device numbers recognises the null device however the descriptor was
                // opened.
                const bool null = open && S_ISCHR(info.st_mode) && info.st_rdev == null_device.st_rdev;
                // "closed" is tested first, since info holds nothing useful when fstat has failed.
                facts += std::to_string(fd) + (!open ? " closed" : null ? " null" : S_ISFIFO(info.st_mode) ? " pipe" : " open") + "\n";
            }
            const auto disposition = [](int signal) {
                struct sigaction now{};
                // With a null new action sigaction only reports the current one, so asking does
                // not disturb what is being measured.
                sigaction(signal, nullptr, &now);
                return now.sa_handler == SIG_IGN ? " ignored\n" : now.sa_handler == SIG_DFL ? " default\n" : " handled\n";
            };
            facts += std::string("pipe") + disposition(SIGPIPE) + "file size" + disposition(SIGXFSZ) +
                     "hangup" + disposition(SIGHUP) + "terminate" + disposition(SIGTERM);
            // The start's own opening line (null: one line feed) comes first.
            std::fputs(facts.c_str(), stdout);
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, std::string("\n") + c.expected);
    }
}

// Gives the bare word, for sentences put together by the caller. The first test has a local lambda
// of the same name that adds a space and a line feed.
std::string disposition(int signal) {
    struct sigaction now{};
    sigaction(signal, nullptr, &now);
    return now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "handled";
}

// Does nothing when called; being installed is enough to make SIGINT count as already taken by the
// program.
void own_handler(int) {}

// A program that uses the runtime as a library keeps its descriptors, its
// signals and its console; protecting replacements changes only what was
// still at its default.
TEST(Lifecycle, LibraryStartLeavesTheCallersProcessState) {
    const ChildResult run = run_in_child([] {
        // Three things a start might overrule: a closed descriptor, an ignored signal and a
        // handler of the program's own.
        close(0);
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, own_handler);
        if (runtime_init(nullptr) != 1 || ws_address(0) == nullptr) return 1;
        std::string facts = std::string(fcntl(0, F_GETFD) == -1 ? "0 closed" : "0 open") +
                            " pipe " + disposition(SIGPIPE) + ", size " + disposition(SIGXFSZ) +
                            ", int " + disposition(SIGINT) + ", hup " + disposition(SIGHUP) +
                            ", term " + disposition(SIGTERM) + "\n";
        // SIGXFSZ goes from default to ignored and SIGTERM from default to handled, while the
        // ignored SIGHUP and the handled SIGINT stay as they were. SIGQUIT is looked at only after
        // this call.
        file_replace_protect();
        facts += "size " + disposition(SIGXFSZ) + ", int " + disposition(SIGINT) + ", hup " +
                 disposition(SIGHUP) + ", term " + disposition(SIGTERM) + ", quit " +
                 disposition(SIGQUIT) + "\n";
        std::fputs(facts.c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "0 closed pipe default, size default, int handled, hup ignored, term default\n"
              "size ignored, int handled, hup ignored, term handled, quit handled\n")
        << "nothing printed by the start itself";
}

// A file opened before any start is a slip of the caller's, told apart
// from exhausted memory.
TEST(Lifecycle, FilesBeforeTheStartFailWithoutClaimingMemory) {
    const ChildResult run = run_in_child([] {
        char pattern[] = "/tmp/lifecycle_test.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 10;
        const std::string name = std::string(pattern) + "/file";
        const std::u16string path(name.begin(), name.end());
        // Each failed step sets its own bit, so the exit status tells which went wrong: 3, for
        // instance, means both calls made before the start.
        int result = 0;
        // Cleared before each call, so that an EINVAL left by an earlier one cannot satisfy the
        // check.
        errno = 0;
        if (file_create(0, path.c_str()) != 0 || errno != EINVAL) result |= 1;
        errno = 0;
        if (file_replace_create(0, path.c_str(), 0) != 0 || errno != EINVAL) result |= 2;
        if (runtime_init(nullptr) != 1) result |= 4;
        // The same path now works, which shows that the earlier refusals came from the missing
        // start and not from the path.
        if (file_replace_create(0, path.c_str(), 0) == 0 || file_replace_commit(0, nullptr) != 1) result |= 8;
        runtime_shutdown();
        unlink(name.c_str());
        rmdir(pattern);
        return result;
    });
    EXPECT_EQ(run.status, 0);
}

// Under a file-size limit a library program's replacement fails and says
// so once it is protected; unprotected, SIGXFSZ kills it in the write.
// Either way the directory holds the old file and nothing else.
TEST(Lifecycle, AFileSizeLimitFailsAProtectedLibraryReplacement) {
    // Made in the parent, which looks through the directory after the writing process has ended,
    // perhaps by a signal.
    char pattern[] = "/tmp/lifecycle_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string target = dir + "/limited";
    for (const bool protect : {true, false}) {
        SCOPED_TRACE(protect);
        FILE* old = std::fopen(target.c_str(), "w");
        std::fputs("old", old);
        std::fclose(old);
        const ChildResult run = run_in_child([&] {
            // A second process does the writing because SIGXFSZ may kill it. The one in between
            // survives, waits and prints how it ended, so both outcomes arrive as text.
            const pid_t child = fork();
            if (child == 0) {
                runtime_init(nullptr);
                // Has to come before the write: with SIGXFSZ ignored, a write beyond the limit
                // fails with EFBIG instead of ending the process.
                if (protect) file_replace_protect();
                const rlimit limit{100000, 100000};
                setrlimit(RLIMIT_FSIZE, &limit);
                const std::u16string path(target.begin(), target.end());
                // 200000 characters take at least as many bytes, twice the limit of 100000, so the
                // file cannot fit in any encoding.
                const std::u16string text(200000, u'x');
                if (file_replace_create(0, path.c_str(), 0) == 0) _exit(1);
                file_write_string(0, text.c_str());
                int32_t error = 0;
                // The result of the write is not looked at; the commit is where the failure must
                // surface, returning 0 and passing EFBIG out through error.
                const int32_t done = file_replace_commit(0, &error);
                // _exit skips the exit handlers and output buffers copied from the parent by fork.
                _exit(done == 0 && error == EFBIG ? 0 : 2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::printf("%s %d\n", WIFSIGNALED(status) ? "signal" : "exit",
                        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            return 0;
        });
        EXPECT_EQ(run.output, protect ? "exit 0\n" : "signal " + std::to_string(SIGXFSZ) + "\n");
        // A set makes the order of readdir irrelevant, and a temporary file left behind would show
        // as an extra name.
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "limited"}));
        FILE* f = std::fopen(target.c_str(), "r");
        char bytes[8] = {};
        EXPECT_NE(std::fgets(bytes, sizeof bytes, f), nullptr);
        std::fclose(f);
        EXPECT_STREQ(bytes, "old");
    }
    // rmdir only removes an empty directory, so the target has to go first.
    unlink(target.c_str());
    rmdir(pattern);
}

}  // namespace

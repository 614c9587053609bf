#include "runtime/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_process.h"

namespace {

// What program_start leaves for the three standard descriptors and for the
// signals it takes care of, printed one fact a line.
TEST(Lifecycle, StartMakesTheProcessSafeToRun) {
    // The before step runs in the child ahead of program_start; expected is what the child prints
    // after the start's own line feed.
    struct Case {
        const char* name;
        void (*before)();
        const char* expected;
    } cases[] = {
        {"all open",
         [] {
             // Puts a regular file on 0 and 2, so the result does not depend on what the test
             // itself was started with. A regular file is neither a character device nor a pipe
             // and reads as "open".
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
             // Descriptor 1 must stay open in both cases: it is the pipe that carries the facts
             // back.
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
                // A terminal is a character device too, so the device number has to match as well.
                // When fstat fails, info is still zeroed and open keeps it from being read as a
                // fact.
                const bool null = open && S_ISCHR(info.st_mode) && info.st_rdev == null_device.st_rdev;
                facts += std::to_string(fd) + (!open ? " closed" : null ? " null" : S_ISFIFO(info.st_mode) ? " pipe" : " open") + "\n";
            }
            // A null new action makes sigaction only report, so asking changes nothing. An address
            // other than SIG_IGN and SIG_DFL counts as handled.
            const auto disposition = [](int signal) {
                struct sigaction now{};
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

}  // namespace

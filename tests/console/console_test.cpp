#include "runtime/console/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <locale.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <utility>
#include <unistd.h>

#include "runtime/containers/hash_map.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "support/child_process.h"
#include "support/locales.h"

namespace {

TEST(Console, PrintLineWritesUtf8AndOneLineFeed) {
    struct Case {
        const char* name;
        const char16* text;
        std::string output;
    };
    const Case cases[] = {
        {"null", nullptr, "\n"},
        {"empty", u"", "\n"},
        {"ascii", u"Create default_host.xml...", "Create default_host.xml...\n"},
        {"beyond ascii", u"gr\u00FC\u00DF \u20AC \xD83D\xDE00", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Under the C locale, where a wide stream could not encode these.
        const ChildResult run = run_in_child([&] {
            std::setlocale(LC_ALL, "C");
            console_init();
            console_print_line(c.text);
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_EQ(exit_status, 0);
}

// A text cut short at an unpaired surrogate ends at the cut. The longer line
// before it leaves its bytes where the next line is converted, so a missing
// terminator would show them.
TEST(Console, ALineCutAtAnUnpairedSurrogateEndsThere) {
    const char16 cut[] = {0x00E9, 0xD83D, u'a', 0};
    const ChildResult run = run_in_child([&] {
        dup2(1, 2);  // standard error into the captured output
        std::setlocale(LC_ALL, "C");
        console_init();
        console_print_line(u"0123456789012345678901234567890123456789");
        console_print_line(cut);
        console_print_failure(nullptr, cut, "cause");
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "0123456789012345678901234567890123456789\n\xC3\xA9\ncannot write \xC3\xA9: cause\n");
}

TEST(Console, LinesNeedNoHeapAndFailuresGoToStandardError) {
    const ChildResult run = run_in_child([] {
        dup2(1, 2);  // standard error into the captured output
        console_init();
        heap_fail_at(0, true);  // memory is gone for good
        console_print_line(u"Default config xml created: default_host.xml");
        console_print_failure("hostconfig-writer", u"../cfg/hosts/default_host.xml", "out of memory");
        heap_fail_off();
        const std::u16string long_line(600, u'x');  // beyond the fixed room
        console_print_line(long_line.c_str());
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Default config xml created: default_host.xml\n"
                          "hostconfig-writer: cannot write ../cfg/hosts/default_host.xml: out of memory\n" +
                              std::string(600, 'x') + "\n");
}

TEST(Console, StandardInputNotATerminal) {
    const ChildResult run = run_in_child([] {
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        console_init();
        const int32_t opened = console_open(u"title");
        console_print_line(u"line");
        console_restore();
        return opened;
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "line\n");
}

// Describes the terminal modes that matter to the console.
std::string describe(const termios& t) {
    return "icanon=" + std::to_string((t.c_lflag & ICANON) != 0) + " echo=" +
           std::to_string((t.c_lflag & ECHO) != 0) + " vmin=" + std::to_string(t.c_cc[VMIN]) +
           " vtime=" + std::to_string(t.c_cc[VTIME]);
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A new pseudo-terminal: its master side, and the name of the terminal side
// (empty when none could be had).
struct PseudoTerminal {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    std::string slave_name =
        master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : "";
    ~PseudoTerminal() {
        if (master >= 0) close(master);
    }
};

TEST(Console, TerminalModesOnAPseudoTerminal) {
    const PseudoTerminal terminal;
    ASSERT_FALSE(terminal.slave_name.empty());
    const std::string& slave_name = terminal.slave_name;

    const ChildResult run = run_in_child([&] {
        const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) return 2;
        dup2(slave, 0);
        termios start{};
        tcgetattr(0, &start);
        std::printf("start %s\n", describe(start).c_str());

        termios now{};
        console_open(nullptr);  // nothing saved yet: the terminal stays as it is
        tcgetattr(0, &now);
        std::printf("open before init unchanged=%d\n", same_modes(now, start));

        console_init();
        console_open(u"title");
        tcgetattr(0, &now);
        std::printf("open %s\n", describe(now).c_str());
        start.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        std::printf("other flags unchanged=%d\n", now.c_iflag == start.c_iflag && now.c_lflag == start.c_lflag);
        start.c_lflag |= ICANON | ECHO;

        console_restore();
        tcgetattr(0, &now);
        std::printf("restored=%d\n", same_modes(now, start));
        console_restore();  // safe in either state
        tcgetattr(0, &now);
        std::printf("restored twice=%d\n", same_modes(now, start));
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "start icanon=1 echo=1 vmin=1 vtime=0\n"
              "open before init unchanged=1\n"
              "open icanon=0 echo=0 vmin=0 vtime=0\n"
              "other flags unchanged=1\n"
              "restored=1\n"
              "restored twice=1\n");
}

// A program started in the background of its controlling terminal (`&` in a
// shell), or sent there with Ctrl-Z and `bg` while it runs, must neither stop
// on SIGTTOU nor leave the terminal changed. The child below is a session
// leader holding the pseudo-terminal; the console runs in a grandchild of
// its own process group.
TEST(Console, BackgroundJobsAreNotStoppedByTheTerminal) {
    const PseudoTerminal terminal;
    ASSERT_FALSE(terminal.slave_name.empty());
    const std::string& slave_name = terminal.slave_name;

    for (bool started_in_foreground : {false, true}) {
        SCOPED_TRACE(started_in_foreground ? "sent to the background" : "started in the background");
        const ChildResult run = run_in_child([&] {
            if (setsid() < 0) return 2;
            const int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (slave < 0) return 3;
            signal(SIGTTOU, SIG_IGN);  // this shell-like leader moves the foreground
            termios start{};
            tcgetattr(slave, &start);
            int opened[2], resume[2];
            if (pipe(opened) != 0 || pipe(resume) != 0) return 4;
            const pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                dup2(slave, 0);
                signal(SIGTTOU, SIG_DFL);
                char go = 0;
                if (started_in_foreground && read(resume[0], &go, 1) != 1) _exit(5);
                console_init();
                console_open(u"title");
                if (write(opened[1], "o", 1) != 1) _exit(6);
                if (started_in_foreground && read(resume[0], &go, 1) != 1) _exit(7);
                console_restore();
                _exit(0);
            }
            setpgid(job, job);
            char note = 0;
            if (started_in_foreground) {
                tcsetpgrp(slave, job);
                if (write(resume[1], "f", 1) != 1 || read(opened[0], &note, 1) != 1) return 8;
                tcsetpgrp(slave, getpgrp());  // Ctrl-Z and bg
                if (write(resume[1], "b", 1) != 1) return 9;
            }
            int status = 0;
            // A stopped job is reported as such, then ended.
            if (waitpid(job, &status, WUNTRACED) != job) return 10;
            if (WIFSTOPPED(status)) {
                kill(job, SIGKILL);
                waitpid(job, &status, 0);
                std::printf("stopped\n");
            } else {
                std::printf("exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            }
            termios end{};
            tcgetattr(slave, &end);
            std::printf("terminal as before=%d\n", same_modes(start, end));
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "exit 0\nterminal as before=1\n");
    }
}

// The environment's locale writes decimal commas; numbers as text must not.
TEST(Console, DecimalPointUnderACommaLocale) {
    const std::string locales = compile_locales({{"de_DE", "UTF-8"}});
    ASSERT_FALSE(locales.empty());
    const char* directory = locales.c_str();

    const ChildResult run = run_in_child([&] {
        setenv("LOCPATH", directory, 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        if (std::setlocale(LC_ALL, "") == nullptr) return 2;
        std::printf("environment point '%s'\n", std::localeconv()->decimal_point);
        ws_init();
        // Numbers as text mend a comma before trimming zeros; format_text
        // writes what the locale gives.
        const auto print_numbers = [](const char* when) {
            double_to_text_default(0, 1.5);
            char* one_and_a_half = t16_to_utf8_alloc(ws_address(0));
            double_to_text_default(0, 2.0);
            char* two = t16_to_utf8_alloc(ws_address(0));
            double_to_text(2, 0, 2.25);
            char* two_decimals = t16_to_utf8_alloc(ws_address(0));
            char16 formatted[16];
            format_text(formatted, u"%.2f", 2.25);
            char* formatted_utf8 = t16_to_utf8_alloc(formatted);
            std::printf("%s %s %s %s %s\n", when, one_and_a_half, two, two_decimals, formatted_utf8);
            for (char* copy : {one_and_a_half, two, two_decimals, formatted_utf8}) text_free(copy);
        };
        print_numbers("environment");
        locale_init();
        print_numbers("after init");
        return 0;
    });
    std::filesystem::remove_all(directory);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "environment point ','\n"
              "environment 1.5 2 2.25 2,25\n"
              "after init 1.5 2 2.25 2.25\n");
}

// A program that links the runtime picks its own locale after locale_init.
// The runtime keeps it (every category and the thread's own, after every
// case-insensitive call), and a MAP_NOCASE map folds case the same under
// every one of them, as C.UTF-8 does: the same keys are one key, in the
// same buckets. The environment names another locale, so anything that
// loaded the environment's would show.
TEST(Console, ACallersLocaleIsKeptAndRulesNoCaseInsensitiveKey) {
    const std::string locales = compile_locales({{"de_DE", "ISO-8859-1"}, {"tr_TR", "UTF-8"}});
    ASSERT_FALSE(locales.empty());
    struct Pair {
        const char* name;
        const char16* first;
        const char16* second;
        bool one_key;
    };
    const Pair pairs[] = {
        {"INFO", u"INFO", u"info", true},
        {"Ii", u"I", u"i", true},
        {"Iı", u"I", u"\u0131", false},   // the dotless i is a letter of its own
        {"İi", u"\u0130", u"i", true},    // C.UTF-8 lowers the dotted capital to i
        {"ıi", u"\u0131", u"i", false},
        {"Straße", u"Stra\u00DFe", u"STRA\u1E9EE", true},
        {"Strasse", u"Stra\u00DFe", u"STRASSE", false},  // one unit stays one unit
        {"Äpfel", u"\u00C4pfel", u"\u00E4pfel", true},
        {"Āb", u"\u0100b", u"\u0101b", true},
        {"Αβ", u"\u0391\u03B2", u"\u03B1\u0392", true},
        {"Łódź", u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", true},
        {"Кий", u"\u041A\u0438\u0439", u"\u043A\u0418\u0419", true},
        {"Kelvin", u"\u212A", u"k", true},
        {"Ａ", u"\uFF21", u"\uFF41", false},  // units from 0x8000 up stay apart
    };
    struct Case {
        const char* locale;
        const char* environment;
        bool thread_locale;  // uselocale instead of setlocale
    };
    const Case cases[] = {
        {"C", "C.UTF-8", false},
        {"de_DE.ISO-8859-1", "C.UTF-8", false},
        {"tr_TR.UTF-8", "C.UTF-8", false},
        {"tr_TR.UTF-8", "C", true},
        {"C.UTF-8", "de_DE.ISO-8859-1", false},
        {"C.UTF-8", "tr_TR.UTF-8", true},
    };
    std::string expected;
    for (const Pair& p : pairs) {
        expected += std::string(p.name) + (p.one_key ? " equal=1 alike=1 found=1 keys=1"
                                                     : " equal=0 found=0 keys=2");
        expected += " buckets " + std::to_string(map_hash_nocase(p.first) % 64) + " " +
                    std::to_string(map_hash_nocase(p.second) % 64) + "\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + (c.thread_locale ? " (uselocale)" : ""));
        const ChildResult run = run_in_child([&] {
            setenv("LOCPATH", locales.c_str(), 1);
            setenv("LC_ALL", c.environment, 1);
            map_bind_hooks();
            ws_init();
            locale_init();
            if (c.thread_locale) {
                locale_t own = newlocale(LC_CTYPE_MASK, c.locale, nullptr);
                if (own == nullptr || uselocale(own) == nullptr) return 2;
            } else if (std::setlocale(LC_CTYPE, c.locale) == nullptr) {
                return 2;
            }
            const std::string global = std::setlocale(LC_ALL, nullptr);
            const locale_t thread = uselocale(nullptr);
            bool kept = true;
            const auto check = [&] {
                kept = kept && global == std::setlocale(LC_ALL, nullptr) && thread == uselocale(nullptr);
            };
            HashMap* map = nullptr;
            map_create(8, 5, nullptr, &map, 64);
            map->flags |= MAP_NOCASE;
            for (const Pair& p : pairs) {
                const bool equal = t16_compare_nocase(p.first, p.second) == 0;
                check();
                const bool alike = map_hash_nocase(p.first) == map_hash_nocase(p.second);
                check();
                map_clear(map);
                void* first = map_add(map, p.first, MAP_ADD_NEW);
                const int32_t first_bucket = map->iter_bucket;
                check();
                const bool found = map_find(map, p.second) == first;
                check();
                map_get_or_add(map, p.second);
                const int32_t second_bucket = map->iter_bucket;
                check();
                std::printf("%s equal=%d", p.name, equal);
                if (equal) std::printf(" alike=%d", alike);
                std::printf(" found=%d keys=%d buckets %d %d\n", found, map->element_count,
                            first_bucket, second_bucket);
            }
            char16 formatted[32];
            format_text(formatted, u"%d", 7);
            console_error_text(ENOENT);
            check();
            map_free(map);
            std::printf("kept=%d\n", kept);
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, expected + "kept=1\n");
    }
    std::filesystem::remove_all(locales);
}

// The writers' start-up asks for the environment's messages without
// loading a locale: the first message brings them, in the environment's
// character set, and the process's locale stays "C".
TEST(Console, MessagesOnDemandComeInTheEnvironmentsLanguage) {
    const std::string locales = compile_locales({{"de_DE", "UTF-8"}});
    ASSERT_FALSE(locales.empty());
    const auto message = [&](bool on_demand) {
        return run_in_child([&] {
            setenv("LOCPATH", locales.c_str(), 1);
            setenv("LC_ALL", "de_DE.UTF-8", 1);
            locale_init();
            if (on_demand) locale_messages_on_demand();
            std::printf("%s|%s|%s\n", console_error_text(ENOENT), std::setlocale(LC_ALL, nullptr),
                        std::strerror(ENOENT));
            return 0;
        });
    };
    const ChildResult plain = message(false);
    const ChildResult german = message(true);
    EXPECT_EQ(plain.output, "No such file or directory|C|No such file or directory\n");
    EXPECT_EQ(german.output, "Datei oder Verzeichnis nicht gefunden|C|No such file or directory\n");
    std::filesystem::remove_all(locales);
}

}  // namespace

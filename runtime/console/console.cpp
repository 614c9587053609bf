#include "runtime/console/console.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <termios.h>
#include <unistd.h>

constinit int32_t exit_status = 0;

// LeakSanitizer's switches; null unless the program is built with it.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));
constinit bool console_lines_to_stderr = false;

namespace {

constinit struct termios saved_attributes{};
constinit bool attributes_saved = false;
constinit bool messages_set = false;
constinit bool messages_on_demand = false;
// The environment's messages and their character set, for console_error_text
// after locale_messages_on_demand; kept for the life of the process.
constinit locale_t environment_messages = nullptr;
// Set while the terminal runs in the changed mode; read by signal handlers.
constinit volatile sig_atomic_t terminal_changed = 0;

// Room for a console line without a heap request; longer lines allocate.
constexpr int32_t LINE_ROOM = 512;

// The UTF-8 bytes of `text` with their terminator, in `room` when they fit
// (the result is then `room`), else in a new plain block; null when that
// cannot be had.
char* utf8_line(const char16* text, char* room, int32_t room_size) noexcept {
    const int32_t size = t16_to_multibyte(CODEPAGE_UTF8, text, -1, nullptr, 0);
    if (size > 0 && size < room_size &&
        t16_to_multibyte(CODEPAGE_UTF8, text, -1, room, size) == size) {
        // A text cut short at an unpaired surrogate converts without its
        // terminator.
        room[size] = 0;
        return room;
    }
    return t16_to_utf8_alloc(text);
}

}  // namespace

void locale_init() noexcept { std::setlocale(LC_NUMERIC, "C"); }

void locale_messages() noexcept {
    if (messages_set) return;
    messages_set = true;
    std::setlocale(LC_CTYPE, "");  // messages come in the character set of LC_CTYPE
    std::setlocale(LC_MESSAGES, "");
}

void locale_messages_on_demand() noexcept { messages_on_demand = true; }

const char* console_error_text(int32_t error) noexcept {
    if (messages_on_demand && environment_messages == nullptr) {
        // Loading a locale was a good part of a writer's start-up; a run
        // that never fails never needs it. With LOCPATH set, the C
        // library's newlocale drops the list of its directories unfreed
        // (once per process here): a leak checker, if linked in, is told
        // not to count it.
        if (__lsan_disable != nullptr) __lsan_disable();
        environment_messages = newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, "", nullptr);
        if (__lsan_enable != nullptr) __lsan_enable();
        if (environment_messages == nullptr) messages_on_demand = false;
    }
    if (messages_on_demand) return strerror_l(error, environment_messages);
    return std::strerror(error);
}

void console_init() noexcept {
    std::fwide(stdin, -1);
    std::fwide(stdout, -1);
    std::fwide(stderr, -1);
    attributes_saved = tcgetattr(0, &saved_attributes) == 0;
}

int32_t console_open(const char16*) noexcept {
    // A job in the background of its terminal would be stopped by SIGTTOU
    // at the change; that terminal belongs to the foreground job.
    const pid_t foreground = tcgetpgrp(0);
    if (attributes_saved && (foreground == -1 || foreground == getpgrp())) {
        struct termios running = saved_attributes;
        running.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        running.c_cc[VTIME] = 0;
        running.c_cc[VMIN] = 0;
        // Marked first: a signal during the change must restore it.
        terminal_changed = 1;
        tcsetattr(0, TCSANOW, &running);
    }
    return 1;
}

void console_print_line(const char16* text) noexcept {
    char room[LINE_ROOM];
    char* line = text == nullptr ? nullptr : utf8_line(text, room, LINE_ROOM);
    std::FILE* out = console_lines_to_stderr ? stderr : stdout;
    // A console that cannot take the line (closed, a pipe without reader)
    // does not stop the work: the results are not examined.
    if (line != nullptr) {
        std::fputs(line, out);
        if (line != room) text_free(line);
    }
    std::putc('\n', out);
    std::fflush(out);
}

void console_print_failure(const char* program, const char16* subject, const char* cause) noexcept {
    char room[LINE_ROOM];
    char* name = subject == nullptr ? nullptr : utf8_line(subject, room, LINE_ROOM);
    console_print_failure_bytes(program, name, cause);
    if (name != nullptr && name != room) text_free(name);
}

void console_print_failure_bytes(const char* program, const char* subject,
                                 const char* cause) noexcept {
    std::fprintf(stderr, "%s%scannot write %s: %s\n", program != nullptr ? program : "",
                 program != nullptr ? ": " : "", subject != nullptr ? subject : "?",
                 cause != nullptr ? cause : "unknown error");
    std::fflush(stderr);
}

namespace {

// Puts the saved attributes back. SIGTTOU is held meanwhile: a job sent to
// the background after the change (Ctrl-Z, bg) would otherwise be stopped
// by it and leave the terminal changed.
void put_back_attributes() noexcept {
    sigset_t hold, saved;
    sigemptyset(&hold);
    sigaddset(&hold, SIGTTOU);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    tcsetattr(0, TCSANOW, &saved_attributes);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void console_restore() noexcept {
    if (terminal_changed) put_back_attributes();
    terminal_changed = 0;
}

void console_restore_from_signal() noexcept {
    if (terminal_changed) put_back_attributes();
}

/*
 * Sets up locale, stream orientation and terminal mode, and prints lines; console_init saves the
 * attributes that console_open modifies and console_restore puts back.
 */
#include "runtime/shell/console.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <termios.h>

constinit int32_t exit_status = 0;

namespace {

constinit struct termios saved_attributes{};
constinit bool attributes_saved = false;

}  // namespace

void locale_init() noexcept {
    std::setlocale(LC_ALL, "");
    // Must follow the LC_ALL call, which sets every category, LC_NUMERIC included.
    std::setlocale(LC_NUMERIC, "C");
    t16_lower_refresh();
}

void console_init() noexcept {
    // Orientation is fixed by a stream's first use, so this must run before any input or output.
    std::fwide(stdin, -1);
    std::fwide(stdout, -1);
    std::fwide(stderr, -1);
    attributes_saved = tcgetattr(0, &saved_attributes) == 0;
}

int32_t console_open(const char16*) noexcept {
    if (attributes_saved) {
        // Works on a copy, so the saved attributes stay intact for console_restore.
        struct termios running = saved_attributes;
        running.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        running.c_cc[VTIME] = 0;
        running.c_cc[VMIN] = 0;
        tcsetattr(0, TCSANOW, &running);
    }
    return 1;
}

void console_print_line(const char16* text) noexcept {
    char* line = text == nullptr ? nullptr : t16_to_utf8_alloc(text);
    if (line != nullptr) {
        std::puts(line);
        text_free(line);
    } else {
        std::putchar('\n');
    }
    std::fflush(stdout);
}

void console_restore() noexcept {
    if (attributes_saved) tcsetattr(0, TCSANOW, &saved_attributes);
}

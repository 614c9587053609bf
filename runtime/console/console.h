// Console, locale and exit status of the programs.
//
// Owns the process exit status (0 unless a program's work failed), the terminal
// attributes of standard input saved at start-up, and the console texts of
// the three programs. Lines go to standard output as UTF-8 bytes whatever
// the locale: the text is converted here, the stream stays byte-oriented.
//
// The terminal is touched only through file descriptor 0. When it is not a
// terminal the attribute calls fail and nothing changes. console_open and
// console_restore apply attributes only after console_init could save them,
// so a terminal is never given the all-zero attribute record (speed 0 would
// hang it up).
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"

// Passed to exit at the end of every program; a program sets 1 when its
// work failed.
extern int32_t exit_status;

// The title given to console_open, the line before the work and the line
// after it.
struct ConsoleTexts {
    const char16* title;
    const char16* opening;
    const char16* closing;
};

inline constexpr ConsoleTexts CONSOLE_STATUSCODES_WRITER{
    u"Write Default HTTP Status Code XML Server",
    u"Create default_http_status_codes.xml...",
    u"Default status codes xml created: default_http_status_codes.xml",
};
inline constexpr ConsoleTexts CONSOLE_HTTPCONFIG_WRITER{
    u"Write Default HTTP Config XML Server",
    u"Create default_http_config.xml...",
    u"Default config xml created: default_http_config.xml",
};
inline constexpr ConsoleTexts CONSOLE_HOSTCONFIG_WRITER{
    u"Write Default Host Config XML Server",
    u"Create default_host.xml...",
    u"Default config xml created: default_host.xml",
};

// Numbers in the "C" locale, so that decimal points are periods. It sets
// no other category, defers nothing and is the last runtime call that sets
// a locale: case-insensitive comparison and hashing, format_text and the
// system's messages follow whatever locale the caller then sets (setlocale
// or uselocale), at the time of each call.
void locale_init() noexcept;
// A program's start-up step after locale_init, for a program whose own
// output carries the system's messages: sets LC_CTYPE and LC_MESSAGES from
// the environment (on the first call only). The runtime never calls it.
void locale_messages() noexcept;
// The writers' start-up step: from then on console_error_text answers in
// the environment's language and character set through a locale object of
// its own, made at the first message and never installed, so the process
// keeps the "C" character classes and a run that succeeds loads no locale.
void locale_messages_on_demand() noexcept;
// The system's message for errno value `error`: in the environment's
// language after locale_messages_on_demand, else under the current locale.
const char* console_error_text(int32_t error) noexcept;
// Byte orientation for the three standard streams; saves the attributes of
// standard input's terminal.
void console_init() noexcept;
// Echo and line editing off, reads return at once; a job in the background
// of its terminal leaves it alone. The title is ignored.
int32_t console_open(const char16* title) noexcept;
// The text as UTF-8 and one line feed (null: just the line feed), flushed.
// Lines up to 511 bytes need no heap request, so they are printed even when
// memory has run out.
void console_print_line(const char16* text) noexcept;
// Set before program_start by a program whose standard output carries its
// result (a writer writing its file there): console lines then go to
// standard error.
extern bool console_lines_to_stderr;
// One line on standard error: "PROGRAM: cannot write SUBJECT: CAUSE", as
// GNU programs name themselves ("cannot write SUBJECT: CAUSE" for a null
// program).
void console_print_failure(const char* program, const char16* subject, const char* cause) noexcept;
// The same with the subject as the bytes it has (a name from the command
// line, which need not be UTF-8).
void console_print_failure_bytes(const char* program, const char* subject,
                                 const char* cause) noexcept;
// Gives standard input's terminal back the attributes saved at start-up, if
// console_open changed them (also from the background).
void console_restore() noexcept;
// The same from a signal handler: only while the terminal is changed, and
// only async-signal-safe calls.
void console_restore_from_signal() noexcept;

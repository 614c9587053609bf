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

// The environment's locale for the character classes (towlower, the
// lower-case table of the case-insensitive hash), loaded when first read
// (t16_ctype_loader). Numbers keep "C", so that decimal points are
// periods, and so do the categories nothing reads (time, collation, money
// and the rest). The messages come with locale_messages.
void locale_init() noexcept;
// The environment's locale for the system's error messages, set on the
// first call only. A writer calls it (through console_error_text) when it
// fails: a run that succeeds never needs the messages, and loading them was
// a good part of a start-up. Call locale_init first, so that the messages
// come in the environment's character set.
void locale_messages() noexcept;
// The system's message for errno value `error` in the environment's
// language (locale_messages, then strerror).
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
// One line on standard error: "Cannot write SUBJECT: CAUSE".
void console_print_failure(const char16* subject, const char* cause) noexcept;
// The same with the subject as the bytes it has (a name from the command
// line, which need not be UTF-8).
void console_print_failure_bytes(const char* subject, const char* cause) noexcept;
// Gives standard input's terminal back the attributes saved at start-up, if
// console_open changed them (also from the background).
void console_restore() noexcept;
// The same from a signal handler: only while the terminal is changed, and
// only async-signal-safe calls.
void console_restore_from_signal() noexcept;

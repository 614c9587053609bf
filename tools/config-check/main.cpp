/*
 * Turns the command line into one ReportSink and a set of files, checks the files into that sink
 * and folds the outcomes into the exit status. The arguments are walked several times: to find
 * "--", to answer --help or --version, to apply the options, to count the files and at last to
 * check them. The option pass nulls an argument it uses as a separate value, and the later passes
 * rely on that to tell files from values. Usage errors return before report_begin, so standard
 * output then holds no half-open report.
 */
#include <csignal>
#include <cstdio>
#include <cstring>

#include "runtime/xml/document.h"
#include "tools/common/cli.h"
#include "tools/config-check/config_check.h"
#include "tools/config-check/xsd.h"

namespace {

// Printed with fputs, so the percent signs of %SRCROOT% are plain text; used as a printf format
// they would start conversions.
constexpr const char* HELP =
    "Usage: config-check [--format=text|json|sarif] [--strict]\n"
    "                    [--column-unit=byte|display] [--] FILE...\n"
    "       config-check --schema status-codes|server|host\n"
    "       config-check --help | --version\n"
    "\n"
    "Reads Varoka configuration files back the way the writers wrote them and\n"
    "reports every problem. FILE \"-\" is standard input (\"<stdin>\" in the\n"
    "report). The kind of each FILE is its root element:\n"
    "  <map>     the HTTP status codes (default_http_status_codes.xml)\n"
    "  <server>  the server configuration (default_http_config.xml)\n"
    "  <host>    a virtual host (hosts/default_host.xml)\n"
    "A file that declares encoding=\"UTF-16\" over ASCII bytes, as the writers\n"
    "write it, is read as UTF-8; a byte-order mark decides otherwise.\n"
    "\n"
    "One line per problem on standard output, the form compilers use:\n"
    "  FILE:LINE:COLUMN: error: MESSAGE\n"
    "  FILE:LINE:COLUMN: warning: MESSAGE\n"
    "(FILE: error: MESSAGE when the file cannot be read at all, or for a problem\n"
    "with no place, such as memory that ran out). LINE counts from 1; COLUMN\n"
    "counts bytes from 1 (of the line as UTF-8; a tab is one), as Vim reads it.\n"
    "Errors: XML that does not parse or is in an encoding that cannot be read,\n"
    "an unknown root or member element, a malformed number, a value out of its\n"
    "member's range, a member or map key given twice, text where elements\n"
    "belong, an xsi:nil, xsi:type or other XML Schema instance attribute.\n"
    "Warnings: a member left out, which keeps its default. Messages name the\n"
    "element's path, e.g. host/http/port. Good files print nothing.\n"
    "\n"
    "Options:\n"
    "  --format=text  the lines above (the default)\n"
    "  --format=json  one JSON array of every problem of every file, each an\n"
    "                 object with \"file\", \"line\", \"column\" (in characters),\n"
    "                 \"byte-column\" and \"display-column\" (0 without a place),\n"
    "                 \"severity\" (\"error\" or \"warning\"), \"kind\", \"path\" and\n"
    "                 \"message\"; [] for good files. Kinds: unreadable, syntax,\n"
    "                 too-large, unknown-kind, malformed, range, unknown-element,\n"
    "                 duplicate, missing, nesting, not-read, schema, attribute,\n"
    "                 no-memory, no-container. Bytes of a file name that are\n"
    "                 not UTF-8 become U+FFFD.\n"
    "  --format=sarif SARIF 2.1.0 for code-scanning services: one run, a rule\n"
    "                 per kind, columns in characters (unicodeCodePoints), files\n"
    "                 as URIs relative to the working directory (%SRCROOT%)\n"
    "  --column-unit=byte|display\n"
    "                 COLUMN of the text form in bytes (the default) or in\n"
    "                 display cells, a tab to the next multiple of 8 and a wide\n"
    "                 character two, as Emacs and GCC's display column count\n"
    "  --strict       warnings fail the run too (status 1)\n"
    "  --schema KIND  print the XML Schema (XSD 1.0) of one kind of file,\n"
    "                 status-codes, server or host, made from the writers' record\n"
    "                 schemas; it accepts what config-check loads without error\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every file loaded without error (warnings allowed unless --strict)\n"
    "  1  some file has an error or could not be read, a warning under\n"
    "     --strict, or the report could not be written\n"
    "  2  usage error: no FILE, or an unknown option or format\n"
    "\n"
    "\"--\" ends the options: every argument after it is a FILE (\"-\" still\n"
    "standard input; ./- names a file called \"-\").\n";

// The values of --format and --column-unit, by their enumerators' numbers.
constexpr const char* FORMATS[] = {"text", "json", "sarif", nullptr};
constexpr const char* UNITS[] = {"byte", "display", nullptr};
// The index that named() finds is cast straight to the enum, so each table must keep its enum's
// order: "sarif" at index 2 becomes REPORT_SARIF. Renumbering the last enumerator of either enum
// stops the build here.
static_assert(REPORT_SARIF == 2 && COLUMN_DISPLAY == 1);

// The number of `value` among the names, or -1.
int named(const char* value, const char* const* names) {
    // The null entry ends the walk; a table without one would be read past its end. "display"
    // among UNITS gives 1, while "Display" gives -1 because case counts.
    for (int i = 0; names[i]; ++i)
        if (std::strcmp(value, names[i]) == 0) return i;
    return -1;
}

// Callers first print the line that says what was wrong. The result is the exit status for usage
// errors, so main can return it directly, and standard error keeps the text out of the report.
int usage_error() {
    std::fputs(
        "Usage: config-check [--format=text|json|sarif] [--strict]\n"
        "                    [--column-unit=byte|display] [--] FILE...\n"
        "Try 'config-check --help' for more information.\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (config-check ... | head) is a write error,
    // status 1, as for a full disk; never a death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // A negative status lets the run go on. The call has to precede the option loop below, which
    // has no branch for --schema and would reject it as unknown.
    if (const int status = xsd_option(argc, argv); status >= 0) return status;
    // "--" ends the options: every argument after it names a file.
    int options_end = 1;
    while (options_end < argc && std::strcmp(argv[options_end], "--") != 0) ++options_end;
    // A pass of its own ahead of the option parsing, so "--bogus --help" prints the help instead
    // of a usage error. Whichever of the two options comes first wins.
    for (int i = 1; i < options_end; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(HELP, stdout);
            return cli_finish_output("config-check");
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            return cli_print_version("config-check");
        }
    }
    ReportSink sink{stdout, REPORT_TEXT, 0, 0};
    // A lone "-" fails the last test and so counts as a file. The null test covers arguments that
    // value_of has taken, and the bound turns "-x" after "--" into a file name.
    auto is_option = [&](int i) { return i < options_end && argv[i] && argv[i][0] == '-' && argv[i][1] != 0; };
    bool strict = false;
    // The value of "--NAME=VALUE" or of a separate "--NAME VALUE" (whose
    // argument is then taken out of argv, so that it is no FILE), or null
    // when argv[i] is not that option; *missing when the value is not given.
    bool missing = false;
    // The index is taken by reference, so using a separate value also moves the caller's loop past
    // it. For "--format" n is 8: "--format=json" returns the text from index 9, while "--formats"
    // has an 's' at index 8 and returns null.
    auto value_of = [&](int& i, const char* name) -> const char* {
        const size_t n = std::strlen(name);
        if (std::strncmp(argv[i], name, n) != 0) return nullptr;
        if (argv[i][n] == '=') return argv[i] + n + 1;
        if (argv[i][n] != 0) return nullptr;
        // The empty string, not null, makes the caller enter this option's branch, where `missing`
        // is tested before the value is used. Stopping at options_end means "--format -- a.xml"
        // has no value.
        if (i + 1 >= options_end) return missing = true, "";
        const char* value = argv[++i];
        argv[i] = nullptr;
        return value;
    };
    for (int i = 1; i < options_end; ++i) {
        // Files may stand between options; they are passed over here and picked up by the loops
        // below.
        if (!is_option(i)) continue;
        if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
        } else if (const char* unit = value_of(i, "--column-unit")) {
            if (missing) {
                std::fputs("config-check: option '--column-unit' needs a value: byte or display\n", stderr);
                return usage_error();
            }
            const int chosen = named(unit, UNITS);
            if (chosen < 0) {
                std::fprintf(stderr, "config-check: unknown column unit '%s' (byte or display)\n", unit);
                return usage_error();
            }
            // A repeated option overwrites the earlier choice, so the last one given counts.
            sink.unit = static_cast<ColumnUnit>(chosen);
        } else if (const char* format = value_of(i, "--format")) {
            if (missing) {
                std::fputs("config-check: option '--format' needs a value: text, json or sarif\n", stderr);
                return usage_error();
            }
            const int chosen = named(format, FORMATS);
            if (chosen < 0) {
                std::fprintf(stderr, "config-check: unknown format '%s' (text, json or sarif)\n", format);
                return usage_error();
            }
            sink.format = static_cast<ReportFormat>(chosen);
        } else {
            std::fprintf(stderr, "config-check: unknown option '%s'\n", argv[i]);
            return usage_error();
        }
    }
    // The first test drops the "--" itself; without one, options_end equals argc and the loops
    // never reach it.
    auto is_file = [&](int i) { return i != options_end && argv[i] && !is_option(i); };
    int files = 0;
    for (int i = 1; i < argc; ++i) files += is_file(i) ? 1 : 0;
    if (files == 0) {
        std::fputs("config-check: no file given\n", stderr);
        return usage_error();
    }
    config_start();
    report_begin(&sink);
    int status = 0;
    // A file with errors does not stop the run, but a failed write does, since further problems
    // could not be reported.
    for (int i = 1; i < argc && !std::ferror(stdout); ++i)
        if (is_file(i) && !config_check_file(argv[i], 0, &sink)) status = 1;
    report_end(&sink);
    xml_free_all();
    // A file with nothing but warnings still passes its check, so --strict needs the sink's count,
    // which runs over all the files.
    if (strict && sink.warnings > 0) status = 1;
    // Comes after report_end so that the report's closing text is covered too; a failure here
    // turns even status 0 into 1.
    return cli_finish_output("config-check") != 0 ? 1 : status;
}

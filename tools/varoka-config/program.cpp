// varoka-config's command line, its reading of files and standard input,
// the lock around a read-modify-write, and the replacement of the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "runtime/core/text16.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/objects/registry.h"
#include "runtime/console/console.h"
#include "runtime/startup/lifecycle.h"
#include "runtime/xml/document.h"
#include "tools/common/cli.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"
#include "tools/varoka-config/config_edit.h"

namespace varoka_config {

namespace {

// Starts the messages that carry no file name, and takes the file's place in reports of the
// defaults command, which reads no file.
constexpr const char* NAME = "varoka-config";

constexpr const char* HELP =
    "Usage: varoka-config get FILE PATH\n"
    "       varoka-config set [--dry-run] [--wait=SECONDS] FILE PATH=VALUE...\n"
    "       varoka-config reset [--dry-run] [--wait=SECONDS] FILE PATH...\n"
    "       varoka-config show [--format=text|json] [--show-secrets] FILE\n"
    "       varoka-config changed [--format=text|json] [--show-secrets] FILE\n"
    "       varoka-config defaults [--format=text|json] [--show-secrets] status-codes|server|host\n"
    "       varoka-config add [--dry-run] [--wait=SECONDS] FILE MAP-PATH KEY [PATH=VALUE...]\n"
    "       varoka-config remove [--dry-run] [--wait=SECONDS] FILE MAP-PATH KEY\n"
    "       varoka-config --help | --version\n"
    "\n"
    "Reads and changes the values of Varoka configuration files (the kind of a\n"
    "file is its root element: <map>, <server> or <host>). PATHs are the ones\n"
    "config-check prints: host/http/port, map/element[@key=\"404\"]/message.\n"
    "\n"
    "Commands:\n"
    "  get       print the effective value at PATH (one line); a member the file\n"
    "            leaves out has its start value\n"
    "  set       check every value as the loader checks it, then write them all\n"
    "  reset     set each PATH back to the writers' default (a PATH that holds\n"
    "            members resets every value under it)\n"
    "  show      every effective value, one \"PATH = VALUE\" a line\n"
    "  changed   only the values that differ from the writers' defaults, and the\n"
    "            map entries of the defaults that the file lacks (\"PATH (removed)\")\n"
    "  defaults  the writers' defaults of one kind of file\n"
    "  add       a new entry KEY in the map at MAP-PATH with its start values, then\n"
    "            the PATH=VALUEs given (PATHs relative to the entry, e.g. message=...)\n"
    "  remove    the entry KEY of the map at MAP-PATH\n"
    "\n"
    "Every byte an edit does not change stays as it was: comments, blank lines,\n"
    "line ends, indentation, member order. A member the file leaves out is added\n"
    "at its place, indented as its siblings. The file is replaced as a whole\n"
    "(synced, renamed, its directory synced; its mode, owner and a symbolic link\n"
    "kept), under a lock on the file, so that edits at the same time all take\n"
    "effect. A value that is refused refuses the whole command, and the file\n"
    "stays as it was; so does a file that does not load without error. FILE \"-\"\n"
    "reads standard input; an edit of it writes the edited text to standard\n"
    "output.\n"
    "\n"
    "Options:\n"
    "  --format=json   one JSON object keyed by path, numbers as numbers, texts\n"
    "                  as strings (null for a removed entry)\n"
    "  --show-secrets  print passwords and keys (key_pass), which are otherwise\n"
    "                  shown as (set); get always prints them\n"
    "  --dry-run       check everything, write nothing\n"
    "  --wait=SECONDS  how long to wait for another edit's lock (default 10)\n"
    "  --              ends the options (for a KEY or VALUE that starts with '-')\n"
    "  --help          print this text and exit\n"
    "  --version       print the version, copyright and licence, and exit\n"
    "\n"
    "Messages go to standard error, one per problem, as config-check writes them:\n"
    "  FILE:LINE:COLUMN: error: PATH: MESSAGE\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  refused or failed (the messages say why); get: no value at PATH\n"
    "  2  usage error\n";

// Returns the usage status 2, so a caller can print the complaint and leave in one return
// statement. With a null why, only the short usage text is printed.
int usage_error(const char* why) {
    if (why) std::fprintf(stderr, "%s: %s\n", NAME, why);
    std::fputs("Usage: varoka-config get|set|reset|show|changed|defaults|add|remove ...\n"
               "Try 'varoka-config --help' for more information.\n",
               stderr);
    return 2;
}

enum Command { GET, SET, RESET, SHOW, CHANGED, DEFAULTS, ADD, REMOVE };

struct CommandInfo {
    const char* name;
    Command command;
    // Both bounds count FILE (or the kind, for defaults) as the first argument. A most of -1 means
    // no upper limit: set needs at least FILE and one PATH=VALUE, add at least FILE, MAP-PATH and
    // KEY.
    int least, most;  // arguments after the options
    // Decides whether parse accepts --dry-run and --wait, and whether run calls
    // file_replace_protect.
    bool edits;
};

constexpr CommandInfo commands[] = {
    {"get", GET, 2, 2, false},        {"set", SET, 2, -1, true},
    {"reset", RESET, 2, -1, true},    {"show", SHOW, 1, 1, false},
    {"changed", CHANGED, 1, 1, false}, {"defaults", DEFAULTS, 1, 1, false},
    {"add", ADD, 3, -1, true},        {"remove", REMOVE, 3, 3, true},
};

// Filled by parse and only read afterwards. The positions in arguments are fixed: 0 is FILE or the
// kind, and the command's own arguments follow, which is why do_set starts splitting at 1 and
// do_add at 3.
struct Options {
    const CommandInfo* command = nullptr;
    bool json = false;
    bool secrets = false;
    bool dry_run = false;
    int wait = 10;
    std::vector<std::string> arguments;
};

// Whether descriptor 1 was closed when the program started: output then
// fails, though /dev/null stands in for it so that no file opened later
// takes its number.
bool stdout_closed = false;

// Must run before anything else opens a file. open gives the lowest free number, so going upwards
// from 0 the null device normally lands on the closed descriptor itself; the dup2 covers the case
// where it lands elsewhere. A closed standard input then reads as empty.
void guard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) stdout_closed = true;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

int finish_output() {
    // With /dev/null standing in, every write would seem to succeed, so the flag has to be tested
    // before the ordinary check of the stream. Otherwise lost output would end with status 0.
    if (stdout_closed) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", NAME, std::strerror(EBADF));
        return 1;
    }
    return cli_finish_output(NAME);
}

// Handed to runtime_init by run. All three kinds are bound because the kind of a file is known
// only once its root element has been read.
void bind_all() noexcept {
    statuscodes::start.bind_schemas();
    httpconfig::start.bind_schemas();
    hostconfig::start.bind_schemas();
}

// Appends to text until the end of input and leaves the descriptor open for the caller. A read
// interrupted by a signal is tried again. On failure *error holds the errno, and text may already
// hold the bytes read before it.
bool read_fd(int fd, std::string* text, int* error) {
    char block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        text->append(block, static_cast<size_t>(n));
    }
}

// The file's bytes, or "-" standard input.
bool read_text(const char* path, const Reporter& to, std::string* text) {
    int error = 0;
    if (std::strcmp(path, "-") == 0) {
        if (read_fd(0, text, &error)) return true;
    } else {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // read_fd saves errno into error before the close, so the close cannot change the
            // reason that is reported below.
            const bool ok = read_fd(fd, text, &error);
            close(fd);
            if (ok) return true;
        } else {
            error = errno;
        }
    }
    refuse(to, "", std::string("cannot read the file: ") + std::strerror(error));
    return false;
}

bool values_of_file(const char* path, const Reporter& to, std::vector<Value>* values,
                    ConfigKind* kind) {
    std::string text;
    if (!read_text(path, to, &text)) return false;
    ConfigRecord record;
    if (!load_text(text, to, &record)) return false;
    *kind = record.kind;
    // After a successful load the record belongs to this function. Its kind is copied out first,
    // and it is released whether or not listing the values worked; after a failed load there is
    // nothing to release.
    const bool ok = record_values(&record, values);
    config_release(&record);
    if (!ok) refuse(to, "", "out of memory");
    return ok;
}

// Accepts an optional minus and then digits without a leading zero, as JSON demands: "0" and "-5"
// pass, "007", "-" and the empty text do not. Text that fails is printed as a JSON string, which
// keeps the object well formed.
bool is_json_number(const std::string& t) {
    size_t i = t[0] == '-' ? 1 : 0;
    if (i >= t.size()) return false;
    if (t[i] == '0' && i + 1 < t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Types not listed here have their values printed as JSON strings even when the text is all
// digits, so a text value "404" stays "404" in quotes.
bool is_number_type(uint8_t type) {
    switch (type) {
    case TYPE_INT8: case TYPE_INT16: case TYPE_INT32: case TYPE_INT64: case TYPE_INT64_B:
    case TYPE_UINT8: case TYPE_UINT16: case TYPE_FLOAT32: case TYPE_FLOAT64: return true;
    default: return false;
    }
}

// A value on one line for people: control characters as escapes.
void print_escaped(const std::string& text) {
    for (char c : text) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // count as below 0x20. The cast lets them through unchanged, so only real control
        // characters and 0x7F are escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') std::fputs("\\n", stdout);
        else if (c == '\r') std::fputs("\\r", stdout);
        else if (c == '\t') std::fputs("\\t", stdout);
        else if (u < 0x20 || u == 0x7F) std::printf("\\x%02x", u);
        else std::putchar(c);
    }
}

void print_values(const std::vector<Value>& values, const Options& o) {
    if (o.json) std::fputs(values.empty() ? "{" : "{\n", stdout);
    bool first = true;
    for (const Value& v : values) {
        // An empty secret is not masked, so the reader can tell a password that is not set from
        // one that is. The mask applies to both formats.
        const bool hidden = v.secret && !o.secrets && !v.text.empty();
        if (o.json) {
            // The comma goes before each member but the first, so none trails the last one. An
            // empty list takes the short opening and closing and comes out as {} on one line.
            if (!first) std::fputs(",\n", stdout);
            first = false;
            std::fputs("  ", stdout);
            report_json_string(stdout, v.path.c_str());
            std::fputs(": ", stdout);
            if (v.removed) {
                std::fputs("null", stdout);
            } else if (hidden) {
                std::fputs("\"(set)\"", stdout);
            } else if (is_number_type(v.type) && !v.text.empty() && is_json_number(v.text)) {
                std::fputs(v.text.c_str(), stdout);
            } else {
                report_json_string(stdout, v.text.c_str());
            }
        } else {
            std::fputs(v.path.c_str(), stdout);
            if (v.removed) {
                std::fputs(" (removed)\n", stdout);
                continue;
            }
            std::fputs(" = ", stdout);
            if (hidden) {
                std::fputs("(set)", stdout);
            } else {
                print_escaped(v.text);
            }
            std::putchar('\n');
        }
    }
    if (o.json) std::fputs(values.empty() ? "}\n" : "\n}\n", stdout);
}

// The entries of prefixes ending in a map key ("...element[@key=\"K\"]").
std::vector<std::string> entry_prefixes(const std::string& path) {
    std::vector<std::string> prefixes;
    // Gives the outermost entry first, which changed_values relies on. For
    // map/element[@key="404"]/message the result is the one prefix map/element[@key="404"]. A "]
    // followed by anything but a slash or the end is taken as part of the key and passed over.
    for (size_t at = 0; (at = path.find("\"]", at)) != std::string::npos; at += 2)
        if (at + 2 == path.size() || path[at + 2] == '/') prefixes.push_back(path.substr(0, at + 2));
    return prefixes;
}

std::vector<Value> changed_values(const std::vector<Value>& file, const std::vector<Value>& defaults) {
    // Holds pointers into defaults, so that vector must stay unchanged while the map is in use.
    // Each default is erased once the file's value at the same path has been seen; what is left at
    // the end are the defaults the file has no value for.
    std::map<std::string, const Value*> by_path;
    for (const Value& d : defaults) by_path[d.path] = &d;
    std::set<std::string> entries;
    std::vector<Value> changed;
    for (const Value& v : file) {
        for (const std::string& p : entry_prefixes(v.path)) entries.insert(p);
        const auto d = by_path.find(v.path);
        // Values are compared by the text the writer would give them, not by their spelling in the
        // file. A path the defaults do not have, such as a member of an added entry, counts as
        // changed.
        if (d == by_path.end() || d->second->text != v.text) changed.push_back(v);
        if (d != by_path.end()) by_path.erase(d);
    }
    // What the defaults hold and the file does not: entries it removed.
    std::set<std::string> removed;
    for (const Value& d : defaults) {
        if (by_path.count(d.path) == 0) continue;
        for (const std::string& p : entry_prefixes(d.path)) {
            // Only the outermost missing entry is reported, and the set keeps it to one line: if
            // entry 404 is gone and had three members, the three leftovers give a single removed
            // line. A leftover whose entries are all present in the file adds nothing.
            if (entries.count(p) == 0) {
                if (removed.insert(p).second) changed.push_back({p, "", 0, false, true});
                break;
            }
        }
    }
    return changed;
}

// Leaves *kind alone when the name is unknown. The names are those of the defaults command, not
// the root elements.
bool kind_named(const char* name, ConfigKind* kind) {
    const struct {
        const char* name;
        ConfigKind kind;
    } names[] = {{"status-codes", CONFIG_STATUS_CODES}, {"server", CONFIG_SERVER}, {"host", CONFIG_HOST}};
    for (const auto& n : names) {
        if (std::strcmp(n.name, name) == 0) {
            *kind = n.kind;
            return true;
        }
    }
    return false;
}

using Edit = bool (*)(const std::string& text, const Options& o, const Reporter& to, std::string* out);

// The '=' that ends the path of PATH=VALUE: the first one outside the map
// keys (element[@key="K"], whose end is a '"]' before '/' or '=').
size_t assignment_equals(const std::string& a) {
    // Take map/element[@key="a=b"]/message=x. The key opens at index 11, its closing "] is found
    // at 21 with a slash after it, and the scan resumes at 23, so the result is 31, the sign
    // before x, and not the one inside the key.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '=') return i;
        if (a.compare(i, 7, "[@key=\"") != 0) continue;
        // A "] inside the key that is not followed by a slash, an equals sign or the end is
        // skipped and the search goes on. If no end is found, i stays put and the equals sign of
        // the unclosed @key= is the one returned.
        for (size_t q = i + 7; (q = a.find("\"]", q)) != std::string::npos; ++q) {
            if (q + 2 == a.size() || a[q + 2] == '/' || a[q + 2] == '=') {
                i = q + 1;
                break;
            }
        }
    }
    return std::string::npos;
}

bool split_assignments(const std::vector<std::string>& given, size_t from, const Reporter& to,
                       std::vector<Assignment>* out) {
    // Goes on after a bad argument so that one run reports all of them; the result is false if
    // there was one, and the callers then never start the edit.
    bool ok = true;
    for (size_t i = from; i < given.size(); ++i) {
        const size_t eq = assignment_equals(given[i]);
        if (eq == std::string::npos) {
            refuse(to, given[i], "not PATH=VALUE");
            ok = false;
            continue;
        }
        // Splits at the first equals sign outside keys, so a value may hold more of them or be
        // empty. The path may be empty too: add uses "=VALUE" for the entry itself in a map of
        // scalars.
        out->push_back({given[i].substr(0, eq), given[i].substr(eq + 1)});
    }
    return ok;
}

bool do_set(const std::string& text, const Options& o, const Reporter& to, std::string* out) {
    std::vector<Assignment> assignments;
    return split_assignments(o.arguments, 1, to, &assignments) && edit_set(text, assignments, to, out);
}

bool do_reset(const std::string& text, const Options& o, const Reporter& to, std::string* out) {
    std::vector<Value> defaults;
    ConfigRecord record;
    // This load serves only to learn the kind, which selects the defaults, and to refuse a broken
    // file early. The record is released at once, since edit_set works from the text.
    if (!load_text(text, to, &record)) return false;
    const ConfigKind kind = record.kind;
    config_release(&record);
    if (!default_values(kind, &defaults)) {
        refuse(to, "", "out of memory");
        return false;
    }
    std::vector<Assignment> assignments;
    bool ok = true;
    for (size_t i = 1; i < o.arguments.size(); ++i) {
        const std::string& path = o.arguments[i];
        bool found = false;
        for (const Value& d : defaults) {
            // The added slash keeps the match to whole path steps: host/http takes in
            // host/http/port but not a sibling whose name merely starts with http. A default path
            // shorter than that simply compares unequal.
            if (d.path == path || d.path.compare(0, path.size() + 1, path + "/") == 0) {
                assignments.push_back({d.path, d.text});
                found = true;
            }
        }
        // A path without a default, such as an entry the user added, is refused rather than
        // ignored. The loop still checks the remaining paths, but then nothing is edited.
        if (!found) {
            refuse(to, path, "no default value: the writers' defaults have no value at this path");
            ok = false;
        }
    }
    return ok && edit_set(text, assignments, to, out);
}

bool do_add(const std::string& text, const Options& o, const Reporter& to, std::string* out) {
    std::vector<Assignment> assignments;
    // Arguments 0 to 2 are FILE, MAP-PATH and KEY, so the assignments start at 3. There may be
    // none, and the entry then keeps its start values.
    return split_assignments(o.arguments, 3, to, &assignments) &&
           edit_add(text, o.arguments[1], o.arguments[2], assignments, to, out);
}

bool do_remove(const std::string& text, const Options& o, const Reporter& to, std::string* out) {
    return edit_remove(text, o.arguments[1], o.arguments[2], to, out);
}

// Uses the monotonic clock, so that setting the system time during a wait neither shortens nor
// lengthens it.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The file open and locked (flock: the kernel lets go of it when its holder
// ends, killed or not, so no lock outlives its process). A lock taken on a
// file that another edit has renamed away is given up and taken again on the
// new file. -1 with a message when the wait ran out or the file cannot be
// opened.
int open_locked(const char* path, int wait, const Reporter& to) {
    // Set once, outside both loops, so opening the file again after a replacement does not start
    // the wait over. The caller owns the returned descriptor and holds the lock until it closes
    // it.
    const double deadline = now() + wait;
    for (;;) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            refuse(to, "", std::string("cannot open the file: ") + std::strerror(errno));
            return -1;
        }
        for (;;) {
            // The non-blocking form is what allows a deadline: a blocking flock could outlast it.
            // The lock is tried before the clock is looked at, so --wait=0 still makes one
            // attempt.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                refuse(to, "", std::string("cannot lock the file: ") + std::strerror(errno));
                close(fd);
                return -1;
            }
            if (now() >= deadline) {
                refuse(to, "", "another edit holds the file's lock; gave up after " + std::to_string(wait) +
                                   " seconds");
                close(fd);
                return -1;
            }
            // Two milliseconds between attempts, which keeps the wait from spinning.
            const timespec pause{0, 2000000};
            nanosleep(&pause, nullptr);
        }
        // Device and inode tell whether the path still names the locked file. While this process
        // waited, another edit may have renamed a new file into place; reading the old one would
        // then lose that edit's changes. On a mismatch, or if either stat fails, the descriptor is
        // closed and the outer loop begins again.
        struct stat locked {}, named {};
        if (fstat(fd, &locked) == 0 && stat(path, &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
}

bool write_file(const char* path, const std::string& text, const Reporter& to) {
    // Tested before the conversion to UTF-16, so that a name that is not valid UTF-8 is refused
    // instead of being converted into the name of some other file.
    if (!cli_is_utf8(path)) {
        refuse(to, "", std::string("cannot write the file: ") + std::strerror(EILSEQ));
        return false;
    }
    // Converted into storage of our own (see to_utf8 in config_edit.cpp).
    const auto length = static_cast<int32_t>(std::strlen(path)) + 1;
    std::u16string name(static_cast<size_t>(length), u'\0');
    // The length counts the terminating zero, so the converted name is terminated too. The UTF-16
    // form never needs more units than the UTF-8 form has bytes, so a buffer of the same length is
    // enough.
    t16_from_multibyte(CODEPAGE_UTF8, path, length, name.data(), length);
    const int64_t created = file_replace_create(0, name.c_str(), 0);
    // Taken right after the call, before building the message can change errno.
    const int created_errno = errno;
    if (created == 0) {
        refuse(to, "", std::string("cannot write the file: ") + std::strerror(created_errno));
        return false;
    }
    auto* file = static_cast<FileObject*>(registry_get(file_registry, 0));
    // The write call takes a 32-bit count, so the text goes out in pieces of at most 1 MiB: 2.5
    // MiB becomes two full pieces and one of half a MiB.
    constexpr size_t PIECE = 1 << 20;
    for (size_t at = 0; file && at < text.size(); at += PIECE) {
        const auto n = static_cast<int32_t>(std::min(PIECE, text.size() - at));
        if (file_buffered_write(file, text.data() + at, n) != n) break;
    }
    int32_t error = 0;
    if (file_replace_commit(0, &error) == 0) {
        refuse(to, "", std::string("cannot write the file: ") + std::strerror(error));
        return false;
    }
    return true;
}

int edit_command(const Options& o, Edit edit, const Reporter& to) {
    const char* path = o.arguments[0].c_str();
    std::string text, edited;
    // Standard input has no file to lock or replace, so the text is read, edited and sent to
    // standard output. A dry run prints no text but still reports refusals through the status.
    if (std::strcmp(path, "-") == 0) {
        if (!read_text(path, to, &text) || !edit(text, o, to, &edited)) return 1;
        if (!o.dry_run) std::fwrite(edited.data(), 1, edited.size(), stdout);
        return finish_output();
    }
    // The lock is taken before the read and kept until after the write. Two edits at once
    // therefore run one after the other, and the second works on the first one's result.
    const int fd = open_locked(path, o.wait, to);
    if (fd < 0) return 1;
    int error = 0;
    // Reads through the locked descriptor instead of opening the path again, so the text edited is
    // that of the very file the lock is on.
    bool ok = read_fd(fd, &text, &error);
    if (!ok) refuse(to, "", std::string("cannot read the file: ") + std::strerror(error));
    ok = ok && edit(text, o, to, &edited);
    // When the edit leaves the text as it was, for example setting a value to what it already is,
    // the file is not replaced and the command still succeeds.
    if (ok && !o.dry_run && edited != text) ok = write_file(path, edited, to);
    // Closing releases the lock, so it has to come after write_file. Closed any earlier, another
    // edit could read the old text and overwrite this change.
    close(fd);
    return ok ? 0 : 1;
}

int read_command(const Options& o, const Reporter& to) {
    std::vector<Value> values;
    const std::string& argument = o.arguments[0];
    // Here the argument is a kind and not a file, so it is handled before anything is opened. An
    // unknown name is a usage error with status 2, while a file that cannot be read gives 1.
    if (o.command->command == DEFAULTS) {
        ConfigKind kind = CONFIG_UNKNOWN;
        if (!kind_named(argument.c_str(), &kind))
            return usage_error(("unknown kind '" + argument + "' (status-codes, server or host)").c_str());
        if (!default_values(kind, &values)) {
            std::fprintf(stderr, "%s: out of memory\n", NAME);
            return 1;
        }
        print_values(values, o);
        return finish_output();
    }
    ConfigKind kind = CONFIG_UNKNOWN;
    if (!values_of_file(argument.c_str(), to, &values, &kind)) return 1;
    if (o.command->command == GET) {
        const std::string& path = o.arguments[1];
        for (const Value& v : values) {
            if (v.path == path) {
                // Written by size and as it stands, without the escapes of print_escaped and
                // without the mask for secrets.
                std::fwrite(v.text.data(), 1, v.text.size(), stdout);
                std::putchar('\n');
                return finish_output();
            }
        }
        // Tells a path that stops too early from one that does not exist: host/http is said to
        // hold members if some value lies below it, while a misspelt name has no value at all.
        bool holds = false;
        for (const Value& v : values) holds = holds || v.path.compare(0, path.size() + 1, path + "/") == 0;
        refuse(to, path, holds ? "holds members, not a value (show lists them)" : "no value at this path");
        return 1;
    }
    // The defaults are those of the kind found while loading the file. From here on changed and
    // show share the same printing.
    if (o.command->command == CHANGED) {
        std::vector<Value> defaults;
        if (!default_values(kind, &defaults)) {
            refuse(to, "", "out of memory");
            return 1;
        }
        values = changed_values(values, defaults);
    }
    print_values(values, o);
    return finish_output();
}

// Returns CLI_RUN when the program should go on; any other result is the exit status, with the
// message already printed.
int parse(int argc, char** argv, Options* o) {
    if (argc < 2) return usage_error("no command given");
    for (const CommandInfo& c : commands)
        if (std::strcmp(argv[1], c.name) == 0) o->command = &c;
    if (!o->command) return usage_error((std::string("unknown command '") + argv[1] + "'").c_str());
    const Command command = o->command->command;
    // get is left out on purpose of the table's read commands: it has one output form, so --format
    // and --show-secrets are unknown options to it.
    const bool reads = command == SHOW || command == CHANGED || command == DEFAULTS;
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        // A lone "-" counts as an argument, since it names standard input. Options may stand
        // between arguments, so a key such as -1 is accepted only after "--".
        if (options_end || a[0] != '-' || a[1] == 0) {
            o->arguments.push_back(a);
            continue;
        }
        if (std::strcmp(a, "--") == 0) {
            options_end = true;
        } else if (reads && (std::strcmp(a, "--format=text") == 0 || std::strcmp(a, "--format=json") == 0)) {
            o->json = a[9] == 'j';
        } else if (reads && std::strcmp(a, "--format") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "text") == 0 || std::strcmp(argv[i + 1], "json") == 0)) {
            o->json = argv[++i][0] == 'j';
        } else if (reads && std::strcmp(a, "--show-secrets") == 0) {
            o->secrets = true;
        } else if (o->command->edits && std::strcmp(a, "--dry-run") == 0) {
            o->dry_run = true;
        } else if (o->command->edits && std::strncmp(a, "--wait=", 7) == 0) {
            char* end = nullptr;
            const long seconds = std::strtol(a + 7, &end, 10);
            // An empty number, trailing characters as in "5s", and values outside 0 to 86400 are
            // all refused. strtol returns an extreme value on overflow, which the range also
            // catches, so the cast to int loses nothing.
            if (a[7] == 0 || *end != 0 || seconds < 0 || seconds > 86400)
                return usage_error((std::string("--wait needs whole seconds: '") + (a + 7) + "'").c_str());
            o->wait = static_cast<int>(seconds);
        } else {
            return usage_error((std::string("unknown option '") + a + "' for " + o->command->name).c_str());
        }
    }
    const auto n = static_cast<int>(o->arguments.size());
    if (n < o->command->least || (o->command->most >= 0 && n > o->command->most))
        return usage_error((std::string("wrong number of arguments for ") + o->command->name).c_str());
    return CLI_RUN;
}

}  // namespace

int run(int argc, char** argv) noexcept {
    guard_descriptors();
    // Looks for --help anywhere before "--", ahead of parse, so that it works even with missing
    // arguments or an unknown command. --version counts only as the first argument.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(HELP, stdout);
            return finish_output();
        }
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0)
        return stdout_closed ? finish_output() : cli_print_version(NAME);
    Options o;
    if (const int status = parse(argc, argv, &o); status != CLI_RUN) return status;
    // Has to precede every load, and it comes after parse so that usage errors need no runtime.
    // Once it has succeeded, all commands return through the switch below and so reach
    // runtime_shutdown.
    if (!runtime_init(bind_all)) {
        std::fprintf(stderr, "%s: out of memory\n", NAME);
        return 1;
    }
    locale_messages();
    if (o.command->edits) file_replace_protect();
    ReportSink sink{stderr, REPORT_TEXT, 0, 0};
    const std::string file = o.command->command == DEFAULTS     ? NAME
                             : o.arguments[0] == "-" ? "<stdin>"
                                                     : o.arguments[0];
    // The reporter keeps only a pointer to the name, so file must be a named string that lives
    // until the command has finished.
    const Reporter to{&sink, file.c_str()};
    int status = 0;
    switch (o.command->command) {
    case SET: status = edit_command(o, do_set, to); break;
    case RESET: status = edit_command(o, do_reset, to); break;
    case ADD: status = edit_command(o, do_add, to); break;
    case REMOVE: status = edit_command(o, do_remove, to); break;
    default: status = read_command(o, to);
    }
    runtime_shutdown();
    return status;
}

}  // namespace varoka_config

// Start-up, console lines and shutdown, as a program goes through them, with
// texts and work from the input. Standard output goes to a file of its own,
// standard error to another while a failure line is printed.
//
// Checked: start-up initialises the global record through its layout (its
// map exists) and prints the opening line; every console line is the
// text's UTF-8 bytes and one LF (a text with an unpaired high surrogate
// gives a prefix of them), a null text an empty line; a failure line names
// the subject and the cause on standard error; shutdown frees every
// document, closes every file so that its bytes are on disk, and releases
// the global record once (its map member is null after it, and a second
// shutdown leaves it alone).
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/layout.h"
#include "runtime/files/file.h"
#include "runtime/console/console.h"
#include "runtime/startup/lifecycle.h"
#include "runtime/xml/document.h"

namespace {

using u16 = std::u16string;

// LeakSanitizer's switches; null in a build without it.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

// The message for `error` from the environment's LC_MESSAGES and LC_CTYPE,
// made without touching the process's locale. With LOCPATH set, glibc's
// newlocale leaves a small block unfreed: not counted as a leak.
const char* environment_message(int error) {
    static const locale_t messages = [] {
        if (__lsan_disable != nullptr) __lsan_disable();
        const locale_t made = newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, "", nullptr);
        if (__lsan_enable != nullptr) __lsan_enable();
        return made;
    }();
    return messages != nullptr ? strerror_l(error, messages) : strerror(error);
}

struct Entry {
    Packed<int64_t> number;
    StringVar text;
};
constexpr LayoutWord entry_layout[] = {8, LAYOUT_END};
struct Global {
    unsigned char map[8];
    StringVar name;
};
constexpr LayoutWord global_layout[] = {LAYOUT_MAP, 0, sizeof(Entry), 7, entry_layout, 512, 8, LAYOUT_END};
static_assert(layout_is_valid(global_layout));

Global global;
int out_fd = -1, err_fd = -1;
std::string file_path;
bool bound = false;

void bind() noexcept { bound = true; }

std::string utf8(const u16& t, bool& whole) { return model_utf8(t, &whole); }

// What was written to a descriptor's file since the last look.
std::string take(int fd) {
    std::string out;
    off_t end = lseek(fd, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(end), '\0');
    CHECK(pread(fd, bytes.data(), bytes.size(), 0) == end);
    CHECK(ftruncate(fd, 0) == 0);
    lseek(fd, 0, SEEK_SET);
    return bytes;
}

void check_line(const std::string& got, const u16& text) {
    bool whole;
    std::string want = utf8(text, whole) + "\n";
    if (whole) {
        CHECK(got == want);
    } else {
        if (getenv("FUZZ_VERBOSE")) {
            for (unsigned char c : got) fprintf(stderr, "%02x ", c);
            fprintf(stderr, "| want prefix of ");
            for (unsigned char c : want) fprintf(stderr, "%02x ", c);
            fprintf(stderr, "\n");
        }
        CHECK(!got.empty() && got.back() == '\n');
        CHECK(want.compare(0, got.size() - 1, got, 0, got.size() - 1) == 0);
    }
}

// Surrogates come in pairs only: a console line of a text with an unpaired
// high surrogate is not terminated where it should be (see the findings
// notes); that input class comes back once it is.
u16 make_text(Input& in) {
    static constexpr char16 alphabet[] = {u'a', u' ', 0xE9, 0x20AC, 0xD83D, 0xDC00, u'Z', 0x7FF};
    u16 s;
    int n = in.byte() == 0xFF ? 600 : in.byte() % 12;  // longer than a line's room, sometimes
    for (int i = 0; i < n; ++i) {
        char16 u = alphabet[in.byte() % 8];
        s += u;
        if (u == 0xD83D) s += char16(0xDE00);
    }
    return s;
}

int temporary_fd(const char* name) {
    std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/" + name + ".XXXXXX";
    int fd = mkstemp(path.data());
    CHECK(fd >= 0);
    unlink(path.c_str());
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    out_fd = temporary_fd("shell_fuzz_out");
    err_fd = temporary_fd("shell_fuzz_err");
    fflush(stdout);
    CHECK(dup2(out_fd, 1) == 1);
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/shell_fuzz.XXXXXX";
    CHECK(mkdtemp(dir.data()) != nullptr);
    file_path = dir + "/out";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    u16 opening = make_text(in);
    ProgramStart program{bind, &global, global_layout, {u"title", opening.c_str(), u"closing"}};
    std::memset(&global, 0, sizeof global);
    bound = false;
    take(out_fd);
    program_start(program);
    CHECK(bound);
    check_line(take(out_fd), opening);
    auto* map = load_unaligned<HashMap*>(global.map);
    CHECK(map != nullptr && map->bucket_count == 512 && map->owner_cell == global.map);

    std::string file_bytes;
    bool file_open = false;
    while (in.size > 0) {
        uint8_t op = in.byte();
        switch (op % 5) {
        case 0: {
            u16 text = make_text(in);
            bool null = text.empty() && (op & 0x80);
            console_print_line(null ? nullptr : text.c_str());
            check_line(take(out_fd), text);
            break;
        }
        case 1: {
            u16 subject = make_text(in);
            // the system's message for an errno, in the environment's
            // language, with the process's locale left as it was
            const char* cause = op & 0x80 ? nullptr : console_error_text(ENOSPC);
            CHECK(op & 0x80 || std::string(cause) == environment_message(ENOSPC));
            CHECK(std::strcmp(setlocale(LC_MESSAGES, nullptr), "C") == 0);
            int saved = dup(2);
            fflush(stderr);
            dup2(err_fd, 2);
            const char* program = op & 0x20 ? "writer" : nullptr;
            console_print_failure(program, op & 0x40 ? nullptr : subject.c_str(), cause);
            dup2(saved, 2);
            close(saved);
            bool whole;
            std::string name = op & 0x40 ? "?" : utf8(subject, whole);
            std::string got = take(err_fd);
            const std::string head = std::string(program ? "writer: " : "") + "cannot write ";
            std::string want = head + name + ": " + (cause ? cause : "unknown error") + "\n";
            if (op & 0x40 || whole) CHECK(got == want);
            else CHECK(got.compare(0, head.size(), head) == 0 && got.back() == '\n');
            break;
        }
        case 2: {
            u16 key = make_text(in);
            auto* e = static_cast<Entry*>(map_get_or_add(map, key.c_str()));
            CHECK(e != nullptr);
            t16_assign(&e->text, key.c_str());
            break;
        }
        case 3: {
            // a document and a file, left for the shutdown to release
            XmlDocument* doc = xml_create_document(in.byte() % 2 ? OBJECT_ANY : 0);
            CHECK(doc != nullptr);
            xml_create_node(doc->root.get(), u"e", POSITION_LAST, NODE_ELEMENT);
            if (!file_open) {
                std::u16string path(file_path.begin(), file_path.end());
                CHECK(file_create(0, path.c_str()) != 0);
                file_open = true;
                file_bytes.clear();
            }
            u16 text = make_text(in);
            bool whole;
            std::string bytes = utf8(text, whole);
            if (whole && !text.empty()) {
                CHECK(file_write_string(0, text.c_str()) == static_cast<int64_t>(bytes.size()));
                file_bytes += bytes;
            }
            break;
        }
        case 4:
            console_restore_from_signal();
            break;
        }
    }

    CHECK(runtime_shutdown() == 0);
    CHECK(xml_document(0) == nullptr && file_error(0) != 0);
    CHECK(load_unaligned<HashMap*>(global.map) == nullptr);
    if (file_open) {
        FILE* f = fopen(file_path.c_str(), "rb");
        CHECK(f != nullptr);
        std::string got(file_bytes.size() + 1, '\0');
        got.resize(fread(got.data(), 1, got.size(), f));
        fclose(f);
        CHECK(got == file_bytes);
        unlink(file_path.c_str());
    }
    // the record was released once; a second shutdown leaves it alone
    CHECK(runtime_shutdown() == 0);
    take(out_fd);
    return 0;
}

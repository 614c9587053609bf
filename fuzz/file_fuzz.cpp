// Numbered files: texts written in every encoding, raw buffered writes,
// flushes, syncs and closes, through buffers of any size, against a model of
// the bytes each file must hold. Files live in a directory of their own
// (on /dev/shm when there is one); a file on /dev/full stands for a device
// that refuses every byte.
//
// Checked: each write's result; that bytes reach the file only at the
// documented moments (a buffer that overflows, a flush, a close) by comparing
// the file on disk with the model after every close; that opening a number
// that is open closes the earlier file first; read/write access, appending,
// read-only files; that a refused write is never reported as done and stays
// reported (every later write answers 0, the checked close answers 0 with
// the errno); and that a whole-file replacement leaves the target with
// either its old bytes or exactly the new ones, and no temporary file.
// Every file's mode and owner are checked too: a new one gets 0666 less
// the umask of its creation (which the input picks), a replaced one keeps
// what it had (modes and, when we run as root, owners set by the input).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz/check.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/objects/registry.h"

namespace {

using u16 = std::u16string;

std::string directory;
constexpr int PATHS = 3;
std::string paths[PATHS];
std::map<std::string, std::string> disk;  // what each file must hold when closed
std::string replacement;                  // what the open replacement was given

struct Owner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};
std::map<std::string, Owner> owners;  // of each file that exists
mode_t replacement_mask = 022;        // the umask when the replacement began

mode_t pick_mask(uint8_t byte) {
    static constexpr mode_t masks[] = {022, 027, 077, 002, 0};
    const mode_t mask = masks[byte % 5];
    umask(mask);
    return mask;
}

void note_new_file(const std::string& path, mode_t mask) {
    if (!owners.count(path)) owners[path] = Owner{0666 & ~mask, geteuid(), getegid()};
}

void check_owner(const std::string& path) {
    struct stat st{};
    CHECK(stat(path.c_str(), &st) == 0 && owners.count(path));
    const Owner& o = owners[path];
    CHECK((st.st_mode & 07777) == o.mode && st.st_uid == o.uid && st.st_gid == o.gid);
}

struct Open {
    bool live = false;
    int64_t number = 0;  // as the runtime names it
    int path = 0;        // index into paths; -1 for /dev/full
    int32_t encoding = 2;
    int32_t buffer_size = 0;  // 0: unbuffered
    bool read_only = false;
    bool reading = true;
    int64_t room = 0;
    std::string pending;
    int64_t position = 0;  // where the stream writes next
    bool failed = false;   // /dev/full: a write was refused
    bool wrote = false;    // /dev/full: bytes were handed over
    bool replacing = false;
};
Open files[4];  // numbers 0..2 and one OBJECT_ANY

u16 widen(const std::string& s) { return u16(s.begin(), s.end()); }

std::string utf8(const u16& t) { return model_utf8(t); }

std::string latin1(const u16& t) {
    std::string out;
    for (char16 u : t)
        if (u <= 0xFF) out += char(u);
    return out;
}

std::string encoded(const u16& t, int32_t encoding) {
    if (encoding == FILE_UTF16) return std::string(reinterpret_cast<const char*>(t.data()), 2 * t.size());
    return encoding == FILE_UTF8 ? utf8(t) : latin1(t);
}

std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

// The stream writes at its position, over what is there or beyond it.
void to_stream(Open& f, const std::string& bytes) {
    if (bytes.empty()) return;
    if (f.path < 0) {
        f.wrote = true;
        return;
    }
    std::string& content = f.replacing ? replacement : disk[paths[f.path]];
    size_t at = static_cast<size_t>(f.position);
    if (content.size() < at + bytes.size()) content.resize(at + bytes.size());
    content.replace(at, bytes.size(), bytes);
    f.position += static_cast<int64_t>(bytes.size());
}

void flush_model(Open& f) {
    to_stream(f, f.pending);
    f.pending.clear();
    if (!f.reading) f.room = f.buffer_size;
}

// What file_buffered_write answers, and what it does to the model.
int64_t buffered_model(Open& f, const std::string& bytes) {
    if (f.read_only || f.failed) return 0;
    if (f.buffer_size == 0) {
        to_stream(f, bytes);
        return static_cast<int64_t>(bytes.size());
    }
    if (f.reading) {
        f.reading = false;
        f.room = f.buffer_size;
    }
    const int64_t length = static_cast<int64_t>(bytes.size());
    if (length >= f.room) {
        flush_model(f);
        if (length >= f.buffer_size) {
            to_stream(f, bytes);
            return length;
        }
    }
    f.pending += bytes;
    f.room -= length;
    return length;
}

// A write's answer against the model's. A device that refuses reports at
// most its bytes, and nothing once a refusal has surfaced.
void check_write(const Open& f, int64_t got, int64_t want) {
    if (f.path < 0) {
        if (f.failed) CHECK(got == 0);
        CHECK(got == want || (got < want && file_error(f.number) != 0));
        return;
    }
    CHECK(got == want);
}

void check_closed(const Open& f) {
    if (f.path >= 0 && !f.replacing) {
        CHECK(read_file(paths[f.path]) == disk[paths[f.path]]);
        check_owner(paths[f.path]);
    }
}

// Only the files this target made are in the directory: no temporary file
// of a replacement is left behind.
void check_directory() {
    DIR* d = opendir(directory.c_str());
    CHECK(d != nullptr);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        CHECK(name == "a" || name == "b" || name == "c" || name == "link" || name == "dir");
    }
    closedir(d);
}

u16 make_text(Input& in) {
    static constexpr char16 alphabet[] = {u'a', u'b', u'\n', 0xE9, 0xFF, 0x100, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 0xFFFF};
    uint8_t head = in.byte();
    if (head == 0xFF) {
        // longer than any buffer
        u16 s(5000 + in.byte() * 7, u'x');
        s[in.byte()] = 0xE9;
        return s;
    }
    u16 s;
    int n = head % 24;
    for (int i = 0; i < n; ++i) s += alphabet[in.byte() % (sizeof alphabet / sizeof alphabet[0])];
    return s;
}

int slot_of(Input& in) { return in.byte() % 4; }

int64_t number_of(int slot) { return slot < 3 ? slot : files[slot].number; }

bool path_busy(int path) {
    for (const Open& f : files)
        if (f.live && f.path == path) return true;
    return false;
}

// Closing, as the registry or a new opening under the same number does.
void close_model(Open& f) {
    flush_model(f);
    f.live = false;
    check_closed(f);
}

const int32_t buffer_sizes[] = {0, 1, 2, 3, 4, 7, 16, 64, 4096};

// The directory and what the last input left in it, when the fuzzer exits
// normally; after a crash they stay for a look.
void remove_directory() {
    nftw(directory.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    struct stat st;
    std::string root = base ? base : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/file_fuzz.XXXXXX";
    CHECK(mkdtemp(pattern.data()) != nullptr);
    directory = pattern;
    std::atexit(remove_directory);
    paths[0] = directory + "/a";
    paths[1] = directory + "/b";
    paths[2] = directory + "/c";
    // A link to the first file and a directory, as replacement targets.
    CHECK(symlink(paths[0].c_str(), (directory + "/link").c_str()) == 0);
    CHECK(mkdir((directory + "/dir").c_str(), 0700) == 0);
    file_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    for (int k = 0; k < PATHS; ++k) {
        unlink(paths[k].c_str());
        disk.erase(paths[k]);
        owners.erase(paths[k]);
    }

    while (in.size > 0) {
        uint8_t op = in.byte();
        int slot = slot_of(in);
        Open& f = files[slot];
        switch (op % 12) {
        case 0:
        case 1: {
            // open: create, update (with or without appending) or read
            int access = in.byte() % 4;
            int path = in.byte() % 8 == 0 ? -1 : in.byte() % PATHS;
            if (path >= 0 && path_busy(path) && !(f.live && f.path == path)) break;
            if (path < 0 && access == 3) break;
            uint8_t e = in.byte();
            int32_t flags = e % 3 == 0 ? 0 : e % 3 == 1 ? FILE_UTF16 : e & FILE_ENCODING_MASK;
            if (in.byte() % 4 == 0) flags |= FILE_UNBUFFERED;
            if (access == 2) flags |= FILE_SEEK_END;
            file_buffer_size = buffer_sizes[in.byte() % 9];
            // an opening under a number that is open closes that file first
            if (f.live && f.replacing) {
                file_replace_discard(2);
                f.live = false;
            }
            // (the runtime closes it inside the opening: check it after that)
            Open earlier = f;
            if (slot < 3 && f.live) {
                flush_model(f);
                f.live = false;
            }
            if (slot == 3 && f.live) {
                file_close(f.number);
                close_model(f);
            }
            const std::string name = path < 0 ? "/dev/full" : paths[path];
            const bool exists = path < 0 || disk.count(name);
            const mode_t mask = pick_mask(e);
            u16 wide = widen(name);
            int64_t number = slot < 3 ? slot : OBJECT_ANY;
            int64_t got = access == 0   ? file_create(number, wide.c_str(), flags)
                          : access == 3 ? file_open_read(number, wide.c_str(), flags)
                                        : file_open_update(number, wide.c_str(), flags);
            if (slot < 3 && earlier.live && earlier.path != path) check_closed(earlier);
            if (access == 3 && !exists) {
                CHECK(got == 0);
                break;
            }
            CHECK(got != 0);
            f = Open{};
            f.live = true;
            f.number = slot < 3 ? slot : got;
            f.path = path;
            f.encoding = (flags & FILE_ENCODING_MASK) ? flags & FILE_ENCODING_MASK : FILE_UTF8;
            f.buffer_size = (flags & FILE_UNBUFFERED) ? 0 : file_buffer_size;
            f.read_only = access == 3;
            if (path >= 0) {
                note_new_file(name, mask);
                if (access == 0 || !exists) disk[name].clear();
                f.position = access == 2 ? static_cast<int64_t>(disk[name].size()) : 0;
            }
            auto* object = static_cast<FileObject*>(registry_get(file_registry, f.number));
            CHECK(object != nullptr && object->encoding == f.encoding && object->reading == 1);
            CHECK(object->buffer_size == file_buffer_size && (object->buffer != nullptr) == (f.buffer_size != 0));
            break;
        }
        case 2:
        case 3:
        case 4: {
            u16 text = make_text(in);
            uint8_t e = in.byte();
            int32_t encoding = e % 4 == 0 ? 0 : e % 4 == 1 ? FILE_UTF16 : e % 4 == 2 ? FILE_UTF8 : e & 0x3F;
            const char16* t = text.empty() && (e & 0x80) ? nullptr : text.c_str();
            int64_t got = (e & 0x40) && f.live ? file_write_text(static_cast<FileObject*>(registry_get(file_registry, f.number)), t, encoding)
                          : encoding == 0 && (e & 0x40) ? file_write_string(number_of(slot), t)
                                                        : file_write_string(number_of(slot), t, encoding);
            if (!f.live || text.empty()) {
                CHECK(got == 0);
                break;
            }
            int32_t used = encoding == 0 ? f.encoding : encoding;
            std::string bytes = encoded(text, used);
            // text that encodes to nothing at all is refused before it is written
            bool refused = used == FILE_UTF8 && bytes.empty();
            int64_t want = refused ? 0 : buffered_model(f, bytes);
            check_write(f, got, want);
            break;
        }
        case 5: {
            std::string bytes = in.bytes(80);
            if (in.byte() % 8 == 0) bytes.assign(4096 + in.byte(), 'z');
            auto* object = f.live ? static_cast<FileObject*>(registry_get(file_registry, f.number)) : nullptr;
            int32_t got = file_buffered_write(object, bytes.data(), static_cast<int32_t>(bytes.size()));
            if (!f.live) {
                CHECK(got == 0);
                break;
            }
            int64_t want = buffered_model(f, bytes);
            check_write(f, got, want);
            break;
        }
        case 6: {
            if (!f.live) break;
            auto* object = static_cast<FileObject*>(registry_get(file_registry, f.number));
            int64_t pending = f.reading ? 0 : static_cast<int64_t>(f.pending.size());
            int64_t got = file_flush_buffer(object);
            if (f.path >= 0 && !f.failed) CHECK(got == pending);
            flush_model(f);
            break;
        }
        case 7: {
            // closing, plain or checked; closing what is not open does nothing
            int64_t number = number_of(slot);
            if (!f.live) {
                if (slot < 3) file_close(number);
                break;
            }
            if (f.replacing) {
                const std::string& target = paths[f.path];
                if (in.byte() & 1) {
                    int32_t error = -1;
                    CHECK(file_replace_commit(number, &error) == 1 && error == 0);
                    flush_model(f);
                    disk[target] = replacement;
                    note_new_file(target, replacement_mask);
                } else {
                    // what the signal handler does first: the temporary
                    // file goes, the target stays
                    if (in.byte() & 1) {
                        file_replace_remove_temporary();
                        check_directory();
                    }
                    file_replace_discard(number);
                }
                CHECK(read_file(target) == (disk.count(target) ? disk[target] : "<missing>"));
                if (disk.count(target)) check_owner(target);
                f.live = false;
                check_directory();
                break;
            }
            if (in.byte() & 1) {
                int32_t error = -1;
                int32_t ok = file_close_checked(number, &error);
                bool lost = f.path < 0 && (f.failed || f.wrote || !f.pending.empty());
                if (!f.read_only) CHECK(ok == (lost ? 0 : 1));
                if (lost) CHECK(error == ENOSPC);
            } else {
                file_close(number);
            }
            close_model(f);
            CHECK(registry_get(file_registry, number) == nullptr);
            CHECK(file_write_string(number, u"x") == 0);
            break;
        }
        case 8: {
            if (f.live && (op & 0x80)) {
                // writeback started behind the writes, a page at a time:
                // never more than was handed to the stream, and the bytes
                // on disk are the same
                int64_t saved = file_write_behind_bytes;
                file_write_behind_bytes = 4096;
                file_write_behind(f.number);
                file_write_behind_bytes = saved;
                CHECK(file_written_behind(f.number) == 0);
                break;
            }
            if (!f.live || f.replacing) break;
            const bool handed = f.wrote || !f.pending.empty();
            int32_t ok = file_sync(f.number);
            flush_model(f);
            if (f.path >= 0 && !f.read_only) CHECK(ok == 1);
            if (f.path < 0 && handed) CHECK(ok == 0);
            break;
        }
        case 9: {
            // every file at once (a replacement is given up first)
            if (files[2].live && files[2].replacing) {
                file_replace_discard(2);
                files[2].live = false;
            }
            file_close_all();
            for (Open& g : files)
                if (g.live && !g.replacing) close_model(g);
            for (Open& g : files) g.live = false;
            check_directory();
            break;
        }
        case 10: {
            // a whole-file replacement, always under number 2, written in
            // pieces, then committed or discarded
            Open& g = files[2];
            if (g.live) {
                if (g.replacing) {
                    file_replace_discard(2);
                } else {
                    file_close(2);
                    close_model(g);
                }
                g.live = false;
            }
            // a file, the link to the first one (which is what is replaced;
            // the link stays), a directory (refused) or a device (written in
            // place)
            uint8_t which = in.byte() % 6;
            int path = which < 3 ? which : which == 3 ? 0 : -1;
            if (path >= 0 && path_busy(path)) break;
            file_buffer_size = buffer_sizes[in.byte() % 9];
            const uint8_t meta = in.byte();
            replacement_mask = pick_mask(meta);
            if (path >= 0 && disk.count(paths[path]) && (meta & 0x80)) {
                // the mode, and the owner where we may give it, that the
                // replaced file must keep
                static constexpr mode_t modes[] = {0600, 0640, 0604, 0444, 0400, 0660, 02640, 04750};
                static constexpr uid_t ids[] = {0, 1, 65534};
                Owner& o = owners[paths[path]];
                // (read-only ones only for root, who may still write them)
                o.mode = modes[(meta >> 3) % 8] | (geteuid() == 0 ? 0 : S_IWUSR);
                if (geteuid() == 0) {
                    o.uid = ids[meta % 3];
                    o.gid = ids[(meta >> 2) % 3];
                    CHECK(chown(paths[path].c_str(), o.uid, o.gid) == 0);
                }
                CHECK(chmod(paths[path].c_str(), o.mode) == 0);
            }
            const std::string target = which < 3 ? paths[path] : which == 3 ? directory + "/link"
                                       : which == 4 ? directory + "/dir" : "/dev/null";
            u16 wide = widen(target);
            errno = 0;
            int64_t made = file_replace_create(2, wide.c_str(), 0);
            if (which == 4) {
                CHECK(made == 0 && errno == EISDIR);
                check_directory();
                break;
            }
            CHECK(made != 0);
            // one replacement at a time
            CHECK(file_replace_create(1, wide.c_str(), 0) == 0 && errno == EBUSY);
            if (which == 5) {
                // a device cannot be renamed over: its bytes go to it at once
                CHECK(file_write_string(2, u"dev") == 3);
                int32_t error = -1;
                CHECK(file_replace_commit(2, &error) == 1 && error == 0);
                check_directory();
                break;
            }
            g = Open{};
            g.live = true;
            g.number = 2;
            g.path = path;
            g.replacing = true;
            g.buffer_size = file_buffer_size;
            // the target keeps its old bytes until the commit
            CHECK(read_file(paths[path]) == (disk.count(paths[path]) ? disk[paths[path]] : "<missing>"));
            replacement.clear();
            g.encoding = FILE_UTF8;
            break;
        }
        case 11: {
            u16 text = make_text(in);
            int32_t codepage = in.byte() & 1 ? CODEPAGE_UTF8 : CODEPAGE_LATIN1;
            int64_t length = -1;
            void* block = file_encode_text(codepage, text.c_str(), &length);
            std::string want = codepage == CODEPAGE_UTF8 ? utf8(text) : latin1(text);
            if (block == nullptr) {
                CHECK(length == 0 && (want.empty()));
            } else {
                CHECK(length == static_cast<int64_t>(want.size()));
                CHECK(std::memcmp(block, want.data(), want.size()) == 0);
                CHECK(static_cast<char*>(block)[length] == 0);
            }
            mem_free(block);
            break;
        }
        }
        for (Open& g : files)
            if (g.live && g.path < 0) {
                if (g.failed) CHECK(file_error(g.number) != 0);
                if (file_error(g.number) != 0) g.failed = true;
            }
    }
    if (files[2].live && files[2].replacing) {
        file_replace_discard(2);
        files[2].live = false;
    }
    file_close_all();
    for (Open& g : files) {
        if (g.live && !g.replacing) close_model(g);
        g.live = false;
    }
    check_directory();
    return 0;
}

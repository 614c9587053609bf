/*
 * Checks that a file is replaced as a whole or not at all. file_replace_create opens a temporary
 * file under a file number, ordinary writes fill it, and file_replace_commit puts it in the
 * target's place, while file_replace_discard drops it. The tests then look at the target's bytes,
 * mode and links and at the names left in its directory, where no temporary file may remain. Only
 * one replacement can be open at a time, so each has to be committed, discarded or closed before
 * the next. Cases that change mounts, limits or the user run in a child process, which answers
 * with a status code.
 */
#include "runtime/files/replace.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"
#include "runtime/files/file.h"
#include "support/child_process.h"
#include "support/directory_names.h"
#include "support/long_path.h"

namespace {

class Replace : public ::testing::Test {
  protected:
    void SetUp() override {
        file_init();
        saved_range = file_write_behind_bytes;
        char pattern[] = "/tmp/replace_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // An unfinished replacement is discarded before the remaining files are closed. The chmod
    // comes first because rm cannot empty a directory that its owner may not write.
    void TearDown() override {
        heap_fail_off();
        file_write_behind_bytes = saved_range;
        file_replace_discard(OBJECT_ANY);
        file_close_all();
        std::string command = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::u16string path16(const std::string& name) const {
        const std::string p = path(name);
        return std::u16string(p.begin(), p.end());
    }
    // Unlike an empty string, nullopt means there is no such file; the test of exhausted memory
    // needs that difference.
    static std::optional<std::string> read_all(const std::string& p) {
        FILE* f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) return std::nullopt;
        std::string bytes;
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(char(c));
        std::fclose(f);
        return bytes;
    }
    // The mode is set by chmod because the one given at creation is cut by the umask, and an
    // existing file would keep its old one.
    static void write_all(const std::string& p, const char* text, mode_t mode = 0644) {
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fputs(text, f);
        std::fclose(f);
        chmod(p.c_str(), mode);
    }
    // Uses lstat, so a symbolic link reports itself and not its target. A missing name gives 0,
    // which matches no file type.
    static mode_t mode_of(const std::string& p) {
        struct stat info{};
        lstat(p.c_str(), &info);
        return info.st_mode;
    }
    // Replaces `name` with `text`: the commit's result and errno (the
    // opening's errno when it already failed).
    std::pair<int32_t, int32_t> replace(const std::string& name, const char16* text) {
        if (file_replace_create(0, path16(name).c_str(), 0) == 0) return {0, errno};
        // A text that could not even be encoded reached no error cell.
        if (file_write_string(0, text) == 0 && file_error(0) == 0) {
            file_replace_discard(0);
            return {0, ENOMEM};
        }
        int32_t error = -1;
        const int32_t done = file_replace_commit(0, &error);
        return {done, error};
    }
    std::string dir;
    int64_t saved_range = 0;
};

TEST_F(Replace, NewAndExistingFiles) {
    // The umask belongs to the whole process and is put back at the end. With 027 a new file gets
    // 0666 & ~027 = 0640.
    const mode_t old_mask = umask(027);
    EXPECT_EQ(replace("new", u"fresh"), std::make_pair(1, 0));
    EXPECT_EQ(read_all(path("new")), "fresh");
    EXPECT_EQ(mode_of(path("new")) & 07777, 0640u) << "0666 less the umask";

    // 0604 lets others read, which this umask would take away, so the mode can only survive if it
    // is copied from the old file.
    write_all(path("old"), "a much longer old text", 0604);
    struct stat before{};
    stat(path("old").c_str(), &before);
    ASSERT_NE(file_replace_create(0, path16("old").c_str(), 0), 0);
    EXPECT_EQ(file_write_string(0, u"new"), 3);
    EXPECT_EQ(directory_names(dir).size(), 2u) << "the temporary file has no name while it is written";
    EXPECT_EQ(read_all(path("old")), "a much longer old text") << "untouched until the commit";
    int32_t error = -1;
    EXPECT_EQ(file_replace_commit(0, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_all(path("old")), "new");
    EXPECT_EQ(mode_of(path("old")) & 07777, 0604u) << "the old mode is kept";
    // A new inode number shows that whoever had the old file open keeps the old bytes.
    struct stat after{};
    stat(path("old").c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
    EXPECT_EQ(directory_names(dir), (std::set<std::string>{"new", "old"}));
    umask(old_mask);
}

// A UTF-8 name replaces the file the 16-bit form would; one that is not
// UTF-8 is refused before anything is made.
TEST_F(Replace, Utf8NamesAndNamesThatAreNot) {
    write_all(path("\xC3\xA9t\xC3\xA9"), "old", 0644);
    ASSERT_NE(file_replace_create(0, path("\xC3\xA9t\xC3\xA9").c_str(), 0), 0);
    EXPECT_EQ(file_write_string(0, u"new"), 3);
    // The error pointer may be null when the caller needs only the result.
    EXPECT_EQ(file_replace_commit(0, nullptr), 1);
    EXPECT_EQ(read_all(path("\xC3\xA9t\xC3\xA9")), "new");
    errno = 0;
    // E9 announces two continuation bytes, but a 't' follows, so the name is refused before it
    // reaches the file system.
    EXPECT_EQ(file_replace_create(0, path("\xE9t\xE9").c_str(), 0), 0);
    EXPECT_EQ(errno, EILSEQ);
    errno = 0;
    EXPECT_EQ(file_replace_create(0, "", 0), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(directory_names(dir), (std::set<std::string>{"\xC3\xA9t\xC3\xA9"}));
}

// Without /proc the commit could not link an anonymous file: the temporary
// file gets its name at once, and the replacement is the same otherwise.
TEST_F(Replace, WithoutProcTheTemporaryFileIsNamed) {
    write_all(path("old"), "old", 0640);
    // The mounts are changed in a namespace of the child's own, so the test process keeps its
    // /proc. The status 77 means that the system did not allow this.
    const ChildResult run = run_in_child([&] {
        // The mounts are made private first; if they were still shared, detaching /proc would
        // spread to the namespace the child came from.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            umount2("/proc", MNT_DETACH) != 0) {
            return 77;
        }
        if (file_replace_create(0, path16("old").c_str(), 0) == 0) return 1;
        file_write_string(0, u"new");
        // The names have to be listed before the commit, as the temporary name is gone afterwards.
        const std::set<std::string> during = directory_names(dir);
        int32_t error = -1;
        if (file_replace_commit(0, &error) != 1 || error != 0) return 2;
        // The set is sorted and '.' comes before 'o', so its first entry is the temporary file.
        if (during.size() != 2 || !during.count("old") || during.begin()->rfind(".old.", 0) != 0) return 3;
        return 0;
    });
    if (run.status == 77) GTEST_SKIP() << "no mount namespace of our own (needs root)";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_all(path("old")), "new");
    EXPECT_EQ(mode_of(path("old")) & 07777, 0640u);
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"old"});
}

// Targets at the limits: a name of up to 255 bytes (NAME_MAX) and a path of
// up to 4095 (PATH_MAX with its terminator), new or replacing an old file.
// Written without a name, and again without /proc, where the temporary file
// is named from the start: ".NAME.xxxxxx" while that fits in a name,
// ".~xxxxxx" beyond.
TEST_F(Replace, NamesAndPathsUpToTheLimits) {
    struct Case {
        size_t name_length;
        size_t path_length;  // 0: the name in the test's directory
        const char* temporary;  // how the named temporary file starts
    };
    // The long form adds a dot in front and a dot with six characters behind, 8 bytes in all: 247
    // + 8 = 255 still fits in a name, 248 + 8 = 256 does not.
    const Case cases[] = {
        {247, 0, ".nnn"},  // the longest name whose temporary name carries it
        {248, 0, ".~"},    // 8 bytes more would pass NAME_MAX
        {255, 0, ".~"},
        {5, 4090, ".nnnnn."},
        {200, 4095, ".nnn"},
        {255, 4095, ".~"},
    };
    for (const Case& c : cases) {
        for (bool old : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "name " << c.name_length << ", path " << c.path_length
                                              << (old ? ", old file" : ", new file"));
            const std::string sub = path("sub");
            // Each case gets an empty directory, so that every name found beside the target must
            // be a temporary one.
            ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
            const std::string target = c.path_length == 0 ? sub + "/" + std::string(c.name_length, 'n')
                                                          : long_path(sub, c.path_length, c.name_length);
            ASSERT_FALSE(target.empty());
            const std::string parent = target.substr(0, target.rfind('/'));
            if (old) write_all(target, "old");
            const std::u16string target16(target.begin(), target.end());
            for (bool without_proc : {false, true}) {
                SCOPED_TRACE(without_proc ? "without /proc" : "anonymous");
                const ChildResult run = run_in_child([&] {
                    if (without_proc && (unshare(CLONE_NEWNS) != 0 ||
                                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                         umount2("/proc", MNT_DETACH) != 0)) {
                        return 77;
                    }
                    // An exit status has only eight bits, so errno is reduced to two digits and
                    // moved past the codes 2 to 6 used below.
                    if (file_replace_create(0, target16.c_str(), 0) == 0) return 10 + errno % 100;
                    file_write_string(0, u"new");
                    std::set<std::string> during = directory_names(parent);
                    // Takes the target out of the list, whether it existed before or not, so that
                    // only a temporary file can remain in it.
                    during.erase(target.substr(target.rfind('/') + 1));
                    int32_t error = -1;
                    if (file_replace_commit(0, &error) != 1 || error != 0) return 2;
                    if (!without_proc) return during.empty() ? 0 : 3;
                    if (during.size() != 1) return 4;
                    const std::string& name = *during.begin();
                    const bool long_form = std::string(c.temporary) != ".~";
                    if (name.rfind(c.temporary, 0) != 0) return 5;
                    // The short form is 8 bytes however long the target's name is: ".~" and six
                    // characters.
                    return name.size() == (long_form ? c.name_length + 8 : 8u) ? 0 : 6;
                });
                if (run.status == 77) continue;  // no mount namespace of our own (needs root)
                EXPECT_EQ(run.status, 0) << "10 + errno for a failed start";
                EXPECT_EQ(read_all(target), "new");
                const std::set<std::string> left = directory_names(parent);
                EXPECT_EQ(left.size(), 1u) << "nothing but the target";
                // Puts the starting state back for the pass without /proc. Otherwise the "new" of
                // the first pass would be found again even if the second had written nothing.
                write_all(target, "old");
                if (!old) unlink(target.c_str());
            }
            ASSERT_EQ(std::system(("rm -rf '" + sub + "'").c_str()), 0);
        }
    }
}

// The replacement has to happen at the end of the links; renaming over the link itself would turn
// it into a plain file and leave the real target old. A link to a missing file creates that file,
// and a link to itself fails with ELOOP.
TEST_F(Replace, SymbolicLinksAreFollowedAndKept) {
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_all(path("real/target"), "old");
    ASSERT_EQ(symlink("real/target", path("relative").c_str()), 0);
    ASSERT_EQ(symlink(path("relative").c_str(), path("chain").c_str()), 0);
    ASSERT_EQ(symlink("real/absent", path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);

    EXPECT_EQ(replace("chain", u"through two links"), std::make_pair(1, 0));
    EXPECT_EQ(read_all(path("real/target")), "through two links");
    EXPECT_TRUE(S_ISLNK(mode_of(path("chain"))) && S_ISLNK(mode_of(path("relative"))));
    EXPECT_EQ(replace("dangling", u"created"), std::make_pair(1, 0));
    EXPECT_EQ(read_all(path("real/absent")), "created");
    EXPECT_TRUE(S_ISLNK(mode_of(path("dangling"))));
    EXPECT_EQ(replace("loop", u"x"), std::make_pair(0, ELOOP));
    // Lists the directory of the real targets, because a temporary file left over from following a
    // link could lie there and not beside the link.
    EXPECT_EQ(directory_names(path("real")), (std::set<std::string>{"absent", "target"}));
}

// Each failure must report its own error and leave the directory's names as they were. The device
// is reached through a link, which also has to survive.
TEST_F(Replace, FailuresLeaveTheTargetAndNoTemporaryFile) {
    ASSERT_EQ(mkdir(path("directory").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/full", path("full").c_str()), 0);
    write_all(path("read-only"), "kept", 0444);
    // Whoever may open a read-only file for writing (root) may replace it.
    const int probe = open(path("read-only").c_str(), O_WRONLY);
    const bool may_write = probe >= 0;
    if (probe >= 0) close(probe);
    // Taken after the setup, so it holds the links and files the cases start from.
    const std::set<std::string> before = directory_names(dir);

    struct Case {
        const char* name;
        int32_t error;
    } cases[] = {
        {"missing/file", ENOENT},
        {"directory", EISDIR},
        {"full", ENOSPC},  // a device is written in place, and it fails
        {"read-only", may_write ? 0 : EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace(c.name, u"new bytes"), std::make_pair(c.error == 0 ? 1 : 0, c.error));
        EXPECT_EQ(directory_names(dir), before);
    }
    EXPECT_TRUE(S_ISLNK(mode_of(path("full"))));
    EXPECT_EQ(read_all(path("read-only")), may_write ? "new bytes" : "kept");
    // A temporary file must not have been left inside the directory that was named as the target.
    EXPECT_TRUE(directory_names(path("directory")).empty());
}

// Writing 3000 bytes under a limit of 1000 has to end in EFBIG with the old file whole. The limit
// is set in a child because an ordinary process cannot raise its hard limit again.
TEST_F(Replace, AFileSizeLimitFailsTheCommit) {
    write_all(path("limited"), "old");
    const std::u16string big(3000, u'x');
    const ChildResult run = run_in_child([&] {
        // Passing the limit raises SIGXFSZ, which would end the child; with the signal ignored the
        // write fails with EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const auto [done, error] = replace("limited", big.c_str());
        return done == 0 && error == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_all(path("limited")), "old");
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"limited"});
}

// The slot for the open replacement is tied to its number: a second one is refused with EBUSY, and
// commit or discard under another number leaves the first untouched.
TEST_F(Replace, DiscardAndOneReplacementAtATime) {
    write_all(path("target"), "old");
    ASSERT_NE(file_replace_create(0, path16("target").c_str(), 0), 0);
    EXPECT_EQ(file_replace_create(1, path16("other").c_str(), 0), 0);
    EXPECT_EQ(errno, EBUSY);
    int32_t error = 0;
    EXPECT_EQ(file_replace_commit(1, &error), 0) << "not the open replacement";
    EXPECT_EQ(error, EINVAL);
    // These bytes belong to the replacement under 0 and must vanish with it.
    file_write_string(0, u"never seen");
    file_replace_discard(1);
    EXPECT_EQ(file_error(0), 0) << "another number is left alone";
    file_replace_discard(0);
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"target"});
    EXPECT_EQ(read_all(path("target")), "old");
    EXPECT_EQ(file_error(0), EBADF) << "closed";
    EXPECT_EQ(replace("target", u"then new"), std::make_pair(1, 0));
    EXPECT_EQ(read_all(path("target")), "then new");

    // Another file opened under the number closes ours unfinished.
    ASSERT_NE(file_replace_create(0, path16("target").c_str(), 0), 0);
    file_write_string(0, u"cut short");
    // The number now holds an ordinary file. The commit must notice this and fail with EINVAL
    // instead of putting that file in the target's place.
    ASSERT_NE(file_create(0, path16("other").c_str()), 0);
    EXPECT_EQ(file_replace_commit(0, &error), 0);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(read_all(path("target")), "then new");
    EXPECT_EQ(directory_names(dir), (std::set<std::string>{"other", "target"}));
    // Closing by way of another opening must also free the replacement slot. This replacement
    // stays open and is left to TearDown.
    EXPECT_NE(file_replace_create(1, path16("target").c_str(), 0), 0) << "no longer busy";
}

// With write-behind on, whole ranges of 65536 bytes are sent to the device while the file is still
// being written. The test checks that the count advances by full ranges only and that the contents
// are still exact.
TEST_F(Replace, ALargeFileIsWrittenBehindAndExact) {
    const int64_t range = 65536;
    file_write_behind_bytes = range;
    write_all(path("large"), "old");
    ASSERT_NE(file_replace_create(0, path16("large").c_str(), 0), 0);
    auto* file = static_cast<FileObject*>(registry_get(file_registry, 0));
    // Pieces that stay in the buffer, fill it, pass it, and cross one or
    // several ranges in one write.
    const int32_t sizes[] = {1, 3000, 4095, 4096, 40000, 150000};
    std::string expected;
    // One round of sizes adds 201192 bytes, so the loop passes 20 ranges in its seventh round with
    // 1408344 bytes written.
    while (expected.size() < 20 * range) {
        for (const int32_t size : sizes) {
            std::string piece(size_t(size), 0);
            // The pattern repeats every 251 bytes, which divides neither a page nor a range, so a
            // block that is lost, doubled or moved by a whole range changes the bytes.
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((expected.size() + i) % 251);
            ASSERT_EQ(file_buffered_write(file, piece.data(), size), size);
            expected += piece;
            // True for the first five pieces, which add up to 51192; the sixth crosses several
            // ranges at once.
            if (expected.size() < size_t(range)) {
                EXPECT_EQ(file_written_behind(0), 0) << "nothing below the first range";
            }
        }
    }
    // Sends the rest to the stream, so that the count can cover all bytes written: 1408344 / 65536
    // gives 21 full ranges, or 1376256 bytes.
    file_flush_buffer(file);
    EXPECT_EQ(file_written_behind(0), int64_t(expected.size()) / range * range);
    // Ranges on the device left the page cache (a tmpfs keeps its pages:
    // they are the file).
    struct statfs where{};
    const int descriptor = fileno(file->stream);
    ASSERT_EQ(fstatfs(descriptor, &where), 0);
    if (where.f_type != TMPFS_MAGIC) {
        // Mapping the range does not load it, and mincore reports which pages are in memory.
        // Reading the file instead would bring the pages back and spoil the check.
        void* mapped = mmap(nullptr, size_t(range), PROT_READ, MAP_SHARED, descriptor, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        // mincore fills one byte for each page, here 65536 / 4096 = 16, and only its lowest bit
        // tells whether the page is resident.
        std::vector<unsigned char> resident(size_t(range) / 4096);
        ASSERT_EQ(mincore(mapped, size_t(range), resident.data()), 0);
        munmap(mapped, size_t(range));
        for (const unsigned char page : resident) EXPECT_EQ(page & 1, 0) << "first range still cached";
    }
    int32_t error = -1;
    EXPECT_EQ(file_replace_commit(0, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_all(path("large")), expected);
    EXPECT_EQ(directory_names(dir), std::set<std::string>{"large"});
}

// Fails one allocation after another, for a new and for an existing target. Whichever request
// fails, the file holds all of "new", or the call reports ENOMEM and the target is as before:
// "old", or still absent.
TEST_F(Replace, ExhaustedMemoryGivesAllOrNothing) {
    for (bool old : {false, true}) {
        for (int64_t failing = 0; failing < 6; ++failing) {
            SCOPED_TRACE(::testing::Message() << old << " " << failing);
            const std::string name = "mem" + std::to_string(old) + std::to_string(failing);
            if (old) write_all(path(name), "old");
            heap_fail_at(failing, false);
            const auto [done, error] = replace(name, u"new");
            // Memory must work again before the results are examined, as the strings and sets
            // below need it too.
            heap_fail_off();
            if (done) {
                EXPECT_EQ(read_all(path(name)), "new");
            } else {
                EXPECT_EQ(error, ENOMEM);
                EXPECT_EQ(read_all(path(name)), old ? std::optional<std::string>("old") : std::nullopt);
            }
            // Temporary names start with a dot and the targets here do not, so a dot shows a file
            // left behind.
            for (const std::string& n : directory_names(dir)) EXPECT_NE(n[0], '.') << n;
        }
    }
}

}  // namespace

namespace {

// A directory its user may write and search but not read (mode 0300): the
// replacement works as before, its directory synced through the file system.
TEST_F(Replace, AnUnreadableDirectoryIsStillReplacedIn) {
    const std::string box = path("box");
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    write_all(box + "/old", "old", 0644);
    constexpr uid_t NOBODY = 65534;
    // Root may read a directory whatever its mode, so the child has to give up root for the case
    // to mean anything.
    const bool root = geteuid() == 0;
    if (root) {
        // mkdtemp makes the outer directory with mode 0700, so it must change owner too, or the
        // child could not even reach the box.
        ASSERT_EQ(chown(dir.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown(box.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown((box + "/old").c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(chmod(box.c_str(), 0300), 0);
    const std::u16string target16(box.begin(), box.end());
    const ChildResult run = run_in_child([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (root && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) return 10;
        if (opendir(box.c_str()) != nullptr) return 11;  // the case needs a directory we cannot read
        // Runs both ways through the unreadable directory: over an existing file and with a name
        // that is not there yet.
        for (const char16* name : {u"/old", u"/new"}) {
            if (file_replace_create(0, (target16 + name).c_str(), 0) == 0) return 1;
            file_write_string(0, u"fresh");
            int32_t error = -1;
            if (file_replace_commit(0, &error) != 1 || error != 0) return 2;
        }
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    // Makes the box readable again, so that its names can be listed below and TearDown can remove
    // it.
    chmod(box.c_str(), 0700);
    EXPECT_EQ(read_all(box + "/old"), "fresh");
    EXPECT_EQ(read_all(box + "/new"), "fresh");
    EXPECT_EQ(directory_names(box), (std::set<std::string>{"new", "old"}));
}

}  // namespace

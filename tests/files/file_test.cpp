/*
 * Exercises the numbered-file layer by its return values, its error numbers, the fields of its
 * FileObject and the bytes found on disk. Text goes in as 16-bit strings, is encoded, collects in
 * a buffer that belongs to the file, and reaches the stream when a write does not fit or the file
 * is synced or closed. Most checks therefore close a file before reading it back; those that read
 * earlier want to show whether bytes are still pending. The registry, the buffer size and the
 * write-behind range are shared by the whole process, so the fixture restores the settings and
 * closes the files after each test.
 */
#include "runtime/files/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/sized_block.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Files : public ::testing::Test {
  protected:
    // file_init must run before the registry is looked at. The pattern is a local array because
    // mkdtemp writes the final name into it.
    void SetUp() override {
        file_init();
        ASSERT_NE(file_registry, nullptr);
        saved_range = file_write_behind_bytes;
        char pattern[] = "/tmp/file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // The order matters: allocations must work again before the pending files are closed, and the
    // files are closed before their directory goes away. 4096 is the buffer size that the counts
    // in these tests rely on, so a test that changes it must not leak its value into the next.
    void TearDown() override {
        heap_fail_off();
        file_buffer_size = 4096;
        file_write_behind_bytes = saved_range;
        file_close_all();
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::u16string path16(const char* name) const {
        const std::string p = path(name);
        return std::u16string(p.begin(), p.end());  // the names used here are ASCII
    }
    // Gives null when nothing is open under the number, which the tests use to show that a close
    // or a failed opening left the number free.
    static FileObject* object(int64_t number) {
        return static_cast<FileObject*>(registry_get(file_registry, number));
    }
    // A file that cannot be opened reads as empty, so an empty result alone does not show that the
    // file exists. The character is held in an int to keep a 0xFF byte apart from EOF.
    static Bytes read_all(const std::string& p) {
        Bytes bytes;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            int c;
            while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
            std::fclose(f);
        }
        return bytes;
    }
    static void write_all(const std::string& p, const char* text) {
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fputs(text, f);
        std::fclose(f);
    }
    static Bytes bytes_of(const char* text) { return Bytes(text, text + std::strlen(text)); }
    std::string dir;
    int64_t saved_range = 0;
};

// The encoding comes from the opening flags unless the write names its own; a 0 in the second
// column makes the loop call the form without an encoding. Returned counts are bytes, not
// characters: the three characters of the first case give 1 + 2 + 3 = 6. With 24 or 7 the euro
// sign has no byte and is dropped, so four characters return 3.
TEST_F(Files, EncodingsOfWrittenText) {
    struct Case {
        int32_t flags, encoding;
        const char16* text;
        Bytes expected;
    } cases[] = {
        {0, 0, u"A\u00e9\u20ac", {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        {0, 0, u"\u00e9\u0041", {0xC3, 0xA9, 0x41}},
        {25, 0, u"A\u00e9\u20ac", {0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20}},
        {24, 0, u"a\u00e9\u20acb", {0x61, 0xE9, 0x62}},
        {7, 0, u"a\u00e9\u20acb", {0x61, 0xE9, 0x62}},
        {0, 25, u"Ab", {0x41, 0x00, 0x62, 0x00}},  // the write's encoding wins
        {25, 2, u"\u00e9", {0xC3, 0xA9}},
        {0, 0, u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const std::string p = path(("enc" + std::to_string(index++)).c_str());
        const std::u16string p16(p.begin(), p.end());
        ASSERT_NE(file_create(0, p16.c_str(), c.flags), 0);
        FileObject* file = object(0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->buffer_size, 4096);
        ASSERT_NE(file->buffer, nullptr);
        EXPECT_EQ(mem_length(file->buffer), 4096u);
        const int64_t written = c.encoding == 0 ? file_write_string(0, c.text)
                                                : file_write_string(0, c.text, c.encoding);
        EXPECT_EQ(written, int64_t(c.expected.size()));
        file_close(0);
        EXPECT_EQ(read_all(p), c.expected);
    }
}

// Encoding stops at a high surrogate that no low surrogate follows, and everything after it is
// lost, even valid text. In the third case the first D800 is followed by another D800, so the
// complete pair behind it is not reached.
TEST_F(Files, UnpairedHighSurrogateWritesThePrefixBeforeIt) {
    // Some literals are split after \xD800 because a hex escape swallows all hex digits that
    // follow it, and both 'c' and 'a' are hex digits.
    struct Case {
        const char16* text;
        const char* expected;
    } cases[] = {
        {u"ab\xD800", "ab"},
        {u"ab\xD800" u"c", "ab"},
        {u"ab\xD800\xD800\xDC00z", "ab"},
        {u"\xD800" u"ab", ""},
        {u"a\xDC00", "a\xED\xB0\x80"},  // a lone low surrogate is encoded
    };
    ASSERT_NE(file_create(0, path16("surrogates").c_str()), 0);
    int64_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Starts at a value no encoding can give, so the check also proves that the length is set
        // when nothing was encoded.
        int64_t length = -1;
        void* block = file_encode_text(CODEPAGE_UTF8, c.text, &length);
        EXPECT_EQ(length, int64_t(std::strlen(c.expected)));
        // An empty prefix may come back as null or as a block. A block that does exist must be
        // longer than the text, with at least one byte to spare.
        if (block != nullptr) {
            EXPECT_GT(mem_length(block), uint64_t(length));
            EXPECT_EQ(std::memcmp(block, c.expected, size_t(length)), 0);
        }
        mem_free(block);
        const int64_t written = file_write_string(0, c.text);
        EXPECT_EQ(written, length);
        total += written;
    }
    file_close(0);
    EXPECT_EQ(read_all(path("surrogates")), bytes_of("ababab" "a\xED\xB0\x80"));
    // The five writes add 2 + 2 + 2 + 0 + 4 bytes, as the lone low surrogate takes three bytes
    // after the 'a'.
    EXPECT_EQ(total, 10);
}

// A write is only copied while it is smaller than the room left; one that equals the room already
// flushes. After 4000 and 95 bytes the room is 1, so a single byte sends 4095 bytes on and then
// sits alone in the buffer, leaving a room of 4095.
TEST_F(Files, BufferFlushesOnlyWhenAWriteDoesNotFit) {
    ASSERT_NE(file_create(0, path16("buffer").c_str()), 0);
    FileObject* file = object(0);
    Bytes expected;
    auto write = [&](size_t n, unsigned char value) {
        const Bytes bytes(n, value);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        return file_buffered_write(file, bytes.data(), int32_t(n));
    };
    // The stream's position counts the bytes that left the buffer, since the file was created
    // empty and written from its start.
    auto handed = [&] { return ftello64(file->stream); };

    EXPECT_EQ(write(4000, 'a'), 4000);
    EXPECT_EQ(file->reading, 0);
    EXPECT_EQ(file->room, 96);
    EXPECT_EQ(handed(), 0);
    EXPECT_EQ(write(95, 'b'), 95) << "fits: only copied";
    EXPECT_EQ(file->room, 1);
    EXPECT_EQ(handed(), 0);
    EXPECT_EQ(write(1, 'c'), 1) << "a write equal to the room flushes first";
    EXPECT_EQ(handed(), 4095);
    EXPECT_EQ(file->room, 4095);
    EXPECT_EQ(file->buffer[0], 'c');

    // The 'c' and 3999 more make 4000 pending bytes, which leaves 96.
    EXPECT_EQ(write(3999, 'd'), 3999);
    EXPECT_EQ(file->room, 96);
    EXPECT_EQ(write(96, 'e'), 96) << "4000 pending + 96: flush, then copy";
    EXPECT_EQ(handed(), 4095 + 4000);
    EXPECT_EQ(file->room, 4000);
    EXPECT_EQ(file->buffer[0], 'e');

    // The 96 pending bytes must go out before the 5000 new ones, or the file would hold them in
    // the wrong order. Nothing is copied, so the buffer ends up empty with its full room.
    EXPECT_EQ(write(5000, 'f'), 5000) << "pending bytes first, then straight to the stream";
    EXPECT_EQ(handed(), 4095 + 4000 + 96 + 5000);
    EXPECT_EQ(file->room, 4096);
    EXPECT_EQ(write(4096, 'g'), 4096) << "a whole buffer bypasses it";
    EXPECT_EQ(handed(), 4095 + 4000 + 96 + 5000 + 4096);
    // Both small writes stay in the buffer together: 4096 - 2 - 4 = 4090.
    EXPECT_EQ(write(2, 'h'), 2);
    EXPECT_EQ(write(4, 'i'), 4);
    EXPECT_EQ(file->room, 4090);

    file_close(0);
    EXPECT_EQ(read_all(path("buffer")), expected);
}

// A newly opened file has reading at 1 and no room; its first real write switches it over to
// writing with the whole buffer free. Empty and null texts must return before that switch, while a
// text that merely encodes to nothing comes after it.
TEST_F(Files, WritesThatDoNothing) {
    ASSERT_NE(file_create(0, path16("quiet").c_str()), 0);
    FileObject* file = object(0);
    EXPECT_EQ(file_write_string(0, u""), 0);
    EXPECT_EQ(file_write_string(0, nullptr), 0);
    EXPECT_EQ(file->reading, 1) << "no repositioning";
    EXPECT_EQ(file->room, 0);
    EXPECT_EQ(file_write_string(0, u"\u20ac", 24), 0) << "nothing encodable";
    EXPECT_EQ(file->reading, 0) << "a non-empty text reaches the buffer, even as no bytes";
    EXPECT_EQ(file->room, 4096);

    // An id can also be the address of an object, so the address of an unrelated variable has to
    // be turned down like an unused number.
    uint64_t word = 1;
    for (int64_t id : {int64_t(1), int64_t(99), OBJECT_ANY, int64_t(0x1000),
                       reinterpret_cast<int64_t>(&word)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(file_write_string(id, u"x"), 0);
        file_close(id == OBJECT_ANY ? 99 : id);  // names no open file: nothing happens
    }
    // The calls with foreign ids must not have closed or replaced the one open file.
    EXPECT_EQ(object(0), file);
    file_close(0);
    EXPECT_EQ(file_write_string(0, u"x"), 0);
    EXPECT_TRUE(read_all(path("quiet")).empty());
}

TEST_F(Files, ReopeningANumberClosesTheEarlierFile) {
    const int64_t handle = file_create(0, path16("first").c_str());
    ASSERT_NE(handle, 0);
    // Under a fixed number the result is the stream's address. Under OBJECT_ANY it is the object's
    // own address, as the test of file_close_all shows.
    EXPECT_EQ(handle, reinterpret_cast<int64_t>(object(0)->stream));
    EXPECT_EQ(file_write_string(0, u"one"), 3);
    EXPECT_TRUE(read_all(path("first")).empty()) << "still in the buffer";
    // Opening under a number in use has to flush and close its earlier file first, or the buffered
    // "one" would be lost.
    ASSERT_NE(file_create(0, path16("second").c_str()), 0);
    EXPECT_EQ(read_all(path("first")), bytes_of("one"));
    EXPECT_EQ(file_write_string(0, u"two"), 3);
    file_close(0);
    EXPECT_EQ(read_all(path("second")), bytes_of("two"));
}

// Update keeps the old bytes and starts at the front, so "de" over "abc" gives "dec"; with
// FILE_SEEK_END it gives "abcde". Create empties the file first, so seeking to its end changes
// nothing.
TEST_F(Files, AccessModesAndSeekEnd) {
    write_all(path("append"), "abc");
    write_all(path("overwrite"), "abc");
    write_all(path("truncate"), "abc");
    write_all(path("read"), "abc");
    ASSERT_NE(file_open_update(1, path16("append").c_str(), FILE_SEEK_END), 0);
    ASSERT_NE(file_open_update(2, path16("overwrite").c_str()), 0);
    ASSERT_NE(file_create(3, path16("truncate").c_str(), FILE_SEEK_END), 0);
    ASSERT_NE(file_open_read(4, path16("read").c_str(), FILE_SEEK_END), 0);
    ASSERT_NE(file_open_update(5, path16("missing").c_str()), 0) << "created";
    EXPECT_EQ(object(4)->read_only, 1);
    for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(file_write_string(n, u"de"), 2) << n;
    EXPECT_EQ(file_write_string(4, u"de"), 0) << "read only";
    EXPECT_EQ(file_write_string(5, u"new"), 3);
    file_close_all();
    EXPECT_EQ(read_all(path("append")), bytes_of("abcde"));
    EXPECT_EQ(read_all(path("overwrite")), bytes_of("dec"));
    EXPECT_EQ(read_all(path("truncate")), bytes_of("de"));
    EXPECT_EQ(read_all(path("read")), bytes_of("abc"));
    EXPECT_EQ(read_all(path("missing")), bytes_of("new"));

    // Without a buffer the write is not turned down by the buffered path but by the stream itself,
    // which was opened for reading; the result is 0 either way.
    ASSERT_NE(file_open_read(6, path16("read").c_str(), FILE_UNBUFFERED), 0);
    EXPECT_EQ(file_write_string(6, u"zz"), 0) << "the stream refuses it";
    file_close(6);
}

// The flag and a global buffer size of 0 both leave the file without a buffer, and its bytes can
// be read back before the close. The flag still records the size of 4096, so only the null pointer
// tells such a file apart, and reading stays at 1 because no buffer is switched to writing.
TEST_F(Files, UnbufferedWritesReachTheStreamAtOnce) {
    ASSERT_NE(file_create(0, path16("direct").c_str(), FILE_UNBUFFERED), 0);
    EXPECT_EQ(object(0)->buffer, nullptr);
    EXPECT_EQ(object(0)->buffer_size, 4096);
    EXPECT_EQ(file_write_string(0, u"now"), 3);
    EXPECT_EQ(read_all(path("direct")), bytes_of("now"));
    EXPECT_EQ(object(0)->reading, 1);

    file_buffer_size = 0;
    ASSERT_NE(file_create(1, path16("sized0").c_str()), 0);
    EXPECT_EQ(object(1)->buffer, nullptr);
    EXPECT_EQ(file_write_string(1, u"also"), 4);
    EXPECT_EQ(read_all(path("sized0")), bytes_of("also"));
}

// The first error stays with the file until it is closed. Later writes return 0 even if they would
// fit in the buffer, since bytes after a gap would make a damaged file look complete. The checked
// close reports that same error and still frees the number.
TEST_F(Files, AFailedWriteIsKeptAndEndsAllLaterWrites) {
    // Twice the buffer size, so the bytes reach the stream, and the device's refusal, within the
    // write itself.
    const std::u16string big(8192, u'x');
    for (int32_t flags : {0, FILE_UNBUFFERED}) {
        SCOPED_TRACE(flags);
        ASSERT_NE(file_create(0, u"/dev/full", flags), 0);
        EXPECT_EQ(file_error(0), 0);
        EXPECT_LT(file_write_string(0, big.c_str()), 8192);
        EXPECT_EQ(file_error(0), ENOSPC);
        EXPECT_EQ(file_write_string(0, u"small"), 0) << "bytes before it were lost";
        EXPECT_EQ(file_sync(0), 0);
        int32_t error = 0;
        EXPECT_EQ(file_close_checked(0, &error), 0);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(object(0), nullptr);
    }
    // Small writes only fail when the buffer reaches the stream: at closing.
    ASSERT_NE(file_create(0, u"/dev/full"), 0);
    // Returns 5 because the text was only copied; a caller learns of the loss from the checked
    // close alone.
    EXPECT_EQ(file_write_string(0, u"small"), 5);
    int32_t error = 0;
    EXPECT_EQ(file_close_checked(0, &error), 0);
    EXPECT_EQ(error, ENOSPC);
    // A closing that succeeds says so; a number without a file does not.
    ASSERT_NE(file_create(0, path16("fine").c_str()), 0);
    EXPECT_EQ(file_write_string(0, u"fine"), 4);
    EXPECT_EQ(file_sync(0), 1);
    EXPECT_EQ(read_all(path("fine")), bytes_of("fine")) << "synced before the close";
    // The error cell still holds ENOSPC from the close above, so a successful close must set it to
    // 0 itself.
    EXPECT_EQ(file_close_checked(0, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(file_close_checked(0, &error), 0);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(file_error(0), EBADF);
    EXPECT_EQ(file_sync(0), 0);
}

// Neither a pipe nor a device has ranges that could be written out early. The request must then be
// ignored: all bytes arrive, none count as written behind, and sync and close still succeed.
TEST_F(Files, WriteBehindWhereTheSystemCannotChangesNothing) {
    file_write_behind_bytes = 4096;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FILE* writer = fdopen(ends[1], "w");
    ASSERT_NE(writer, nullptr);
    // Turns off the stream's own buffering, so each piece goes to the pipe when it is written.
    setvbuf(writer, nullptr, _IONBF, 0);
    struct Case {
        const char* name;
        int64_t number;
    } cases[] = {{"device", 0}, {"pipe", 1}};
    ASSERT_NE(file_create(0, u"/dev/null"), 0);
    ASSERT_NE(file_attach(1, writer, FileAccess::create, 0), 0);
    const Bytes piece(4096, 'p');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_write_behind(c.number);
        // Fewer bytes than the pipe holds, so nothing waits for a reader.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(file_buffered_write(object(c.number), piece.data(), 4096), 4096);
        EXPECT_EQ(file_written_behind(c.number), 0);
        EXPECT_EQ(file_sync(c.number), 1);
        int32_t error = -1;
        EXPECT_EQ(file_close_checked(c.number, &error), 1);
        EXPECT_EQ(error, 0);
    }
    // One byte more than was sent, so that a surplus byte would show up in the count.
    Bytes got(5 * 4096 + 1);
    EXPECT_EQ(read(ends[0], got.data(), got.size()), 5 * 4096);
    close(ends[0]);
}

// Files under fixed numbers and those opened with OBJECT_ANY, which hang on the any_chain, must
// both be flushed, closed and taken out of the registry.
TEST_F(Files, CloseAllWritesEveryPendingByte) {
    ASSERT_NE(file_create(0, path16("zero").c_str()), 0);
    ASSERT_NE(file_create(7, path16("seven").c_str(), 25), 0);
    const int64_t any = file_create(OBJECT_ANY, path16("any").c_str());
    ASSERT_NE(any, 0);
    EXPECT_EQ(any, reinterpret_cast<int64_t>(object(any)));
    EXPECT_EQ(file_write_string(0, u"0"), 1);
    EXPECT_EQ(file_write_string(7, u"7"), 2);
    EXPECT_EQ(file_write_string(any, u"any"), 3);
    EXPECT_TRUE(read_all(path("any")).empty());
    file_close_all();
    EXPECT_EQ(read_all(path("zero")), bytes_of("0"));
    EXPECT_EQ(read_all(path("seven")), (Bytes{'7', 0}));
    EXPECT_EQ(read_all(path("any")), bytes_of("any"));
    EXPECT_EQ(object(0), nullptr);
    EXPECT_EQ(file_registry->any_chain, nullptr);
}

// Characters that a shell would expand or split on must end up in the name unchanged, and the
// 16-bit name is stored as UTF-8, so U+00E9 becomes the bytes C3 A9.
TEST_F(Files, NamesAreOpenedExactlyAsGiven) {
    const char16 name[] = u"~$HOME*?\u00e9 ;.txt";
    std::u16string full = path16("") + name;
    ASSERT_NE(file_create(0, full.c_str()), 0);
    file_close(0);
    struct stat info;
    EXPECT_EQ(stat(path("~$HOME*?\xC3\xA9 ;.txt").c_str(), &info), 0);

    EXPECT_EQ(file_create(0, path16("no/such/dir").c_str()), 0);
    EXPECT_EQ(object(0), nullptr);
    EXPECT_EQ(file_create(OBJECT_ANY, path16("no/such/dir").c_str()), 0);
    EXPECT_EQ(file_registry->any_chain, nullptr) << "the new object was released";
    // The cast picks the 16-bit overload; a bare nullptr would fit the UTF-8 one as well.
    EXPECT_EQ(file_create(0, static_cast<const char16*>(nullptr)), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(file_open_read(0, path16("absent").c_str()), 0);
}

// The UTF-8 forms open the name as the 16-bit forms open its UTF-8 form,
// and refuse a name that is not UTF-8, which would be another file.
TEST_F(Files, Utf8NamesOpenTheSameFiles) {
    const std::string name = path("caf\xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_NE(file_create(0, name.c_str()), 0);
    EXPECT_EQ(file_write_string(0, u"x"), 1);
    file_close(0);
    const std::u16string wide = path16("") + u"caf\u00e9 \U0001F600";
    ASSERT_NE(file_open_read(1, wide.c_str()), 0);
    file_close(1);
    for (FileAccess access : {FileAccess::read, FileAccess::update, FileAccess::create}) {
        SCOPED_TRACE(int(access));
        // A lead byte with nothing after it, twice; a surrogate encoded as three bytes; and an
        // overlong form of '/'.
        for (const char* bad : {"caf\xE9", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
            // Cleared first, so that the EILSEQ below must come from this call.
            errno = 0;
            EXPECT_EQ(file_open(0, path(bad).c_str(), access, 0), 0);
            EXPECT_EQ(errno, EILSEQ);
            EXPECT_EQ(object(0), nullptr);
        }
        errno = 0;
        EXPECT_EQ(file_open(0, static_cast<const char*>(nullptr), access, 0), 0);
        EXPECT_EQ(errno, ENOENT);
    }
    struct stat info;
    EXPECT_NE(stat(path("caf\xE9").c_str(), &info), 0);
}

// An opening that runs out of memory either returns 0 and leaves nothing behind, or works without
// a buffer. Both outcomes pass, so saw_unbuffered makes sure that the second one really occurred.
TEST_F(Files, ExhaustedMemoryNeverBreaksAnOpening) {
    // Walk the failing request through every allocation of an opening.
    bool saw_unbuffered = false;
    int index = 0;
    for (int64_t number : {int64_t(2), OBJECT_ANY}) {
        for (int64_t failing = 0; failing < 5; ++failing) {
            SCOPED_TRACE(::testing::Message() << number << " " << failing);
            const std::string p = path(("mem" + std::to_string(index++)).c_str());
            const std::u16string p16(p.begin(), p.end());
            heap_fail_at(failing, false);
            const int64_t result = file_create(number, p16.c_str());
            // Switched off at once, so that the write, the close and the checks run with working
            // memory.
            heap_fail_off();
            if (result == 0) continue;
            const int64_t id = number == OBJECT_ANY ? result : number;
            saw_unbuffered = saw_unbuffered || object(id)->buffer == nullptr;
            EXPECT_EQ(file_write_string(id, u"xyz"), 3);
            file_close(id);
            EXPECT_EQ(read_all(p), bytes_of("xyz"));
        }
    }
    EXPECT_TRUE(saw_unbuffered);
    EXPECT_EQ(file_registry->any_chain, nullptr);
}

}  // namespace

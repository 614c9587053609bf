// What the fuzz targets share: the invariant check, which reports where it
// failed and aborts so that libFuzzer keeps the input, and a reader that
// takes operations and operands from the input (zeros once it runs out).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define CHECK(condition)                                                                   \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

struct Input {
    const uint8_t* data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint64_t word() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    // Up to `most` bytes, as many as a length byte says.
    std::string bytes(size_t most) {
        size_t n = byte() % (most + 1);
        if (n > size) n = size;
        std::string s(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

// The UTF-8 bytes of a 16-bit text by the encoding rules alone, up to its
// first unpaired surrogate, where the runtime's encoders stop too; *whole
// tells whether the text got that far.
inline std::string model_utf8(const std::u16string& t, bool* whole = nullptr) {
    std::string out;
    if (whole) *whole = true;
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t u = t[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) {
                if (whole) *whole = false;
                break;
            }
            u = 0x10000 + ((u - 0xD800) << 10) + (t[++i] - 0xDC00);
        }
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | u >> 6);
            out += char(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += char(0xE0 | u >> 12);
            out += char(0x80 | (u >> 6 & 0x3F));
            out += char(0x80 | (u & 0x3F));
        } else {
            out += char(0xF0 | u >> 18);
            out += char(0x80 | (u >> 12 & 0x3F));
            out += char(0x80 | (u >> 6 & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// A directory of the target's own under /tmp for the files it writes, made
// at the first call and removed when the process ends.
inline std::string scratch_directory_name;
inline void remove_scratch_directory() {
    if (!scratch_directory_name.empty())
        (void)!std::system(("rm -rf '" + scratch_directory_name + "'").c_str());
}
inline const std::string& scratch_directory(const char* target) {
    if (scratch_directory_name.empty()) {
        std::string pattern = std::string("/tmp/") + target + ".XXXXXX";
        CHECK(mkdtemp(pattern.data()) != nullptr);
        scratch_directory_name = pattern;
        std::atexit(remove_scratch_directory);
    }
    return scratch_directory_name;
}

// A file's bytes, or "" when it cannot be read.
inline std::string read_whole_file(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
        std::fclose(f);
    }
    return bytes;
}

// UTF-16 to UTF-8: the runtime's two-pass conversion (size pass, then the
// write pass with exactly that capacity) beside glibc's iconv from UTF-16LE,
// on the same text, into buffers made before the timing.
//
// DoNotOptimize gets const references only: its read-write form (the
// "+m,r" constraint of this library version) is miscompiled by GCC and
// corrupted pointers that were used afterwards.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/text16.h"

namespace {

// Argument 0 of every benchmark here picks the text.
constexpr const char16_t* phrases[] = {
    u"The quick brown fox jumps over the lazy dog. ",
    // Two-byte, three-byte and four-byte (surrogate pair) characters.
    u"Gr\u00fc\u00dfe, caf\u00e9 \u20ac5 \u4e2d\u6587 \U0001F600 ok. ",
};
constexpr const char* phrase_labels[] = {"ascii", "mixed"};

// Whole phrases up to `units`, so no surrogate pair is cut.
std::u16string sample_text(int64_t kind, int64_t units) {
    const std::u16string phrase = phrases[kind];
    std::u16string text;
    while (static_cast<int64_t>(text.size() + phrase.size()) <= units) text += phrase;
    return text;
}

void BM_t16_to_utf8(benchmark::State& state) {
    const std::u16string text = sample_text(state.range(0), state.range(1));
    const auto count = static_cast<int32_t>(text.size());
    std::vector<char> out(3 * text.size() + 1);
    for (auto _ : state) {
        int32_t size = t16_to_multibyte(CODEPAGE_UTF8, text.c_str(), count, nullptr, 0);
        int32_t written = t16_to_multibyte(CODEPAGE_UTF8, text.c_str(), count, out.data(), size);
        benchmark::DoNotOptimize(std::as_const(written));
        benchmark::ClobberMemory();
    }
    state.SetLabel(phrase_labels[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * count);
}

// Bytes written into `out` by iconv, or -1.
int64_t iconv_into(iconv_t cd, const std::u16string& text, std::vector<char>& out) {
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    size_t in_left = 2 * text.size();
    char* dest = out.data();
    size_t out_left = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &in_left, &dest, &out_left) == static_cast<size_t>(-1)) return -1;
    return dest - out.data();
}

void BM_iconv_to_utf8(benchmark::State& state) {
    const std::u16string text = sample_text(state.range(0), state.range(1));
    const auto count = static_cast<int32_t>(text.size());
    std::vector<char> out(3 * text.size() + 1);
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open UTF-16LE -> UTF-8 failed");
        return;
    }
    // Both sides must produce the same bytes, or the ratio means nothing.
    std::vector<char> expected(3 * text.size() + 1);
    int32_t size = t16_to_multibyte(CODEPAGE_UTF8, text.c_str(), count, nullptr, 0);
    t16_to_multibyte(CODEPAGE_UTF8, text.c_str(), count, expected.data(), size);
    if (iconv_into(cd, text, out) != size || std::memcmp(out.data(), expected.data(), size) != 0) {
        iconv_close(cd);
        state.SkipWithError("iconv and t16_to_multibyte disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(iconv_into(cd, text, out));
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetLabel(phrase_labels[state.range(0)]);
    state.SetItemsProcessed(state.iterations() * count);
}

void text_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t kind : {0, 1})
        for (int64_t units : {256, 65536}) b->Args({kind, units});
}

BENCHMARK(BM_t16_to_utf8)->Apply(text_sizes);
BENCHMARK(BM_iconv_to_utf8)->Apply(text_sizes);

}  // namespace

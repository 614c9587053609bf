// Compositions into a file that outgrow the composer's stack buffer and then
// its one heap buffer (256 KiB) many times over: documents of 300 KiB to
// about 2 MiB built from a few patterns the input gives (names, attributes,
// texts with markup characters, line breaks, non-ASCII units and surrogate
// pairs), repeated, composed in any encoding and flags into a memory file
// with a buffer of any size; in one input of four the heap buffer cannot be
// had and the stack buffer serves alone.
//
// Checked: the file holds the bytes of the model composer (xml_model.h);
// the composition makes exactly one heap request (the large buffer) however
// long it is, and gives back every byte it took (the allocator's count of
// live bytes is the same before and after), so a buffer taken again or not
// freed fails the input at once.
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/check.h"
#include "fuzz/xml_model.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"

namespace {

using u16 = std::u16string;

u16 piece(Input& in, size_t longest) {
    static constexpr char16 alphabet[] = {u'a', u'Z', u' ', u'\n', u'\r', u'\t', u'<', u'&', u'"', u'>',
                                          0xE9, 0x20AC, 0xFFFD};
    const size_t n = in.byte() * longest / 256;
    u16 out;
    const char16 fill = alphabet[in.byte() % 13];
    const char16 other = alphabet[in.byte() % 13];
    const uint8_t every = 1 + in.byte() % 16;
    for (size_t i = 0; i < n; ++i) out += i % every == 0 ? other : fill;
    if (in.byte() & 1) out += u"\xD83D\xDE00";  // a pair, never a lone half
    return out;
}

struct Pattern {
    u16 name, attribute, value, text;
    bool nested;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ws_init();
    xml_init();
    file_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    static const char16* const names[] = {u"a", u"element", u"x-y.z", u"\u00E9l\u00E9ment", u"n"};
    Pattern patterns[3];
    for (Pattern& p : patterns) {
        p.name = names[in.byte() % 5];
        p.attribute = in.byte() & 1 ? names[in.byte() % 5] : u"";
        p.value = piece(in, 200);
        p.text = piece(in, in.byte() & 1 ? 70000 : 300);
        p.nested = in.byte() & 1;
    }
    const uint8_t e = in.byte();
    const int32_t encoding = e % 3 == 0 ? 2 : e % 3 == 1 ? 24 : 25;
    const int32_t flags = in.byte() % 8;
    const bool large_fails = in.byte() % 4 == 3;  // not when the input has run out
    static constexpr int32_t buffer_sizes[] = {1, 100, 4096, 70000};
    file_buffer_size = buffer_sizes[in.byte() % 4];
    const size_t wanted = (260u << 10) + size_t(in.byte()) * (3u << 10);

    CHECK(xml_create_document(0) != nullptr);
    XmlNode* top = xml_append_element(xml_root(0), u"top");
    size_t units = 0;
    for (int i = 0; units < wanted; ++i) {
        const Pattern& p = patterns[i % 3];
        XmlNode* node = xml_append_element(p.nested && i > 0 ? xml_root(0)->first_child.get()->first_child.get() : top,
                                           p.name.c_str());
        CHECK(node != nullptr);
        if (!p.attribute.empty()) CHECK(xml_set_attribute(node, p.attribute.c_str(), p.value.c_str()) != 0);
        if (!p.text.empty()) CHECK(xml_set_text(node, p.text.c_str()) != nullptr);
        // No fewer bytes than this in any encoding: "<n/>", ' a="v"', the text.
        units += p.name.size() + 3 + (p.attribute.empty() ? 0 : p.attribute.size() + p.value.size() + 4) +
                 p.text.size();
    }
    CHECK(!xml_failed(0));

    const int fd = memfd_create("compose_growth_fuzz", 0);
    CHECK(fd >= 0);
    FILE* stream = fdopen(dup(fd), "w+");
    CHECK(stream != nullptr);
    // The stream's own buffer would be taken at its first write, inside
    // the composition.
    setvbuf(stream, nullptr, _IONBF, 0);
    CHECK(file_attach(7, stream, FileAccess::create, 0) != 0);

    const size_t live_before = __sanitizer_get_current_allocated_bytes();
    const int64_t requests_before = heap_request_count();
    if (large_fails) heap_fail_at(0, false);
    const int32_t ok = xml_compose_to_file(0, 7, encoding, flags);
    heap_fail_off();
    CHECK(heap_request_count() - requests_before == 1);
    CHECK(__sanitizer_get_current_allocated_bytes() == live_before);
    CHECK(ok == 1);

    CHECK(file_close_checked(7, nullptr) == 1);
    const off_t length = lseek(fd, 0, SEEK_END);
    std::string got(static_cast<size_t>(length), '\0');
    CHECK(pread(fd, got.data(), got.size(), 0) == length);
    close(fd);
    CHECK(got.size() > (256u << 10));

    model::Document m;
    m.root = model::mirror(xml_document(0)->root.get());
    m.standalone = xml_document(0)->standalone.get();
    m.newline_kind = xml_document(0)->newline_kind.get();
    model::Sink want;
    want.encoding = encoding;
    model::compose(want, m, flags, 4096);
    if (encoding == 25) want.bytes.assign(reinterpret_cast<const char*>(want.units.data()), 2 * want.units.size());
    CHECK(got == want.bytes);
    xml_free_document(0);
    return 0;
}

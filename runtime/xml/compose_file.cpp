#include "runtime/xml/compose_file.h"

#include "runtime/core/sized_block.h"
#include "runtime/files/file.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"

namespace {

// The writers' files fit it. Kept to one page: the frames of the walk sit
// below it, and a larger buffer put them on stack pages a short run had not
// touched yet, each a page fault. A full buffer is no smaller than a file's
// default buffer, so it goes to the stream in one call.
constexpr int32_t BUFFER_BYTES = 4096;
// A composition that fills the stack buffer continues in one heap buffer of
// this size: each piece costs a write call, and larger pieces make a long
// document measurably faster. Without it (no memory) the stack buffer serves
// on, and a name or markup longer than it fails the composition.
constexpr int32_t LARGE_BUFFER_BYTES = 262144;

struct FileWriter {
    XmlWriter writer;  // first, so the composer's writer address is this one's
    FileObject* file;
    unsigned char* base;  // bytes, or the large buffer once taken
    int32_t size;
    bool large_tried;
    unsigned char bytes[BUFFER_BYTES];
};

// Hands the buffered bytes to the file and starts the buffer again.
bool hand_on(FileWriter* out) noexcept {
    const auto pending = static_cast<int32_t>(out->writer.cur - out->base);
    out->writer.cur = out->base;
    out->writer.room = out->size;
    return pending == 0 || file_buffered_write(out->file, out->base, pending) == pending;
}

int32_t grow(XmlWriter* writer) noexcept {
    auto* out = reinterpret_cast<FileWriter*>(writer);
    if (!hand_on(out)) return 0;
    if (!out->large_tried) {
        out->large_tried = true;
        if (auto* large = static_cast<unsigned char*>(heap_alloc(LARGE_BUFFER_BYTES))) {
            out->base = large;
            out->size = LARGE_BUFFER_BYTES;
            out->writer.cur = large;
            out->writer.room = LARGE_BUFFER_BYTES;
        }
    }
    return 1;
}

}  // namespace

int32_t xml_compose_to_file(int64_t number, int64_t file_number, int32_t encoding,
                            int32_t flags) noexcept {
    XmlDocument* document = xml_document(number);
    if (!document) return 0;
    auto* file = static_cast<FileObject*>(registry_get(file_registry, file_number));
    if (!file) {
        document->failed = 1;
        return 0;
    }
    if (encoding == 0) encoding = file->encoding;
    FileWriter out;
    out.writer = XmlWriter{out.bytes, BUFFER_BYTES, nullptr, grow, out.bytes, 0, 0};
    out.file = file;
    out.base = out.bytes;
    out.size = BUFFER_BYTES;
    out.large_tried = false;
    // A failed write inside the composition has marked the document already.
    int32_t done = xml_write_document(document, &out.writer, encoding, flags) ? 1 : 0;
    if (done && !hand_on(&out)) {
        document->failed = 1;
        done = 0;
    }
    if (out.base != out.bytes) heap_free(out.base);
    return done;
}

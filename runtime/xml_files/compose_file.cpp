#include "runtime/xml_files/compose_file.h"

#include "runtime/core/sized_block.h"
#include "runtime/files/file.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"

namespace {

// A composition that fills the stack buffer continues in one heap buffer of
// this size: each piece costs a write call, and larger pieces make a long
// document measurably faster. Without it (no memory) the stack buffer serves
// on, and a name or markup longer than it fails the composition.
// The stack buffer is kept to one page: the frames of the walk sit below
// it, and a larger buffer put them on stack pages a short run had not
// touched yet, each a page fault. A full buffer is no smaller than a file's
// default buffer, so it goes to the stream in one call.
constexpr int32_t LARGE_BUFFER_BYTES = 262144;

using FileWriter = XmlFileWriter;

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

int32_t xml_file_writer_begin(XmlFileWriter* out, int64_t file_number, int32_t encoding) noexcept {
    auto* file = static_cast<FileObject*>(registry_get(file_registry, file_number));
    if (!out || !file) return 0;
    out->writer = XmlWriter{out->bytes, XML_FILE_WRITER_BYTES, nullptr, grow, out->bytes, 0, 0};
    out->file = file;
    out->base = out->bytes;
    out->size = XML_FILE_WRITER_BYTES;
    out->large_tried = false;
    return encoding == 0 ? file->encoding : encoding;
}

int32_t xml_file_writer_end(XmlFileWriter* out, bool keep) noexcept {
    const bool done = keep && hand_on(out);
    if (out->base != out->bytes) heap_free(out->base);
    out->base = out->bytes;
    return done ? 1 : 0;
}

int32_t xml_compose_to_file(int64_t number, int64_t file_number, int32_t encoding,
                            int32_t flags) noexcept {
    XmlDocument* document = xml_document(number);
    if (!document) return 0;
    FileWriter out;
    encoding = xml_file_writer_begin(&out, file_number, encoding);
    if (encoding == 0) {
        document->failed = 1;
        return 0;
    }
    // A failed write inside the composition has marked the document already.
    const bool composed = xml_write_document(document, &out.writer, encoding, flags) != 0;
    if (!xml_file_writer_end(&out, composed)) {
        document->failed = 1;
        return 0;
    }
    return 1;
}

#include "runtime/xml/compose_file.h"

#include "runtime/files/file.h"
#include "runtime/objects/registry.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/document.h"

namespace {

// Far more than the largest single write of an encoder, and several times
// the file's own buffer, so most pieces go to the stream in one call.
constexpr int32_t BUFFER_BYTES = 32768;

struct FileWriter {
    XmlWriter writer;  // first, so the composer's writer address is this one's
    FileObject* file;
    unsigned char bytes[BUFFER_BYTES];
};

// Hands the buffered bytes to the file and starts the buffer again.
bool hand_on(FileWriter* out) noexcept {
    const auto pending = static_cast<int32_t>(out->writer.cur - out->bytes);
    out->writer.cur = out->bytes;
    out->writer.room = BUFFER_BYTES;
    return pending == 0 || file_buffered_write(out->file, out->bytes, pending) == pending;
}

int32_t grow(XmlWriter* writer) noexcept {
    return hand_on(reinterpret_cast<FileWriter*>(writer)) ? 1 : 0;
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
    // A failed write inside the composition has marked the document already.
    if (!xml_write_document(document, &out.writer, encoding, flags)) return 0;
    if (!hand_on(&out)) {
        document->failed = 1;
        return 0;
    }
    return 1;
}

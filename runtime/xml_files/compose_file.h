// Composing a document straight into an open numbered file.
//
// The composer's writer runs over a fixed buffer of its own (on the stack);
// whenever the buffer is full, its bytes go to the file in one buffered
// write, and what is left goes at the end. A composition that fills the
// stack buffer once continues in one larger heap buffer, freed before the
// call returns; if that buffer cannot be had, the stack buffer serves on,
// with the same bytes. A document of any size is thus
// written in one pass, without its whole text ever being held in memory, by
// the composer's encoders. With encoding 2 and COMPOSE_DECLARE_UTF16 the
// bytes are those of composing into the workspace as UTF-16, copying the text
// out and writing it to the file as UTF-8, which is how the configuration
// files are written (a text with a lone surrogate fails both: the
// composition fails on it, composer.h).
//
// A document written here in any encoding loads back with the same texts
// (insert.h says which documents that is); a failed document (xml_failed)
// is a failed write for its caller, who discards the replacement.
//
// This unit stands above both the document model and the files, so that
// neither of them depends on the other; nothing below calls it.
#pragma once

#include <cstdint>

#include "runtime/xml/composer.h"

struct FileObject;

// Composes document `document` into the open file `file` in `encoding` (as
// xml_write_document takes it; 0 means the file's own) with the compose
// flags. 1 when every byte was handed to the file (its buffer or its
// stream; closing the file reports whether buffered bytes reached the
// system). 0 when there is no such document, or no such file, or the file
// refused a write, or the composition failed; the document, when there is
// one, is then marked failed.
int32_t xml_compose_to_file(int64_t document, int64_t file, int32_t encoding, int32_t flags) noexcept;

// The composer's writer over an open file, for writers that produce a
// document's text themselves (streaming insertion): what the writer
// writes is handed to the file a buffer at a time, as above.
constexpr int32_t XML_FILE_WRITER_BYTES = 4096;
struct XmlFileWriter {
    XmlWriter writer;  // first, so the composer's writer address is this one's
    FileObject* file;
    unsigned char* base;  // bytes, or the large buffer once taken
    int32_t size;
    bool large_tried;
    unsigned char bytes[XML_FILE_WRITER_BYTES];
};
// Sets `out` up over file `file`; the writer's encoder is chosen by the
// prolog (xml_write_prolog). The encoding to write, 0 meaning the file's
// own, is answered resolved; 0 when the number names no open file.
int32_t xml_file_writer_begin(XmlFileWriter* out, int64_t file, int32_t encoding) noexcept;
// Ends a writer begun with xml_file_writer_begin: with `keep`, the bytes
// still buffered are handed to the file, and the answer is 1 when the file
// accepted them; without, they are dropped (0). Either way the writer's
// heap buffer is given back.
int32_t xml_file_writer_end(XmlFileWriter* out, bool keep) noexcept;

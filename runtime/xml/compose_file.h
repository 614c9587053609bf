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
// files are written; the one exception is a high surrogate without its low
// surrogate, which this path writes as the composer's UTF-8 encoder does
// (three bytes) where the text path drops it and everything after it.
//
// This unit stands above both the document model and the files, so that
// neither of them depends on the other; nothing below calls it.
#pragma once

#include <cstdint>

// Composes document `document` into the open file `file` in `encoding` (as
// xml_write_document takes it; 0 means the file's own) with the compose
// flags. 1 when every byte was handed to the file (its buffer or its
// stream; closing the file reports whether buffered bytes reached the
// system). 0 when there is no such document, or no such file, or the file
// refused a write, or the composition failed; the document, when there is
// one, is then marked failed.
int32_t xml_compose_to_file(int64_t document, int64_t file, int32_t encoding, int32_t flags) noexcept;

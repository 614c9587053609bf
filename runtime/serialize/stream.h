// Streaming insertion: records and containers written as a whole XML
// document straight into an open numbered file, without a document tree.
//
// xml_stream_map (file, map, schema, encoding, format_flags, compose_flags)
// writes the bytes that these steps give for the same data:
//     xml_create_document (n); insert_map (xml_root (n), map, schema);
//     xml_format (n, format_flags); xml_compose_to_file (n, file, encoding,
//     compose_flags)
// and likewise xml_stream_record, xml_stream_list and xml_stream_array
// with insert_record, insert_list and insert_array. The walk of the schema
// is insertion's own (walk.h); only the sink differs: elements are written
// as they are met, laid out as the formatter lays out a tree that insertion
// made (one element per line, two spaces a level, the declaration's empty
// line, one-line texts on their element's line, texts with line breaks on
// lines of their own, blanks joined, the newline kind of the flags; with
// FORMAT_INDENT the same lines with every text kept as it is), through the
// composer's prolog and encoders. Encoding 0 means the file's own.
//
// What is written reads back, as for insertion (insert.h): a data slip
// that would give a file that loads differently (a map that holds a key
// twice, a name that is not an XML name) ends the write with 0.
//
// Memory: the walk's frames (one per level of nesting in the data), the
// file writer's buffer (a page on the stack, then one 256 KiB heap buffer)
// and, for a text that the layout changes, a copy of that one text. Nothing
// is held per element.
//
// Result: 1 when every byte was handed to the file. 0 when
// - the format flags hold a bit this path does not reproduce (anything but
//   FORMAT_CRLF, FORMAT_LF, FORMAT_CR, the four blank and break bits,
//   FORMAT_LAYOUT and FORMAT_INDENT, and FORMAT_REINDENT without either of
//   those two): nothing is written;
// - there is no such file, or `schema` is null for a record: nothing is
//   written;
// - the file refused a write (its error says why), memory ran out (no file
//   error), a record member's nested schema is not bound, an element name
//   is not an XML Name (insert.h), or a text holds a character the
//   encoding cannot write (a lone surrogate, composer.h): where insertion
//   or the composition would mark the document failed, this path fails.
//   What was written up to then stays in the file, so a caller writing a
//   replacement discards it, as after a failed composition.
//
// xml_stream_cause tells the last call's 0 apart (write_cause.h): a slip of
// the data or the schema (an unbound reference, a map holding a key twice,
// a schema that cannot serve), WRITE_FILE when the file refused a write,
// WRITE_NO_MEMORY only when a heap request of the write answered null,
// WRITE_BAD_CALL for the flags, file and schema refused before anything is
// written; WRITE_DONE after a 1.
#pragma once

#include <cstdint>

#include "runtime/serialize/schema.h"
#include "runtime/serialize/write_cause.h"

struct HashMap;
struct LinkedList;

int32_t xml_stream_record(int64_t file, const void* record, const RecordSchema* schema,
                          int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept;
int32_t xml_stream_map(int64_t file, HashMap* map, const RecordSchema* schema, int32_t encoding,
                       uint32_t format_flags, int32_t compose_flags) noexcept;
int32_t xml_stream_list(int64_t file, LinkedList* list, const RecordSchema* schema,
                        int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept;
// `data` is the address of the array's first element, or null.
int32_t xml_stream_array(int64_t file, const void* data, const RecordSchema* schema,
                         int32_t encoding, uint32_t format_flags, int32_t compose_flags) noexcept;

int32_t xml_stream_cause() noexcept;

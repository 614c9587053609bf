// Loading records and containers straight from XML text, without a
// document: the parser's events go to the loader as they come.
//
// The results are those of parsing the same text with xml_parse (or the file
// with xml_parse_file) and loading its root element with load.h's calls: the
// same target, the same problems with the same places, paths and texts, in
// file order, and the same start state after an error. Text that is not
// well-formed XML fails as xml_parse fails (the same XmlParseError); the
// target is then put back as after a load with an error (load.h: a record
// to its start state, a map or list cleared, an array freed) and the load
// adds nothing to the report.
//
// What the load holds besides the target: the parser and its buffer, a 64 KiB
// piece of a file, and state for the open elements (see detail/load_events.h); never
// the file's text or a tree.
//
// Lines and columns are found only when the report gets messages: the text
// is then parsed a second time (bytes and regular files; a file that is not
// regular, such as a pipe, is asked for its places as it is read). A file
// that is another one at the second reading (another inode, size or time of
// change, as when a new file was renamed over it) gives its messages no
// place (0, 0). So does memory that runs out in the second parse, and the
// report then gets one more warning (LOAD_NO_MEMORY, path "") that says so.
#pragma once

#include <cstdint>

#include "runtime/serialize/load.h"
#include "runtime/xml/parser.h"

// A file by its path (opened as its bytes, as xml_parse_file opens it), or
// bytes in memory (`path` null).
struct XmlSource {
    const char* path;
    const void* bytes;
    int64_t size;
};

// 1 when the text is XML and the load had no error; 0 otherwise (`error`
// says whether the text was at fault; it and `report` may be null).
int32_t load_record(const XmlSource& source, void* record, int64_t record_size,
                    const RecordSchema* schema, const RecordLayout* layout, LoadReport* report,
                    XmlParseError* error) noexcept;
int32_t load_map(const XmlSource& source, HashMap* map, const RecordSchema* schema,
                 LoadReport* report, XmlParseError* error) noexcept;
int32_t load_list(const XmlSource& source, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report, XmlParseError* error) noexcept;
int32_t load_array(const XmlSource& source, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report, XmlParseError* error) noexcept;

// For files whose root element decides what they hold: `choose` is called
// once with the root element's name and place and fills `target`; when it
// returns 0 the rest of the text is only parsed (the load's result is then 0
// with no error of its own). A map or list target that is null (its creation
// failed) loads nothing: an error of memory at the root.
using LoadChoose = int32_t (*)(void* user, const char16* root, int64_t line, int64_t column,
                               LoadTarget* target);
int32_t load_chosen(const XmlSource& source, LoadChoose choose, void* user, LoadReport* report,
                    XmlParseError* error) noexcept;

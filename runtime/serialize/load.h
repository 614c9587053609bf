// Loading records and containers back from elements made by insertion.
//
// The inverse of insert.h: a record element has one child per schema member,
// matched by element name (in any order); a map has "element" children with
// a "key" attribute; a list has "element" children in order; an array has
// "element" children in storage order, with index attributes "a", "b", ...
// when it has more than one dimension. Every scalar's text form is read
// back: decimal integers of the member's width and signedness (8-bit members
// also take "true" and "false"; a bool member, TYPE_FLAG_BOOL, takes only
// "0", "1", "true" and "false"), floats as the number formatter writes them
// ("+Infinity", "-Infinity", "NaN" included), strings and fixed-length texts
// as they stand. Numbers may have blanks around them; strings keep every
// unit, CDATA sections included (comments and processing instructions are
// passed over everywhere).
//
// Problems are collected, never fatal: the load goes on with the next member
// or entry. Errors: malformed numbers, values out of range, unknown
// elements, a member or map key given twice, text where elements were
// expected (or elements where a value was), exhausted memory. A member that
// is absent keeps its start value and gives a warning. Each problem carries
// the line and column of the node it concerns (from the parser; 0 for nodes
// that were not parsed) and a path from the loaded element down, such as
// server/config_file/element[@key="status_xml"]/name (list and array
// elements are numbered from 1: element[3]).
//
// The target is in its start state: a record zero-filled and initialised by
// its layout (so its maps and lists exist, empty); a map, list or array as
// that initialisation made it. Map keys already present count as duplicates.
// A map, list or array that does not exist where the load needs it (a null
// cell: its creation failed) is an error of its own (LOAD_NO_CONTAINER; its
// text says "out of memory").
// Members holding an address (TYPE_FLAG_POINTER) are never read from text:
// they keep their value, with a warning.
//
// The schema is checked before anything is read (schema_check_storage):
// members whose storage overlaps or lies outside the record, records without
// their nested schema, containers of records that own strings or containers
// but have no element layout, and (for load_record) a record that owns data
// without a layout are errors (LOAD_SCHEMA), reported at the element whose
// content could not be read.
//
// On any error the target goes back to its start state, so nothing is left
// half-loaded and nothing leaks: a record is released through its layout,
// zero-filled and initialised again; a map or list is cleared; an array is
// freed (its cell null). Warnings alone leave the load in place.
//
// A map's entries are added in file order, each behind the entries this
// load put in its bucket before (and before the keys it held already), so a
// map written, loaded and written again reads the same. Of a key given
// twice the first entry is loaded and each later one is reported; keys
// already present in the map are reported at every entry.
//
// The messages come in file order: by line and column, problems at one
// place in the order they were found.
//
// The loader only reads the document. The report owns its messages (plain
// heap, UTF-8); a message that cannot be stored for lack of memory, or whose
// text or path cannot be composed, is still counted (`errors`, `warnings`)
// and adds to `lost`: a stored message always has its text, and its path
// always starts at the loaded element. An element the loader cannot follow
// for lack of memory (no room for its frame, its name or its attributes) is
// passed over as an error of memory. Every LOAD_NO_MEMORY text says "out of
// memory".
//
// stream_load.h loads straight from a file or from bytes, without a
// document, with the same results and the same report.
#pragma once

#include <cstdint>

#include "runtime/containers/layout.h"
#include "runtime/serialize/schema.h"
#include "runtime/xml/document.h"

struct HashMap;
struct LinkedList;

enum LoadSeverity : int32_t {
    LOAD_ERROR = 1,
    LOAD_WARNING = 2,
};

enum LoadProblem : int32_t {
    LOAD_MALFORMED = 1,  // text that is not the member's form
    LOAD_RANGE = 2,      // a value the member cannot hold
    LOAD_UNKNOWN = 3,    // an element that names no member
    LOAD_DUPLICATE = 4,  // a member or a map key given twice
    LOAD_MISSING = 5,    // a member not given (warning)
    LOAD_NESTING = 6,    // text where elements belong, elements where text belongs, a wrong name
    LOAD_NO_MEMORY = 7,
    LOAD_NOT_READ = 8,   // an address member, left as it was (warning)
    LOAD_SCHEMA = 9,     // the schema cannot serve the record: nothing of it is read
    LOAD_ATTRIBUTE = 10,  // an XML Schema instance attribute (xsi:nil, xsi:type, ...) a schema refuses
    LOAD_NO_CONTAINER = 11,  // a map, list or array that was not created (its text says "out of memory")
};

struct LoadMessage {
    int32_t severity;  // LoadSeverity
    int32_t problem;   // LoadProblem
    int64_t line;      // from 1; 0 when the node has no parsed place
    int64_t column;
    char* path;        // UTF-8, terminated
    char* text;        // UTF-8, terminated
};

struct LoadReport {
    LoadMessage* messages;  // plain heap array
    int32_t count;
    int32_t capacity;
    int32_t errors;
    int32_t warnings;
    int32_t lost;  // problems counted above whose message could not be stored
};

// What a load fills: the record (with its size and layout, for the start
// state), the HashMap, the LinkedList, or the array's owner cell.
enum LoadKind : int32_t {
    LOAD_RECORD = 1,
    LOAD_MAP = 2,
    LOAD_LIST = 3,
    LOAD_ARRAY = 4,
};

struct LoadTarget {
    int32_t kind;  // LoadKind
    void* target;
    int64_t record_size;  // LOAD_RECORD
    const RecordSchema* schema;
    const RecordLayout* layout;  // LOAD_RECORD
};

// Releases the messages and zeroes the report. Null is ignored.
void load_report_free(LoadReport* report) noexcept;

// Each returns 1 when the load had no error (warnings allowed), 0 otherwise.
// `report` may be null (problems are then only reflected in the result).
// `element` is the element insertion made, so it is named as insertion names
// it: after the schema's record type for load_record, "map", "list" and
// "array" for the others (another name is an error and nothing is loaded).
int32_t load_record(const XmlNode* element, void* record, int64_t record_size,
                    const RecordSchema* schema, const RecordLayout* layout,
                    LoadReport* report) noexcept;
int32_t load_map(const XmlNode* element, HashMap* map, const RecordSchema* schema,
                 LoadReport* report) noexcept;
int32_t load_list(const XmlNode* element, LinkedList* list, const RecordSchema* schema,
                  LoadReport* report) noexcept;
// `owner_cell` holds the array's data address and, for several dimensions,
// the stride words that follow it. The array is made again with as many
// elements as the element gives (for several dimensions: each index up to
// the largest one given), keeping its element size, type and layout; so
// there must be an array (a null cell with entries to load is an error). An
// array member of a record that is null is made one-dimensional when its
// elements are scalars, whose size the TypeCode gives.
int32_t load_array(const XmlNode* element, void* owner_cell, const RecordSchema* schema,
                   LoadReport* report) noexcept;

// XML Schemas (XSD 1.0) of the three kinds of configuration file, made at
// run time from the writers' own record schemas and layouts, so that they
// describe exactly what config-check loads and can never drift from it.
//
// What the schema of a kind accepts is what config-check loads without an
// error:
//   - a record is an element with one child per member, in any order, each
//     at most once and each optional (a missing member is only a warning):
//     xs:all of optional elements, named as insertion names them;
//   - a map is "element" children, each with a "key" attribute unique within
//     its map (xs:unique); lists and arrays are "element" children, an array
//     of several dimensions with the index attributes "a", "b", ... whose
//     combination is unique; a fixed array has at most its count;
//   - integers by width and signedness (xs:byte ... xs:long, xs:unsignedByte,
//     xs:unsignedShort), 8-bit members also "true" and "false", bool members
//     (TYPE_FLAG_BOOL) xs:boolean: 0, 1, true, false; floats in
//     every form the number formatter writes and the loader reads ("+Infinity",
//     "Infinity", "-Infinity", "NaN" included, "INF" not); fixed-length texts
//     with their length limit; strings as they stand;
//   - attributes the loader does not read are allowed anywhere (skipped), and
//     members that hold an address or have no text form take any content.
// Where the two cannot agree: the schema does not check the range of
// floats (its pattern takes 1e400, which is out of range for the loader),
// it counts a fixed-length text's limit in characters where the
// loader counts UTF-16 units (a character above U+FFFF takes two), and it
// has no target namespace, so an element in a default namespace (xmlns=...)
// is none of its elements, while the loader reads names as they stand.
// Of the XML Schema instance attributes, both refuse xsi:nil and an
// xsi:type naming another type; the loader also refuses an xsi:type naming
// the element's own type and, below the root, the location hints and other
// names of the namespace, which the schema's wildcards take.
// Integers are unions (of one member type for most): the same values, and
// libxml2 accepts the blanks around a number, which the loader and the
// built-in types' whiteSpace="collapse" allow, only under a union.
//
// Type names: record types by their record name (a second record of the
// same name gets ".2", ...), scalar types "value.NAME" with simple types
// "scalar.NAME" under them, identity constraints "key.TYPE.MEMBER" and
// "index.TYPE.MEMBER".
#pragma once

#include <cstdint>
#include <cstdio>


// The kinds by the names --schema takes.
constexpr const char* XSD_KINDS[] = {"status-codes", "server", "host"};

#include "runtime/containers/layout.h"
#include "runtime/serialize/schema.h"

// Writes the schema of files whose root is a record of `schema` (laid out by
// `layout`, which gives arrays their dimensions), or with `map` a "map" of
// such records; `title` goes into its documentation. 0 when writing failed.
int32_t xsd_write_schema(std::FILE* out, const RecordSchema* schema, const RecordLayout* layout,
                         bool map, const char* title) noexcept;

// Writes the schema of the kind named `kind` to `out`, after config_start
// has bound the writers' schemas. 0 for an unknown kind (nothing written),
// or when writing failed; 1 otherwise.
int32_t xsd_write(std::FILE* out, const char* kind) noexcept;

// The --schema option: with "--schema KIND" or "--schema=KIND" as the only
// arguments, prints the schema on standard output and gives the exit status
// (0; 1 when standard output failed; 2 for an unknown kind or other
// arguments beside it). -1 when the arguments hold no --schema.
int xsd_option(int argc, char** argv) noexcept;

// config-check: reads the three kinds of configuration file back with the
// writers' own schemas and layouts, and reports every problem in the form
// compilers use, FILE:LINE:COLUMN: error: MESSAGE (or warning:).
//
// The kind of a file is its root element: "map" the status-code table,
// "server" the server-wide configuration, "host" a virtual host. A file is
// parsed (xml_parse_file: a UTF-16 declaration over ASCII bytes reads as
// UTF-8, as the writers write it), then loaded into a record of that kind in
// its start state, which is released again afterwards.
//
// config_start binds the schemas of all three writers (they share the
// status-code and server-part schemas, which every writer binds to the same
// addresses) and sets up what loading needs: the numeric "C" locale, the
// workspace, the container hooks and the document registry. It touches
// neither the terminal nor any file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/serialize/load.h"
#include "runtime/xml/document.h"

enum ConfigKind : int32_t {
    CONFIG_UNKNOWN = -1,
    CONFIG_STATUS_CODES = 0,  // <map>, the statuscodes-writer's file
    CONFIG_SERVER = 1,        // <server>, the httpconfig-writer's file
    CONFIG_HOST = 2,          // <host>, the hostconfig-writer's file
};

// Room for the record of any kind (the host record is the largest).
constexpr int64_t CONFIG_RECORD_BYTES = 272;

// A record of one kind, in storage the caller provides.
struct ConfigRecord {
    ConfigKind kind;
    alignas(8) unsigned char bytes[CONFIG_RECORD_BYTES];
};

void config_start() noexcept;

// The kind a root element names, or CONFIG_UNKNOWN.
ConfigKind config_kind_of(const XmlNode* element) noexcept;

// Zero-fills the record and initialises it by the kind's layout (its maps
// exist, empty); config_release gives back what it owns.
void config_init(ConfigRecord* record, ConfigKind kind) noexcept;
void config_release(ConfigRecord* record) noexcept;

// Loads the element into the record (in its start state); 1 without error.
int32_t config_load(const XmlNode* element, ConfigRecord* record, LoadReport* report) noexcept;
// Inserts the record under `parent` as its writer does; the new element or null.
XmlNode* config_insert(XmlNode* parent, ConfigRecord* record) noexcept;

// Checks one file, printing its problems to `out` (FILE as given); 1 when it
// has no error, 0 otherwise. Uses document `number`, freed before returning.
int32_t config_check_file(const char* path, int64_t number, std::FILE* out) noexcept;

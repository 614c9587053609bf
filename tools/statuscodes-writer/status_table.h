// statuscodes-writer: the default table of HTTP status codes, a map from the
// code's text to an http_status_codes record, written to
// ../cfg/default_http_status_codes.xml.
//
// The program's one global is the status-code map cell; layout_init creates
// the map (512 buckets) at start-up, and the map then owns its entries.
// Each assigned field takes its entry afresh with map_get_or_add; when the
// entry or a text cannot be had (exhausted memory) the filling stops and the
// run fails without writing.
// Entries come out in bucket order (400, 403, 404, 303, 200, 500 ... 503),
// not in the order they are added.
#pragma once

#include "runtime/startup/lifecycle.h"
#include "tools/common/records.h"

namespace statuscodes {

extern constinit MapCell status_codes;
extern const ProgramStart start;

// Adds the nine entries.
void fill_status_codes() noexcept;
// Document, file, closing line, program_end.
[[noreturn]] void write_status_codes() noexcept;

}  // namespace statuscodes

#include "tools/common/bind_check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void bind_check(const RecordSchema* schema, const RecordLayout* layout,
                int64_t record_size) noexcept {
    SchemaCheck check;
    if (schema_check(schema, layout, record_size, &check)) return;
    char line[512];
    schema_check_describe(&check, line, sizeof line);
    std::fprintf(stderr, "%s: cannot start: %s\n", program_invocation_short_name, line);
    std::fflush(stderr);
    // Nothing has been set up that an exit must undo: the terminal is as
    // we found it and no file is open.
    std::exit(1);
}

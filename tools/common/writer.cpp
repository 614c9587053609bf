#include "tools/common/writer.h"

#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/shell/console.h"
#include "runtime/shell/lifecycle.h"
#include "runtime/xml/composer.h"
#include "runtime/xml/formatter.h"

// Aligned so that leak checkers see the text it holds.
alignas(8) constinit StringVar output_text{};

void write_config_file(InsertRecord insert, const char16* path,
                       const char16* closing_line) noexcept {
    if (xml_create_document(0)) {
        insert(xml_root(0));
        xml_format(0, FORMAT_LAYOUT);
        ws_push();
        ws_push();
        xml_compose(0, ws_pop());
        t16_assign_ws(&output_text, ws_pop());
    }
    file_create(0, path);
    file_write_string(0, output_text.get());
    console_print_line(closing_line);
    program_end();
}

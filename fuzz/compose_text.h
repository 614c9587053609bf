// A document composed (no layout) as UTF-8, for targets that compare what
// records write.
#pragma once

#include <string>

#include "fuzz/check.h"
#include "runtime/core/text16.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/composer.h"

inline std::string compose_utf8(int64_t number) {
    ws_push();
    int32_t at = ws_pop();
    xml_compose(number, at);
    char* utf8 = t16_to_utf8_alloc(ws_address(at));
    CHECK(utf8 != nullptr);
    std::string out = utf8;
    text_free(utf8);
    ws_truncate(at);
    return out;
}

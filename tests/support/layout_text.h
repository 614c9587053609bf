// A layout table as text, for tests that compare layouts made in different
// ways: numbers as they stand, each nested table as its own words in
// brackets, so two tables read alike exactly when they describe the same
// members, whatever their addresses.
#pragma once

#include <cstring>
#include <string>

#include "runtime/containers/layout.h"

inline std::string layout_text(const RecordLayout* table) {
    if (table == nullptr) return "null";
    auto number = [&](size_t i) {
        int64_t v;
        std::memcpy(&v, &table[i], sizeof v);
        return v;
    };
    std::string out = "[";
    // `count` words from `at`; the word at `table_word` is a table address.
    auto words = [&](size_t at, size_t count, size_t table_word) {
        for (size_t i = 0; i < count; ++i) {
            if (i != 0) out += ' ';
            out += i == table_word ? layout_text(layout_word_table(table[at + i]))
                                   : std::to_string(number(at + i));
        }
        return at + count;
    };
    for (size_t i = 0;;) {
        const int64_t kind = number(i);
        if (kind == LAYOUT_END) return out + "END]";
        if (kind >= 0)
            i = words(i, 1, 9);
        else if (kind == LAYOUT_RECORD)
            i = words(i, 4, 3);
        else if (kind == LAYOUT_RECORDS)
            i = words(i, 5, 4);
        else if (kind == LAYOUT_MAP)
            i = words(i, 6, 4);
        else if (kind == LAYOUT_LIST)
            i = words(i, 5, 3);
        else if (kind == LAYOUT_ARRAY)
            i = words(i, 6, 5);
        else
            return out + "?]";
        out += ", ";
    }
}

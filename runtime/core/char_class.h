#pragma once

// Character classes named by what they hold, for bytes and 16-bit units
// alike.

template <class Unit>
constexpr bool is_space_or_tab(Unit c) noexcept {
    return c == Unit(' ') || c == Unit('\t');
}

template <class Unit>
constexpr bool is_cr_or_lf(Unit c) noexcept {
    return c == Unit('\r') || c == Unit('\n');
}

// XML's white space: space, tab, CR and LF.
template <class Unit>
constexpr bool is_xml_space(Unit c) noexcept {
    return is_space_or_tab(c) || is_cr_or_lf(c);
}

// The string workspace and numbers as text.
//
// One process-wide growable plain heap block used as a stack of temporary
// texts, addressed by even byte positions. A producer reserves room at a
// position `at`, writes a terminated Text16 there and leaves `top` just after
// it (the terminator lies at `top`, in the spare room); the consumer copies
// the text out or uses it at once and sets the top back. A stack of 100
// saved positions brackets nested string expressions.
//
// The block always has capacity + 10 bytes. It grows by 16384 bytes when a
// reservation's need reaches capacity - 4, and shrinks back to
// max(need, 1 MiB) on any reservation while the capacity is above 1 MiB.
// Addresses into the workspace are valid only until the next reservation.
//
// Outcomes chosen where the workspace cannot serve:
// - ws_reserve returns null and changes nothing (block, capacity, top) when
//   the block cannot grow: the reallocation fails or the capacity would
//   leave the signed 32-bit range. A failed shrink keeps the larger block and
//   the reservation succeeds. A position above the top is measured from
//   itself, so the room is always there.
// - A producer whose reservation fails (or, for t16_from_utf8_ws, whose
//   bytes are too many for a 32-bit count) leaves the empty text at `at` and
//   the top at `at`; ws_append_text then appends nothing and keeps the text so
//   far terminated.
// - A block that failed to come into being (ws_init) or was freed is
//   allocated anew by the next reservation; every store checks the block.
//   ws_init on a live workspace frees its block first.
// - The position stack never writes past its 100 entries: a push beyond
//   them is counted but not saved, so pops stay paired; popping such an
//   entry, or an empty stack, answers the current top (ws_pop_reset then
//   moves nothing). ws_peek answers the current top likewise.
// - t16_from_utf8_ws of bytes that are not valid UTF-8 keeps every unit the
//   conversion produced, terminated, with the top at the terminator; it never
//   moves the top below `at`. Its result counts the text's units with the
//   terminator (what the write pass gives for valid input).
// - format_text returns 0 and leaves the destination untouched when the
//   formatter fails or its byte buffer cannot be allocated. A format whose
//   conversion runs out of memory formats as the empty text. Formatter
//   output that is not valid UTF-8 keeps the units decoded before the
//   fault, terminated.
// - t16_assign_ws that cannot allocate leaves the variable untouched; the
//   top goes back to `at` all the same.
#pragma once

#include <cstdint>

#include "runtime/core/text16.h"

constexpr int32_t WS_STACK_ENTRIES = 100;

struct StringWorkspace {
    char* base;
    int64_t capacity;
    int64_t top;
    int64_t stack[WS_STACK_ENTRIES];
    int32_t depth;
};

// Read-only view of the process-wide workspace, for tests and diagnostics.
const StringWorkspace& ws_state() noexcept;

void ws_init() noexcept;
void ws_free() noexcept;
char16* ws_reserve(int32_t n, int32_t at) noexcept;
char16* ws_address(int32_t at) noexcept;
int32_t ws_position() noexcept;
void ws_set_position(int32_t position) noexcept;
void ws_release(int32_t n) noexcept;
void ws_truncate(int32_t at) noexcept;
void ws_push() noexcept;
int32_t ws_pop() noexcept;
int32_t ws_pop_reset() noexcept;
char16* ws_pop_reset_address() noexcept;
char16* ws_pop_address() noexcept;
int32_t ws_peek() noexcept;

int32_t format_text(char16* destination, const char16* format, ...) noexcept;
void int_to_text(int64_t value, int32_t at) noexcept;
void double_to_text(int32_t precision, int32_t at, double value) noexcept;
void double_to_text_default(int32_t at, double value) noexcept;
char16* i64_to_t16(char16* destination, int64_t value) noexcept;
char16* u64_to_t16(char16* destination, uint64_t value) noexcept;
void i32_to_ascii(int32_t value, char* destination) noexcept;

void t16_assign_ws(StringVar* variable, int32_t at) noexcept;
char16* t16_from_latin1_ws(const char* bytes, int32_t at) noexcept;
int32_t t16_from_utf8_ws(const char* bytes, int32_t at) noexcept;
int32_t t16_from_native_ws(const char* bytes, int32_t at) noexcept;
void ws_append_text(const char16* text) noexcept;

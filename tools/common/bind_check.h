// The writers' schema binding with its check: each program's start-up binds
// the description of the record type it writes and then checks the result
// against the record's layout and size (schema_check), so a TypeCode that
// does not fit its member, a nested schema never bound or a container the
// layout does not create stops the program before anything is filled or
// written: one line on standard error naming the record, the member and the
// fault, and status 1.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/containers/layout.h"
#include "runtime/serialize/describe.h"
#include "runtime/serialize/schema.h"

void bind_check(const RecordSchema* schema, const RecordLayout* layout, int64_t record_size) noexcept;

// describe_bind<D>, then bind_check of D's schema, layout and record size;
// what a ProgramStart names as its bind step.
template <const auto& D>
void bind_checked() noexcept {
    describe_bind<D>();
    using Record = typename std::remove_cvref_t<decltype(D)>::record_type;
    bind_check(describe_schema<D>.data(), describe_layout<D>, sizeof(Record));
}

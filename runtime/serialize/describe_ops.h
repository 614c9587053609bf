// What a description gives beyond its schema and layout: a record's start
// state and release, its copy and its equality, each from the description
// alone, and a holder that does the start and the release by itself.
//
//     DescribedRecord<proxy_description> p;   // zero-filled, maps and lists made
//     map_add(p->upstreams.get(), u"a", MAP_ADD_REPLACE);
//     describe_equal<proxy_description>(*p, *q);   // member by member, maps by key
//
// Each of them requires that the description names every member of its
// record (names_every_member: only the compiler's padding left over), so a
// member added to the struct and forgotten in the description does not
// compile. Each binds the description's schemas on its first use
// (describe_bind), so a program need not pass them to runtime_init. Records
// are started after runtime_init, whose container hooks make their maps and
// lists; a record may be released after runtime_shutdown.
//
// Equality is schema_equal's (equal.h): members by their storage, texts by
// their units, nested records and fixed arrays member by member, lists in
// order, maps by key.
#pragma once

#include <cstring>

#include "runtime/containers/layout.h"
#include "runtime/serialize/describe.h"
#include "runtime/serialize/equal.h"

template <const auto& D>
using describe_record_t = typename std::remove_cvref_t<decltype(D)>::record_type;

namespace describe_detail {

template <const auto& D>
inline constinit bool bound = false;

}  // namespace describe_detail

// Checks the description and binds its schemas once.
template <const auto& D>
void describe_ready() noexcept {
    static_assert(D.names_every_member(),
                  "the description leaves a member of the record undescribed (or its members are "
                  "not in declaration order)");
    if (!describe_detail::bound<D>) {
        describe_bind<D>();
        describe_detail::bound<D> = true;
    }
}

// The record's start state: zero-filled, its maps and lists made (a
// container that could not be made stays null, which every operation takes
// for an absent one and a load reports).
template <const auto& D>
void describe_init(describe_record_t<D>* record) noexcept {
    describe_ready<D>();
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    layout_init(record, describe_layout<D>);
}

// Releases what the record owns and zero-fills it.
template <const auto& D>
void describe_free(describe_record_t<D>* record) noexcept {
    describe_ready<D>();
    layout_free(record, describe_layout<D>);
    std::memset(static_cast<void*>(record), 0, sizeof *record);
}

template <const auto& D>
bool describe_equal(const describe_record_t<D>& a, const describe_record_t<D>& b) noexcept {
    describe_ready<D>();
    return schema_equal(&a, &b, describe_schema<D>.data()) != 0;
}

// `destination` (a started record) becomes a deep copy of `source`, what it
// held released. False when memory ran out on the way: the destination is
// then a started record, with what could be copied. A copied map holds the
// same entries, but those that share a bucket come in the other order
// (map_copy adds each at its bucket's head), so the copy may write them in
// another order; it compares equal all the same.
template <const auto& D>
bool describe_copy(describe_record_t<D>* destination, const describe_record_t<D>& source) noexcept {
    describe_ready<D>();
    layout_copy(destination, sizeof source, describe_layout<D>, &source);
    return describe_equal<D>(*destination, source);
}

// A record of the description, started when made and released when gone.
template <const auto& D>
class DescribedRecord {
public:
    using Record = describe_record_t<D>;

    DescribedRecord() noexcept { describe_init<D>(&record_); }
    ~DescribedRecord() { describe_free<D>(&record_); }
    DescribedRecord(const DescribedRecord&) = delete;
    DescribedRecord& operator=(const DescribedRecord&) = delete;

    Record* get() noexcept { return &record_; }
    const Record* get() const noexcept { return &record_; }
    Record* operator->() noexcept { return &record_; }
    const Record* operator->() const noexcept { return &record_; }
    Record& operator*() noexcept { return record_; }
    const Record& operator*() const noexcept { return record_; }

private:
    Record record_{};
};

// One call each way for a described record, or a map or list of described
// records: written to a file that is replaced whole or not at all, read
// back with the checking loader, or the same over bytes in memory.
//
//     DescribeResult w = describe_write_file<proxy_description>("proxy.xml", *p);
//     if (!w) std::fprintf(stderr, "%s\n", w.message);
//     LoadReport report{};
//     DescribeResult r = describe_read_file<proxy_description>("proxy.xml", q.get(), &report);
//     load_report_print(stdout, "proxy.xml", &report);
//     load_report_free(&report);
//
// Writing: the record is streamed (stream.h) into the atomic replacement of
// `path` (replace.h); format flags that streaming does not reproduce go
// through a document instead (insert.h, xml_format, xml_compose_to_file),
// which gives the same bytes for the others, and so does
// `through_document`. The defaults are UTF-8 and FORMAT_INDENT, under which
// every value reads back as written. On any failure the replacement is
// discarded and the old file, or the absence of one, stays.
//
// Reading: the file or the bytes are loaded by the streaming load
// (stream_load.h) into a fresh record, which takes the record's place only
// when the load had no error: on error the record is left as it was. A map
// or list is read into a fresh one made as the one in the cell was (element
// size, layout, flags), which likewise takes its place. The
// report (may be null) gets the load's messages in file order; warnings
// alone are a success.
//
// Paths are UTF-8; one that is not is refused with EILSEQ (files are opened
// by their UTF-8 form, so it would name another file). Each call binds the
// description's schemas and requires that it names every member (see
// describe_ops.h). The record is started (describe_init or DescribedRecord).
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/files/file.h"
#include "runtime/serialize/describe_ops.h"
#include "runtime/serialize/load.h"
#include "runtime/serialize/stream_load.h"
#include "runtime/serialize/write_cause.h"
#include "runtime/xml/formatter.h"

// A result's cause: a WriteCause (write_cause.h: WRITE_FILE with the
// errno in `error`, WRITE_NO_MEMORY, a slip of the description or the
// data) or one of these two of reading.
constexpr int32_t READ_NOT_XML = 9;       // not well-formed XML; the message has its place
constexpr int32_t READ_LOAD_ERROR = 10;   // the report holds the load's errors

struct DescribeResult {
    int32_t cause;  // WRITE_DONE (0) on success
    int32_t error;  // WRITE_FILE: the errno; else 0
    // One line, UTF-8, without a newline: what failed and why, naming the
    // path ("proxy.xml: cannot write: No space left on device"); empty on
    // success.
    char message[256];

    bool ok() const noexcept { return cause == WRITE_DONE; }
    explicit operator bool() const noexcept { return ok(); }
};

struct DescribeWriteOptions {
    int32_t encoding = FILE_UTF8;  // FILE_UTF8, FILE_UTF16 or FILE_SINGLE_BYTE
    uint32_t format = FORMAT_INDENT;
    int32_t compose_flags = 0;     // composer.h's flags
    bool through_document = false;
};

// Bytes a write into memory made: plain heap, released with std::free.
struct DescribeText {
    char* bytes;
    int64_t size;
};

// What a write takes: a record (LOAD_RECORD), a HashMap (LOAD_MAP) or a
// LinkedList (LOAD_LIST) with the schema of the record or of the entries.
struct DescribeTarget {
    int32_t kind;
    const void* data;
    const RecordSchema* schema;
};

// The calls beneath the templates, by schema and layout.
DescribeResult describe_write_target_file(const char* path, const DescribeTarget& target,
                                          const DescribeWriteOptions& options) noexcept;
DescribeResult describe_write_target_text(const DescribeTarget& target,
                                          const DescribeWriteOptions& options,
                                          DescribeText* text) noexcept;
DescribeResult describe_write_record_file(const char* path, const void* record,
                                          const RecordSchema* schema,
                                          const DescribeWriteOptions& options) noexcept;
DescribeResult describe_write_record_text(const void* record, const RecordSchema* schema,
                                          const DescribeWriteOptions& options,
                                          DescribeText* text) noexcept;
// `fresh` is a started record of the same type, which the load fills; on
// success what `record` held is released and `fresh` moves into its place
// (layout_move), leaving `fresh` owning nothing.
DescribeResult describe_read_record(const XmlSource& source, void* record, void* fresh,
                                    int64_t record_size, const RecordSchema* schema,
                                    const RecordLayout* layout, LoadReport* report) noexcept;

// The cell's map or list (WRITE_BAD_CALL when there is none) replaced by
// the one loaded.
DescribeResult describe_read_map(const XmlSource& source, MapCell* cell, const RecordSchema* schema,
                                 LoadReport* report) noexcept;
DescribeResult describe_read_list(const XmlSource& source, ListCell* cell, const RecordSchema* schema,
                                  LoadReport* report) noexcept;

// Prints each message as a compiler does ("proxy.xml:4:42: error:
// proxy/port: \"80a\" is not an integer"), one a line, in the report's
// order. Answers the count printed.
int32_t load_report_print(std::FILE* out, const char* path, const LoadReport* report) noexcept;

template <const auto& D>
DescribeResult describe_write_file(const char* path, const describe_record_t<D>& record,
                                   const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_record_file(path, &record, describe_schema<D>.data(), options);
}

// `text` gets the bytes on success, {null, 0} otherwise.
template <const auto& D>
DescribeResult describe_write_text(const describe_record_t<D>& record, DescribeText* text,
                                   const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_record_text(&record, describe_schema<D>.data(), options, text);
}

namespace describe_detail {

template <const auto& D>
DescribeResult read(const XmlSource& source, describe_record_t<D>* record,
                    LoadReport* report) noexcept {
    DescribedRecord<D> fresh;
    return describe_read_record(source, record, fresh.get(), sizeof *record, describe_schema<D>.data(),
                                describe_layout<D>, report);
}

}  // namespace describe_detail

template <const auto& D>
DescribeResult describe_read_file(const char* path, describe_record_t<D>* record,
                                  LoadReport* report) noexcept {
    return describe_detail::read<D>(XmlSource{path, nullptr, 0}, record, report);
}

template <const auto& D>
DescribeResult describe_read_text(const void* bytes, int64_t size, describe_record_t<D>* record,
                                  LoadReport* report) noexcept {
    return describe_detail::read<D>(XmlSource{nullptr, bytes, size}, record, report);
}

// A map or a list of D records.
template <const auto& D>
DescribeResult describe_write_map_file(const char* path, const HashMap* map,
                                       const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_target_file(path, DescribeTarget{LOAD_MAP, map, describe_schema<D>.data()},
                                      options);
}
template <const auto& D>
DescribeResult describe_write_map_text(const HashMap* map, DescribeText* text,
                                       const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_target_text(DescribeTarget{LOAD_MAP, map, describe_schema<D>.data()},
                                      options, text);
}
template <const auto& D>
DescribeResult describe_read_map_file(const char* path, MapCell* cell, LoadReport* report) noexcept {
    describe_ready<D>();
    return describe_read_map(XmlSource{path, nullptr, 0}, cell, describe_schema<D>.data(), report);
}
template <const auto& D>
DescribeResult describe_read_map_text(const void* bytes, int64_t size, MapCell* cell,
                                      LoadReport* report) noexcept {
    describe_ready<D>();
    return describe_read_map(XmlSource{nullptr, bytes, size}, cell, describe_schema<D>.data(), report);
}

template <const auto& D>
DescribeResult describe_write_list_file(const char* path, const LinkedList* list,
                                        const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_target_file(path, DescribeTarget{LOAD_LIST, list, describe_schema<D>.data()},
                                      options);
}
template <const auto& D>
DescribeResult describe_write_list_text(const LinkedList* list, DescribeText* text,
                                        const DescribeWriteOptions& options = {}) noexcept {
    describe_ready<D>();
    return describe_write_target_text(DescribeTarget{LOAD_LIST, list, describe_schema<D>.data()},
                                      options, text);
}
template <const auto& D>
DescribeResult describe_read_list_file(const char* path, ListCell* cell, LoadReport* report) noexcept {
    describe_ready<D>();
    return describe_read_list(XmlSource{path, nullptr, 0}, cell, describe_schema<D>.data(), report);
}
template <const auto& D>
DescribeResult describe_read_list_text(const void* bytes, int64_t size, ListCell* cell,
                                       LoadReport* report) noexcept {
    describe_ready<D>();
    return describe_read_list(XmlSource{nullptr, bytes, size}, cell, describe_schema<D>.data(), report);
}

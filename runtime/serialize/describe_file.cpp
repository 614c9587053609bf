/*
 * Writes a record, map or list as XML to a file or to memory, and reads one back, turning each
 * outcome into a DescribeResult. Both writers open their output and hand it to write_into, which
 * streams the target or builds a document for it; the output is committed or handed over only
 * after that succeeds. The readers share read_into, which loads into a fresh object and moves it
 * over the kept one only when the load succeeded. Heap failure counts and report counters are
 * noted before the work starts, so that a failure afterwards can be traced to this call.
 */
#include "runtime/serialize/describe_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <expat.h>

#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"
#include "runtime/files/replace.h"
#include "runtime/serialize/insert.h"
#include "runtime/serialize/stream.h"
#include "runtime/xml_files/compose_file.h"
#include "runtime/xml/document.h"

namespace {

// Declared apart from the definition because GCC accepts a trailing attribute only on a
// declaration. The 3 and 4 are the positions of the format and of its first argument, which lets
// the compiler check each call's arguments.
DescribeResult result(int32_t cause, int32_t error, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

DescribeResult result(int32_t cause, int32_t error, const char* format, ...) noexcept {
    DescribeResult r{cause, error, {}};
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts a message that does not fit to 255 bytes and a terminator, so a very long
    // path can push the reason out of the text; cause and error still hold it.
    std::vsnprintf(r.message, sizeof r.message, format, arguments);
    va_end(arguments);
    return r;
}

const DescribeResult DONE{WRITE_DONE, 0, {}};

// The cause of a failed write as a result; the errno only for WRITE_FILE.
DescribeResult write_failure(const char* where, int32_t cause, int32_t error) noexcept {
    if (cause == WRITE_FILE)
        return result(WRITE_FILE, error, "%s: cannot write: %s", where, std::strerror(error));
    return result(cause, 0, "%s: cannot write: %s", where, write_cause_text(cause));
}

// Why a write that began at `failures` heap failures failed, where the
// step that failed says nothing itself: the walk's slip, else memory, else
// the encoders' refusal of a character.
int32_t failed_write_cause(int64_t failures) noexcept {
    if (write_slip() != WRITE_DONE) return write_slip();
    // Compared with the caller's count from before the write, so heap failures of earlier work are
    // not blamed on this one.
    if (heap_failure_count() != failures) return WRITE_NO_MEMORY;
    return WRITE_UNREPRESENTABLE;
}

// The target through a document into `file`: WRITE_DONE or the cause.
int32_t through_document(int64_t file, const DescribeTarget& target,
                         const DescribeWriteOptions& options) noexcept {
    // failed_write_cause asks for the slip before anything else, so one left by an earlier walk,
    // such as a streaming attempt, would be reported as the cause of this failure.
    write_slip_reset();
    const int64_t failures = heap_failure_count();
    XmlDocument* document = xml_create_document(OBJECT_ANY);
    if (!document) return WRITE_NO_MEMORY;
    const auto number = reinterpret_cast<int64_t>(document);
    XmlNode* root = xml_root(number);
    if (target.kind == LOAD_MAP) {
        insert_map(root, static_cast<HashMap*>(const_cast<void*>(target.data)), target.schema);
    } else if (target.kind == LOAD_LIST) {
        insert_list(root, static_cast<LinkedList*>(const_cast<void*>(target.data)), target.schema);
    } else {
        insert_record(root, target.data, target.schema);
    }
    xml_format(number, options.format);
    int32_t cause = WRITE_DONE;
    // The inserts and the formatting are not checked one by one; this single test stands for them
    // all and comes before composing, so a failed document puts nothing into the file.
    if (xml_failed(number)) {
        cause = failed_write_cause(failures);
    } else if (xml_compose_to_file(number, file, options.encoding, options.compose_flags) == 0) {
        // An error on the file itself comes first; only without one is the failure put down to a
        // slip, memory or a character that could not be encoded.
        cause = file_error(file) != 0 ? WRITE_FILE : failed_write_cause(failures);
    }
    xml_free_document(number);
    return cause;
}

// Passes on the stream call's answer, where 1 is success; on any other answer write_into takes the
// reason from xml_stream_cause. A kind that is neither map nor list is written as a record.
int32_t stream_target(int64_t file, const DescribeTarget& target,
                      const DescribeWriteOptions& options) noexcept {
    // The containers are only read; their calls take them as they are kept.
    void* data = const_cast<void*>(target.data);
    if (target.kind == LOAD_MAP)
        return xml_stream_map(file, static_cast<HashMap*>(data), target.schema, options.encoding,
                              options.format, options.compose_flags);
    if (target.kind == LOAD_LIST)
        return xml_stream_list(file, static_cast<LinkedList*>(data), target.schema, options.encoding,
                               options.format, options.compose_flags);
    return xml_stream_record(file, target.data, target.schema, options.encoding, options.format,
                             options.compose_flags);
}

// The target into the open `file`, streamed where streaming reproduces
// the flags: WRITE_DONE or the cause.
int32_t write_into(int64_t file, const DescribeTarget& target,
                   const DescribeWriteOptions& options) noexcept {
    if (!options.through_document) {
        if (stream_target(file, target, options) == 1) return WRITE_DONE;
        // Refused before any byte: flags that only the document path lays out.
        if (xml_stream_cause() != WRITE_BAD_CALL) return xml_stream_cause();
    }
    // Reached by request or after a streaming refusal that wrote nothing, so the document starts
    // on an empty file in both cases.
    return through_document(file, target, options);
}

}  // namespace

DescribeResult describe_write_target_file(const char* path, const DescribeTarget& target,
                                          const DescribeWriteOptions& options) noexcept {
    // The message is built with the path as a %s argument, so a null or empty one is replaced by a
    // placeholder and reported as ENOENT.
    if (path == nullptr || path[0] == 0) return write_failure("(no path)", WRITE_FILE, ENOENT);
    // The path is left out of the message, which is promised to be UTF-8.
    if (!utf8_is_valid(path)) return write_failure("(a path that is not UTF-8)", WRITE_FILE, EILSEQ);
    const int64_t file = file_replace_create(OBJECT_ANY, path, options.encoding);
    // Taken at once, since any later library call may change errno.
    const int32_t opened_errno = errno;
    if (file == 0) {
        return opened_errno == ENOMEM ? write_failure(path, WRITE_NO_MEMORY, 0)
                                      : write_failure(path, WRITE_FILE, opened_errno);
    }
    const int32_t cause = write_into(file, target, options);
    if (cause != WRITE_DONE) {
        // The errno has to be read from the file before the discard, after which the number is not
        // used again.
        const int32_t error = cause == WRITE_FILE ? file_error(file) : 0;
        file_replace_discard(file);
        return write_failure(path, cause, error);
    }
    int32_t error = 0;
    // A complete write can still fail at this step, so success is reported only after the commit
    // has answered.
    if (file_replace_commit(file, &error) == 0) return write_failure(path, WRITE_FILE, error);
    return DONE;
}

DescribeResult describe_write_target_text(const DescribeTarget& target,
                                          const DescribeWriteOptions& options,
                                          DescribeText* text) noexcept {
    DescribeText made{nullptr, 0};
    // Cleared before anything can fail, so each error return leaves the caller with {null, 0}.
    if (text) *text = made;
    size_t size = 0;
    // open_memstream guarantees the pointer and size only after a flush or close, so made.bytes
    // and size are not used until the stream is closed.
    FILE* stream = open_memstream(&made.bytes, &size);
    if (!stream) return write_failure("text", WRITE_NO_MEMORY, 0);
    const int64_t file = file_attach(OBJECT_ANY, stream, FileAccess::create, options.encoding);
    if (file == 0) {
        // Without an attached file the stream still belongs to this function. It is closed before
        // the buffer is freed, because closing may still write to the buffer.
        std::fclose(stream);
        std::free(made.bytes);
        return write_failure("text", WRITE_NO_MEMORY, 0);
    }
    int32_t cause = write_into(file, target, options);
    int32_t error = 0;
    // The stream's own buffer growing is its only way to fail.
    if (file_close_checked(file, &error) == 0 && cause == WRITE_DONE) cause = WRITE_NO_MEMORY;
    if (cause != WRITE_DONE) {
        std::free(made.bytes);
        return write_failure("text", cause, 0);
    }
    made.size = static_cast<int64_t>(size);
    if (text) {
        *text = made;
    } else {
        // With no `text` to receive them the bytes are dropped, so the call only tells whether the
        // target can be written.
        std::free(made.bytes);
    }
    return DONE;
}

DescribeResult describe_write_record_file(const char* path, const void* record,
                                          const RecordSchema* schema,
                                          const DescribeWriteOptions& options) noexcept {
    return describe_write_target_file(path, DescribeTarget{LOAD_RECORD, record, schema}, options);
}

DescribeResult describe_write_record_text(const void* record, const RecordSchema* schema,
                                          const DescribeWriteOptions& options,
                                          DescribeText* text) noexcept {
    return describe_write_target_text(DescribeTarget{LOAD_RECORD, record, schema}, options, text);
}

namespace {

// Loads `source` into `fresh` (a started record, or a lone container cell,
// of `size` bytes laid out by `layout`), which takes the place of `kept`
// only when the load had no error.
DescribeResult read_into(const XmlSource& source, int32_t kind, void* kept, void* fresh,
                         int64_t size, const RecordSchema* schema, const RecordLayout* layout,
                         LoadReport* report) noexcept {
    const char* where = source.path ? source.path : "text";
    if (source.path && !utf8_is_valid(source.path))
        return result(WRITE_FILE, EILSEQ, "(a path that is not UTF-8): cannot read: %s",
                      std::strerror(EILSEQ));
    // Stands in when the caller passes no report, because the counts below are needed to tell the
    // causes of failure apart.
    LoadReport own{};
    LoadReport* messages = report ? report : &own;
    // The caller's report may already hold messages from earlier loads, so only the growth past
    // these counts belongs to this one.
    const int32_t errors_before = messages->errors;
    const int32_t lost_before = messages->lost;
    const int32_t count_before = messages->count;
    const int64_t failures = heap_failure_count();
    XmlParseError parse{};
    int32_t loaded = 0;
    if (kind == LOAD_MAP) {
        // A null container here means that making the fresh one failed; `loaded` stays 0 and the
        // chain below reports it as lack of memory.
        if (HashMap* map = load_unaligned<HashMap*>(fresh))
            loaded = load_map(source, map, schema, messages, &parse);
    } else if (kind == LOAD_LIST) {
        if (LinkedList* list = load_unaligned<LinkedList*>(fresh))
            loaded = load_list(source, list, schema, messages, &parse);
    } else {
        loaded = load_record(source, fresh, size, schema, layout, messages, &parse);
    }
    DescribeResult r = DONE;
    if (loaded) {
        // The old contents are released only now that the load has succeeded. Zeroing then removes
        // the released pointers before the fresh contents move in.
        layout_free(kept, layout);
        std::memset(kept, 0, static_cast<size_t>(size));
        layout_move(kept, fresh, size, layout);
    } else if (kind != LOAD_RECORD && load_unaligned<void*>(fresh) == nullptr) {
        // Tested before the parse codes, because without a container no load ran and `parse` is
        // still all zero, which would look like a clean parse.
        r = result(WRITE_NO_MEMORY, 0, "%s: cannot read: %s", where, write_cause_text(WRITE_NO_MEMORY));
    } else if (parse.code == XML_PARSE_IO) {
        r = result(WRITE_FILE, parse.sys_errno, "%s: cannot read: %s", where,
                   std::strerror(parse.sys_errno));
    } else if (parse.code == XML_ERROR_NO_MEMORY) {
        r = result(WRITE_NO_MEMORY, 0, "%s: cannot read: %s", where, write_cause_text(WRITE_NO_MEMORY));
    } else if (parse.code != XML_ERROR_NONE) {
        // The message carries the place of the error, for example "proxy.xml:4:42: error: "
        // followed by the parser's text.
        r = result(READ_NOT_XML, 0, "%s:%lld:%lld: error: %s", where, static_cast<long long>(parse.line),
                   static_cast<long long>(parse.column), parse.message ? parse.message : "not XML");
    } else {
        // The XML itself was well formed, so either memory ran out or the content was refused. A
        // change in `lost`, or a new message about memory or a missing container, points to
        // memory.
        bool memory = messages->lost != lost_before;
        for (int32_t i = count_before; i < messages->count; ++i)
            memory = memory || messages->messages[i].problem == LOAD_NO_MEMORY ||
                     messages->messages[i].problem == LOAD_NO_CONTAINER;
        // Heap failures alone count only when the load added no error; with errors in the report,
        // those are the better explanation.
        if (memory || (messages->errors == errors_before && heap_failure_count() != failures)) {
            r = result(WRITE_NO_MEMORY, 0, "%s: cannot read: %s", where,
                       write_cause_text(WRITE_NO_MEMORY));
        } else {
            // With 2 errors in the report beforehand and 3 now, count is 1 and the message ends in
            // "1 error"; a count of 2 gives "2 errors".
            const int32_t count = messages->errors - errors_before;
            r = result(READ_LOAD_ERROR, 0, "%s: not loaded: %d error%s", where, count,
                       count == 1 ? "" : "s");
        }
    }
    load_report_free(&own);
    return r;
}

}  // namespace

// `fresh` is not released here: after a failed load, whatever was read into it is still the
// caller's to free.
DescribeResult describe_read_record(const XmlSource& source, void* record, void* fresh,
                                    int64_t record_size, const RecordSchema* schema,
                                    const RecordLayout* layout, LoadReport* report) noexcept {
    return read_into(source, LOAD_RECORD, record, fresh, record_size, schema, layout, report);
}

DescribeResult describe_read_map(const XmlSource& source, MapCell* cell, const RecordSchema* schema,
                                 LoadReport* report) noexcept {
    const HashMap* map = cell ? cell->get() : nullptr;
    // The existing map is the pattern for the new one, so an empty cell cannot be read into.
    if (!map) return result(WRITE_BAD_CALL, 0, "%s: cannot read: no map", source.path ? source.path : "text");
    // A lone cell laid out as the map is: the fresh map is made as the old
    // one was (flags included), and moves into the old one's cell.
    const LayoutWord layout[] = {LAYOUT_MAP, 0, int64_t(map->element_size), map->value_type,
                                 map->element_layout,
                                 layout_map_buckets(map->bucket_count, map->flags), LAYOUT_END};
    MapCell fresh{};
    // The outcome is not checked here; read_into notices a cell that stayed null.
    layout_init(&fresh, layout);
    const DescribeResult r = read_into(source, LOAD_MAP, cell, &fresh, sizeof fresh, schema, layout, report);
    // Needed on both paths: after a failure it releases the partly filled map, and after a success
    // the contents have moved out and nothing is left to release.
    layout_free(&fresh, layout);
    return r;
}

// Works as describe_read_map does: the list in the cell supplies the element size, layout and
// value type of the fresh one, so a cell without a list is refused.
DescribeResult describe_read_list(const XmlSource& source, ListCell* cell, const RecordSchema* schema,
                                  LoadReport* report) noexcept {
    const LinkedList* list = cell ? cell->list.get() : nullptr;
    if (!list) return result(WRITE_BAD_CALL, 0, "%s: cannot read: no list", source.path ? source.path : "text");
    const LayoutWord layout[] = {LAYOUT_LIST, 0, int64_t(list_element_size(list)),
                                 list->element_layout.get(), list->value_type.get(), LAYOUT_END};
    ListCell fresh{};
    layout_init(&fresh, layout);
    const DescribeResult r = read_into(source, LOAD_LIST, cell, &fresh, sizeof fresh, schema, layout, report);
    layout_free(&fresh, layout);
    return r;
}

// A null `out` or `report` prints nothing and answers 0. A null path is shown as "text", the same
// name read_into uses for a source in memory.
int32_t load_report_print(std::FILE* out, const char* path, const LoadReport* report) noexcept {
    if (!out || !report) return 0;
    for (int32_t i = 0; i < report->count; ++i) {
        const LoadMessage& m = report->messages[i];
        std::fprintf(out, "%s:%lld:%lld: %s: %s: %s\n", path ? path : "text",
                     static_cast<long long>(m.line), static_cast<long long>(m.column),
                     m.severity == LOAD_ERROR ? "error" : "warning", m.path, m.text);
    }
    return report->count;
}

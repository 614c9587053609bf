/*
 * Tests the schema check that the writers run at start-up, from both sides. The real schemas are
 * bound through each writer's own start record and then checked again directly, so the result can
 * be inspected. Small faulty schemas go to bind_check, which ends the process, so each of those
 * runs as a death test.
 */
#include "tools/common/bind_check.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/common/status_codes.h"
#include "tools/hostconfig-writer/host_config.h"
#include "tools/httpconfig-writer/server_config.h"
#include "tools/statuscodes-writer/status_table.h"

namespace {

// The writers' own bindings pass the check that their start-up runs.
TEST(BindCheck, WritersSchemasAreSoundOnceBound) {
    for (const ProgramStart* p : {&statuscodes::start, &httpconfig::start, &hostconfig::start})
        p->bind_schemas();  // each ends with bind_check, which would exit here
    struct Case {
        const char* what;
        const RecordSchema* schema;
        const RecordLayout* layout;
        int64_t size;
    };
    const Case cases[] = {
        {"status codes", http_status_codes_schema.data(),
         describe_layout<http_status_codes_description>, sizeof(http_status_codes)},
        {"server", httpconfig::server_schema.data(), httpconfig::start.global_layout,
         sizeof(httpconfig::server)},
        {"host", hostconfig::host_schema.data(), hostconfig::start.global_layout,
         sizeof(hostconfig::host)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaCheck check;
        EXPECT_EQ(schema_check(c.schema, c.layout, c.size, &check), 1);
        // The extent has to equal sizeof, so a struct that grows without its schema following is
        // noticed here.
        EXPECT_EQ(check.extent, c.size);
    }
}

// A slip stops the start-up with one line and status 1.
TEST(BindCheck, ASlipEndsTheStartWithOneLine) {
    // The 32-bit member "a" fills bytes 0 to 3, so "b" at offset 3 shares its last byte.
    static constexpr auto overlap = schema("R").scalar<TYPE_INT32>("a", 0).scalar<TYPE_INT8>("b", 3).end();
    static constexpr auto repeated = schema("R").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("*a", 1).end();
    static constexpr auto blank = schema("R").scalar<TYPE_INT8>("a", 0).scalar<TYPE_INT8>("b c", 1).end();
    struct Case {
        const RecordSchema* schema;
        const char* line;
    };
    // Each line becomes part of a regular expression, hence the escaped star in the second.
    const Case cases[] = {
        {overlap.data(), "record \"R\", member \"b\": its storage overlaps member \"a\""},
        {repeated.data(), "record \"R\", member \"\\*a\": its element name is that of member \"a\""},
        {blank.data(), "record \"R\", member \"b c\": its element name is not an XML name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The anchors make the pattern cover all of standard error, so a second line of output
        // would fail the test too.
        EXPECT_EXIT(bind_check(c.schema, nullptr, 4), testing::ExitedWithCode(1),
                    std::string("^bind_check_test: cannot start: ") + c.line + "\n$");
    }
}

}  // namespace

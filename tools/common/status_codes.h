// Schemas and layouts of the status-code records, shared by all writers:
// http_status_codes, http_headerfield, http_headerfield_params and the
// string element of Content_Maps.
//
// The schemas are writable constant-initialised byte strings whose 8-byte
// references stay 0 until the bind steps below run at start-up; they never
// change afterwards. The bind steps are separate because each program
// interleaves them with its own in a fixed order.
#pragma once

#include "runtime/containers/layout.h"
#include "runtime/serialize/describe.h"
#include "runtime/serialize/schema.h"
#include "tools/common/records.h"

constexpr int32_t CONFIG_MAP_BUCKETS = 512;

inline constinit auto http_headerfield_params_schema =
    schema("http_headerfield_params")
        .scalar<TYPE_INT64_B>("Type", offsetof(http_headerfield_params, Type))
        .string("Content_string", offsetof(http_headerfield_params, Content_string))
        .map<TYPE_STRING>("Content_Maps", offsetof(http_headerfield_params, Content_Maps))
        .scalar<TYPE_INT64_B>("Content_integer", offsetof(http_headerfield_params, Content_integer))
        .end();

inline constinit auto http_headerfield_schema =
    schema("http_headerfield")
        .string("Fieldname", offsetof(http_headerfield, Fieldname))
        .string("Fieldcontent", offsetof(http_headerfield, Fieldcontent))
        .scalar<TYPE_INT64_B>("Fieldcontent_type", offsetof(http_headerfield, Fieldcontent_type))
        .scalar<TYPE_INT64_B>("Fieldcontent_proc", offsetof(http_headerfield, Fieldcontent_proc))
        .map<TYPE_RECORD>("Field_proc_parameters",
                          offsetof(http_headerfield, Field_proc_parameters))
        .end();
static_assert(sizeof(http_headerfield_schema) == 142);

inline constinit auto http_status_codes_schema =
    schema("http_status_codes")
        .string("status", offsetof(http_status_codes, status))
        .string("file", offsetof(http_status_codes, file))
        .string("header", offsetof(http_status_codes, header))
        .string("message", offsetof(http_status_codes, message))
        .string("message_body", offsetof(http_status_codes, message_body))
        .scalar<TYPE_INT8>("template", offsetof(http_status_codes, template_))
        .scalar<TYPE_INT8>("content", offsetof(http_status_codes, content))
        .map<TYPE_RECORD>("head_fields", offsetof(http_status_codes, head_fields))
        .end();

inline constexpr auto http_headerfield_params_description =
    describe<http_headerfield_params>("http_headerfield_params")
        .member<&http_headerfield_params::Type>("Type")
        .member<&http_headerfield_params::Content_string>("Content_string")
        .map<&http_headerfield_params::Content_Maps, StringVar>("Content_Maps", CONFIG_MAP_BUCKETS)
        .member<&http_headerfield_params::Content_integer>("Content_integer");

inline constexpr auto http_headerfield_description =
    describe<http_headerfield>("http_headerfield")
        .member<&http_headerfield::Fieldname>("Fieldname")
        .member<&http_headerfield::Fieldcontent>("Fieldcontent")
        .member<&http_headerfield::Fieldcontent_type>("Fieldcontent_type")
        .member<&http_headerfield::Fieldcontent_proc>("Fieldcontent_proc")
        .map<&http_headerfield::Field_proc_parameters, http_headerfield_params_description>(
            "Field_proc_parameters", CONFIG_MAP_BUCKETS);

inline constexpr auto http_status_codes_description =
    describe<http_status_codes>("http_status_codes")
        .member<&http_status_codes::status>("status")
        .member<&http_status_codes::file>("file")
        .member<&http_status_codes::header>("header")
        .member<&http_status_codes::message>("message")
        .member<&http_status_codes::message_body>("message_body")
        .member<&http_status_codes::template_>("template")
        .member<&http_status_codes::content>("content")
        .map<&http_status_codes::head_fields, http_headerfield_description>("head_fields",
                                                                            CONFIG_MAP_BUCKETS);

static_assert(http_headerfield_params_description.covers_record() &&
              http_headerfield_description.covers_record() &&
              http_status_codes_description.covers_record());

extern const RecordLayout string_element_layout[];
extern const RecordLayout http_headerfield_params_layout[];
extern const RecordLayout http_headerfield_layout[];
extern const RecordLayout http_status_codes_layout[];

// The http_headerfield_params layout reference.
void bind_headerfield_params() noexcept;
// The http_headerfield layout reference, then Field_proc_parameters.
void bind_headerfield() noexcept;
// The http_status_codes layout reference, then head_fields.
void bind_status_codes() noexcept;

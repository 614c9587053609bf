// Descriptions of the status-code records, shared by all writers:
// http_status_codes, http_headerfield and http_headerfield_params (whose
// Content_Maps holds strings). Each gives its schema, layout and bindings
// (runtime/serialize/describe.h); describe_bind of a record that holds
// them binds them too.
#pragma once

#include "runtime/containers/layout.h"
#include "runtime/serialize/describe.h"
#include "tools/common/records.h"

// Describes the three status-code records at compile time and derives their schemas and layouts
// from those descriptions. The order is innermost first, because a map member names the
// description of its elements, which must already be declared. The bucket count is shared by the
// maps here and by the `status` map of a host.
constexpr int32_t CONFIG_MAP_BUCKETS = 512;

// Content_Maps is given StringVar in place of a description, because its elements are bare strings
// without members of their own.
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

// The text beside each member pointer is its name in the schema, so renaming a C++ member leaves
// the schema's name as it was.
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

// A member added to a struct but left out of its description stops the build here.
static_assert(http_headerfield_params_description.covers_record() &&
              http_headerfield_description.covers_record() &&
              http_status_codes_description.covers_record());
// Pins the schema's size in bytes; a change to the described members that alters it must update
// this number too.
static_assert(sizeof(describe_schema<http_headerfield_description>) == 142);

// A reference to the describe_schema object, not a copy: what is bound through one name is seen
// through the other.
inline constexpr auto& http_status_codes_schema = describe_schema<http_status_codes_description>;
inline constexpr const RecordLayout* http_headerfield_params_layout =
    describe_layout<http_headerfield_params_description>;
inline constexpr const RecordLayout* http_headerfield_layout =
    describe_layout<http_headerfield_description>;
inline constexpr const RecordLayout* http_status_codes_layout =
    describe_layout<http_status_codes_description>;

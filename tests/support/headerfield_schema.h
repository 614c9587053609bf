// The http_headerfield schema and the params schema it nests, as the
// programs declare them: writable, constant-initialised, references still 0.
// Each test binary gets its own copy to bind or leave unbound.
#pragma once

#include "runtime/serialize/schema.h"

inline constinit auto params_schema = schema("http_headerfield_params")
                                          .scalar<TYPE_INT64_B>("Type", 0)
                                          .string("Content_string", 8)
                                          .map<TYPE_STRING>("Content_Maps", 16)
                                          .scalar<TYPE_INT64_B>("Content_integer", 24)
                                          .end();

inline constinit auto headerfield_schema = schema("http_headerfield")
                                               .string("Fieldname", 0)
                                               .string("Fieldcontent", 8)
                                               .scalar<TYPE_INT64_B>("Fieldcontent_type", 16)
                                               .scalar<TYPE_INT64_B>("Fieldcontent_proc", 24)
                                               .map<TYPE_RECORD>("Field_proc_parameters", 32)
                                               .end();

// config-check's report as SARIF 2.1.0 (the Static Analysis Results
// Interchange Format that code-scanning services read), written as the
// problems come:
//   - one run, its tool "config-check" with the version and one rule per
//     kind of problem (id the kind's name, a description and the level it
//     has), the column unit ("unicodeCodePoints": startColumn is the
//     character column, as "column" in the JSON form) and the working
//     directory as the base "%SRCROOT%" (a file: URI ending in "/");
//   - one result per problem: ruleId and ruleIndex, level ("error" or
//     "warning"), the message (with the element's path before it, as in the
//     text form), the element's path again as a logical location of kind
//     "element", and a physical location: the file as a URI reference
//     relative to %SRCROOT% (an absolute name as a file: URI), every byte
//     other than letters, digits, "-._~" and "/" percent-encoded, and the
//     region's startLine and startColumn when the problem has a place.
//     Standard input has no URI: its artifact location has only a
//     description.
#pragma once

#include <cstdint>
#include <cstdio>

struct ReportProblem;

void sarif_begin(std::FILE* out) noexcept;
// `first`: no result was written before it.
void sarif_result(std::FILE* out, const ReportProblem& problem, bool first, bool standard_input) noexcept;
void sarif_end(std::FILE* out, bool any) noexcept;

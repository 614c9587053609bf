/*
 * Holds one process-wide slip that keeps the first cause noted after a reset, and maps each cause
 * code to a fixed phrase.
 */
#include "runtime/serialize/write_cause.h"

namespace {

// One thread uses the runtime (README), so one note serves every walk.
constinit int32_t slip = WRITE_DONE;

}  // namespace

void write_slip_reset() noexcept { slip = WRITE_DONE; }

void write_slip_note(int32_t cause) noexcept {
    // If 3 is noted and then 7, the slip stays 3 until write_slip_reset puts WRITE_DONE back.
    if (slip == WRITE_DONE) slip = cause;
}

int32_t write_slip() noexcept { return slip; }

// The phrases are string literals, so callers must not free them.
const char* write_cause_text(int32_t cause) noexcept {
    switch (cause) {
    case WRITE_DONE: return "written";
    case WRITE_FILE: return "the file could not be written";
    case WRITE_NO_MEMORY: return "out of memory";
    case WRITE_UNBOUND: return "a nested schema reference is not bound";
    case WRITE_INVALID_NAME: return "a name that is not an XML name";
    case WRITE_DUPLICATE_KEY: return "a map holds a key twice";
    case WRITE_UNREPRESENTABLE: return "a character the file cannot hold";
    case WRITE_SCHEMA: return "the schema cannot serve its record";
    case WRITE_BAD_CALL: return "format flags, file or schema the write cannot use";
    default: return "unknown cause";
    }
}

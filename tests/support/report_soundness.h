// What a report of a load or of config-check must hold whatever ran out:
// every message has its text, every path starts at the root element, and a
// problem of memory says that memory ran out.
#pragma once

#include <string>

inline bool says_memory_ran_out(const std::string& message) {
    return message.find("out of memory") != std::string::npos;
}

// What is wrong with one message (empty when nothing). The path "" is a
// problem of the whole file.
inline std::string unsound_message(const std::string& path, const std::string& message, bool no_memory,
                                   const std::string& root) {
    if (message.empty()) return "a message without text";
    if (!path.empty() && path != root && path.rfind(root + "/", 0) != 0)
        return "a path without its root: " + path;
    if (no_memory && !says_memory_ran_out(message)) return "memory exhaustion not named: " + message;
    return "";
}

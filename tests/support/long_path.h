// A path of an exact length under `base`, for targets near the system's
// limits: nested directories (made here) of at most 100 bytes a name, then a
// last name of `name_length` bytes (not made). Empty when the lengths do not
// add up or a directory cannot be made.
#pragma once

#include <sys/stat.h>

#include <string>

inline std::string long_path(const std::string& base, size_t length, size_t name_length) {
    if (length < base.size() + 1 + name_length) return {};
    size_t left = length - base.size() - 1 - name_length;  // for the "/directory" pieces
    if (left == 1) return {};
    std::string path = base;
    while (left > 0) {
        const size_t piece = left > 201 ? 100 : left - 1;
        path += "/" + std::string(piece, 'd');
        if (mkdir(path.c_str(), 0755) != 0) return {};
        left -= piece + 1;
    }
    return path + "/" + std::string(name_length, 'n');
}

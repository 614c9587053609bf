// Every name in a directory, dot files included (none when it cannot be
// read): what a test expects to be left beside a replaced file.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

inline std::set<std::string> directory_names(const std::string& directory) {
    std::set<std::string> found;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") found.insert(n);
        }
        closedir(d);
    }
    return found;
}

// A fresh directory under /tmp for a test's files, removed with them when
// the object goes, and whole files read back as bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

class TempFiles {
public:
    explicit TempFiles(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data())) dir = pattern;
    }
    ~TempFiles() {
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    std::u16string path(const char* name) const {
        const std::string p = dir + "/" + name;
        return std::u16string(p.begin(), p.end());
    }
    static std::string read_all(const std::u16string& path) {
        std::string bytes;
        if (FILE* f = std::fopen(std::string(path.begin(), path.end()).c_str(), "rb")) {
            char block[65536];
            for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
            std::fclose(f);
        }
        return bytes;
    }

    std::string dir;  // empty when none could be made
};

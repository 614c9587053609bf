/*
 * Makes one new directory under /tmp and runs localedef through the shell once per requested pair,
 * so the first failure discards the whole set and callers get either all the locales or an empty
 * string.
 */
#include "support/locales.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

std::string compile_locales(std::initializer_list<std::pair<const char*, const char*>> wanted) {
    if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "this test builds locales: it needs localedef (Debian package locales)";
        return {};
    }
    char directory[] = "/tmp/varoka-locale-XXXXXX";
    if (mkdtemp(directory) == nullptr) return {};
    for (const auto& [name, charmap] : wanted) {
        const std::string source = std::string("/usr/share/i18n/locales/") + name;
        // The pair {"de_DE", "ISO-8859-1"} becomes de_DE.ISO-8859-1, the name setlocale can look
        // for under LOCPATH.
        const std::string compiled = std::string(directory) + "/" + name + "." + charmap;
        // localedef answers 1 for mere warnings; what counts is the result.
        (void)!std::system(("localedef -i " + std::string(name) + " -f " + charmap + " '" + compiled +
                            "' >/dev/null 2>&1")
                               .c_str());
        if (!std::filesystem::exists(compiled + "/LC_CTYPE")) {
            ADD_FAILURE() << "localedef made no locale in " << compiled << " from " << source
                          << " (Debian package locales)";
            // Locales compiled earlier go too: the caller receives no path to remove.
            std::filesystem::remove_all(directory);
            return {};
        }
    }
    return directory;
}

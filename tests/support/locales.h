// Locales a test builds for itself with localedef, for LOCPATH.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

// Compiles each locale (source name, character set) into one fresh
// directory and answers it (the caller removes it); empty, with a test
// failure, when it could not: a test that needs a locale never skips.
std::string compile_locales(std::initializer_list<std::pair<const char*, const char*>> wanted);

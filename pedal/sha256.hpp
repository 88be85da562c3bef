// SHA-256 of files a preset names, so a preset can tell when a file changed since it was saved.
#pragma once

#include <cstddef>
#include <string>

// The digest of n bytes as 64 lower-case hex digits.
std::string sha256_hex(const void *data, size_t n);

// A file's digest; false with *why when it cannot be read.
bool sha256_file(const std::string &path, std::string *hex, std::string *why);

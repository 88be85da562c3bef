// SHA-256 of files a preset names, so a preset can tell when a file changed since it was saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Sha256 {
    uint32_t h[8];
    uint8_t block[64];
    size_t fill = 0;   // bytes waiting in block
    uint64_t total = 0; // bytes taken
};

void sha256_init(Sha256 &s);
void sha256_add(Sha256 &s, const void *data, size_t n);
// The digest as 64 lower-case hex digits; s is spent.
std::string sha256_hex(Sha256 &s);

// A file's digest; false with *why when it cannot be read.
bool sha256_file(const std::string &path, std::string *hex, std::string *why);

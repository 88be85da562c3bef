/*
 * Computes SHA-256 digests with Nettle, of a block of memory or of a whole file, and gives them as
 * lower-case hex. Both entry points feed a fresh context and hand it to hex_of, which finishes the
 * digest.
 */
#include "sha256.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::string hex_of(sha256_ctx &c) {
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&c, sizeof d, d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high nibble first: 0x3a gives "3a", so the 32 digest bytes
    // give 64 characters.
    for (uint8_t b : d) out += digits[b >> 4], out += digits[b & 15];
    return out;
}

} // namespace

std::string sha256_hex(const void *data, size_t n) {
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, n, static_cast<const uint8_t *>(data));
    return hex_of(c);
}

bool sha256_file(const std::string &path, std::string *hex, std::string *why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    sha256_ctx c;
    sha256_init(&c);
    // A 64 KiB buffer kept once per thread rather than on the stack; reads cut short by EINTR are
    // retried, and a read of zero bytes ends the file.
    static thread_local uint8_t buf[1 << 16];
    for (;;) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            *why = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (k == 0) break;
        sha256_update(&c, (size_t)k, buf);
    }
    close(fd);
    *hex = hex_of(c);
    return true;
}

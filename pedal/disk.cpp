/*
 * Turns errno into words after a label, and flushes a folder itself so a rename or unlink in it
 * survives a power cut; failures fill *why.
 */
#include "disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string sys_error(const std::string &what) { return what + ": " + std::strerror(errno); }

bool fsync_dir(const std::string &dir, std::string *why) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = sys_error(dir);
        return false;
    }
    bool ok = fsync(fd) == 0;
    if (!ok) *why = sys_error(dir);
    close(fd);
    return ok;
}

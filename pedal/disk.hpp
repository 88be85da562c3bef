// What the state folder's writers share: a system error in words, and a folder's entries made durable.
#pragma once

#include <string>

// what, then the text of errno.
std::string sys_error(const std::string &what);
// Flushes a folder, so that a file renamed into it stays after a power cut; false with *why.
bool fsync_dir(const std::string &dir, std::string *why);

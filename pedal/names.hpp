// Names a player sees in a list (presets, and later the files in the state folder): each must
// look like itself only, so two entries that read the same on a screen cannot both exist.
#pragma once

#include <string>

// Whether name reads as exactly what it holds: valid UTF-8 with no control, format or
// invisible characters (zero-width, bidi controls, soft hyphen, blank fillers), no space but
// the ASCII one, and no space at either end. *why says which character broke it.
bool name_looks_plain(const std::string &name, std::string *why);

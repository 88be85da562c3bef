// The panel's files, built into the program: the page at / and what it loads from /panel/.
#pragma once

#include <cstddef>
#include <string_view>

struct PanelFile {
    const char *name; // "index.html", "main.js": no folders
    const char *type; // its Content-Type
    const unsigned char *data;
    size_t size;
};

// Ends with a row whose name is null.
extern const PanelFile PANEL_FILES[];

// The file served at path ("/" is index.html, "/panel/NAME" is NAME), or null.
const PanelFile *panel_file(std::string_view path);

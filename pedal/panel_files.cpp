/*
 * Finds the built-in file for a path by name, scanning PANEL_FILES until its null-named end row.
 */
#include "panel_files.hpp"

const PanelFile *panel_file(std::string_view path) {
    std::string_view name;
    if (path == "/")
        name = "index.html";
    else if (path.starts_with("/panel/"))
        name = path.substr(7);
    else
        return nullptr;
    for (const PanelFile *f = PANEL_FILES; f->name; f++)
        if (name == f->name) return f;
    return nullptr;
}

#include "names.hpp"

#include <cstdio>

namespace {

struct Range {
    char32_t lo, hi;
};

// Characters that draw nothing, or change how their neighbours draw: the format characters
// (Unicode's Cf), line and paragraph separators, blank fillers and noncharacters.
constexpr Range UNSEEN[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
};

// Spaces other than the ASCII one: they read as a space but are not the same name.
constexpr Range OTHER_SPACES[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
                                  {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

// Variation selectors: an emoji needs one after it (U+2764 U+FE0F), a letter never does.
bool is_selector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
    for (const Range &r : table)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

// The code point at s[i], advancing i; -1 for anything but shortest-form UTF-8 of a scalar value.
long next_code_point(const std::string &s, size_t &i) {
    const auto b = [&](size_t k) { return (unsigned char)s[k]; };
    unsigned char c = b(i);
    int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    long cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; k++) {
        if ((b(i + k) & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    static const long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

std::string code_name(long cp) {
    char t[16];
    std::snprintf(t, sizeof t, "U+%04lX", cp);
    return t;
}

} // namespace

bool name_looks_plain(const std::string &name, std::string *why) {
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) {
        *why = "a space at its start or end";
        return false;
    }
    long prev = -1;
    for (size_t i = 0; i < name.size();) {
        long cp = next_code_point(name, i);
        if (cp < 0) {
            *why = "bytes that are not UTF-8";
            return false;
        }
        const char32_t c = (char32_t)cp;
        std::string bad;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) bad = code_name(cp) + ", a control character";
        else if (in(UNSEEN, c)) bad = code_name(cp) + ", an invisible or format character";
        else if (in(OTHER_SPACES, c)) bad = code_name(cp) + ", a space that is not the plain one";
        else if (is_selector(c) && prev < 0x80) bad = code_name(cp) + ", a variation selector after a plain letter";
        else if ((c & 0xFFFE) == 0xFFFE) bad = code_name(cp) + ", a noncharacter";
        if (!bad.empty()) {
            *why = bad;
            return false;
        }
        prev = cp;
    }
    return true;
}

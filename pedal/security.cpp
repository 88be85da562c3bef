#include "security.hpp"

#include <cctype>

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// "name:port" / "[v6]:port" / "name" into its parts; port -1 when absent, -2 when malformed.
void split_host(const std::string &h, std::string *name, int *port) {
    std::string rest;
    // Bracketed IPv6: "[::1]:8080" gives name "::1" and rest ":8080"; a missing ']' marks the port
    // malformed.
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos) {
            *name = h;
            *port = -2;
            return;
        }
        *name = h.substr(1, close - 1);
        rest = h.substr(close + 1);
    } else {
        // Else the name ends at the first colon, so a bare "::1" gives an empty name and rest
        // "::1", a malformed port.
        size_t colon = h.find(':');
        *name = h.substr(0, colon);
        rest = colon == std::string::npos ? "" : h.substr(colon);
    }
    *port = -1;
    if (rest.empty()) return;
    // A port is a colon and one to five digits, so stoi never overflows.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
        rest.find_first_not_of("0123456789", 1) != std::string::npos) {
        *port = -2;
        return;
    }
    *port = std::stoi(rest.substr(1));
}

bool is_v4_loopback(const std::string &h) {
    int parts = 0;
    size_t i = 0;
    // Exactly four parts of one to three digits, each at most 255, the first 127; a trailing dot
    // leaves an empty part and fails.
    while (i <= h.size()) {
        size_t dot = h.find('.', i);
        std::string p = h.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
            return false;
        if (parts == 0 && p != "127") return false;
        parts++;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return parts == 4;
}

// Comparison that takes the same time wherever the strings differ.
bool same_secret(const std::string &a, const std::string &b) {
    // Empty never matches, so an absent header cannot equal an empty token; only the length check
    // returns early.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); i++) d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

} // namespace

bool host_is_loopback(const std::string &host) {
    std::string h = lower(host);
    return h == "localhost" || h == "::1" || is_v4_loopback(h);
}

std::string query_value(const std::string &query, const std::string &key) {
    size_t i = 0;
    // The first pair whose key matches exactly wins; pairs without '=' are skipped and nothing is
    // percent-decoded.
    while (i <= query.size()) {
        size_t amp = query.find('&', i);
        std::string kv = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        size_t eq = kv.find('=');
        if (eq != std::string::npos && kv.substr(0, eq) == key) return kv.substr(eq + 1);
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    return {};
}

std::string cookie_value(const std::string &cookie, const std::string &name) {
    size_t i = 0;
    while (i < cookie.size()) {
        while (i < cookie.size() && cookie[i] == ' ') i++;
        size_t semi = cookie.find(';', i);
        std::string kv = cookie.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
        size_t eq = kv.find('=');
        if (eq != std::string::npos && kv.substr(0, eq) == name) return kv.substr(eq + 1);
        if (semi == std::string::npos) break;
        i = semi + 1;
    }
    return {};
}

std::string token_cookie(const std::string &token) {
    // Max-Age counts seconds: 400 days times 86400 is 34560000.
    return "orv_token=" + token + "; Path=/; Max-Age=" + std::to_string(TOKEN_COOKIE_DAYS * 86400) +
           "; HttpOnly; SameSite=Strict";
}

Verdict access_check(const Access &a, const Credentials &c) {
    Verdict v;
    auto deny = [&](int status, std::string why) {
        v.status = status;
        v.why = std::move(why);
        return v;
    };
    if (!c.has_host) return deny(403, "no Host header");
    // A browser names the page a request comes from; only the pedal's own pages may send one.
    if (c.has_origin && lower(c.origin) != "http://" + lower(c.host))
        return deny(403, "Origin " + c.origin + " is not this pedal");
    if (!a.token_mode) {
        std::string name;
        int port = 0;
        split_host(c.host, &name, &port);
        name = lower(name);
        bool ours = host_is_loopback(name) || name == lower(a.listen_host);
        if (!ours || port == -2 || (port >= 0 && port != a.port))
            return deny(403, "Host " + c.host + " is not this pedal");
        return v;
    }
    std::string bearer;
    // The scheme is matched case-insensitively; the rest is taken as the token unchanged.
    if (lower(c.authorization.substr(0, 7)) == "bearer ") bearer = c.authorization.substr(7);
    if (same_secret(bearer, a.token) || same_secret(cookie_value(c.cookie, "orv_token"), a.token)) return v;
    if (c.opens_page && same_secret(c.query_token, a.token)) {
        v.set_cookie = true;
        return v;
    }
    return deny(401, "this pedal needs its pairing token: open the address it printed at start");
}

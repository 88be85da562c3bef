// Who may talk to the pedal. On a loopback address without a token, a request must name the
// pedal in Host (a loopback name or the listen address), which stops DNS rebinding; anywhere
// else every request carries the pairing token. In both, a request a browser sends from another
// page (its Origin is not the pedal's own) is refused, so no web page can steer the pedal.
#pragma once

#include <string>

struct Access {
    bool token_mode = false; // every request needs the token
    std::string token;       // the pairing token (hex)
    std::string listen_host; // as given to --listen: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;            // the port listened on
};

// Whether a listen address is loopback ("127.x.y.z", "::1", "localhost").
bool host_is_loopback(const std::string &host);

// The request's headers as they came (absent: empty and present false).
struct Credentials {
    std::string host, origin, cookie, authorization, query_token;
    bool has_host = false, has_origin = false;
    // The request opens the page: the only one whose address may carry the token, since an
    // address ends up in histories, logs and Referer headers.
    bool opens_page = false;
};

struct Verdict {
    int status = 200;        // 200, or 401 / 403 with why
    std::string why;
    bool set_cookie = false; // the token came in the URL: answer with the cookie
};

Verdict access_check(const Access &a, const Credentials &c);

// The value of key in a query string "a=1&token=abc", or empty.
std::string query_value(const std::string &query, const std::string &key);

// The cookie header's value for name ("a=1; orv_token=abc"), or empty.
std::string cookie_value(const std::string &cookie, const std::string &name);

// The Set-Cookie line for the token: HttpOnly, SameSite=Strict, the whole site, kept for
// TOKEN_COOKIE_DAYS so a phone stays paired when its browser closes (a new token file revokes it).
constexpr int TOKEN_COOKIE_DAYS = 400; // the longest lifetime browsers keep
std::string token_cookie(const std::string &token);

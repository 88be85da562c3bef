/*
 * Two checks on a connection before it is trusted further: how many unchecked connections may
 * wait, given the descriptor limit, and whether a request header can be read only one way.
 */
#include "intake.hpp"

#include <algorithm>

namespace http = boost::beast::http;

int intake_pending_cap(long nofile_soft, int clients) {
    // With a soft limit of 1024 and 16 clients, 1024 - 48 - 16 = 960, clamped to 256; with 64 and
    // 16 the room is 0, raised to 8.
    long room = nofile_soft - SPARE_DESCRIPTORS - clients;
    return (int)std::clamp<long>(room, PENDING_MIN, PENDING_MAX);
}

std::string intake_header_problem(const http::fields &h) {
    for (http::field f : {http::field::host, http::field::origin, http::field::authorization, http::field::cookie,
                          http::field::content_length})
        if (h.count(f) > 1) return "more than one " + std::string(http::to_string(f)) + " header";
    auto cl = h.find(http::field::content_length);
    auto te = h.find(http::field::transfer_encoding);
    if (cl != h.end() && cl->value().find(',') != std::string::npos) return "more than one Content-Length";
    if (cl != h.end() && te != h.end()) return "both Content-Length and Transfer-Encoding";
    if (te != h.end() && (h.count(http::field::transfer_encoding) > 1 || !boost::beast::iequals(te->value(), "chunked")))
        return "a Transfer-Encoding other than chunked";
    return {};
}

// What a connection must show before the pedal spends more on it. A connection that has not yet
// passed the access checks waits in a small pool of its own, with a short deadline for its
// header, the oldest let go when the pool is full; only requests and WebSockets that passed the
// checks count toward the client limit, so a flood of idle or trickling connections never locks
// out the owner. Bodies are read only after the checks, and only up to their route's limit.
#pragma once

#include <chrono>
#include <string>

#include <boost/beast/http/fields.hpp>

constexpr std::chrono::seconds HEADER_DEADLINE{5}; // a new connection's whole request header
constexpr std::chrono::seconds KEEP_ALIVE_IDLE{30}; // a served connection's wait for its next header
constexpr std::chrono::seconds BODY_DEADLINE{10}; // a checked request's body (64 KiB on a slow link)
constexpr size_t HEADER_LIMIT = 8192;  // bytes of request line and header fields
constexpr size_t READ_BUFFER_LIMIT = HEADER_LIMIT; // a connection's read buffer: a whole header fits
// Connections not yet checked, or being turned away. Under a flood that reopens connections as
// fast as it can, each one lasts about PENDING_MAX / rate in the pool before it is let go: at a
// few thousand a second still tens of milliseconds, ample for a real client's header.
constexpr int PENDING_MAX = 256;
constexpr int PENDING_MIN = 8;
// Descriptors the pedal keeps for itself beyond its connections: the sound card, MIDI, its
// files (a state write takes two), and what the libraries hold.
constexpr long SPARE_DESCRIPTORS = 48;

// The pending pool's size under a soft descriptor limit, so that the pool and the checked
// clients together (clients at most) never take the descriptors the state writes need.
int intake_pending_cap(long nofile_soft, int clients);

// Why a request's header cannot be taken as it is ("" when it can): a field that must come
// once (Host, Origin, Authorization, Cookie, Content-Length) comes twice, or the body's length
// is ambiguous. Such a request gets 400, since two parsers could read it two ways.
std::string intake_header_problem(const boost::beast::http::fields &h);

// The network edge: HTTP and WebSocket on Boost.Beast, one thread running every session, the
// meters and the autosave. Requests go through access checks and size limits, then messages,
// then the pedal's operations; every change is sent to every WebSocket client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control.hpp"
#include "security.hpp"

// Size and client limits.
constexpr size_t PEDAL_MAX_BODY = 64 * 1024;  // a request body or WebSocket message, bytes
constexpr int PEDAL_MAX_CLIENTS = 32;         // checked requests under way and WebSockets
constexpr size_t PEDAL_MAX_QUEUE = 256;       // messages waiting for a client that reads too slowly

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080; // 0: any free port
    Access access;   // filled by server_run with the port it got
};

struct Server;

// Binds; false with *why when the address cannot be used. *port_out gets the bound port.
std::shared_ptr<Server> server_create(Pedal &pd, ServerOptions opt, int *port_out, std::string *why);
// Serves until SIGINT or SIGTERM; then writes the state and returns.
void server_run(Server &s);
// Ends server_run from any thread, as SIGTERM does.
void server_stop(Server &s);
// Runs fn on the server's thread (for other threads, e.g. MIDI readers): it may change the
// state through server_apply.
void server_post(Server &s, std::function<void()> fn);
// Handles a request as if a client had sent it, telling every client what changed.
Reply server_apply(Server &s, const Request &q);
// Handles one MIDI event on the server's thread (post it there with server_post): parameter
// values reach the engine at most once every 5 ms, last value wins.
void server_midi(Server &s, const MidiEvent &ev);

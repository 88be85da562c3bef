// Writes the state file on a thread of its own, so a slow disk (an SD card's fsync can take
// tens of milliseconds) never holds up the clients. Only the newest text waits to be written;
// a write that fails is tried again until one succeeds, since the change it holds was
// already acknowledged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct Saver {
    std::mutex m;
    std::condition_variable cv;
    std::string path, text; // the newest text waiting, if pending
    bool pending = false, busy = false, quit = false;
    std::chrono::milliseconds retry{1000}; // between tries of a failed write
    // Called on the writer's thread with why a write failed, and with "" when one succeeds
    // after a failure. Set before saver_start.
    std::function<void(const std::string &)> report;
    std::thread th;
};

void saver_start(Saver &s);
// Hands a text over; an older one still waiting is dropped.
void saver_put(Saver &s, const std::string &path, std::string text);
// Writes what is waiting (one try), waits for the writer and ends it.
void saver_stop(Saver &s);

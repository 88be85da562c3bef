// Loads files on a thread of its own: reading, parsing and preparing a capture can take long on
// an SD card, and neither the audio thread nor the server's waits for it. Jobs run one at a
// time, in order, so the last load asked for is the one that stays.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct Loader {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool quit = false;
    std::thread th;
};

void loader_start(Loader &l);
void loader_put(Loader &l, std::function<void()> job);
// Returns once what was queued before it has run.
void loader_drain(Loader &l);
// Runs what is queued, then ends the thread.
void loader_stop(Loader &l);

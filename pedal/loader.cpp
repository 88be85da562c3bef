/*
 * Runs queued jobs one at a time on a single worker thread: put appends under the mutex and wakes
 * the worker, drain waits for a marker job, and stop lets the queue empty before joining.
 */
#include "loader.hpp"

#include <future>

void loader_start(Loader &l) {
    l.th = std::thread([&l] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock hold(l.m);
                l.cv.wait(hold, [&l] { return l.quit || !l.jobs.empty(); });
                // Reached only once quit is set and the queue is empty, so jobs queued before stop
                // still run.
                if (l.jobs.empty()) return;
                job = std::move(l.jobs.front());
                l.jobs.pop_front();
            }
            job();
        }
    });
}

void loader_put(Loader &l, std::function<void()> job) {
    {
        std::lock_guard hold(l.m);
        l.jobs.push_back(std::move(job));
    }
    l.cv.notify_one();
}

void loader_drain(Loader &l) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    loader_put(l, [&done] { done.set_value(); });
    ran.wait();
}

void loader_stop(Loader &l) {
    {
        std::lock_guard hold(l.m);
        l.quit = true;
    }
    l.cv.notify_one();
    if (l.th.joinable()) l.th.join();
}

/*
 * Runs one writer thread that waits until text is pending or quit is set, takes the newest path
 * and text under the lock and writes them with it released. A failed write is queued again unless
 * newer text came, then retried after retry.
 */
#include "saver.hpp"

#include <cstdio>

#include "store.hpp"

void saver_start(Saver &s) {
    s.th = std::thread([&s] {
        std::unique_lock<std::mutex> lk(s.m);
        bool failing = false;
        for (;;) {
            s.cv.wait(lk, [&] { return s.pending || s.quit; });
            if (!s.pending) return;
            std::string path = s.path, text = std::move(s.text);
            s.pending = false;
            s.busy = true;
            lk.unlock();
            std::string why;
            bool ok = write_atomic(path, text, 0644, &why);
            if (!ok) std::fprintf(stderr, "orv-pedal: could not save the state: %s\n", why.c_str());
            // report hears every failure, and an empty reason once on the first success after a
            // failure.
            if (s.report && (!ok || failing)) s.report(ok ? std::string() : why);
            failing = !ok;
            lk.lock();
            s.busy = false;
            s.cv.notify_all();
            // On quit a failed text is not queued again, so stopping makes one try.
            if (ok || s.quit) continue;
            // keep the text unless a newer one came meanwhile, and try again after a pause
            if (!s.pending) {
                s.path = path;
                s.text = std::move(text);
                s.pending = true;
            }
            s.cv.wait_for(lk, s.retry, [&] { return s.quit; });
        }
    });
}

void saver_put(Saver &s, const std::string &path, std::string text) {
    std::lock_guard<std::mutex> lk(s.m);
    s.path = path;
    s.text = std::move(text);
    s.pending = true;
    s.cv.notify_all();
}

void saver_stop(Saver &s) {
    {
        std::lock_guard<std::mutex> lk(s.m);
        s.quit = true;
        s.cv.notify_all();
    }
    if (s.th.joinable()) s.th.join();
}

#include "saver.hpp"

#include <cstdio>

#include "store.hpp"

void saver_start(Saver &s) {
    s.th = std::thread([&s] {
        std::unique_lock<std::mutex> lk(s.m);
        for (;;) {
            s.cv.wait(lk, [&] { return s.pending || s.quit; });
            if (!s.pending) return;
            std::string path = s.path, text = std::move(s.text);
            s.pending = false;
            s.busy = true;
            lk.unlock();
            std::string why;
            if (!write_atomic(path, text, 0644, &why)) std::fprintf(stderr, "orv-pedal: could not save the state: %s\n", why.c_str());
            lk.lock();
            s.busy = false;
            s.cv.notify_all();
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

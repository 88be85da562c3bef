// JACK for the live tests: a private dummy-backend server started and ended by the test, and
// helper processes that end with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "live_fixture.hpp"

namespace live_test {

inline bool on_path(const char *tool) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A helper process that ends with the test: killed when it goes out of scope, and by the
// kernel should the test process itself die first.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string> &args) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            sleep_s(0.01);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
};

inline bool has_port(const std::string &port) {
    std::string cmd = "jack_lsp 2>/dev/null | grep -qx '" + port + "'";
    return std::system(cmd.c_str()) == 0;
}

// A dummy-backend server of the test's own, never one a client would start by itself: every
// client of this process (libjack reads the environment) reaches it by its name.
struct JackServer {
    std::string name = "orv_test_" + std::to_string(getpid());
    std::unique_ptr<Child> proc;

    static bool installed() { return on_path("jackd") && on_path("jack_thru") && on_path("jack_lsp"); }
    JackServer() {
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    }
    // Starts it at `period` frames and waits for its ports: false when they did not come up.
    // Synchronous: a cycle waits for every client, so a client the busy machine made late
    // delays the graph instead of handing on last cycle's buffer.
    bool start(int period, int rate = 48000) {
        proc = std::make_unique<Child>(std::vector<std::string>{"jackd", "--no-realtime", "--sync", "-n", name, "-d", "dummy",
                                                                "-r", std::to_string(rate), "-p",
                                                                std::to_string(period)});
        return proc->pid > 0 && wait_for([] { return has_port("system:playback_1"); }, 10);
    }
    void stop() { proc.reset(); }
};

} // namespace live_test

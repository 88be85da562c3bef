// orv-pedal through its real server on loopback: a WebSocket "set" to the engine and back to
// the client (the state every client gets is sent after the engine has the new vector), and the
// server thread's CPU while one client receives meters. The engine runs without devices here, so
// the engine lock is never held by a playback block; on a card a set may wait up to one block's
// processing on top.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "control.hpp"
#include "server.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Running {
    std::string dir;
    Pedal pd;
    std::shared_ptr<Server> srv;
    std::thread th;
    int port = 0;
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    Running() {
        char t[] = "/tmp/orv-pedal-bench-XXXXXX";
        dir = mkdtemp(t);
        std::string why;
        store_open(pd.store, dir, &why);
        state_init(pd.state);
        pd.g = eng_create(48000, 128);
        pedal_sync(pd);
        ServerOptions so;
        so.port = 0;
        srv = server_create(pd, so, &port, &why);
        th = std::thread([this] { server_run(*srv); });
        tcp::resolver r(ioc);
        net::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        next("state");
    }
    ~Running() {
        beast::error_code ec;
        ws.close(websocket::close_code::normal, ec);
        server_stop(*srv);
        th.join();
        srv.reset();
        eng_destroy(pd.g);
        std::system(("rm -rf " + dir).c_str());
    }
    void next(const char *type) {
        const std::string want = std::string("\"type\":\"") + type + "\"";
        for (;;) {
            beast::flat_buffer b;
            ws.read(b);
            if (beast::buffers_to_string(b.data()).find(want) != std::string::npos) return;
        }
    }
};

void BM_PedalWsSetToEngine(benchmark::State &state) {
    Running run;
    std::vector<double> us;
    int k = 0;
    for (auto _ : state) {
        std::string msg = R"({"type":"set","params":{"time":)" + std::to_string(0.1 + (k++ % 100) * 0.01) + "}}";
        auto t0 = std::chrono::steady_clock::now();
        run.ws.write(net::buffer(msg));
        run.next("state");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_PedalWsSetToEngine)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The server thread's CPU over three seconds of meters to one client, as a share of one core.
void BM_PedalIdleWithMeters(benchmark::State &state) {
    Running run;
    clockid_t cpu;
    pthread_getcpuclockid(run.th.native_handle(), &cpu);
    auto cpu_s = [&] {
        timespec t{};
        clock_gettime(cpu, &t);
        return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
    };
    for (auto _ : state) {
        double c0 = cpu_s();
        auto t0 = std::chrono::steady_clock::now();
        int meters = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
            run.next("meters");
            meters++;
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent"] = (cpu_s() - c0) / wall * 100;
        state.counters["meters_per_s"] = meters / wall;
    }
}
BENCHMARK(BM_PedalIdleWithMeters)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

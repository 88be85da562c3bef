// orv._orv: the engine for Python, through the C interface. Names, ranges, defaults and
// enumerators all come from the library's parameter table; nothing is repeated here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "orv.h"

namespace py = pybind11;

namespace {

// Also the bound the Engine constructor puts on block, and half the size of process()'s stack
// buffer, so one piece of stereo frames always fits that buffer.
const int MAX_PIECE = 1024; // the most frames one eng_process call takes

// The status vector's slots, in the library's order.
#define ORV_STATUS_NAME(id, name) name,
// ORV_STATUS_SLOTS applies ORV_STATUS_NAME to each slot, which yields its name string, so
// STATUS_NAMES[i] names status index i; status() uses these as dict keys.
const char *const STATUS_NAMES[] = {ORV_STATUS_SLOTS(ORV_STATUS_NAME)};
#undef ORV_STATUS_NAME

// Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative values.
// Names, enumerators and the scope selector all pass through here, which is what makes them
// case-insensitive.
std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

const OrvParamInfo &info(int slot) { return *orv_param_info(slot); }

// A slot takes enumerator names only when it has both a count and an array; value_of, expected and
// params all use this to choose between names and numbers.
bool named(const OrvParamInfo &pi) { return pi.n_values > 0 && pi.values; }

std::string join_names() {
    std::string s;
    for (int i = 0; i < orv_param_count(); i++) s += std::string(i ? ", " : "") + info(i).symbol;
    return s;
}

std::string join_values(const OrvParamInfo &pi) {
    std::string s;
    for (int k = 0; k < pi.n_values; k++) s += std::string(k ? ", " : "") + pi.values[k];
    return s;
}

// The name is lowercased first and a leading p_ is then stripped, so "P_REV_MIX", "p_rev_mix" and
// "rev_mix" find the same slot. An unknown name raises ValueError listing every symbol the table
// holds.
int slot_of(const std::string &name) {
    std::string n = lower(name);
    if (n.rfind("p_", 0) == 0) n = n.substr(2);
    for (int i = 0; i < orv_param_count(); i++)
        if (n == info(i).symbol) return i;
    throw py::value_error("unknown parameter '" + name + "'; valid names: " + join_names());
}

// The fewest digits that read back as v: 2.7, not 2.70000005.
std::string num(float v) {
    // Tries 6, 7, 8 and then 9 significant digits and stops at the first that strtof reads back as
    // exactly v. Nine digits round-trip any finite float, so t is always filled. For 2.7f, "%.6g"
    // already gives "2.7", which reads back, so the loop stops there.
    char t[32];
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(t, sizeof t, "%.*g", digits, (double)v);
        if (std::strtof(t, nullptr) == v) break;
    }
    return t;
}

// What a slot takes, from the table: "a finite number from 0.001 to 2.7 s", "one of off, on or
// a whole number from 0 to 1".
std::string expected(const OrvParamInfo &pi) {
    // The unit is appended only when the table's unit string is non-empty. Enumerated slots
    // describe both their names and the numeric range, because value_of takes either form.
    std::string range = num(pi.min) + " to " + num(pi.max) + (*pi.unit ? std::string(" ") + pi.unit : "");
    if (named(pi)) return "one of " + join_values(pi) + " or a whole number from " + range;
    return "a finite number from " + range;
}

// A value as the slot stores it: a number, a bool, or an enumerator's name. A number goes
// through the library's own check (orv_param_check), as every host's does.
float value_of(int slot, const py::handle &v) {
    const OrvParamInfo &pi = info(slot);
    // A string is matched against the enumerator names after lowercasing and gives its index. A
    // string that matches none raises, even for a numeric slot, whose n_values of 0 leaves the
    // loop empty.
    if (py::isinstance<py::str>(v)) {
        std::string s = lower(v.cast<std::string>());
        for (int k = 0; k < pi.n_values && pi.values; k++)
            if (s == pi.values[k]) return (float)k;
        throw py::value_error("bad value '" + v.cast<std::string>() + "' for " + pi.symbol + ": expected " +
                              expected(pi));
    }
    // Bools and objects with __float__ or __index__ pass PyNumber_Check, and complex numbers pass
    // it too, so they are refused by the second test. True goes on as 1.0.
    if (!PyNumber_Check(v.ptr()) || PyComplex_Check(v.ptr()))
        throw py::value_error(std::string("bad value of type ") + std::string(py::str(v.get_type().attr("__name__"))) +
                              " for " + pi.symbol + ": expected " + expected(pi));
    // PyFloat_AsDouble returns -1.0 with an exception set when the conversion fails, for example
    // when __float__ raises; error_already_set passes that exception up unchanged.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // a double past float's range has no float to convert to: it is refused as it stands
    if (!(std::fabs(d) <= (double)FLT_MAX) || !orv_param_check(slot, (float)d))
        throw py::value_error(std::string("bad value ") + std::string(py::repr(v)) + " for " + pi.symbol +
                              ": expected " + expected(pi));
    // !(fabs(d) <= FLT_MAX) is also true for NaN and the infinities, so only a value the library's
    // check accepted reaches this cast.
    return (float)d;
}

// How a caller's array lays out its frames.
enum Layout { FRAMES_2, CHANNELS_2, MONO };

// One caller array as process() reads it: its layout, whether it is float64 (else float32), the
// raw data pointer, and the frame count taken from its shape.
struct Input {
    Layout layout;
    bool f64;
    const char *data;
    py::ssize_t frames;
};

// Accepts only float32 or float64. C-contiguity lets sample() index the raw buffer from the shape
// alone, without strides. (n, 2) is tested before (2, n), so a (2, 2) array is read frames-first.
// Any other shape raises with the shape spelled out, such as "(3, 4)".
Input read_layout(const py::array &x) {
    bool f32 = x.dtype().is(py::dtype::of<float>()), f64 = x.dtype().is(py::dtype::of<double>());
    if (!f32 && !f64)
        throw py::type_error("audio must be float32 or float64, not " + std::string(py::str(x.dtype())));
    if (!(x.flags() & py::array::c_style))
        throw py::value_error("audio must be C-contiguous; pass numpy.ascontiguousarray(x)");
    // Starts as MONO with no frames; each branch below sets the layout and takes the frame count
    // from the matching dimension.
    Input in{MONO, f64, static_cast<const char *>(x.data()), 0};
    if (x.ndim() == 1) {
        in.frames = x.shape(0);
    } else if (x.ndim() == 2 && x.shape(1) == 2) {
        in.layout = FRAMES_2, in.frames = x.shape(0);
    } else if (x.ndim() == 2 && x.shape(0) == 2) {
        in.layout = CHANNELS_2, in.frames = x.shape(1);
    } else {
        std::string shape;
        for (py::ssize_t d = 0; d < x.ndim(); d++) shape += (d ? ", " : "") + std::to_string(x.shape(d));
        throw py::value_error("audio must have shape (frames, 2), (2, frames) or (frames,), not (" + shape + ")");
    }
    return in;
}

// One channel of one frame, whatever the layout. FRAMES_2 interleaves, so the right channel of
// frame 3 is index 7. CHANNELS_2 keeps rows of in.frames samples, so the same sample is at
// in.frames + 3. MONO returns the same sample for both channels.
template <typename T> float sample(const Input &in, py::ssize_t frame, int ch) {
    const T *d = reinterpret_cast<const T *>(in.data);
    switch (in.layout) {
    case FRAMES_2: return (float)d[2 * frame + ch];
    case CHANNELS_2: return (float)d[ch * in.frames + frame];
    default: return (float)d[frame];
    }
}

// Owns one Eng and mirrors its parameters in p. set and reset replace p only after the engine has
// taken the new vector, so params() reports what the engine was given. A null g means closed.
struct Engine {
    Eng *g = nullptr;
    int sr = 0, block = 0;
    std::vector<float> p;
    std::mutex busy; // one call at a time, and close() waits for a running one

    // Rate and block are checked before eng_create. Every slot's default is then sent once, so p
    // and the engine agree from the start.
    Engine(int sample_rate, int block_frames) : sr(sample_rate), block(block_frames) {
        if (sample_rate <= 0) throw py::value_error("sample_rate must be positive, not " + std::to_string(sample_rate));
        if (block_frames < 1 || block_frames > MAX_PIECE)
            throw py::value_error("block must be 1 to 1024 frames, not " + std::to_string(block_frames));
        g = eng_create(sample_rate, block_frames);
        if (!g) throw py::value_error("the engine refuses a sample rate of " + std::to_string(sample_rate) + " Hz");
        p.resize((size_t)orv_param_count());
        for (int i = 0; i < orv_param_count(); i++) p[(size_t)i] = info(i).def;
        eng_set_params_n(g, p.data(), orv_param_count());
    }
    ~Engine() { eng_destroy(g); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Runs f(engine) holding `busy` with the GIL released: a thread waiting for `busy` must not
    // hold the GIL that the running call needs back to return. f touches no Python object.
    template <class F> void with_engine(F &&f) {
        bool open;
        {
            py::gil_scoped_release free_gil;
            std::lock_guard<std::mutex> hold(busy);
            // g is tested under the lock, so a close() that finished first is seen here instead of
            // running f on a destroyed engine.
            open = g != nullptr;
            if (open) f(g);
        }
        // Raised after the scope ends, once the GIL is held again and busy is released.
        if (!open) throw py::value_error("the engine is closed");
    }

    // with() builds the whole new vector first and may raise, which leaves both the engine and p
    // untouched. The full vector is sent, not only the slots that changed.
    void set(const py::object &mapping, const py::kwargs &kw) {
        std::vector<float> q = with(p, mapping, kw);
        with_engine([&](Eng *e) { eng_set_params_n(e, q.data(), (int)q.size()); });
        p = q;
    }

    // src: a path, the file's bytes, or None to unload; the library's message as ValueError
    void load_amp(const py::object &src) {
        std::string text;
        if (src.is_none()) {
            // None unloads by passing a null text of length 0.
            with_engine([&](Eng *e) { eng_load_amp(e, nullptr, 0, nullptr, 0); });
            return;
        }
        // Bytes-like objects are copied into text. Anything else goes through os.fspath, so str
        // and path-like objects both work, and the file is read whole in binary mode.
        if (py::isinstance<py::bytes>(src) || py::isinstance<py::bytearray>(src) || py::isinstance<py::memoryview>(src)) {
            text = py::bytes(src).cast<std::string>();
        } else {
            std::string path = py::module_::import("os").attr("fspath")(src).cast<std::string>();
            std::ifstream f(path, std::ios::binary);
            if (!f) throw py::value_error(path + ": cannot be opened");
            text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        // The library writes its message into err, at most sizeof err bytes, and a nonzero rc
        // turns that message into a ValueError.
        char err[256] = "";
        int rc = 0;
        with_engine([&](Eng *e) { rc = eng_load_amp(e, text.data(), text.size(), err, sizeof err); });
        if (rc != 0) throw py::value_error(err);
    }

    // Starts from the defaults rather than the current p, so every slot not named goes back to its
    // default. eng_reset takes the whole vector, which puts those values in force at once.
    void reset(const py::object &mapping, const py::kwargs &kw) {
        std::vector<float> q((size_t)orv_param_count());
        for (int i = 0; i < orv_param_count(); i++) q[(size_t)i] = info(i).def;
        q = with(q, mapping, kw);
        with_engine([&](Eng *e) { eng_reset(e, q.data(), (int)q.size()); });
        p = q;
    }

    // A cabinet response: (frames,) or (frames, channels) float32, C order; rate in Hz.
    void load_cab_array(const py::array_t<float, py::array::c_style | py::array::forcecast> &ir, int rate) {
        // The forcecast parameter type has already converted other dtypes to float32 in C order.
        // Only the rank is checked here; the channel count, shape(1) or 1, is left to
        // eng_load_cab.
        if (ir.ndim() != 1 && ir.ndim() != 2) throw py::value_error("a cabinet response is (frames,) or (frames, 2)");
        const py::ssize_t frames = ir.shape(0), ch = ir.ndim() == 2 ? ir.shape(1) : 1;
        // frames is cast to int for the library call, so a longer array is refused before that
        // cast.
        if (frames > INT32_MAX) throw py::value_error("impulse response is longer than 10 s");
        char err[256] = "";
        int rc = 0;
        const float *data = ir.data();
        // data points into ir, which the caller's argument keeps alive for the whole method,
        // including the time spent without the GIL.
        with_engine([&](Eng *e) { rc = eng_load_cab(e, data, (int)frames, (int)ch, rate, err, sizeof err); });
        if (rc != 0) throw py::value_error(err);
    }

    // q with the entries of mapping and kw; all or nothing: a bad entry raises and changes nothing
    static std::vector<float> with(std::vector<float> q, const py::object &mapping, const py::kwargs &kw) {
        // Entries are written into the copy q in iteration order, so a later entry for the same
        // slot wins, for example "P_X" after "x" in one mapping.
        auto take = [&](const py::dict &d) {
            for (auto item : d) {
                if (!py::isinstance<py::str>(item.first)) throw py::type_error("parameter names must be strings");
                int slot = slot_of(item.first.cast<std::string>());
                q[(size_t)slot] = value_of(slot, item.second);
            }
        };
        if (!mapping.is_none()) {
            // A non-dict that has a keys attribute is converted with dict(mapping); anything else
            // raises TypeError.
            if (!py::isinstance<py::dict>(mapping)) {
                if (!py::hasattr(mapping, "keys")) throw py::type_error("set() takes a mapping of name to value");
                take(py::dict(mapping));
            } else {
                take(mapping.cast<py::dict>());
            }
        }
        // Keyword arguments are applied after the mapping, so e.set({"rev_mix": 0.1}, rev_mix=0.3)
        // leaves 0.3.
        take(kw);
        return q;
    }

    py::dict params() const {
        py::dict d;
        for (int i = 0; i < orv_param_count(); i++) {
            const OrvParamInfo &pi = info(i);
            float v = p[(size_t)i];
            // A name is reported only when the stored float is a whole index inside the list; any
            // other value, such as 2.5 or an index past the end, comes back as a float.
            if (named(pi) && v == std::floor(v) && v >= 0 && v < (float)pi.n_values)
                d[pi.symbol] = pi.values[(int)v];
            else
                d[pi.symbol] = v;
        }
        return d;
    }

    py::array_t<float> process(const py::array &x, const py::object &out_arg) {
        Input in = read_layout(x);
        py::array_t<float> out;
        // Without out, a new (frames, 2) float32 array is made. A given out must match that shape
        // exactly, and it is written and then returned as it is.
        if (out_arg.is_none()) {
            out = py::array_t<float>(std::vector<py::ssize_t>{in.frames, 2});
        } else {
            if (!py::isinstance<py::array>(out_arg)) throw py::type_error("out must be a numpy array");
            py::array o = out_arg.cast<py::array>();
            if (!o.dtype().is(py::dtype::of<float>())) throw py::type_error("out must be float32");
            if (o.ndim() != 2 || o.shape(0) != in.frames || o.shape(1) != 2)
                throw py::value_error("out must have shape (" + std::to_string(in.frames) + ", 2)");
            if (!(o.flags() & py::array::c_style) || !o.writeable())
                throw py::value_error("out must be C-contiguous and writeable");
            out = py::reinterpret_borrow<py::array_t<float>>(o);
        }
        float *dst = out.mutable_data();
        // Output that overlaps the input other than exactly in place would overwrite frames
        // not yet read: such input is copied first.
        py::array keep;
        // lo..hi and olo..ohi are the byte ranges of input and output; they overlap when each one
        // starts before the other ends.
        const char *lo = in.data, *hi = in.data + x.nbytes();
        const char *olo = reinterpret_cast<const char *>(dst), *ohi = olo + out.nbytes();
        // Only the same start in the interleaved float32 layout counts as in place. Any other
        // overlap, such as a float32 (2, frames) input sharing out's memory, is copied into keep
        // first.
        bool in_place = in.layout == FRAMES_2 && !in.f64 && lo == olo;
        if (lo < ohi && olo < hi && !in_place && in.frames > 0) {
            // keep holds the copy for the rest of the call, and in.data is pointed at it.
            keep = py::array(x.dtype(), std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()), in.data);
            in.data = static_cast<const char *>(keep.data());
        }
        // Interleaved float32 goes straight to eng_process. Other layouts and float64 are
        // converted one piece at a time into buf.
        const bool direct = in.layout == FRAMES_2 && !in.f64;
        const int piece = block;
        with_engine([&](Eng *e) {
            // 2 * MAX_PIECE floats hold one piece of stereo frames, since the constructor keeps
            // block at MAX_PIECE or less.
            float buf[2 * MAX_PIECE];
            for (py::ssize_t at = 0; at < in.frames; at += piece) {
                // The last piece is the remainder: 1000 frames with block 256 are processed as
                // 256, 256, 256 and 232.
                int k = (int)std::min<py::ssize_t>(piece, in.frames - at);
                // src is computed for the direct case and replaced by buf otherwise.
                const float *src = reinterpret_cast<const float *>(in.data) + 2 * at;
                if (!direct) {
                    for (int i = 0; i < k; i++)
                        for (int c = 0; c < 2; c++)
                            buf[2 * i + c] = in.f64 ? sample<double>(in, at + i, c) : sample<float>(in, at + i, c);
                    src = buf;
                }
                eng_process(e, src, dst + 2 * at, k);
            }
        });
        return out;
    }

    // The frame count is floor(seconds * sr), so 1.5 s at 48000 Hz is 72000 frames. The zeroed
    // array is passed as both input and output, which process takes as exactly in place.
    py::array_t<float> tail(double seconds) {
        if (!std::isfinite(seconds) || seconds < 0)
            throw py::value_error("tail needs a finite, non-negative number of seconds");
        double frames = std::floor(seconds * sr);
        if (frames > 1e10) throw py::value_error("tail too long");
        py::array_t<float> out(std::vector<py::ssize_t>{(py::ssize_t)frames, 2});
        std::memset(out.mutable_data(), 0, (size_t)out.nbytes());
        return process(out, out);
    }

    void clear() {
        with_engine([](Eng *e) { eng_clear(e); });
    }

    // v has room for STATUS_COUNT floats, and n is how many eng_status filled; only those get
    // keys.
    py::dict status() {
        float v[STATUS_COUNT];
        int n = 0;
        with_engine([&](Eng *e) { n = eng_status(e, v, STATUS_COUNT); });
        py::dict d;
        for (int i = 0; i < n; i++) d[STATUS_NAMES[i]] = v[i];
        return d;
    }

    // which may be "input" or "output" in any case, or a number, where nonzero means output. n is
    // capped at 7168 frames. With n of 0 the engine is not called, but a closed engine still
    // raises.
    py::array_t<float> scope(const py::object &which, int n) {
        int w;
        if (py::isinstance<py::str>(which)) {
            std::string s = lower(which.cast<std::string>());
            if (s != "input" && s != "output") throw py::value_error("scope reads 'input' or 'output'");
            w = s == "output";
        } else {
            w = which.cast<int>() != 0;
        }
        if (n < 0) throw py::value_error("scope needs a frame count of at least 0");
        n = std::min(n, 7168);
        py::array_t<float> out(std::vector<py::ssize_t>{n, 2});
        float *dst = out.mutable_data();
        with_engine([&](Eng *e) {
            if (n) eng_scope(e, w, dst, n);
        });
        return out;
    }

    // Takes busy the way with_engine does, so it waits for a running call, and releases the GIL
    // first so that call can finish. Later calls then find g null.
    void close() {
        py::gil_scoped_release free_gil;
        std::lock_guard<std::mutex> hold(busy);
        eng_destroy(g);
        g = nullptr;
    }
};

// The benchmark's reference: `repeats` passes of x through eng_process in `block`-frame calls
// straight from C++, timed on this thread's CPU clock, in ns. Engine.process's overhead is its
// own time against this one's, on the same engine in the same process.
double eng_process_loop(Engine &e, const py::array_t<float, py::array::c_style> &x, int repeats) {
    // Takes only interleaved (frames, 2) float32 and uses the same block-sized pieces as
    // process(); the output goes to a scratch vector.
    if (x.ndim() != 2 || x.shape(1) != 2) throw py::value_error("x must have shape (frames, 2)");
    const float *src = x.data();
    py::ssize_t n = x.shape(0);
    std::vector<float> out((size_t)(2 * n));
    const int piece = e.block;
    timespec t0, t1;
    e.with_engine([&](Eng *g) {
        // The clock is read inside with_engine, so time spent waiting for busy or the GIL is not
        // counted.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (int r = 0; r < repeats; r++)
            for (py::ssize_t at = 0; at < n; at += piece)
                eng_process(g, src + 2 * at, out.data() + 2 * at, (int)std::min<py::ssize_t>(piece, n - at));
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    });
    // The seconds and nanoseconds differences are summed, so a negative nanosecond part, when a
    // second boundary falls between the readings, cancels out.
    return (double)(t1.tv_sec - t0.tv_sec) * 1e9 + (double)(t1.tv_nsec - t0.tv_nsec);
}

// Each slot becomes a dict. A kind outside switch, enum and log is reported as "linear", values
// are returned as a tuple, and group is passed on as the table holds it.
py::list param_table() {
    py::list t;
    for (int i = 0; i < orv_param_count(); i++) {
        const OrvParamInfo &pi = info(i);
        py::list values;
        for (int k = 0; k < pi.n_values && pi.values; k++) values.append(pi.values[k]);
        py::dict d;
        d["symbol"] = pi.symbol;
        d["label"] = pi.label;
        d["unit"] = pi.unit;
        d["min"] = pi.min;
        d["max"] = pi.max;
        d["default"] = pi.def;
        d["kind"] = pi.kind == PK_SWITCH ? "switch" : pi.kind == PK_ENUM ? "enum" : pi.kind == PK_LOG ? "log" : "linear";
        d["values"] = py::tuple(values);
        d["group"] = pi.group;
        t.append(d);
    }
    return t;
}

} // namespace

// Registers the two module functions, the benchmark reference and the Engine class. closed reads g
// directly, and __exit__ calls close(), so a with block releases the engine when it ends.
PYBIND11_MODULE(_orv, m) {
    m.doc() = "The orv engine's C interface for Python; use the orv package.";
    m.attr("__version__") = ORV_PACKAGE_VERSION;
    m.def("engine_version", &orv_version, "The engine library's interface version (orv_version()).");
    m.def("param_table", &param_table,
          "Every parameter slot in engine order, as dicts: symbol, label, unit, min, max, default, "
          "kind ('switch', 'enum', 'linear', 'log') and values (the enumerator names).");

    m.def("_eng_process_loop", &eng_process_loop, py::arg("engine"), py::arg("x"), py::arg("repeats"),
          "Benchmark reference: thread CPU ns of `repeats` passes of x through eng_process from C++.");

    py::class_<Engine>(m, "Engine", R"doc(
One engine instance: a stereo effect chain at one sample rate.

Engine(sample_rate, block=256)
    sample_rate: Hz, 1 to 768000; anything else raises ValueError.
    block: frames per engine call, 1 to 1024 (ValueError otherwise). process() cuts its
    input into consecutive pieces of this many frames (the last one shorter), each one
    eng_process call, so the same block gives the same samples as a C host or orv-render
    calling eng_process with that block size.

Use it as a context manager, or call close(), to release the engine at once.
)doc")
        .def(py::init<int, int>(), py::arg("sample_rate"), py::arg("block") = 256)
        .def_readonly("sample_rate", &Engine::sr, "Sample rate in Hz.")
        .def_readonly("block", &Engine::block, "Frames per eng_process call.")
        .def_property_readonly("closed", [](const Engine &e) { return e.g == nullptr; },
                               "True after close().")
        .def("set", &Engine::set, py::arg("params") = py::none(), R"doc(
Set parameters by name: e.set(rev_type="plate", rev_mix=0.3) or e.set({"REV_TYPE": 2}).

Names are the slot names without the P_ prefix, in any case. Enumerated and switch slots
take an enumerator's name ("plate", "pingpong", "on") or its whole number. Every number must be
finite and within the slot's range (orv.PARAMS has them), as in orv-render's --set and preset
files. An unknown name, or a value outside what the slot takes, raises ValueError naming the
slot and what is valid; nothing is changed then. New values apply from the next block.
)doc")
        .def_property_readonly("params", &Engine::params,
                               "The current parameters, name to value; enumerated and switch slots by "
                               "name ('plate'), the others as floats.")
        .def("process", &Engine::process, py::arg("x"), py::arg("out") = py::none(), R"doc(
Run audio through the engine and return it as a new float32 array of shape (frames, 2).

x: float32 or float64, C-contiguous, one of
    (frames, 2)  interleaved left/right (numpy's default for stereo frames),
    (2, frames)  channel-first: row 0 left, row 1 right,
    (frames,)    mono, fed to both inputs.
A (2, 2) array is read as (frames, 2). Any number of frames: x is cut into consecutive pieces
of `block` frames (at most 1024), each processed by one eng_process call, with the GIL
released meanwhile. The engine's state carries across calls, so consecutive calls continue one
stream; how a stream is cut into calls changes the output very slightly (parameters glide per
call), by about 1e-5 at most for constant settings.

out: optional float32 C-contiguous writeable array of shape (frames, 2) to write into and
return; it may be x itself. Wrong dtype raises TypeError; wrong shape, a non-contiguous
array or a closed engine raises ValueError.
)doc")
        .def("tail", &Engine::tail, py::arg("seconds"),
             "Process `seconds` of silence (floor(seconds * sample_rate) frames) and return it as "
             "(frames, 2) float32: the ringing delay and reverb tails.")
        .def("load_amp", &Engine::load_amp, py::arg("src"),
             "Load an amp capture (.nam): a path or the file's bytes; None unloads. Plays with amp_type=capture.")
        .def("reset", &Engine::reset, py::arg("params") = py::none(), R"doc(
Start anew: every memory silent, every parameter at its default but those given (as set()
takes them), which are in force from the first sample on, with no fade-in or glide. An engine
just made glides from the defaults to what set() gives it instead; render() starts anew.)doc")
        .def("_load_cab_array", &Engine::load_cab_array, py::arg("ir"), py::arg("rate"))
        .def("clear", &Engine::clear, "Silence every ringing tail (delay lines, chorus ring, reverb).")
        .def("status", &Engine::status,
             "The engine's status vector as a dict: peaks (in_peak_l .. out_peak_r), counters, "
             "delay_time (s), blocks, nan_resets, delay_spill, reverb_spill and the live I/O slots.")
        .def("scope", &Engine::scope, py::arg("which") = "output", py::arg("n") = 1024,
             "The most recent n frames (at most 7168) of the chain's 'input' (after routing and "
             "input gain) or 'output' (0 / 1 work too), oldest first, as (n, 2) float32.")
        .def("close", &Engine::close, "Release the engine (eng_destroy); later calls raise ValueError.")
        .def("__enter__", [](Engine &e) -> Engine & { return e; }, py::return_value_policy::reference)
        .def("__exit__", [](Engine &e, const py::args &) { e.close(); });
}

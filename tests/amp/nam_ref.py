#!/usr/bin/python3
"""Float64 reference player for .nam amp captures, the yardstick the C++ amp stage is tested against.

Written from the file format's description alone. Weights are rounded to float32 as a player reads
them (that rounding defines the model); everything after that is float64, with exact tanh.

    nam_ref.py MODEL.nam IN.f32 OUT.f64 [--no-prewarm] [--size S] [--prewarm-block N]
    nam_ref.py --signal OUT.f32 --seconds 2 --rate 48000
"""
import argparse
import json
import math
import re
import sys
from dataclasses import dataclass

import numpy as np

OLDEST = (0, 5, 0)
NEWEST = (0, 7, 0)
# Pre-warm feeds zeros in whole host blocks; the count only matters for an LSTM (WaveNets settle
# exactly once their receptive field is full). 64 frames is the block the benchmarks use.
PREWARM_BLOCK = 64


class FormatError(ValueError):
    pass


# --- activations: each maps a (rows, time) array to the same shape ---

def _sigmoid(x):
    return 0.5 * (1.0 + np.tanh(0.5 * x))


def _fast_tanh(x):
    a = np.abs(x)
    x2 = x * x
    return (x * (2.4555 + 2.4555 * a + (0.8932 + 0.8212 * a) * x2)
            / (2.4451 + (2.4451 + x2) * np.abs(x + 0.8146 * x * a)))


def _leaky_hardtanh(lo, hi, lo_slope, hi_slope):
    def f(x):
        return np.where(x < lo, lo + lo_slope * (x - lo), np.where(x > hi, hi + hi_slope * (x - hi), x))
    return f


def _leaky(slope):
    return lambda x: np.where(x >= 0, x, slope * x)


def _prelu(slopes, width):
    if not isinstance(slopes, list) or len(slopes) != width:
        raise FormatError(f"PReLU negative_slopes: not one per channel ({width})")
    s = np.asarray(slopes, dtype=np.float64)[:, None]
    return lambda x: np.where(x >= 0, x, s * x)


def activation(spec, width=None):
    """An activation from its name or {"type": name, params...} object; width is the number of
    channels it acts on, for per-channel parameters."""
    try:
        return _activation(spec, width)
    except (TypeError, ValueError) as e:
        if isinstance(e, FormatError):
            raise
        raise FormatError(f"activation {json.dumps(spec)}: bad parameter") from None


def _activation(spec, width):
    if isinstance(spec, str):
        spec = {"type": spec}
    if not isinstance(spec, dict) or not isinstance(spec.get("type"), str):
        raise FormatError(f"activation {json.dumps(spec)} is not a name or an object with a type")
    kind = spec["type"]
    if kind == "Tanh":
        return np.tanh
    if kind == "Fasttanh":
        return _fast_tanh
    if kind == "Hardtanh":
        return lambda x: np.clip(x, -1.0, 1.0)
    if kind == "ReLU":
        return lambda x: np.maximum(x, 0.0)
    if kind == "LeakyReLU":
        return _leaky(float(spec.get("negative_slope", 0.01)))
    if kind == "PReLU":
        if "negative_slopes" in spec:
            return _prelu(spec["negative_slopes"], width)
        return _leaky(float(spec.get("negative_slope", 0.01)))
    if kind == "Sigmoid":
        return _sigmoid
    if kind == "SiLU":
        return lambda x: x * _sigmoid(x)
    if kind == "Hardswish":
        return lambda x: x * np.clip(x + 3.0, 0.0, 6.0) / 6.0
    if kind in ("LeakyHardtanh", "LeakyHardTanh"):
        return _leaky_hardtanh(float(spec.get("min_val", -1.0)), float(spec.get("max_val", 1.0)),
                               float(spec.get("min_slope", 0.01)), float(spec.get("max_slope", 0.01)))
    if kind == "Softsign":
        return lambda x: x / (1.0 + np.abs(x))
    raise FormatError(f'activation "{kind}" is not supported')


# --- the weight stream ---

class Stream:
    """Consumes the flat weight list front to back, in the file's order."""

    def __init__(self, weights):
        if not isinstance(weights, list):
            raise FormatError("weights: not an array")
        try:
            w = np.array(weights, dtype=np.float64)
        except (TypeError, ValueError):
            raise FormatError("weights: not all numbers") from None
        if w.ndim != 1:
            raise FormatError("weights: not a flat array of numbers")
        if not np.all(np.isfinite(w)):
            raise FormatError("weights: not all finite")
        self.w = w.astype(np.float32).astype(np.float64)
        self.pos = 0

    def take(self, *shape):
        # Past the end it hands out zeros and keeps counting, so the error can say what was needed.
        n = int(np.prod(shape)) if shape else 1
        a = self.w[self.pos:self.pos + n]
        if a.size < n:
            a = np.zeros(n)
        self.pos += n
        return a.reshape(shape)

    def finish(self):
        if self.pos != len(self.w):
            raise FormatError(f"weights: {len(self.w)} numbers, the config needs {self.pos}")


def _take_conv(s, cout, cin, k, bias):
    w = s.take(cout, cin, k)
    b = s.take(cout) if bias else np.zeros(cout)
    return w, b


def causal_conv(w, b, x, dilation):
    """y[:, t] = b + sum_k w[:, :, k] @ x[:, t - (K-1-k)*dilation], zero before t = 0."""
    n = x.shape[1]
    y = np.repeat(b[:, None], n, axis=1)
    k_taps = w.shape[2]
    for k in range(k_taps):
        lag = (k_taps - 1 - k) * dilation
        if lag < n:
            y[:, lag:] += w[:, :, k] @ x[:, :n - lag]
    return y


# --- WaveNet ---

@dataclass
class Layer:
    kernel: int
    dilation: int
    width: int           # bottleneck B: rows of the activation
    mode: str            # none | gated | blended
    act: object
    sec: object
    conv_w: np.ndarray   # (Z, C, K)
    conv_b: np.ndarray
    mixer: np.ndarray    # (Z, condition)
    res_w: np.ndarray = None   # layer1x1 (C, B) or None when inactive
    res_b: np.ndarray = None
    skip_w: np.ndarray = None  # head1x1 (H, B) or None
    skip_b: np.ndarray = None


@dataclass
class LayerArray:
    rechannel: np.ndarray  # (C, input_size)
    layers: list
    head_w: np.ndarray     # (head_size, H, head_K)
    head_b: np.ndarray
    head_dilation: int
    skip_width: int

    def receptive_field(self):
        return (sum(l.dilation * (l.kernel - 1) for l in self.layers)
                + self.head_dilation * (self.head_w.shape[2] - 1))


@dataclass
class WaveNet:
    arrays: list
    head_scale: float
    rate: float

    def prewarm_samples(self):
        return 1 + sum(a.receptive_field() for a in self.arrays)


def _per_layer(cfg, key, n, default):
    v = cfg.get(key, default)
    if isinstance(v, list):
        if len(v) != n:
            raise FormatError(f"{key}: {len(v)} entries for {n} layers")
        return v
    return [v] * n


def _positive_int(v, what, limit=1 << 20):
    if isinstance(v, bool) or not isinstance(v, int) or not 0 < v <= limit:
        raise FormatError(f"{what}: {json.dumps(v)} is not a positive whole number")
    return v


def _active(cfg, key):
    v = cfg.get(key)
    if v is None or v is False:
        return False
    if v is True:
        return True
    if isinstance(v, dict):
        return bool(v.get("active", False))
    raise FormatError(f"{key}: {json.dumps(v)} is not an object")


FILMS = ("conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
         "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film")


def _layer_array(cfg, s, index, cond_width):
    where = f"layers[{index}]"
    if not isinstance(cfg, dict):
        raise FormatError(f"{where}: not an object")
    for key in FILMS:
        if _active(cfg, key):
            raise FormatError(f"{where}: FiLM ({key}) is not supported")
    for key in ("groups_input", "groups_input_mixin"):
        if cfg.get(key, 1) != 1:
            raise FormatError(f"{where}: grouped convolutions ({key}) are not supported")
    if cfg.get("slimmable") is not None:
        raise FormatError(f"{where}: slimmable layer arrays are not supported")
    try:
        in_size = _positive_int(cfg["input_size"], f"{where}.input_size")
        cond = _positive_int(cfg["condition_size"], f"{where}.condition_size")
        chans = _positive_int(cfg["channels"], f"{where}.channels")
        dils = cfg["dilations"]
    except KeyError as e:
        raise FormatError(f"{where}: missing {e.args[0]}") from None
    if "activation" not in cfg:
        raise FormatError(f"{where}: missing activation")
    if cond != cond_width:
        raise FormatError(f"{where}: condition_size {cond}, the condition has {cond_width}")
    if not isinstance(dils, list) or not dils:
        raise FormatError(f"{where}.dilations: not a non-empty list")
    n = len(dils)
    dils = [_positive_int(d, f"{where}.dilations") for d in dils]
    bott = _positive_int(cfg.get("bottleneck", chans), f"{where}.bottleneck")
    if "kernel_sizes" in cfg:
        ks = cfg["kernel_sizes"]
        if not isinstance(ks, list) or len(ks) != n:
            raise FormatError(f"{where}.kernel_sizes: not one per layer")
    elif "kernel_size" in cfg:
        ks = [cfg["kernel_size"]] * n
    else:
        raise FormatError(f"{where}: missing kernel_size")
    ks = [_positive_int(k, f"{where}.kernel_size") for k in ks]
    acts = [activation(a, bott) for a in _per_layer(cfg, "activation", n, None)]
    if "gating_mode" in cfg:
        modes = _per_layer(cfg, "gating_mode", n, "none")
    else:
        modes = ["gated" if cfg.get("gated", False) else "none"] * n
    for m in modes:
        if m not in ("none", "gated", "blended"):
            raise FormatError(f'{where}: gating_mode "{m}" is not supported')
    secs = [activation("Sigmoid" if a is None else a, bott)
            for a in _per_layer(cfg, "secondary_activation", n, None)]
    l1 = cfg.get("layer1x1") or {}
    res_on = bool(l1.get("active", True))
    if l1.get("groups", 1) != 1:
        raise FormatError(f"{where}: grouped convolutions (layer1x1) are not supported")
    if not res_on and bott != chans:
        raise FormatError(f"{where}: layer1x1 off needs bottleneck == channels")
    h1 = cfg.get("head1x1") or {}
    skip_on = bool(h1.get("active", False))
    if skip_on and h1.get("groups", 1) != 1:
        raise FormatError(f"{where}: grouped convolutions (head1x1) are not supported")
    skip_width = _positive_int(h1.get("out_channels"), f"{where}.head1x1.out_channels") if skip_on else bott
    head = cfg.get("head")
    if isinstance(head, dict):
        head_size = _positive_int(head.get("out_channels"), f"{where}.head.out_channels")
        head_k = _positive_int(head.get("kernel_size", 1), f"{where}.head.kernel_size")
        head_bias = bool(head.get("bias", False))
        head_d = _positive_int(head.get("head_dilation", 1), f"{where}.head.head_dilation")
    elif "head_size" in cfg:
        head_size = _positive_int(cfg["head_size"], f"{where}.head_size")
        head_k, head_bias, head_d = 1, bool(cfg.get("head_bias", False)), 1
    else:
        raise FormatError(f"{where}: missing head_size or head")

    rechannel = s.take(chans, in_size)
    layers = []
    for i in range(n):
        z = 2 * bott if modes[i] != "none" else bott
        conv_w, conv_b = _take_conv(s, z, chans, ks[i], True)
        layer = Layer(ks[i], dils[i], bott, modes[i], acts[i], secs[i], conv_w, conv_b, s.take(z, cond))
        if res_on:
            layer.res_w, layer.res_b = s.take(chans, bott), s.take(chans)
        if skip_on:
            layer.skip_w, layer.skip_b = s.take(skip_width, bott), s.take(skip_width)
        layers.append(layer)
    head_w, head_b = _take_conv(s, head_size, skip_width, head_k, head_bias)
    return LayerArray(rechannel, layers, head_w, head_b, head_d, skip_width), in_size, chans


def load_wavenet(cfg, weights, rate):
    if cfg.get("condition_dsp") is not None:
        raise FormatError("condition_dsp is not supported")
    if cfg.get("head") is not None:
        raise FormatError("the post-stack head is not supported")
    if cfg.get("in_channels", 1) != 1 or cfg.get("out_channels", 1) != 1:
        raise FormatError("only mono in and out is supported")
    if "head_scale" not in cfg:
        raise FormatError("config: missing head_scale")
    specs = cfg.get("layers")
    if not isinstance(specs, list) or not specs:
        raise FormatError("config.layers: not a non-empty list")
    s = Stream(weights)
    arrays = []
    width = 1  # what feeds the next array: the input, then each array's last residual
    for i, spec in enumerate(specs):
        arr, in_size, chans = _layer_array(spec, s, i, 1)
        if in_size != width:
            raise FormatError(f"layers[{i}]: input_size {in_size}, the previous array gives {width}")
        if arrays and arrays[-1].head_w.shape[0] != arr.skip_width:
            raise FormatError(f"layers[{i}]: head width {arr.skip_width}, "
                              f"the previous array's head gives {arrays[-1].head_w.shape[0]}")
        arrays.append(arr)
        width = chans
    if arrays[-1].head_w.shape[0] != 1:
        raise FormatError("the last layer array's head must give one channel")
    head_scale = float(s.take(1)[0])
    s.finish()
    return WaveNet(arrays, head_scale, rate)


def run_wavenet(m, x):
    c = x[None, :]
    inp = c
    seed = None
    for arr in m.arrays:
        h = arr.rechannel @ inp
        acc = np.zeros((arr.skip_width, x.size)) if seed is None else seed.copy()
        for L in arr.layers:
            z = causal_conv(L.conv_w, L.conv_b, h, L.dilation) + L.mixer @ c
            b = L.width
            if L.mode == "none":
                u = L.act(z)
            elif L.mode == "gated":
                u = L.act(z[:b]) * L.sec(z[b:])
            else:
                alpha = L.sec(z[b:])
                u = alpha * L.act(z[:b]) + (1.0 - alpha) * z[:b]
            acc += (L.skip_w @ u + L.skip_b[:, None]) if L.skip_w is not None else u
            if L.res_w is not None:
                h = h + L.res_w @ u + L.res_b[:, None]
        seed = causal_conv(arr.head_w, arr.head_b, acc, arr.head_dilation)
        inp = h
    return m.head_scale * seed[0]


# --- LSTM ---

@dataclass
class LSTMLayer:
    w: np.ndarray   # (4H, I + H): input columns then hidden columns
    b: np.ndarray
    h0: np.ndarray
    c0: np.ndarray


@dataclass
class LSTM:
    layers: list
    head_w: np.ndarray
    head_b: np.ndarray
    rate: float

    def prewarm_samples(self):
        # Half a second of the file's rate; a file without a rate gets a single sample.
        return int(0.5 * self.rate) if self.rate > 0 else 1


def load_lstm(cfg, weights, rate):
    try:
        inputs = _positive_int(cfg["input_size"], "input_size")
        hidden = _positive_int(cfg["hidden_size"], "hidden_size", 4096)
        count = _positive_int(cfg["num_layers"], "num_layers", 256)
    except KeyError as e:
        raise FormatError(f"config: missing {e.args[0]}") from None
    if inputs != 1 or cfg.get("in_channels", 1) != 1 or cfg.get("out_channels", 1) != 1:
        raise FormatError("only mono in and out is supported")
    s = Stream(weights)
    layers = []
    for i in range(count):
        width = inputs if i == 0 else hidden
        layers.append(LSTMLayer(s.take(4 * hidden, width + hidden), s.take(4 * hidden),
                                s.take(hidden), s.take(hidden)))
    head_w, head_b = s.take(1, hidden), s.take(1)
    s.finish()
    return LSTM(layers, head_w, head_b, rate)


def run_lstm(m, x):
    seq = x[None, :]
    for L in m.layers:
        hid = L.h0.size
        n_in = seq.shape[0]
        drive = L.w[:, :n_in] @ seq + L.b[:, None]  # the input's share of every gate, all at once
        w_h = L.w[:, n_in:]
        h, c = L.h0.copy(), L.c0.copy()
        out = np.empty((hid, x.size))
        for t in range(x.size):
            g = drive[:, t] + w_h @ h
            i_g, f_g = _sigmoid(g[:hid]), _sigmoid(g[hid:2 * hid])
            c = f_g * c + i_g * np.tanh(g[2 * hid:3 * hid])
            h = _sigmoid(g[3 * hid:]) * np.tanh(c)
            out[:, t] = h
        seq = out
    return (m.head_w @ seq + m.head_b[:, None])[0]


# --- Linear ---

@dataclass
class Linear:
    taps: np.ndarray  # tap j multiplies x[t - j]
    bias: float
    rate: float

    def prewarm_samples(self):
        return 0


def load_linear(cfg, weights, rate):
    if "receptive_field" not in cfg:
        raise FormatError("config: missing receptive_field")
    n = _positive_int(cfg["receptive_field"], "receptive_field")
    if cfg.get("in_channels", 1) != 1 or cfg.get("out_channels", 1) != 1:
        raise FormatError("only mono in and out is supported")
    s = Stream(weights)
    taps = s.take(n)
    bias = float(s.take(1)[0]) if cfg.get("bias", False) else 0.0
    s.finish()
    return Linear(taps, bias, rate)


def run_linear(m, x):
    return np.convolve(x, m.taps)[:x.size] + m.bias


# --- SlimmableContainer ---

@dataclass
class Container:
    bounds: list
    models: list
    rate: float

    def pick(self, size):
        for bound, model in zip(self.bounds, self.models):
            if size < bound:
                return model
        return self.models[-1]


def load_container(cfg, weights, rate):
    if weights:
        raise FormatError("weights: a container holds its weights in its sub-models")
    subs = cfg.get("submodels")
    if not isinstance(subs, list) or not subs:
        raise FormatError("config.submodels: not a non-empty list")
    bounds, models = [], []
    for i, sub in enumerate(subs):
        if not isinstance(sub, dict) or not isinstance(sub.get("max_value"), (int, float)) \
                or isinstance(sub.get("max_value"), bool) or "model" not in sub:
            raise FormatError(f"submodels[{i}]: needs max_value and model")
        if bounds and sub["max_value"] < bounds[-1]:
            raise FormatError("submodels: max_value not ascending")
        bounds.append(float(sub["max_value"]))
        models.append(_load(sub["model"], depth=1))
    if bounds[-1] < 1.0:
        raise FormatError("submodels: the last max_value is below 1")
    rates = {m.rate for m in models}
    if len(rates) > 1:
        raise FormatError("submodels: sample rates differ")
    return Container(bounds, models, models[0].rate if rate <= 0 else rate)


# --- files ---

LOADERS = {"WaveNet": load_wavenet, "LSTM": load_lstm, "Linear": load_linear,
           "SlimmableContainer": load_container}
REFUSED = ("ConvNet",)


def check_version(v):
    """Returns a warning text for a newer patch of the newest minor, raises when unreadable."""
    if not isinstance(v, str) or not re.fullmatch(r"\d+\.\d+\.\d+", v):
        raise FormatError(f"version {json.dumps(v)} is not X.Y.Z")
    parts = tuple(int(p) for p in v.split("."))
    if parts < OLDEST:
        raise FormatError(f"version {v} is older than this player reads")
    if parts[:2] > NEWEST[:2]:
        raise FormatError(f"version {v} is newer than this player reads")
    if parts > NEWEST:
        return f"version {v} is partially supported"
    return None


def _load(d, depth=0):
    if not isinstance(d, dict):
        raise FormatError("not a JSON object")
    for key in ("version", "architecture", "config", "weights"):
        if key not in d:
            raise FormatError(f"missing {key}")
    warning = check_version(d["version"])
    if warning and depth == 0:
        print(f"nam_ref: {warning}", file=sys.stderr)
    arch = d["architecture"]
    if arch not in LOADERS:
        raise FormatError(f'architecture {json.dumps(arch)} is not supported')
    if not isinstance(d["config"], dict):
        raise FormatError("config: not an object")
    rate = d.get("sample_rate")
    if rate is None:
        rate = -1.0
    elif isinstance(rate, bool) or not isinstance(rate, (int, float)) or not rate > 0:
        raise FormatError(f"sample_rate {json.dumps(rate)} is not a positive number")
    return LOADERS[arch](d["config"], d["weights"], float(rate))


def load(text):
    """Parses the text of a .nam file into a model; raises FormatError naming the fault."""
    try:
        d = json.loads(text)
    except (json.JSONDecodeError, RecursionError) as e:
        raise FormatError(f"not JSON: {e}") from None
    return _load(d)


def model_rate(model):
    """The rate the model plays at: its file's, 48 kHz when absent."""
    return model.rate if model.rate > 0 else 48000.0


RUNNERS = {WaveNet: run_wavenet, LSTM: run_lstm, Linear: run_linear}


def run(model, x, prewarm=True, size=1.0, prewarm_block=PREWARM_BLOCK):
    """Plays x (mono, at the model's rate) from a fresh load; returns float64 of the same length."""
    if isinstance(model, Container):
        model = model.pick(size)
    x = np.asarray(x, dtype=np.float64)
    lead = 0
    if prewarm:
        n = model.prewarm_samples()
        lead = -(-n // prewarm_block) * prewarm_block
    # Zeros fed before the signal are the pre-warm: the state they leave is the stateful player's.
    y = RUNNERS[type(model)](model, np.concatenate([np.zeros(lead), x]))
    return y[lead:]


# --- the test signal ---

def guitar_signal(seconds, rate, seed=29):
    """Plucked notes, one every 0.3 s, each ringing on under the next: an open-string-ish sweep
    E2..E4 and back, sounded as 1/k-weighted harmonics up to 12 kHz with a 1/5-of-the-string
    pluck comb, each harmonic decaying faster than the last (0.8 s / (1 + k/3) time constant),
    a 4 ms noise burst at each pick attack and a -66 dB noise floor. Peak scaled to 0.5."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    y = 1e-3 * rng.standard_normal(n) * 0.5
    notes = [40, 45, 50, 55, 59, 64, 59, 55, 50, 45]
    step = int(0.3 * rate)
    for j, start in enumerate(range(0, n, step)):
        f0 = 440.0 * 2.0 ** ((notes[j % len(notes)] - 69) / 12.0)
        t = np.arange(n - start) / rate
        vel = 0.6 + 0.4 * rng.random()
        note = np.zeros(t.size)
        k = 1
        while k * f0 < min(12000.0, 0.45 * rate):
            amp = vel * abs(math.sin(math.pi * k * 0.2)) / k
            note += amp * np.exp(-t * (1.0 + k / 3.0) / 0.8) * np.sin(2 * math.pi * k * f0 * t + rng.random() * 2 * math.pi)
            k += 1
        burst = min(t.size, int(0.004 * rate))
        note[:burst] += 0.3 * vel * rng.standard_normal(burst) * np.exp(-np.arange(burst) / (0.001 * rate))
        y[start:] += note
    return 0.5 * y / np.max(np.abs(y))


def main(argv=None):
    ap = argparse.ArgumentParser(description="Float64 reference player for .nam files.")
    ap.add_argument("paths", nargs="*", help="MODEL.nam IN.f32 OUT.f64")
    ap.add_argument("--no-prewarm", action="store_true")
    ap.add_argument("--size", type=float, default=1.0, help="container sub-model choice, 0..1")
    ap.add_argument("--prewarm-block", type=int, default=PREWARM_BLOCK,
                    help="pre-warm zeros go in whole blocks of this many samples")
    ap.add_argument("--signal", metavar="OUT.f32", help="write the guitar-like test signal")
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rate", type=float, default=48000.0)
    a = ap.parse_args(argv)
    if a.signal:
        guitar_signal(a.seconds, a.rate).astype("<f4").tofile(a.signal)
        return 0
    if len(a.paths) != 3:
        ap.error("needs MODEL.nam IN.f32 OUT.f64, or --signal OUT.f32")
    model_path, in_path, out_path = a.paths
    try:
        with open(model_path, encoding="utf-8") as f:
            model = load(f.read())
    except (OSError, UnicodeDecodeError, FormatError) as e:
        print(f"nam_ref: {model_path}: {e}", file=sys.stderr)
        return 2
    x = np.fromfile(in_path, dtype="<f4")
    run(model, x, prewarm=not a.no_prewarm, size=a.size,
        prewarm_block=max(1, a.prewarm_block)).astype("<f8").tofile(out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

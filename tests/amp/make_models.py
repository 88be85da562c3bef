#!/usr/bin/python3
"""Writes the generated .nam test models, one per case, and OUTDIR/cases.txt listing them.

    make_models.py OUTDIR

Weights are pseudo-random with a fixed seed, drawn tensor by tensor in the file's weight order
with a spread of 1/sqrt(fan-in), so every layer works in its useful range; the final output gain
(head_scale, the LSTM head, the FIR taps) is then set so the output on the guitar-like test signal
sits near -20 dBFS RMS. The weight count of each file is computed here from its config, apart from
the loader in nam_ref, so the two check each other.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nam_ref  # noqa: E402

TARGET_RMS = 0.1
CALIBRATION_S = 0.5

# --- weight layouts: a list of (count, spread) per tensor, in stream order ---


def _per_layer(v, n):
    return v if isinstance(v, list) else [v] * n


def wavenet_tensors(cfg):
    t = []
    for arr in cfg["layers"]:
        n = len(arr["dilations"])
        c, inp, cond = arr["channels"], arr["input_size"], arr["condition_size"]
        b = arr.get("bottleneck", c)
        ks = arr.get("kernel_sizes") or [arr["kernel_size"]] * n
        if "gating_mode" in arr:
            modes = _per_layer(arr["gating_mode"], n)
        else:
            modes = ["gated" if arr.get("gated") else "none"] * n
        res = (arr.get("layer1x1") or {}).get("active", True)
        h1 = arr.get("head1x1") or {}
        skip = h1["out_channels"] if h1.get("active") else b
        head = arr.get("head")
        if head:
            hs, hk, hb = head["out_channels"], head["kernel_size"], head["bias"]
        else:
            hs, hk, hb = arr["head_size"], 1, arr["head_bias"]
        t.append((c * inp, 1 / np.sqrt(inp)))                       # rechannel
        for i in range(n):
            z = 2 * b if modes[i] != "none" else b
            t += [(z * c * ks[i], 1 / np.sqrt(c * ks[i])), (z, 0.1)]  # dilated conv + bias
            t.append((z * cond, 1.0))                                 # input mixer
            if res:
                t += [(c * b, 0.5 / np.sqrt(b)), (c, 0.1)]
            if h1.get("active"):
                t += [(skip * b, 1 / np.sqrt(b)), (skip, 0.1)]
        t.append((hs * skip * hk, 1 / np.sqrt(skip * hk)))
        if hb:
            t.append((hs, 0.1))
    t.append((1, 0.0))  # head_scale, set by calibration
    return t


def lstm_tensors(cfg):
    h, t = cfg["hidden_size"], []
    for i in range(cfg["num_layers"]):
        inp = cfg["input_size"] if i == 0 else h
        # The single input column is driven harder than the recurrent ones, or the cell barely
        # hears a 0.5-peak signal.
        row = np.r_[np.full(inp, 2.0 / np.sqrt(inp)), np.full(h, 1 / np.sqrt(inp + h))]
        t += [(4 * h * (inp + h), np.tile(row, 4 * h)), (4 * h, 0.3), (h, 0.3), (h, 0.3)]
    return t + [(h, 1 / np.sqrt(h)), (1, 0.05)]


def linear_tensors(cfg):
    return [(cfg["receptive_field"], 1.0)] + ([(1, 0.01)] if cfg["bias"] else [])


TENSORS = {"WaveNet": wavenet_tensors, "LSTM": lstm_tensors, "Linear": linear_tensors}


def draw(rng, tensors):
    return np.concatenate([rng.standard_normal(n) * s for n, s in tensors])


def calibrate(d, signal):
    """Sets the output stage so the model plays signal at TARGET_RMS with its mean removed:
    the output is affine in the last bias and gain, so one run at unit gain gives both."""
    w = np.asarray(d["weights"])
    arch = d["architecture"]
    if arch == "WaveNet":
        last = d["config"]["layers"][-1]
        assert (last["head"]["bias"] if "head" in last else last["head_bias"]), "last head needs a bias"
        w[-1] = 1.0
    d["weights"] = w.tolist()
    y = nam_ref.run(nam_ref.load(json.dumps(d)), signal)
    gain = TARGET_RMS / np.std(y)
    if arch == "WaveNet":
        w[-2] -= np.mean(y)  # the last head's bias, just before head_scale
        w[-1] = gain
        d["config"]["head_scale"] = float(np.float32(gain))
    elif arch == "LSTM":
        w[-1] -= np.mean(y)
        w[-(d["config"]["hidden_size"] + 1):] *= gain
    else:
        w *= gain
    # Six significant digits keep files small; the players round to float32 alike.
    d["weights"] = [float(f"{v:.6g}") for v in w]


def model(rng, signal, arch, cfg, version="0.5.4", rate=48000, loudness=-20.0):
    d = {"version": version, "architecture": arch, "config": cfg}
    if version >= "0.5.1":
        d["metadata"] = {"loudness": loudness, "name": "generated test model"}
    d["weights"] = draw(rng, TENSORS[arch](cfg)).tolist()
    if rate is not None:
        d["sample_rate"] = rate
    calibrate(d, signal)
    return d


# --- WaveNet shapes ---

def arr(inp, ch, head_size, dils, k=3, act="Tanh", bias=False, **extra):
    a = {"input_size": inp, "condition_size": 1, "channels": ch, "kernel_size": k,
         "dilations": dils, "activation": act, "gated": False, "head_size": head_size, "head_bias": bias}
    a.update(extra)
    for key in ("kernel_sizes", "head", "gating_mode"):
        if key in extra:
            a.pop({"kernel_sizes": "kernel_size", "head": "head_size", "gating_mode": "gated"}[key], None)
            if key == "head":
                a.pop("head_bias", None)
    return a


def a1(ch, first, second):
    """An A1 preset: two Tanh arrays, kernel 3, head_scale 0.02 in the config."""
    return {"layers": [arr(1, ch, ch // 2, first), arr(ch, ch // 2, 1, second, bias=True)],
            "head": None, "head_scale": 0.02}


def one(**layer):
    """A single array ending in one channel."""
    a = arr(1, layer.pop("ch", 4), 1, layer.pop("dils", [1, 2, 4, 8]), bias=True, **layer)
    return {"layers": [a], "head": None, "head_scale": 0.02}


P10 = [2 ** i for i in range(10)]
P7 = [2 ** i for i in range(7)]
LONG13 = [128, 256, 512] + P10
A2_K = [6] * 14 + [15, 15] + [6] * 7
A2_D = [1, 3, 7, 17, 41, 101, 239] * 2 + [1, 13] + [1, 3, 7, 17, 41, 101, 239]
LEAKY = {"type": "LeakyReLU", "negative_slope": 0.01}
ALL_ACTS = ["Tanh", "Hardtanh", "Fasttanh", "ReLU", {"type": "LeakyReLU", "negative_slope": 0.05},
            {"type": "PReLU", "negative_slopes": [0.02, 0.1, 0.2, 0.3]}, "Sigmoid", "SiLU",
            "Hardswish", {"type": "LeakyHardtanh", "min_val": -0.5, "max_val": 0.8,
                          "min_slope": 0.05, "max_slope": 0.1}, "Softsign",
            {"type": "PReLU", "negative_slope": 0.2}]


def a2(ch):
    return {"layers": [arr(1, ch, 1, A2_D, act=[LEAKY] * 23, kernel_sizes=A2_K, bottleneck=ch,
                           layer1x1={"active": True, "groups": 1},
                           head={"out_channels": 1, "kernel_size": 16, "bias": True},
                           gating_mode=["none"] * 23)],
            "head": None, "head_scale": 0.01}


# name: (architecture, config, extra model() keywords)
CASES = {
    "a1_standard": ("WaveNet", a1(16, P10, P10), {}),
    "a1_lite": ("WaveNet", a1(12, P7, LONG13), {}),
    "a1_feather": ("WaveNet", a1(8, P7, LONG13), {}),
    "a1_nano": ("WaveNet", a1(4, P7, LONG13), {}),
    "wide32": ("WaveNet", {"layers": [arr(1, 32, 8, [1, 2, 4, 8]), arr(32, 8, 1, [16, 32], bias=True)],
                           "head": None, "head_scale": 0.02}, {}),
    "odd_widths": ("WaveNet", {"layers": [arr(1, 5, 3, [1, 3, 9]), arr(5, 3, 1, [2, 7], bias=True)],
                               "head": None, "head_scale": 0.02}, {}),
    "legacy_gated": ("WaveNet", {"layers": [arr(1, 6, 3, [1, 2, 4], gated=True),
                                            arr(6, 3, 1, [8, 16], gated=True, bias=True)],
                                 "head": None, "head_scale": 0.02}, {}),
    "bottleneck": ("WaveNet", one(ch=6, bottleneck=3), {"version": "0.6.0"}),
    "no_layer1x1": ("WaveNet", one(layer1x1={"active": False, "groups": 1}), {"version": "0.6.0"}),
    "head1x1": ("WaveNet", one(ch=4, bottleneck=5, head1x1={"active": True, "out_channels": 3, "groups": 1}),
                {"version": "0.6.0"}),
    "gated": ("WaveNet", one(gating_mode="gated", secondary_activation="Sigmoid"), {"version": "0.6.0"}),
    "blended": ("WaveNet", one(gating_mode="blended", secondary_activation="Hardtanh"), {"version": "0.6.0"}),
    "gating_per_layer": ("WaveNet", one(gating_mode=["none", "gated", "blended", "gated"],
                                        secondary_activation=[None, "SiLU", "Sigmoid", None]),
                         {"version": "0.6.0"}),
    "activations": ("WaveNet", one(dils=[1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31], act=ALL_ACTS),
                    {"version": "0.6.0"}),
    "kernel_sizes": ("WaveNet", one(kernel_sizes=[1, 2, 5, 4], act=LEAKY), {"version": "0.7.0"}),
    "array_head": ("WaveNet", one(head={"out_channels": 1, "kernel_size": 5, "bias": True, "head_dilation": 3}),
                   {"version": "0.7.0"}),
    "two_array_heads": ("WaveNet", {"layers": [
        arr(1, 4, 3, [1, 2, 4], head={"out_channels": 3, "kernel_size": 4, "bias": False},
            head1x1={"active": True, "out_channels": 2, "groups": 1}, bottleneck=2),
        arr(4, 3, 1, [1, 5], head={"out_channels": 1, "kernel_size": 3, "bias": True, "head_dilation": 2})],
        "head": None, "head_scale": 0.02}, {"version": "0.7.0"}),
    "a2_lite": ("WaveNet", a2(3), {"version": "0.7.0"}),
    "lstm_1x16": ("LSTM", {"input_size": 1, "hidden_size": 16, "num_layers": 1}, {}),
    "lstm_2x8": ("LSTM", {"input_size": 1, "hidden_size": 8, "num_layers": 2}, {}),
    "lstm_no_rate": ("LSTM", {"input_size": 1, "hidden_size": 4, "num_layers": 1},
                     {"version": "0.5.0", "rate": None}),
    "linear": ("Linear", {"receptive_field": 48, "bias": True}, {}),
    "linear_long": ("Linear", {"receptive_field": 300, "bias": False}, {}),
    "rate_44k1": ("WaveNet", one(), {"rate": 44100}),
    "v0_5_0": ("WaveNet", a1(4, [1, 2], [4, 8]), {"version": "0.5.0", "rate": None}),
    "v0_5_1": ("WaveNet", a1(4, [1, 2], [4, 8]), {"version": "0.5.1", "rate": None}),
    "v0_6_3": ("WaveNet", a1(4, [1, 2], [4, 8]), {"version": "0.6.3"}),
    "v0_7_2": ("WaveNet", a1(4, [1, 2], [4, 8]), {"version": "0.7.2"}),
}

# Containers hold other cases whole; size < max_value picks the entry.
CONTAINERS = {
    "container": [(0.5, "a2_lite", -24.0), (1.0, "a1_nano", -26.0)],
}


def main(argv):
    if len(argv) != 2:
        print("usage: make_models.py OUTDIR", file=sys.stderr)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    signal = nam_ref.guitar_signal(CALIBRATION_S, 48000)
    rng = np.random.default_rng(2029)
    models = {}
    for name, (arch, cfg, kw) in CASES.items():
        models[name] = model(rng, signal, arch, cfg, **kw)
    for name, entries in CONTAINERS.items():
        subs = []
        for bound, case, loudness in entries:
            sub = json.loads(json.dumps(models[case]))
            sub["version"] = "0.7.0"
            sub["metadata"]["loudness"] = loudness
            subs.append({"max_value": bound, "model": sub})
        models[name] = {"version": "0.7.0", "metadata": {"loudness": -25.0, "name": "generated container"},
                        "architecture": "SlimmableContainer", "config": {"submodels": subs},
                        "weights": [], "sample_rate": 48000}
    for name, d in models.items():
        with open(os.path.join(out, name + ".nam"), "w", encoding="utf-8") as f:
            json.dump(d, f, separators=(",", ":"))
    with open(os.path.join(out, "cases.txt"), "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n in models))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Checks of the float64 .nam reference against naive per-sample code, hand-worked values, the
figures the format's description gives, and the shared example files."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_models  # noqa: E402
import nam_ref  # noqa: E402

# Test inputs beside the repository, never in it; ORV_SHARED points elsewhere (e.g. from a worktree).
SHARED = os.path.join(os.environ.get("ORV_SHARED", os.path.join(HERE, "..", "..", "..", "shared")), "nam", "models")

# Both sides are float64 doing the same arithmetic in a different order: they agree to a few ulps
# of the output; 1e-12 is far above that and far below any wrong tap, gate half or weight slot.
TOL = 1e-12


def nam(arch, cfg, weights, version="0.7.0", rate=48000):
    d = {"version": version, "architecture": arch, "config": cfg, "weights": list(weights)}
    if rate is not None:
        d["sample_rate"] = rate
    return json.dumps(d)


def f32(values):
    return [float(np.float32(v)) for v in values]


# --- naive per-sample WaveNet: scalar loops over a weight cursor, every history kept whole ---

ACTS = {"Tanh": math.tanh, "Sigmoid": lambda v: 1 / (1 + math.exp(-v)),
        "Softsign": lambda v: v / (1 + abs(v)), "Hardtanh": lambda v: min(1.0, max(-1.0, v)),
        "Leaky0.1": lambda v: v if v >= 0 else 0.1 * v}


def naive_wavenet(arrays, weights, x):
    """arrays: dicts with inp, C, B, K[], d[], act[], mode[], sec[], res, skip (width or None),
    head (out, K, dilation, bias). Returns y for every sample of x, from zero histories."""
    pos = [0]

    def take(n):
        v = weights[pos[0]:pos[0] + n]
        pos[0] += n
        return v

    def mat(rows, cols):
        v = take(rows * cols)
        return [[v[r * cols + c] for c in range(cols)] for r in range(rows)]

    def conv(rows, cols, k):
        v = take(rows * cols * k)
        return [[[v[(r * cols + c) * k + j] for j in range(k)] for c in range(cols)] for r in range(rows)]

    for a in arrays:
        a["R"] = mat(a["C"], a["inp"])
        a["L"] = []
        for i in range(len(a["d"])):
            z = 2 * a["B"] if a["mode"][i] != "none" else a["B"]
            L = {"W": conv(z, a["C"], a["K"][i]), "b": take(z), "M": mat(z, 1)}
            if a["res"]:
                L["Lw"], L["Lb"] = mat(a["C"], a["B"]), take(a["C"])
            if a["skip"]:
                L["Sw"], L["Sb"] = mat(a["skip"], a["B"]), take(a["skip"])
            a["L"].append(L)
        out, hk, _, hb = a["head"]
        a["Hw"] = conv(out, a["skip"] or a["B"], hk)
        a["Hb"] = take(out) if hb else [0.0] * out
    scale = take(1)[0]
    assert pos[0] == len(weights)

    hist = {}  # (array, layer or "head") -> list over time of input vectors

    def past(key, t, lag, width):
        return hist[key][t - lag] if t - lag >= 0 else [0.0] * width

    y = []
    for t in range(len(x)):
        inp, seed = [x[t]], None
        for ai, a in enumerate(arrays):
            h = [sum(a["R"][r][c] * inp[c] for c in range(a["inp"])) for r in range(a["C"])]
            acc = list(seed) if seed else [0.0] * (a["skip"] or a["B"])
            for li, L in enumerate(a["L"]):
                hist.setdefault((ai, li), []).append(h)
                K, d, B = a["K"][li], a["d"][li], a["B"]
                z = []
                for r in range(len(L["b"])):
                    v = L["b"][r] + L["M"][r][0] * x[t]
                    for j in range(K):
                        col = past((ai, li), t, (K - 1 - j) * d, a["C"])
                        v += sum(L["W"][r][c][j] * col[c] for c in range(a["C"]))
                    z.append(v)
                act, sec, mode = ACTS[a["act"][li]], ACTS[a["sec"][li]], a["mode"][li]
                if mode == "none":
                    u = [act(v) for v in z]
                elif mode == "gated":
                    u = [act(z[r]) * sec(z[B + r]) for r in range(B)]
                else:
                    u = [sec(z[B + r]) * act(z[r]) + (1 - sec(z[B + r])) * z[r] for r in range(B)]
                if a["skip"]:
                    u_skip = [L["Sb"][r] + sum(L["Sw"][r][c] * u[c] for c in range(B)) for r in range(a["skip"])]
                else:
                    u_skip = u
                acc = [acc[r] + u_skip[r] for r in range(len(acc))]
                if a["res"]:
                    h = [h[r] + L["Lb"][r] + sum(L["Lw"][r][c] * u[c] for c in range(B)) for r in range(a["C"])]
            hist.setdefault((ai, "head"), []).append(acc)
            out, hk, hd, _ = a["head"]
            seed = []
            for r in range(out):
                v = a["Hb"][r]
                for j in range(hk):
                    col = past((ai, "head"), t, (hk - 1 - j) * hd, len(acc))
                    v += sum(a["Hw"][r][c][j] * col[c] for c in range(len(acc)))
                seed.append(v)
            inp = h
        y.append(scale * seed[0])
    return y


TINY_WAVENET = {"layers": [
    {"input_size": 1, "condition_size": 1, "channels": 3, "bottleneck": 2, "kernel_sizes": [2, 3],
     "dilations": [1, 2], "activation": ["Tanh", {"type": "LeakyReLU", "negative_slope": 0.1}],
     "gating_mode": ["gated", "blended"], "secondary_activation": [None, "Hardtanh"],
     "layer1x1": {"active": True, "groups": 1}, "head1x1": {"active": True, "out_channels": 2, "groups": 1},
     "head": {"out_channels": 2, "kernel_size": 2, "bias": True, "head_dilation": 2}},
    {"input_size": 3, "condition_size": 1, "channels": 2, "kernel_size": 2, "dilations": [3],
     "activation": "Softsign", "gated": False, "layer1x1": {"active": False}, "head_size": 1, "head_bias": True}],
    "head": None, "head_scale": 0.5}
TINY_ARRAYS = [
    {"inp": 1, "C": 3, "B": 2, "K": [2, 3], "d": [1, 2], "act": ["Tanh", "Leaky0.1"],
     "mode": ["gated", "blended"], "sec": ["Sigmoid", "Hardtanh"], "res": True, "skip": 2,
     "head": (2, 2, 2, True)},
    {"inp": 3, "C": 2, "B": 2, "K": [2], "d": [3], "act": ["Softsign"], "mode": ["none"],
     "sec": ["Sigmoid"], "res": False, "skip": None, "head": (1, 1, 1, True)}]


def tiny_weights(count, seed):
    return f32(np.random.default_rng(seed).standard_normal(count) * 0.7)


class TestWaveNet:
    def test_single_layer_matches_hand_formula(self):
        # One channel, one layer, K=2 at dilation 3: the whole model is
        # y[t] = s * (hw * tanh(w0*r*x[t-3] + w1*r*x[t] + b + m*x[t]) + hb).
        r, w0, w1, b, m, lw, lb, hw, hb, s = f32([0.9, -0.6, 1.3, 0.2, 0.4, 0.7, -0.1, 1.5, 0.05, 0.25])
        cfg = {"layers": [{"input_size": 1, "condition_size": 1, "channels": 1, "kernel_size": 2,
                           "dilations": [3], "activation": "Tanh", "gated": False, "head_size": 1,
                           "head_bias": True}], "head": None, "head_scale": 0.25}
        model = nam_ref.load(nam("WaveNet", cfg, [r, w0, w1, b, m, lw, lb, hw, hb, s], "0.5.0"))
        x = [0.5, -0.25, 0.125, 1.0, -0.75]
        y = nam_ref.run(model, x, prewarm=False)
        assert y[4] == pytest.approx(s * (hw * math.tanh(w0 * r * -0.25 + w1 * r * -0.75 + b + m * -0.75) + hb), abs=TOL)
        assert y[1] == pytest.approx(s * (hw * math.tanh(w1 * r * -0.25 + b + m * -0.25) + hb), abs=TOL)

    def test_tiny_two_arrays_match_naive_loops(self):
        # Gated and blended halves, head1x1, a bottleneck, a kernel-2 head at dilation 2 seeding
        # the second array, which has no layer1x1: every path of the layer equations at once.
        count = sum(n for n, _ in make_models.wavenet_tensors(TINY_WAVENET))
        w = tiny_weights(count, 7)
        model = nam_ref.load(nam("WaveNet", TINY_WAVENET, w))
        x = list(np.random.default_rng(3).uniform(-0.8, 0.8, 30))
        np.testing.assert_allclose(nam_ref.run(model, x, prewarm=False),
                                   naive_wavenet(json.loads(json.dumps(TINY_ARRAYS)), w, x), rtol=0, atol=TOL)
        # Receptive fields 1+4+2 and 3, plus one; whole 64-sample blocks of zeros lead the signal.
        assert model.prewarm_samples() == 11
        warm = naive_wavenet(json.loads(json.dumps(TINY_ARRAYS)), w, [0.0] * 64 + x[:5])
        assert nam_ref.run(model, x[:5])[4] == pytest.approx(warm[-1], abs=TOL)


# --- naive LSTM ---

def naive_lstm(hidden, layers, weights, x, lead):
    pos = 0
    state = []
    for li in range(layers):
        width = 1 + hidden if li == 0 else 2 * hidden
        W = [weights[pos + r * width:pos + (r + 1) * width] for r in range(4 * hidden)]
        pos += 4 * hidden * width
        b = weights[pos:pos + 4 * hidden]
        h = list(weights[pos + 4 * hidden:pos + 5 * hidden])
        c = list(weights[pos + 5 * hidden:pos + 6 * hidden])
        pos += 6 * hidden
        state.append((W, b, h, c))
    hw, hb = weights[pos:pos + hidden], weights[pos + hidden]
    assert pos + hidden + 1 == len(weights)
    sig = lambda v: 1 / (1 + math.exp(-v))  # noqa: E731
    y = []
    for v in [0.0] * lead + list(x):
        inp = [v]
        for W, b, h, c in state:
            g = [b[r] + sum(W[r][k] * (inp + h)[k] for k in range(len(W[r]))) for r in range(4 * hidden)]
            for j in range(hidden):
                c[j] = sig(g[hidden + j]) * c[j] + sig(g[j]) * math.tanh(g[2 * hidden + j])
            for j in range(hidden):
                h[j] = sig(g[3 * hidden + j]) * math.tanh(c[j])
            inp = list(h)
        y.append(hb + sum(hw[j] * inp[j] for j in range(hidden)))
    return y[lead:]


class TestLSTM:
    def test_one_cell_first_sample_by_hand(self):
        # Hidden 1 from its stored h0, c0: gates i, f, g, o in that order.
        wi, wf, wg, wo, ui, uf, ug, uo = f32([0.5, -0.4, 0.9, 0.3, 0.2, 0.7, -0.6, 0.1])
        bi, bf, bg, bo, h0, c0, hw, hb = f32([0.1, 0.6, -0.2, 0.05, 0.3, -0.5, 1.2, 0.01])
        weights = [wi, ui, wf, uf, wg, ug, wo, uo, bi, bf, bg, bo, h0, c0, hw, hb]
        model = nam_ref.load(nam("LSTM", {"input_size": 1, "hidden_size": 1, "num_layers": 1}, weights))
        x = 0.4
        sig = lambda v: 1 / (1 + math.exp(-v))  # noqa: E731
        c = sig(wf * x + uf * h0 + bf) * c0 + sig(wi * x + ui * h0 + bi) * math.tanh(wg * x + ug * h0 + bg)
        h = sig(wo * x + uo * h0 + bo) * math.tanh(c)
        assert nam_ref.run(model, [x], prewarm=False)[0] == pytest.approx(hw * h + hb, abs=TOL)

    @pytest.mark.parametrize("rate,lead", [(None, 64), (300, 192)])
    def test_two_layers_match_naive_loops(self, rate, lead):
        # Pre-warm: a single sample without a file rate, else half a second (150 here), both
        # rounded up to whole 64-sample blocks.
        cfg = {"input_size": 1, "hidden_size": 3, "num_layers": 2}
        w = tiny_weights(sum(n for n, _ in make_models.lstm_tensors(cfg)), 11)
        model = nam_ref.load(nam("LSTM", cfg, w, "0.5.0", rate))
        x = list(np.random.default_rng(5).uniform(-0.8, 0.8, 12))
        np.testing.assert_allclose(nam_ref.run(model, x), naive_lstm(3, 2, w, x, lead), rtol=0, atol=TOL)
        np.testing.assert_allclose(nam_ref.run(model, x, prewarm=False), naive_lstm(3, 2, w, x, 0), rtol=0, atol=TOL)


def test_linear_taps_by_hand():
    model = nam_ref.load(nam("Linear", {"receptive_field": 3, "bias": True}, [0.5, -0.25, 2.0, 0.125]))
    # Tap j multiplies x[t - j].
    assert list(nam_ref.run(model, [1.0, 2.0, 4.0])) == [0.625, 0.875, 3.625]


def test_container_picks_first_bound_above_size():
    lin = lambda g: json.loads(nam("Linear", {"receptive_field": 1, "bias": False}, [g]))  # noqa: E731
    cfg = {"submodels": [{"max_value": 0.5, "model": lin(1.0)}, {"max_value": 1.0, "model": lin(2.0)}]}
    model = nam_ref.load(nam("SlimmableContainer", cfg, []))
    for size, gain in [(0.0, 1.0), (0.49, 1.0), (0.5, 2.0), (0.99, 2.0), (1.0, 2.0)]:
        assert nam_ref.run(model, [1.0], size=size)[0] == gain, size


def test_activations_against_closed_forms():
    cases = [("Hardswish", 1.0, 4 / 6), ("Hardswish", -4.0, 0.0), ("SiLU", 1.0, 1 / (1 + math.exp(-1))),
             ("Softsign", 3.0, 0.75), ("Hardtanh", -2.0, -1.0), ("ReLU", -1.0, 0.0),
             ("LeakyReLU", -2.0, -0.02), ({"type": "LeakyReLU", "negative_slope": 0.2}, -2.0, -0.4),
             ({"type": "PReLU", "negative_slope": 0.3}, -1.0, -0.3),
             ({"type": "LeakyHardtanh", "min_val": -0.5, "max_val": 0.8, "min_slope": 0.05, "max_slope": 0.1},
              -1.0, -0.525),
             ({"type": "LeakyHardTanh", "min_val": -0.5, "max_val": 0.8, "min_slope": 0.05, "max_slope": 0.1},
              1.8, 0.9),
             ("Sigmoid", 0.0, 0.5), ("Tanh", 0.5, math.tanh(0.5))]
    for spec, x, want in cases:
        assert nam_ref.activation(spec)(np.array([[x]]))[0, 0] == pytest.approx(want, abs=1e-15), spec
    per_channel = nam_ref.activation({"type": "PReLU", "negative_slopes": [0.1, 0.2]}, 2)
    np.testing.assert_allclose(per_channel(np.array([[-1.0], [-1.0]])), [[-0.1], [-0.2]])
    # The rational fast tanh: slope 2.4555/2.4451 at 0, and the format's measured overshoot at 12
    # (1.00087; the formula as written gives 1.000885, hence the 2e-5 allowance).
    fast = nam_ref.activation("Fasttanh")
    assert fast(np.array([[1e-9]]))[0, 0] / 1e-9 == pytest.approx(2.4555 / 2.4451, rel=1e-9)
    assert fast(np.array([[12.0]]))[0, 0] == pytest.approx(1.00087, abs=2e-5)
    grid = np.linspace(-3, 3, 6001)[None, :]
    assert np.max(np.abs(fast(grid) - np.tanh(grid))) < 1e-3


@pytest.mark.parametrize("version,error", [
    ("0.5.0", None), ("0.5.4", None), ("0.6.0", None), ("0.7.0", None), ("0.7.3", None),
    ("0.4.9", "older"), ("0.8.0", "newer"), ("1.0.0", "newer"), ("0.5", "X.Y.Z"), ("v0.5.0", "X.Y.Z")])
def test_versions(version, error):
    text = nam("Linear", {"receptive_field": 1, "bias": False}, [1.0], version)
    if error is None:
        nam_ref.load(text)
    else:
        with pytest.raises(nam_ref.FormatError, match=error):
            nam_ref.load(text)


# --- weight counts: the generator's layouts against the format's worked totals ---

@pytest.mark.parametrize("cfg,count", [
    (make_models.a1(16, make_models.P10, make_models.P10), 13802),
    (make_models.a1(12, make_models.P7, make_models.LONG13), 6554),
    (make_models.a1(8, make_models.P7, make_models.LONG13), 3026),
    (make_models.a1(4, make_models.P7, make_models.LONG13), 842),
    ({"input_size": 1, "hidden_size": 16, "num_layers": 1}, 1201),
    ({"input_size": 1, "hidden_size": 8, "num_layers": 2}, 905)])
def test_weight_counts(cfg, count):
    layout = make_models.wavenet_tensors if "layers" in cfg else make_models.lstm_tensors
    assert sum(n for n, _ in layout(cfg)) == count
    arch = "WaveNet" if "layers" in cfg else "LSTM"
    nam_ref.load(nam(arch, cfg, [0.01] * count))
    with pytest.raises(nam_ref.FormatError, match=f"weights: {count - 1} numbers, the config needs {count}"):
        nam_ref.load(nam(arch, cfg, [0.01] * (count - 1)))


@pytest.mark.parametrize("change,error", [
    ({"conv_pre_film": {"active": True, "shift": True, "groups": 1}}, "FiLM"),
    ({"groups_input": 2}, "grouped"),
    ({"gating_mode": "fancy"}, "gating_mode"),
    ({"activation": "Swish"}, "Swish"),
    ({"layer1x1": {"active": False}, "bottleneck": 2}, "layer1x1"),
    ({"dilations": [1, 0]}, "dilations")])
def test_unsupported_or_inconsistent_arrays_are_refused_by_name(change, error):
    cfg = make_models.one(ch=4, dils=[1, 2])
    cfg["layers"][0].update(change)
    with pytest.raises(nam_ref.FormatError, match=error):
        nam_ref.load(nam("WaveNet", cfg, [0.01] * 200))


# --- the generated set ---

@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("models")
    assert make_models.main(["make_models.py", str(out)]) == 0
    return out


def test_generated_models_play_at_a_sensible_level(generated):
    # A stretch of signal other than the one the gains were set on: within 6 dB of the -20 dBFS
    # target and clear of full scale means no stage is saturated or dead.
    x = nam_ref.guitar_signal(0.5, 48000, seed=5)
    names = (generated / "cases.txt").read_text().split()
    assert len(names) == len(set(names)) and "container" in names
    for name in names:
        y = nam_ref.run(nam_ref.load((generated / f"{name}.nam").read_text()), x)
        rms = np.sqrt(np.mean(y * y))
        assert 0.05 < rms < 0.2 and np.max(np.abs(y)) < 1.0, (name, rms)


def test_command_line_round_trip(generated, tmp_path):
    script = os.path.join(HERE, "nam_ref.py")
    sig, out = tmp_path / "in.f32", tmp_path / "out.f64"
    subprocess.run([sys.executable, script, "--signal", str(sig), "--seconds", "0.1", "--rate", "48000"], check=True)
    x = np.fromfile(sig, dtype="<f4")
    assert x.size == 4800 and 0.45 < np.max(np.abs(x)) <= 0.5
    model = generated / "container.nam"
    subprocess.run([sys.executable, script, str(model), str(sig), str(out), "--size", "0.2"], check=True)
    want = nam_ref.run(nam_ref.load(model.read_text()), x.astype(np.float64), size=0.2)
    np.testing.assert_array_equal(np.fromfile(out, dtype="<f8"), want)
    bad = tmp_path / "bad.nam"
    bad.write_text(nam("Foo", {}, []))
    r = subprocess.run([sys.executable, script, str(bad), str(sig), str(out)], capture_output=True, text=True)
    assert r.returncode == 2 and 'architecture "Foo" is not supported' in r.stderr


# --- the shared example files ---

def shared(name):
    path = os.path.join(SHARED, name)
    if not os.path.exists(path):
        pytest.skip(f"{path} absent")
    with open(path, encoding="utf-8") as f:
        return nam_ref.load(f.read())


@pytest.mark.parametrize("name,sizes,prewarm", [
    ("wavenet.nam", [1.0], [23]),
    ("wavenet_a1_standard.nam", [1.0], [4093]),
    ("lstm.nam", [1.0], [24000]),
    ("A2.nam", [0.2, 1.0], [6347, 6347]),
    ("slimmable_container.nam", [0.1, 0.5, 1.0], [24000, 23, 4093])])
def test_shared_examples_play(name, sizes, prewarm):
    # Pre-warm counts are the format's figures (receptive field + 1; 0.5 s for an LSTM).
    model = shared(name)
    x = nam_ref.guitar_signal(0.25, 48000)
    outs = []
    for size, count in zip(sizes, prewarm):
        sub = model.pick(size) if isinstance(model, nam_ref.Container) else model
        assert sub.prewarm_samples() == count
        y = nam_ref.run(model, x, size=size)
        rms = np.sqrt(np.mean(y * y))
        assert np.all(np.isfinite(y)) and 1e-3 < rms < 0.5 and np.max(np.abs(y)) < 1.5, (size, rms)
        if isinstance(sub, nam_ref.WaveNet):
            # Pre-warmed on silence it stays put: the state is the settled one.
            quiet = nam_ref.run(model, np.zeros(64), size=size)
            assert np.ptp(quiet) < 1e-15
        outs.append(y)
    for a, b in zip(outs, outs[1:]):
        assert not np.allclose(a, b)  # each size plays a different sub-model


def test_shared_example_with_unsupported_features_is_refused():
    with pytest.raises(nam_ref.FormatError, match="condition_dsp"):
        shared("wavenet_a2_max.nam")

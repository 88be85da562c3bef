/* orv: real-time stereo multi-effect engine, plain C interface. */
#ifndef ORV_H
#define ORV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_API __attribute__((visibility("default")))

typedef struct Eng Eng; /* opaque to the host */

typedef enum ParamId {
    P_ON = 0,
    P_TIME,
    P_FB,
    P_MIX,
    P_MODE,
    P_WIDTH,
    P_HICUT,
    P_LOCUT,
    P_MODDEPTH,
    P_MODRATE,
    P_TRAILS,
    P_INGAIN,
    P_OUTGAIN,
    P_ROUTE,
    P_DRV_TYPE,
    P_DRV_AMT,
    P_DRV_TONE,
    P_DRV_LEVEL,
    P_MOD_TYPE,
    P_MOD_RATE,
    P_MOD_DEPTH,
    P_MOD_MIX,
    P_DLY_TYPE,
    P_REV_TYPE,
    P_REV_DECAY,
    P_REV_PRE,
    P_REV_DAMP,
    P_REV_MOD,
    P_REV_MIX,
    P_EQ_TYPE,
    P_EQ_LOW,
    P_EQ_LOWF,
    P_EQ_MID,
    P_EQ_MIDF,
    P_EQ_Q,
    P_EQ_HIGH,
    P_EQ_HIGHF,
    P_COUNT
} ParamId;

/* Slots beyond the 37 above, numbered on from P_COUNT: set through eng_set_params_n. At their
   defaults the engine sounds exactly as without them. */
typedef enum ParamExtId {
    P_DRV_QUALITY = P_COUNT, /* switch: drive and fuzz oversampled, without aliasing (adds latency) */
    P_GATE_THRESH,           /* noise gate opening level, dBFS; at the range's bottom the gate is off */
    P_GATE_RELEASE,          /* seconds the gate takes to fade closed */
    P_GATE_HOLD,             /* seconds the input must stay below the closing level before it fades */
    P_AMP_TYPE,              /* AmpType: the capture loaded with eng_load_amp plays */
    P_AMP_IN,                /* dB of gain before the capture */
    P_AMP_OUT,               /* dB of gain after it */
    P_AMP_NORM,              /* switch: a capture with a loudness plays at -18 dB on the trainer's test clip */
    P_AMP_SIZE,              /* 0 .. 1: a container capture's sub-model, smallest to largest */
    P_CAB_TYPE,              /* cabinet: CabType */
    P_CAB_MIX,               /* cabinet dry/wet, 0 .. 1 */
    P_CAB_LEVEL,             /* cabinet output level, dB */
    P_CAB_NORM,              /* switch: every response at one loudness (see eng_load_cab) */
    P_CAB_LOCUT,             /* cabinet low cut, Hz; off at the range's bottom */
    P_CAB_HICUT,             /* cabinet high cut, Hz; off at the range's top */
    P_ALL_COUNT
} ParamExtId;

typedef enum RouteMode { ROUTE_STEREO = 0, ROUTE_L = 1, ROUTE_R = 2, ROUTE_SUM = 3 } RouteMode;
typedef enum DelayMode { MODE_STEREO = 0, MODE_PINGPONG = 1, MODE_MONO = 2 } DelayMode;
typedef enum DriveType { DRV_OFF = 0, DRV_DRIVE = 1, DRV_FUZZ = 2, DRV_CRUSH = 3 } DriveType;
typedef enum ModType {
    MOD_OFF = 0,
    MOD_CHORUS = 1,
    MOD_PHASER = 2,
    MOD_TREMOLO = 3,
    MOD_PAN = 4,
    MOD_VIBRATO = 5
} ModType;
typedef enum DelayType { DLY_OFF = 0, DLY_DIGITAL = 1, DLY_TAPE = 2, DLY_ANALOG = 3 } DelayType;
typedef enum ReverbType { REV_OFF = 0, REV_ROOM = 1, REV_PLATE = 2, REV_HALL = 3 } ReverbType;
typedef enum AmpType { AMP_OFF = 0, AMP_CAPTURE = 1 } AmpType;
/* CAB_FILE plays the response given to eng_load_cab (none loaded: the signal passes as it is);
   the rest are the built-in cabinets. */
typedef enum CabType {
    CAB_OFF = 0,
    CAB_FILE = 1,
    CAB_OPEN_1X12 = 2,
    CAB_CLOSED_2X12 = 3,
    CAB_CLOSED_4X12 = 4,
    CAB_BASS_1X15 = 5,
    CAB_TYPE_COUNT
} CabType;

/* The parameter table: one entry per slot, in ParamId order. Every name, range and default a
   host shows comes from here; the ranges are the ones the engine applies, so a host that stays
   inside them hears every value it sends. */
typedef enum ParamKind {
    PK_SWITCH = 0, /* 0 off, 1 on */
    PK_ENUM = 1,   /* whole numbers 0 .. n_values - 1, named by values[] */
    PK_LINEAR = 2, /* continuous */
    PK_LOG = 3     /* continuous, best shown on a logarithmic scale */
} ParamKind;
typedef struct OrvParamInfo {
    const char *symbol;        /* slot name without P_, lower case: "rev_decay" */
    const char *label;         /* short knob label: "Reverb decay" */
    const char *unit;          /* "Hz", "dB", "s" or "" */
    float min, max, def;       /* def is eng_create's value, always within min .. max */
    int kind;                  /* ParamKind */
    int n_values;              /* names in values[]: switches and enumerations, else 0 */
    const char *const *values; /* value k is named values[k]; null when n_values is 0 */
    /* Where the slot acts (since version 9): "global" (on, trails), then in the chain's order
       "input", "gate", "drive", "amp", "cabinet", "modulation", "delay", "reverb", "equaliser", "output". A
       group's enumeration whose value 0 is named "off" switches the group. */
    const char *group;
} OrvParamInfo;
ORV_API int orv_param_count(void);                       /* P_ALL_COUNT */
ORV_API const OrvParamInfo *orv_param_info(int index);  /* null outside 0 .. P_ALL_COUNT - 1 */
/* 1 when the table accepts value for slot index: finite, within min .. max, and whole for a
   switch or enumeration; else 0 (also for an index with no slot). Every host that can refuse a
   value refuses what this refuses. */
ORV_API int orv_param_check(int index, float value);

/* Lifecycle and parameters. */
ORV_API Eng *eng_create(int sr, int block);          /* null on failure or sr <= 0 */
ORV_API void eng_destroy(Eng *g);                    /* null is a no-op */
ORV_API void eng_set_params(Eng *g, const float *p); /* copies P_COUNT floats */
/* Copies the first n slots, n held to 0 .. P_ALL_COUNT; the slots from n on keep their values.
   Like eng_set_params the vector takes effect as a whole at the next block; null is ignored. */
ORV_API void eng_set_params_n(Eng *g, const float *p, int n);
ORV_API void eng_clear(Eng *g);                      /* silences every ringing tail */
/* Back to a new engine's state with every memory silent, and parameters p (its first n slots;
   the rest, or all for a null p, at their defaults) in force from the first sample on, with no
   fade-in, glide or crossfade: for a host that renders from a known start (a plugin's activate,
   an offline render). eng_create's own start glides from the defaults instead. Returns 1, or 0
   with nothing changed while live I/O runs. */
ORV_API int eng_reset(Eng *g, const float *p, int n);
ORV_API int orv_version(void);

/* Amp captures. eng_load_amp takes the whole text of a .nam file (len bytes, at most 32 MiB),
   reads, checks and pre-warms it on the calling thread, and hands it to the audio thread, which
   crossfades to it at a block boundary. Returns 0, or -1 for a null engine, or -2 with err (if
   not null, err_len bytes, always terminated) naming the fault, the capture playing unchanged.
   A null text unloads: the stage fades to silence. Models put aside are freed on a host thread:
   at the next load, at eng_amp_collect, or at eng_destroy. */
ORV_API int eng_load_amp(Eng *g, const char *text, size_t len, char *err, size_t err_len);
ORV_API void eng_amp_collect(Eng *g);
/* A capture read, checked and pre-warmed once, to be played many times (a pedal's set list):
   eng_amp_prepare does eng_load_amp's slow part and keeps the result (null, with err, on the
   same faults); eng_amp_use hands a copy of it to the audio thread, which crossfades to it as
   after eng_load_amp, without parsing anything (0, or -1 for a null argument or no memory).
   Host threads only; free the handle with eng_amp_free once no eng_amp_use runs with it. */
typedef struct OrvAmp OrvAmp;
ORV_API OrvAmp *eng_amp_prepare(Eng *g, const char *text, size_t len, char *err, size_t err_len);
ORV_API int eng_amp_use(Eng *g, const OrvAmp *a);
ORV_API void eng_amp_free(OrvAmp *a);
/* The cabinet's impulse response, for cab_type CAB_FILE: frames interleaved frames of channels
   (1: both outputs from it; 2: left from left, right from right) at rate Hz (8000 .. 768000),
   at most 10 s long. Resampled to the engine's rate, its silent end trimmed and its loudness
   measured on the calling thread; the chain crossfades to it at a block boundary. A null ir
   unloads. Returns 0, or a CabError with a message in err (err_len bytes, may be null).
   cab_norm's loudness: the mean power gain over 100 Hz .. 5 kHz on a logarithmic frequency
   scale (equal weight per octave), brought to 0 dB. Also frees responses the chain let go. */
typedef enum CabError {
    CAB_ERR_EMPTY = -1,
    CAB_ERR_TOO_LONG = -2,
    CAB_ERR_NOT_FINITE = -3,
    CAB_ERR_CHANNELS = -4,
    CAB_ERR_RATE = -5,
    CAB_ERR_SILENT = -6,
    CAB_ERR_MEMORY = -7,
    CAB_ERR_ENGINE = -8
} CabError;
ORV_API int eng_load_cab(Eng *g, const float *ir, int frames, int channels, int rate, char *err, size_t err_len);

/* Synchronous processing: n interleaved stereo frames, at most 1024 per call;
   in and out may be the same buffer. */
ORV_API void eng_process(Eng *g, const float *in, float *out, int n);

/* Input ring: push captured input on one clock, pull processed output on another. */
ORV_API void eng_push_input(Eng *g, const float *x, int n); /* n interleaved frames, no lock */
ORV_API int eng_pull(Eng *g, float *out, int n);            /* 1 = read from the ring, 0 = silence */
ORV_API void eng_set_target(Eng *g, int frames);            /* wanted ring fill, frames */
/* The same with the time of the transfer, t in seconds on any clock the host uses for both
   (the calls above stamp with CLOCK_MONOTONIC). Only the smooth drift controller reads them. */
ORV_API void eng_push_input_at(Eng *g, const float *x, int n, double t);
ORV_API int eng_pull_at(Eng *g, float *out, int n, double t);
/* Drift controller, from the next pull on; the ratio carries over. 0 (default): reacts fast,
   the correction moves in steps as periods land. 1: smooth, the pitch stays steady. Other
   values are ignored. */
ORV_API void eng_set_drift_mode(Eng *g, int mode);

/* Slots of eng_status, in order, with the names bindings show them by. New slots are only ever
   appended. drv_latency: the drive's share of the latency, frames (0 unless drv_quality is on);
   gate: the noise gate's gain, 0 closed to 1 open (1 while the gate is off); latency: frames by
   which the output lags the input, every stage's share summed. It follows only the settings that
   cause it, never bypass, trails or a type: dry and bypassed signals are delayed to match.
   amp_latency: the amp stage's share (the rate conversion around a capture trained at another
   rate than the engine's; 0 otherwise). */
#define ORV_STATUS_SLOTS(X)                \
    X(STATUS_IN_PEAK_L, "in_peak_l")       \
    X(STATUS_IN_PEAK_R, "in_peak_r")       \
    X(STATUS_OUT_PEAK_L, "out_peak_l")     \
    X(STATUS_OUT_PEAK_R, "out_peak_r")     \
    X(STATUS_LOAD, "load")                 \
    X(STATUS_UNDERRUNS, "underruns")       \
    X(STATUS_CAP_XRUNS, "cap_xruns")       \
    X(STATUS_RING_UNDER, "ring_under")     \
    X(STATUS_RING_FILL, "ring_fill")       \
    X(STATUS_RATIO_PPM, "ratio_ppm")       \
    X(STATUS_CAP_OPEN, "cap_open")         \
    X(STATUS_PLAY_OPEN, "play_open")       \
    X(STATUS_RT_PLAY, "rt_play")           \
    X(STATUS_CAP_PERIOD, "cap_period")     \
    X(STATUS_PLAY_BUFFER, "play_buffer")   \
    X(STATUS_DELAY_TIME, "delay_time")     \
    X(STATUS_BLOCKS, "blocks")             \
    X(STATUS_CAP_RATE, "cap_rate")         \
    X(STATUS_RING_TARGET, "ring_target")   \
    X(STATUS_PRIMING, "priming")           \
    X(STATUS_CAP_CHANNELS, "cap_channels") \
    X(STATUS_RING_OVER, "ring_over")       \
    X(STATUS_PLAY_PERIOD, "play_period")   \
    X(STATUS_RT_CAP, "rt_cap")             \
    X(STATUS_CAP_FRAMES, "cap_frames")     \
    X(STATUS_CAP_READS, "cap_reads")       \
    X(STATUS_CAP_RAW_PEAK, "cap_raw_peak") \
    X(STATUS_CAP_BUFFER, "cap_buffer")     \
    X(STATUS_CAP_OPENS, "cap_opens")       \
    X(STATUS_RING_WRITTEN, "ring_written") \
    X(STATUS_NAN_RESETS, "nan_resets")     \
    X(STATUS_DELAY_SPILL, "delay_spill")   \
    X(STATUS_REVERB_SPILL, "reverb_spill") \
    X(STATUS_DRV_LATENCY, "drv_latency")   \
    X(STATUS_GATE, "gate")                 \
    X(STATUS_LATENCY, "latency")           \
    X(STATUS_AMP_LATENCY, "amp_latency")
#define ORV_STATUS_ID(id, name) id,
typedef enum StatusSlot { ORV_STATUS_SLOTS(ORV_STATUS_ID) STATUS_COUNT } StatusSlot;

/* Monitoring. */
ORV_API int eng_scope(Eng *g, int which, float *out, int n); /* which 0 input, else output */
ORV_API int eng_status(Eng *g, float *o, int max);           /* up to STATUS_COUNT values, slots named by StatusSlot */
ORV_API void eng_cap_level(Eng *g, float *o); /* o[3]: capture peak L, R, non-zero samples; then reset */

/* Live I/O on ALSA, loaded at run time. Device lists are PCM names separated by "\n", most
   preferred first: up to 255 characters for playback, 511 for capture. eng_start returns 1 when
   the threads run; 0 without ALSA, on a second start, a null play_devs or a block below 1. */
ORV_API int eng_start(Eng *g, const char *play_devs, const char *cap_devs, int frames);
ORV_API void eng_set_buffer(Eng *g, int frames);             /* playback buffer, frames */
ORV_API void eng_set_capture(Eng *g, const char *cap_devs); /* null = none; fades across the switch */
ORV_API void eng_set_cap_format(Eng *g, int fmt, int rate); /* ALSA format 2, 6, 10 or 32; 8-192 kHz */
ORV_API int eng_cap_format(Eng *g);                          /* open capture device's format, or 0 */

/* Live I/O as a JACK client instead (libjack.so.0, loaded at run time; PipeWire's JACK library
   too): ports in_1, in_2, out_1, out_2, the chain run on JACK's own thread at JACK's buffer size,
   no input ring, no drift correction, no latency beyond JACK's. name: the client's name, null or
   empty for "orv". links: null connects to the system's first capture and playback ports; else
   lines "own_port\tother_port" ("in_1\tsystem:capture_1\n...") to connect, empty for none.
   Returns 1 when the client runs; 0 without libjack or a server, on a second start, or while
   eng_start's threads run, with the reason in eng_error. Once running, a server that goes away
   is tried again every second and the connections it had are restored. While JACK's rate is
   not the engine's, the output is silent and eng_error says so (the host makes a new engine at
   the status slot cap_rate's rate). Status: play_open and cap_open while connected, play_buffer
   JACK's buffer size, cap_rate its rate, underruns its xruns, load its DSP load. */
ORV_API int eng_start_jack(Eng *g, const char *name, const char *links);
/* The JACK client's connections in eng_start_jack's form (the last seen while the server is
   away) into out, at most cap bytes with the terminator; returns the whole text's length. */
ORV_API int eng_jack_links(Eng *g, char *out, int cap);
/* "jack" or "alsa" once live I/O has started on it, else "". */
ORV_API const char *eng_backend(Eng *g);

/* Names of the devices last opened and the last error texts: pointers to the engine's own text
   buffers, valid for the engine's life. A device thread rewrites a text whenever it changes, so a
   kept pointer always shows the current one; a text read while it changes may mix the old and
   the new, but always ends within its buffer. */
ORV_API const char *eng_device(Eng *g);
ORV_API const char *eng_cap_device(Eng *g);
ORV_API const char *eng_error(Eng *g);
ORV_API const char *eng_cap_error(Eng *g);

#ifdef __cplusplus
}
#endif

#endif

// Writes the bundle's description from the parameter table and the factory presets:
// manifest.ttl, orv.ttl (ports) and presets.ttl. Usage: orv-ttl DIR BINARY
#include <algorithm>
#include <cstdio>
#include <string>

#include "orv_lv2.hpp"
#include "presets.hpp"

namespace {

// Every file of the bundle starts with these prefixes; the rdf prefix is not among them and is
// added only to orv.ttl, the one file whose scale points use rdf:value.
const char *PREFIXES = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                       "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                       "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                       "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                       "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                       "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                       "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                       "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                       "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
                       "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                       "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n"
                       "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
                       "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
                       "@prefix rsz: <http://lv2plug.in/ns/ext/resize-port#> .\n\n";

// A float as Turtle reads it back exactly, always with a decimal point (an xsd:decimal).
std::string num(float v) {
    char s[48];
    // Nine significant digits are enough for any float to read back as the same float; for example
    // 0.6f prints as 0.600000024.
    std::snprintf(s, sizeof s, "%.9g", (double)v);
    std::string t = s;
    // A plain integer such as "2" would be read as xsd:integer, so it becomes "2.0"; a value
    // already holding a point is kept as it is.
    if (t.find_first_of(".e") == std::string::npos) t += ".0";
    else if (t.find('e') != std::string::npos) {
        // The exponent form (for example "1e-05") would be read as xsd:double, so the value is
        // written again in fixed notation, "0.000010000".
        std::snprintf(s, sizeof s, "%.9f", (double)v);
        t = s;
    }
    return t;
}

// The value a host holds for a slot: the engine reads values below a slot's range as its
// minimum, so the description keeps within the range and means the same.
float held(int slot, float v) {
    const OrvParamInfo &e = *orv_param_info(slot);
    // Defaults and preset values pass through here, so every lv2:default and pset:value lies
    // within the lv2:minimum and lv2:maximum written for that port.
    return std::clamp(v, e.min, e.max);
}

// The manifest and presets.ttl both build their subjects here, so each preset's two entries name
// the same URI.
std::string preset_uri(const Preset &pr) { return orv_preset_uri(pr.name); }

const char *unit_of(const char *u) {
    std::string s = u;
    // Only these three units have a units: term; any other unit returns null, and control then
    // writes no units:unit line.
    if (s == "Hz") return "units:hz";
    if (s == "dB") return "units:db";
    if (s == "s") return "units:s";
    return nullptr;
}

void audio(FILE *f, int index, bool out, const char *symbol, const char *name) {
    // Writes only the body of a port block: the brackets and the "] , [" separators come from
    // main, and the last property has no " ;" so the caller's separator can follow it.
    std::fprintf(f, "    a lv2:AudioPort, lv2:%sPort ;\n    lv2:index %d ;\n    lv2:symbol \"%s\" ;\n    lv2:name \"%s\"\n",
                 out ? "Output" : "Input", index, symbol, name);
}

void control(FILE *f, int slot) {
    const OrvParamInfo &e = *orv_param_info(slot);
    // The index comes from param_port, so it matches the slot that connect_port assigns for the
    // same port number.
    std::fprintf(f, "    a lv2:InputPort, lv2:ControlPort ;\n    lv2:index %d ;\n    lv2:symbol \"%s\" ;\n"
                    "    lv2:name \"%s\" ;\n    lv2:default %s ;\n    lv2:minimum %s ;\n    lv2:maximum %s",
                 param_port(slot), e.symbol, e.label, num(held(slot, e.def)).c_str(), num(e.min).c_str(),
                 num(e.max).c_str());
    // Marks the on slot as the host's enable control, which is why presets leave it out.
    if (slot == P_ON) std::fprintf(f, " ;\n    lv2:designation lv2:enabled");
    if (e.kind == PK_SWITCH) std::fprintf(f, " ;\n    lv2:portProperty lv2:toggled");
    if (e.kind == PK_ENUM) std::fprintf(f, " ;\n    lv2:portProperty lv2:integer, lv2:enumeration");
    if (e.kind == PK_LOG) std::fprintf(f, " ;\n    lv2:portProperty pprops:logarithmic");
    if (const char *u = unit_of(e.unit)) std::fprintf(f, " ;\n    units:unit %s", u);
    // Scale points are numbered from 0 in the order of the slot's value names, so the label of
    // value k is values[k].
    for (int k = 0; k < e.n_values; k++)
        std::fprintf(f, " ;\n    lv2:scalePoint [ rdfs:label \"%s\" ; rdf:value %s ]", e.values[k], num((float)k).c_str());
    std::fprintf(f, "\n");
}

// The atom ports of the file properties: patch messages in, the answers out. Hosts without
// atom ports may leave them unconnected.
void atom_port(FILE *f, int index, bool out, const char *symbol, const char *name) {
    // Each atom port asks the host for at least ATOM_BUFFER_MIN bytes through the resize-port
    // property.
    std::fprintf(f, "    a lv2:%sPort, atom:AtomPort ;\n    atom:bufferType atom:Sequence ;\n    atom:supports patch:Message ;\n"
                    "    lv2:designation lv2:control ;\n    lv2:portProperty lv2:connectionOptional ;\n    lv2:index %d ;\n    lv2:symbol \"%s\" ;\n    lv2:name \"%s\" ;\n"
                    "    rsz:minimumSize %d\n",
                 out ? "Output" : "Input", index, symbol, name, ATOM_BUFFER_MIN);
}

// A file property: a path, for which hosts offer a file dialog; its comment names the types.
void file_property(FILE *f, const char *uri, const char *label, const char *comment) {
    // Starts a new subject after the plugin's closing " ."; the property is declared writable in
    // the plugin's patch:writable list.
    std::fprintf(f, "\n<%s>\n    a lv2:Parameter ;\n    rdfs:label \"%s\" ;\n    rdfs:comment \"%s\" ;\n"
                    "    rdfs:range atom:Path .\n",
                 uri, label, comment);
}

void meter(FILE *f, int index, const char *symbol, const char *name) {
    // Peak meters are declared with a range of 0 to 2.
    std::fprintf(f, "    a lv2:OutputPort, lv2:ControlPort ;\n    lv2:index %d ;\n    lv2:symbol \"%s\" ;\n"
                    "    lv2:name \"%s\" ;\n    lv2:minimum 0.0 ;\n    lv2:maximum 2.0\n",
                 index, symbol, name);
}

FILE *open(const std::string &dir, const char *name) {
    // Opens the file with "w", so an existing file is replaced; if it cannot be opened the program
    // prints the path and exits with status 1.
    FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "orv-ttl: cannot write %s/%s\n", dir.c_str(), name);
        std::exit(1);
    }
    return f;
}

} // namespace

int main(int argc, char **argv) {
    // Exit status: 2 for wrong usage, 1 for no factory presets or an unwritable file, 0 on
    // success.
    if (argc != 3) {
        std::fprintf(stderr, "usage: orv-ttl DIR BINARY\n");
        return 2;
    }
    std::string dir = argv[1], binary = argv[2];
    const std::vector<Preset> &presets = preset_factory();
    // With no presets nothing is written at all, and no message is printed.
    if (presets.empty()) return 1;

    FILE *m = open(dir, "manifest.ttl");
    std::fputs(PREFIXES, m);
    std::fprintf(m, "<%s>\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n    rdfs:seeAlso <orv.ttl> .\n", ORV_LV2_URI,
                 binary.c_str());
    // The manifest lists each preset only with its plugin and the file that holds its values.
    for (const Preset &pr : presets)
        std::fprintf(m, "\n<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    rdfs:seeAlso <presets.ttl> .\n",
                     preset_uri(pr).c_str(), ORV_LV2_URI);
    std::fclose(m);

    FILE *f = open(dir, "orv.ttl");
    std::fputs(PREFIXES, f);
    std::fputs("@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n\n", f);
    // The header ends by opening the first port's bracket; each later port is preceded by "  ] ,
    // [", and the last is closed by "  ] .".
    std::fprintf(f, "<%s>\n    a lv2:Plugin, lv2:DelayPlugin, doap:Project ;\n    doap:name \"orv\" ;\n"
                    "    doap:license <https://spdx.org/licenses/GPL-3.0-or-later> ;\n"
                    "    doap:maintainer [ a foaf:Person ; foaf:name \"The orv developers\" ] ;\n"
                    "    rdfs:comment \"Stereo guitar multi-effect: drive, amp captures and cabinet responses from "
                    "files, modulation, delay, reverb and equaliser; the bypass keeps the delay and reverb ringing when "
                    "trails are on.\" ;\n"
                    "    lv2:optionalFeature lv2:hardRTCapable, urid:map, work:schedule, log:log ;\n"
                    "    lv2:extensionData state:interface, work:interface ;\n"
                    "    patch:writable <%s>, <%s> ;\n    lv2:port [\n",
                 ORV_LV2_URI, ORV_LV2_AMP_FILE, ORV_LV2_CAB_FILE);
    audio(f, PORT_IN_L, false, "in_l", "Input left");
    std::fputs("  ] , [\n", f);
    audio(f, PORT_IN_R, false, "in_r", "Input right");
    std::fputs("  ] , [\n", f);
    audio(f, PORT_OUT_L, true, "out_l", "Output left");
    std::fputs("  ] , [\n", f);
    audio(f, PORT_OUT_R, true, "out_r", "Output right");
    // Ports are written in index order, matching the layout in orv_lv2.hpp: audio, the first
    // P_COUNT controls, the two meters, the remaining controls, the latency, then the two atom
    // ports.
    for (int i = 0; i < P_COUNT; i++) {
        std::fputs("  ] , [\n", f);
        control(f, i);
    }
    std::fputs("  ] , [\n", f);
    meter(f, PORT_IN_PEAK, "in_peak", "Input peak");
    std::fputs("  ] , [\n", f);
    meter(f, PORT_OUT_PEAK, "out_peak", "Output peak");
    for (int i = P_COUNT; i < P_ALL_COUNT; i++) {
        std::fputs("  ] , [\n", f);
        control(f, i);
    }
    // the latency's bound: the amp's rate conversion (under 1 ms: 768 frames at the top rate)
    // and the drive's oversampling (22 frames at most)
    std::fputs("  ] , [\n", f);
    // The latency port is reported as a whole number of frames from 0 to 1024.
    std::fprintf(f, "    a lv2:OutputPort, lv2:ControlPort ;\n    lv2:index %d ;\n    lv2:symbol \"latency\" ;\n"
                    "    lv2:name \"Latency\" ;\n    lv2:designation lv2:latency ;\n    lv2:portProperty lv2:reportsLatency, "
                    "lv2:integer ;\n    lv2:minimum 0.0 ;\n    lv2:maximum 1024.0 ;\n    units:unit units:frame\n",
                 PORT_LATENCY);
    std::fputs("  ] , [\n", f);
    atom_port(f, PORT_CONTROL, false, "control", "Control");
    std::fputs("  ] , [\n", f);
    atom_port(f, PORT_NOTIFY, true, "notify", "Notify");
    std::fputs("  ] .\n", f);
    // The two file properties follow the plugin block as subjects of their own.
    file_property(f, ORV_LV2_AMP_FILE, "Amp capture",
                  "A capture file (.nam) for the amp stage; it plays while amp_type is capture.");
    file_property(f, ORV_LV2_CAB_FILE, "Cabinet response",
                  "An impulse response file (.wav, .flac, .aiff, .ogg or any other format libsndfile reads), mono "
                  "or stereo, up to 10 s; it plays while cab_type is file.");
    std::fclose(f);

    FILE *p = open(dir, "presets.ttl");
    std::fputs(PREFIXES, p);
    for (const Preset &pr : presets) {
        // Each preset is one subject whose lv2:port list holds a symbol and a value for every slot
        // except the on slot.
        std::fprintf(p, "<%s>\n    a pset:Preset ;\n    lv2:appliesTo <%s> ;\n    rdfs:label \"%s\" ;\n    lv2:port",
                     preset_uri(pr).c_str(), ORV_LV2_URI, pr.name.c_str());
        // the enabled port is the host's bypass, not part of the sound: a preset leaves it be
        const char *sep = " ";
        for (int i = 0; i < P_ALL_COUNT; i++) {
            if (i == P_ON) continue;
            // The separator is a single space before the first entry and a comma with a newline
            // before each later one, so the list never begins with a comma; values are clamped
            // into range as the defaults are.
            std::fprintf(p, "%s[ lv2:symbol \"%s\" ; pset:value %s ]", sep, orv_param_info(i)->symbol,
                         num(held(i, pr.p[i])).c_str());
            sep = " ,\n       ";
        }
        std::fputs(" .\n\n", p);
    }
    std::fclose(p);
    return 0;
}

/*
 * Pure operations on PedalState and PresetBook: resetting the sound to the table's defaults,
 * applying slot changes, loading presets and walking the set list. Bypass lives in its own flag
 * and is folded into slot P_ON only when the engine vector is built, so loading a preset leaves it
 * alone. Changes to the sound or to the files mark the state modified only while a preset is
 * named. User presets stay sorted by name so book_put can binary-search them.
 */
#include "state.hpp"

#include <algorithm>

#include "names.hpp"
#include "values.hpp"

void state_init(PedalState &s) {
    s = PedalState{};
    s.p.resize(pedal_param_count());
    for (int i = 0; i < pedal_param_count(); i++) s.p[i] = pedal_param(i)->def;
}

void state_engine_vector(const PedalState &s, float mute_gain, std::vector<float> &out) {
    out = s.p;
    out[P_ON] = s.bypass ? 0.0f : 1.0f;
    out[P_OUTGAIN] *= mute_gain;
}

bool state_muting(const PedalState &s) { return s.tuner && s.mute; }

// Slot P_ON only toggles bypass (a value above 0.5 means on) and never marks the sound modified;
// other slots count only when the value actually differs. Slots are used as indices unchecked, as
// the header requires them already checked.
bool state_set(PedalState &s, const std::vector<std::pair<int, float>> &values) {
    bool changed = false, sound = false;
    for (auto [slot, v] : values) {
        if (slot == P_ON) {
            changed |= s.bypass != (v <= 0.5f);
            s.bypass = v <= 0.5f;
        } else if (s.p[slot] != v) {
            s.p[slot] = v;
            sound = true;
        }
    }
    // modified tracks drift from a named preset only; with no preset there is nothing to differ
    // from.
    if (sound && !s.preset.empty()) s.modified = true;
    return changed || sound;
}

bool preset_name_ok(const std::string &name, std::string *why) {
    std::string unused;
    if (!why) why = &unused;
    if (name.empty() || name.size() > 64 || name[0] == '.' || name.find('/') != std::string::npos) {
        *why = "1 to 64 bytes, no '/', not starting with '.'";
        return false;
    }
    std::string bad;
    if (!name_looks_plain(name, &bad)) {
        *why = "it holds " + bad;
        return false;
    }
    return true;
}

const SoundPreset *book_find(const PresetBook &b, const std::string &name) {
    for (const SoundPreset &pr : b.factory)
        if (pr.name == name) return &pr;
    for (const SoundPreset &pr : b.user)
        if (pr.name == name) return &pr;
    return nullptr;
}

bool book_is_factory(const PresetBook &b, const std::string &name) {
    return std::any_of(b.factory.begin(), b.factory.end(), [&](const SoundPreset &pr) { return pr.name == name; });
}

std::vector<std::string> book_setlist(const PresetBook &b) {
    // A written set list is used even when empty, so the player can choose an empty list.
    if (b.setlist_own) return b.setlist;
    std::vector<std::string> v;
    for (const SoundPreset &pr : b.factory) v.push_back(pr.name);
    // User presets that share a factory preset's name are skipped, so no name appears twice.
    for (const SoundPreset &pr : b.user)
        if (!book_is_factory(b, pr.name)) v.push_back(pr.name);
    return v;
}

void book_put(PresetBook &b, SoundPreset pr) {
    // The binary search relies on user staying sorted by name; an equal name is replaced in place,
    // so names stay unique.
    auto it = std::lower_bound(b.user.begin(), b.user.end(), pr.name,
                               [](const SoundPreset &a, const std::string &n) { return a.name < n; });
    if (it != b.user.end() && it->name == pr.name) *it = std::move(pr);
    else b.user.insert(it, std::move(pr));
}

bool book_remove(PresetBook &b, const std::string &name) {
    auto it = std::find_if(b.user.begin(), b.user.end(), [&](const SoundPreset &pr) { return pr.name == name; });
    if (it == b.user.end()) return false;
    b.user.erase(it);
    // Every occurrence leaves the set list, so it keeps no name that book_find cannot resolve.
    std::erase(b.setlist, name);
    return true;
}

bool book_rename(PresetBook &b, const std::string &from, const std::string &to) {
    auto it = std::find_if(b.user.begin(), b.user.end(), [&](const SoundPreset &pr) { return pr.name == from; });
    if (it == b.user.end()) return false;
    // Erased and put again rather than renamed in place, so the new name lands at its sorted
    // position; book_put replaces any user preset already named to.
    SoundPreset moved = std::move(*it);
    b.user.erase(it);
    moved.name = to;
    book_put(b, std::move(moved));
    std::replace(b.setlist.begin(), b.setlist.end(), from, to);
    return true;
}

bool state_set_file(PedalState &s, bool amp, const std::string &name) {
    std::string &f = amp ? s.amp : s.cab;
    if (f == name) return false;
    f = name;
    if (!s.preset.empty()) s.modified = true;
    return true;
}

// P_ON is skipped so bypass survives the load; when the preset's vector is shorter, the slots past
// its end keep their current values.
void state_load(PedalState &s, const SoundPreset &pr) {
    for (size_t i = 0; i < s.p.size() && i < pr.p.size(); i++)
        if (i != P_ON) s.p[i] = pr.p[i];
    s.amp = pr.amp;
    s.cab = pr.cab;
    s.preset = pr.name;
    s.modified = false;
}

std::string book_step(const PresetBook &b, const std::string &current, int step) {
    std::vector<std::string> list = book_setlist(b);
    if (list.empty()) return {};
    auto it = std::find(list.begin(), list.end(), current);
    const long n = (long)list.size();
    // From no preset, start just before the first (next gives index 0) or at the first (previous
    // wraps round to the last).
    long i = it == list.end() ? (step > 0 ? -1 : 0) : it - list.begin();
    // The double modulo keeps the index non-negative: with 3 names, i = 0 and step -1 give ((-1 %
    // 3) + 3) % 3 = 2, the last name.
    return list[(size_t)(((i + step) % n + n) % n)];
}

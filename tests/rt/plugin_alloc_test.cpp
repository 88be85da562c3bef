// The plugin's run allocates nothing once instantiated: odd frame counts, pieces split at 1024,
// control changes (a type change, bypass) and activate's clearing included; nor do the file
// properties' messages, their hand-over to the worker and the worker's replies.
#include <gtest/gtest.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "orv_lv2.hpp"

extern "C" const LV2_Descriptor *lv2_descriptor(uint32_t index);

TEST(Plugin, RunAllocatesNothing) {
    const LV2_Descriptor *d = lv2_descriptor(0);
    LV2_Handle h = d->instantiate(d, 48000, "", nullptr);
    ASSERT_TRUE(h);
    std::vector<float> l(3000), r(3000), ol(3000), orr(3000);
    for (size_t i = 0; i < l.size(); i++) l[i] = r[i] = 0.5f * std::sin(0.03f * (float)i);
    float ctl[PORT_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
    for (int k = PORT_PARAM0; k <= PORT_LATENCY; k++) d->connect_port(h, (uint32_t)k, &ctl[k]);
    d->connect_port(h, PORT_IN_L, l.data());
    d->connect_port(h, PORT_IN_R, r.data());
    d->connect_port(h, PORT_OUT_L, ol.data());
    d->connect_port(h, PORT_OUT_R, orr.data());
    d->run(h, 64); // the first run hands the ports' values over
    AllocCount a = allocations_in([&] {
        d->activate(h);
        for (uint32_t n : {1u, 7u, 128u, 1024u, 1025u, 3000u}) d->run(h, n);
        ctl[PORT_PARAM0 + P_REV_TYPE] = REV_HALL;
        ctl[PORT_PARAM0 + P_DRV_TYPE] = DRV_FUZZ;
        d->run(h, 512);
        ctl[PORT_PARAM0 + P_ON] = 0;
        for (int b = 0; b < 20; b++) d->run(h, 256);
    });
    EXPECT_EQ(a.calls, 0u);
    EXPECT_GT(ctl[PORT_OUT_PEAK], 0.0f);
    d->cleanup(h);
}

namespace {

std::map<std::string, LV2_URID> ids;
LV2_URID map_uri(LV2_URID_Map_Handle, const char *uri) {
    auto it = ids.find(uri);
    return it != ids.end() ? it->second : ids[uri] = (LV2_URID)ids.size() + 1;
}

// The host's side of the worker: requests kept in a fixed buffer, as a real-time host's ring would.
struct Scheduled {
    uint8_t last[8192];
    uint32_t size = 0, count = 0;
};
LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void *data) {
    Scheduled *s = static_cast<Scheduled *>(h);
    if (size > sizeof s->last) return LV2_WORKER_ERR_NO_SPACE;
    std::memcpy(s->last, data, size);
    s->size = size;
    s->count++;
    return LV2_WORKER_SUCCESS;
}

} // namespace

TEST(Plugin, FileMessagesAllocateNothing) {
    const LV2_Descriptor *d = lv2_descriptor(0);
    LV2_URID_Map map{nullptr, map_uri};
    Scheduled sched;
    LV2_Worker_Schedule ws{&sched, schedule};
    LV2_Feature mf{LV2_URID__map, &map}, wf{LV2_WORKER__schedule, &ws};
    const LV2_Feature *features[] = {&mf, &wf, nullptr};
    LV2_Handle h = d->instantiate(d, 48000, "", features);
    ASSERT_TRUE(h);
    const auto *work = static_cast<const LV2_Worker_Interface *>(d->extension_data(LV2_WORKER__interface));
    ASSERT_TRUE(work);
    std::vector<float> l(256, 0.1f), r(256, 0.1f), ol(256), orr(256);
    float ctl[PORT_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
    for (int k = PORT_PARAM0; k <= PORT_LATENCY; k++) d->connect_port(h, (uint32_t)k, &ctl[k]);
    alignas(8) static uint8_t control[ATOM_BUFFER_MIN], notify[ATOM_BUFFER_MIN];
    d->connect_port(h, PORT_IN_L, l.data());
    d->connect_port(h, PORT_IN_R, r.data());
    d->connect_port(h, PORT_OUT_L, ol.data());
    d->connect_port(h, PORT_OUT_R, orr.data());
    d->connect_port(h, PORT_CONTROL, control);
    d->connect_port(h, PORT_NOTIFY, notify);
    const std::string path = "/somewhere/" + std::string(3000, 'p') + ".nam";
    const LV2_URID set = map_uri(nullptr, LV2_PATCH__Set), get = map_uri(nullptr, LV2_PATCH__Get),
                   property = map_uri(nullptr, LV2_PATCH__property), value_key = map_uri(nullptr, LV2_PATCH__value),
                   amp_file = map_uri(nullptr, ORV_LV2_AMP_FILE);
    LV2_Atom_Forge f;
    lv2_atom_forge_init(&f, &map); // maps its URIs: not in the counted part
    // both messages at once, or an empty sequence
    auto fill = [&](bool messages) {
        lv2_atom_forge_set_buffer(&f, control, sizeof control);
        LV2_Atom_Forge_Frame seq, obj;
        lv2_atom_forge_sequence_head(&f, &seq, 0);
        if (messages) {
            lv2_atom_forge_frame_time(&f, 0);
            lv2_atom_forge_object(&f, &obj, 0, set);
            lv2_atom_forge_key(&f, property);
            lv2_atom_forge_urid(&f, amp_file);
            lv2_atom_forge_key(&f, value_key);
            lv2_atom_forge_path(&f, path.c_str(), (uint32_t)path.size());
            lv2_atom_forge_pop(&f, &obj);
            lv2_atom_forge_frame_time(&f, 0);
            lv2_atom_forge_object(&f, &obj, 0, get);
            lv2_atom_forge_pop(&f, &obj);
        }
        lv2_atom_forge_pop(&f, &seq);
        auto *n = reinterpret_cast<LV2_Atom_Sequence *>(notify);
        n->atom.type = 0;
        n->atom.size = sizeof notify - sizeof(LV2_Atom);
    };
    fill(false);
    d->run(h, 64);
    AllocCount a = allocations_in([&] {
        fill(true);
        d->run(h, 256);
        // the worker's reply as it would come back: the request's path now plays
        uint32_t head[3];
        std::memcpy(head, sched.last, sizeof head);
        head[1] = 1;
        std::memcpy(sched.last, head, sizeof head);
        work->work_response(h, sched.size, sched.last);
        fill(false);
        d->run(h, 256);
    });
    // the answer names the path
    std::string answered;
    const auto *n = reinterpret_cast<const LV2_Atom_Sequence *>(notify);
    LV2_ATOM_SEQUENCE_FOREACH(n, ev) {
        const LV2_Atom *value = nullptr;
        lv2_atom_object_get(reinterpret_cast<const LV2_Atom_Object *>(&ev->body), value_key, &value, 0);
        if (value) answered = static_cast<const char *>(LV2_ATOM_BODY_CONST(value));
    }
    EXPECT_EQ(answered, path);
    AllocCount b = allocations_in([&] {
        for (int k = 0; k < 100; k++) d->run(h, 256); // past the time the replaced capture is freed
    });
    EXPECT_EQ(a.calls, 0u);
    EXPECT_EQ(b.calls, 0u);
    EXPECT_EQ(sched.count, 2u); // the load, then the freeing of what it replaced
    d->cleanup(h);
}

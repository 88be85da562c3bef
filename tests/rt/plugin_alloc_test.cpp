// The plugin's run allocates nothing once instantiated: odd frame counts, pieces split at 1024,
// control changes (a type change, bypass) and activate's clearing included.
#include <gtest/gtest.h>
#include <lv2/core/lv2.h>

#include <cmath>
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
    for (int k = PORT_PARAM0; k < PORT_COUNT; k++) d->connect_port(h, (uint32_t)k, &ctl[k]);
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

// Zones text through the zone parser, then through encoder set-up in
// constant-QP and bit-rate mode with two tiny pictures when the parser
// accepts the text (open refuses what the parser refuses: running it for
// those would only slow the search tenfold). A text the parser accepts
// must give valid, disjoint zones that print back to a text the parser
// reads as the same zones.
#include <cmath>
#include <cstdio>
#include <string>

#include "encoder/zones.h"
#include "tests/fuzz/fuzz_quiet_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text((const char *)data, size);  // cut at the first NUL, as a C string is
    vorq_encoder *h = fuzz::quiet_encoder();
    vorq_zone *zones = nullptr;
    const int count = zones_parse(h, text.c_str(), &zones);
    if (count < 0 && zones) abort();
    if (count > 0) {
        if (zones_validate(h, zones, count, 0)) abort();
        std::string again;
        for (int i = 0; i < count; i++) {
            const vorq_zone &z = zones[i];
            if (z.start < 0 || z.end < z.start) abort();
            if (z.force_qp ? z.qp < 0 || z.qp > 51 : !(std::isfinite(z.bitrate_factor) && z.bitrate_factor > 0))
                abort();
            for (int j = 0; j < i; j++)
                if (zones[j].start <= z.end && z.start <= zones[j].end) abort();
            if (zones_find(zones, count, z.start) != &z || zones_find(zones, count, z.end) != &z) abort();
            char item[96];
            if (z.force_qp)
                snprintf(item, sizeof(item), "%s%d,%d,q=%d", i ? "/" : "", z.start, z.end, z.qp);
            else
                snprintf(item, sizeof(item), "%s%d,%d,b=%.9g", i ? "/" : "", z.start, z.end,
                         (double)z.bitrate_factor);
            again += item;
        }
        vorq_zone *back = nullptr;
        if (zones_parse(h, again.c_str(), &back) != count) abort();
        for (int i = 0; i < count; i++)
            if (back[i].start != zones[i].start || back[i].end != zones[i].end ||
                back[i].force_qp != zones[i].force_qp ||
                (zones[i].force_qp ? back[i].qp != zones[i].qp : back[i].bitrate_factor != zones[i].bitrate_factor))
                abort();
        vorq_free(back);
    }
    vorq_free(zones);

    for (int mode = 0; mode < 2 && count >= 0; mode++) {
        vorq_params p;
        vorq_param_default(&p);
        p.log_callback = fuzz::quiet_log;
        p.log_level = VORQ_LOG_DEBUG;
        p.width = 32;
        p.height = 16;
        p.bframes = 1;
        p.zones = text.c_str();
        if (mode) {
            p.use_bitrate = 1;
            p.bitrate = 100;
        }
        fuzz::encode_pictures(&p, 2);
    }
    return 0;
}

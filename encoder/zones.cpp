// Zones: the text parser and the checks shared with the library's list.
#include "encoder/zones.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

namespace {

// A cursor over one item, [s, end). The caller's text is never modified:
// items are delimited by pointers, not by writing terminators into it.
struct cursor {
    // Moves past what was read. A failed read leaves it in place except for skipped spaces, so
    // another form can be tried from there.
    const char *s;
    // One past the item: the position of the "/" or of the text's terminator.
    const char *end;
    void skip_space() {
        while (s < end && isspace((unsigned char)*s)) s++;
    }
    bool literal(const char *lit) {
        skip_space();
        const size_t n = strlen(lit);
        // The length is compared first so that memcmp never reads beyond the item.
        if ((size_t)(end - s) < n || memcmp(s, lit, n)) return false;
        s += n;
        return true;
    }
    // A decimal integer with an optional sign that fits an int.
    bool integer(int *v) {
        skip_space();
        const char *p = s;
        bool neg = false;
        if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
        if (p >= end || !isdigit((unsigned char)*p)) return false;
        long long x = 0;
        for (; p < end && isdigit((unsigned char)*p); p++) {
            x = x * 10 + (*p - '0');
            // Stopping here keeps x far from overflow however many digits follow. The limit is one
            // above INT_MAX so that -2147483648 still gets through; the same digits without a
            // minus are refused by the range check below.
            if (x > (long long)INT_MAX + 1) return false;
        }
        if (neg) x = -x;
        if (x > INT_MAX || x < INT_MIN) return false;
        *v = (int)x;
        s = p;
        return true;
    }
    // A real number as strtod reads it (nan and inf included: the checks
    // name them), bounded to the item.
    bool real(double *v) {
        skip_space();
        // strtod needs a terminated string and knows nothing of end, so it works on a copy; the
        // distance it read is then applied to s.
        const std::string text(s, end);
        char *stop;
        errno = 0;
        const double d = strtod(text.c_str(), &stop);
        if (stop == text.c_str()) return false;
        *v = d;
        s += stop - text.c_str();
        return true;
    }
    bool at_end() {
        skip_space();
        return s == end;
    }
};

// Reads "0,9,b=0.5" as start 0, end 9, factor 0.5. On failure *z may be partly filled and must be
// dropped. Only the form is checked here; ranges are left to zones_validate.
bool parse_item(const char *begin, const char *end, vorq_zone *z) {
    cursor c{begin, end};
    *z = vorq_zone{};
    if (!c.integer(&z->start) || !c.literal(",") || !c.integer(&z->end) || !c.literal(",")) return false;
    if (c.literal("q=")) {
        z->force_qp = 1;
        z->bitrate_factor = 1;
        return c.integer(&z->qp) && c.at_end();
    }
    // force_qp stays 0 from the clearing above, which is what makes zones_validate check the
    // factor.
    if (c.literal("b=")) {
        double f;
        if (!c.real(&f) || !c.at_end()) return false;
        // Out of float range becomes inf, below it 0: both are then refused.
        z->bitrate_factor = std::isnan(f) ? NAN : fabs(f) > FLT_MAX ? (float)copysign(INFINITY, f) : (float)f;
        return true;
    }
    return false;
}

}  // namespace

// ret is only ever set to -1, so the loop goes on and reports every bad record in one run.
// Overlaps are looked for only once all records are valid, because that test relies on start <=
// end.
int zones_validate(vorq_encoder *h, const vorq_zone *zones, int count, int frame_total) {
    int ret = 0;
    for (int i = 0; i < count; i++) {
        const vorq_zone &z = zones[i];
        if (z.start < 0 || z.end < z.start) {
            vorq_log(h, VORQ_LOG_ERROR, "invalid zone: start=%d end=%d\n", z.start, z.end);
            ret = -1;
        }
        if (z.force_qp && (z.qp < 0 || z.qp > 51)) {
            vorq_log(h, VORQ_LOG_ERROR, "invalid zone: qp=%d\n", z.qp);
            ret = -1;
        }
        if (!z.force_qp && !(std::isfinite(z.bitrate_factor) && z.bitrate_factor > 0)) {
            vorq_log(h, VORQ_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", (double)z.bitrate_factor);
            ret = -1;
        }
        // Pictures count from 0: with a frame_total of 30 the last is 29, and a zone starting at
        // 30 draws the warning. ret is left alone, so the zone is kept.
        if (ret == 0 && frame_total > 0 && z.start >= frame_total)
            vorq_log(h, VORQ_LOG_WARNING, "zone %d,%d starts after the last picture (%d) and never applies\n",
                     z.start, z.end, frame_total - 1);
    }
    if (ret) return ret;
    // Overlaps: sorted by start, each zone must end before the next begins.
    std::vector<int> order((size_t)count);
    // Indices are sorted instead of records: the caller's array is const, and the message below
    // needs each zone's place in the list.
    for (int i = 0; i < count; i++) order[(size_t)i] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return zones[a].start != zones[b].start ? zones[a].start < zones[b].start : a < b;
    });
    // Comparing neighbours is enough, as ends also rise along a sorted list without overlaps. Ends
    // are inclusive: 0,9 followed by 9,20 shares picture 9 and is refused, while 10,20 passes.
    for (size_t k = 1; k < order.size(); k++) {
        const vorq_zone &a = zones[order[k - 1]], &b = zones[order[k]];
        if (b.start <= a.end) {
            // Names the zone listed later as the one that overlaps: for "10,20" followed by "0,12"
            // the message says 0,12 overlaps 10,20, though 0,12 sorts first.
            const vorq_zone &first = order[k - 1] < order[k] ? a : b, &second = order[k - 1] < order[k] ? b : a;
            vorq_log(h, VORQ_LOG_ERROR, "invalid zones: %d,%d overlaps %d,%d\n", second.start, second.end,
                     first.start, first.end);
            return -1;
        }
    }
    return 0;
}

int zones_parse(vorq_encoder *h, const char *text, vorq_zone **zones) {
    *zones = nullptr;
    if (!text || !*text) return 0;
    std::vector<vorq_zone> list;
    int ret = 0;
    // Goes on after a bad item so that each one is reported. A trailing "/" leaves an empty last
    // item, which parse_item refuses.
    for (const char *item = text;;) {
        const char *slash = strchr(item, '/');
        const char *end = slash ? slash : item + strlen(item);
        vorq_zone z;
        if (parse_item(item, end, &z)) {
            list.push_back(z);
        } else {
            vorq_log(h, VORQ_LOG_ERROR, "invalid zone: \"%s\"\n", std::string(item, end).c_str());
            ret = -1;
        }
        if (!slash) break;
        item = slash + 1;
    }
    // The 0 stands for an unknown length and turns off the warning about late zones; zones_init
    // repeats the check when it knows the total.
    if (ret || zones_validate(h, list.data(), (int)list.size(), 0)) return -1;
    vorq_zone *out = (vorq_zone *)vorq_malloc(list.size() * sizeof(vorq_zone));
    if (!out) {
        vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the zones\n");
        return -1;
    }
    memcpy(out, list.data(), list.size() * sizeof(vorq_zone));
    *zones = out;
    return (int)list.size();
}

int zones_init(vorq_encoder *h, const vorq_params *p, vorq_zone **zones) {
    *zones = nullptr;
    int count;
    vorq_zone *list;
    if (p->zone_count < 0) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid zone_count %d\n", p->zone_count);
        return -1;
    }
    // A list takes precedence: with a positive zone_count the text in p->zones is not looked at.
    if (p->zone_count > 0) {
        if (!p->zone_list) {
            vorq_log(h, VORQ_LOG_ERROR, "zone_count is %d but zone_list is empty\n", p->zone_count);
            return -1;
        }
        if (zones_validate(h, p->zone_list, p->zone_count, p->frame_total)) return -1;
        list = (vorq_zone *)vorq_malloc((size_t)p->zone_count * sizeof(vorq_zone));
        if (!list) {
            vorq_log(h, VORQ_LOG_ERROR, "cannot allocate the zones\n");
            return -1;
        }
        memcpy(list, p->zone_list, (size_t)p->zone_count * sizeof(vorq_zone));
        count = p->zone_count;
    } else {
        count = zones_parse(h, p->zones, &list);
        // Covers both no zones and a failure; *zones is still null in either case.
        if (count <= 0) return count;
        // Parsing checked the records already; only the range is left.
        if (p->frame_total > 0) zones_validate(h, list, count, p->frame_total);
    }
    // The library's caller may pass any nonzero force_qp. It is reduced to 0 or 1 in the copy,
    // never in the caller's own list.
    for (int i = 0; i < count; i++) list[i].force_qp = !!list[i].force_qp;
    *zones = list;
    return count;
}

// Both ends are inclusive. A count of 0 returns null without touching zones, so the null array of
// an empty setup is accepted. On a list that was not validated, the last matching zone would win.
const vorq_zone *zones_find(const vorq_zone *zones, int count, int frame) {
    for (int i = count - 1; i >= 0; i--)
        if (zones[i].start <= frame && frame <= zones[i].end) return &zones[i];
    return nullptr;
}

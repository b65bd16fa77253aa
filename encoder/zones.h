// Zones: ranges of pictures whose quantiser is fixed or whose bit rate is
// scaled. The text form (option --zones) is a "/"-separated list of items
// "start,end,q=QP" or "start,end,b=FACTOR", start and end inclusive picture
// numbers; the library's zone_list carries the same records (vorq_zone).
#pragma once

#include "core/common.h"

// Parses `text` into a new array of zones (vorq_malloc; free with vorq_free).
// The caller's text is only read. Every item must be exactly
// "start,end,q=QP" or "start,end,b=FACTOR" (spaces around the numbers are
// allowed); anything else gives "invalid zone: \"%s\"\n" with the item.
// The records are then checked as zones_validate does.
// Returns the zone count (> 0) with *zones set, or -1 with messages at error
// level and *zones null. A null or empty text gives 0 zones (*zones null).
int zones_parse(vorq_encoder *h, const char *text, vorq_zone **zones);

// Checks records, from the text or the caller's zone_list:
// - 0 <= start <= end ("invalid zone: start=%d end=%d\n");
// - a QP zone's QP within 0..51 ("invalid zone: qp=%d\n");
// - a bit-rate zone's factor finite and > 0 ("invalid zone: bitrate_factor=%f\n");
// - no two zones share a picture ("invalid zones: %d-%d overlaps %d-%d\n").
// A zone that starts after the last picture (frame_total > 0, the number of
// pictures to code; 0 when unknown) can never apply: it is reported as a
// warning and kept. Returns 0, or -1 after messages at error level.
int zones_validate(vorq_encoder *h, const vorq_zone *zones, int count, int frame_total);

// The zones rate control runs with: p->zone_list (when p->zone_count > 0)
// copied and validated, else p->zones parsed; a negative zone_count, or a
// positive one without a list, is refused. Returns the count (0 for none)
// with *zones a new array (null for none; free with vorq_free), or -1.
int zones_init(vorq_encoder *h, const vorq_params *p, vorq_zone **zones);

// The zone that covers picture `frame`, or null. Zones do not overlap
// once validated, so at most one matches.
const vorq_zone *zones_find(const vorq_zone *zones, int count, int frame);

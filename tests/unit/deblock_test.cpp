// Deblocking filter: the threshold tables, the vector edge filters against the
// plain ones, the boundary strengths on hand-made cases, and the picture filter
// against a per-sample implementation of H.264 clause 8.7.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/deblock.h"
#include "core/tables.h"
#include "core/cpu.h"
#include "core/frame.h"
#include "core/macroblock.h"

namespace {

// ---------------------------------------------------------------------------
// Tables

// The shared tables sit beside the source tree, or beside the folder of
// worktrees that holds it.
std::vector<std::vector<int>> shared_table(const std::string &name) {
    // Collects the integers of the non-blank lines that do not start with '#', one row per line.
    // If neither path opens, the first getline fails and the result is empty, which the caller
    // takes as "not present".
    std::vector<std::vector<int>> rows;
    std::ifstream f(std::string(VORQ_SOURCE_DIR) + "/../shared/h264-tables/" + name);
    // A successful open clears the failure state left by the first attempt, so the read loop below
    // works for either location.
    if (!f) f.open(std::string(VORQ_SOURCE_DIR) + "/../../shared/h264-tables/" + name);
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::vector<int> row;
        // Reading stops at the first token that is not an integer, so trailing text on a line is
        // dropped. A line that yields no number adds no row.
        for (int v; ss >> v;) row.push_back(v);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

TEST(Deblock, ThresholdTablesMatchTheTranscriptions) {
    auto db = shared_table("deblock_tables.txt");
    auto cq = shared_table("chroma_qp.txt");
    // A missing table skips the test instead of failing it, since the tables live outside the
    // source tree. The size checks that follow must come before the rows are indexed.
    if (db.empty() || cq.empty()) GTEST_SKIP() << "shared H.264 tables not present";
    ASSERT_EQ(db.size(), 52u);
    ASSERT_EQ(cq.size(), 52u);
    for (int i = 0; i < 52; i++) {
        ASSERT_EQ(db[i].size(), 6u);
        EXPECT_EQ(db[i][0], i);
        EXPECT_EQ(deblock_alpha_table[i], db[i][1]) << "alpha " << i;
        EXPECT_EQ(deblock_beta_table[i], db[i][2]) << "beta " << i;
        // The columns of a row are the index, alpha, beta and then tc0 for strengths 1 to 3.
        // Strength 1 is thus file column 3 but table column 0.
        for (int bs = 1; bs <= 3; bs++) EXPECT_EQ(deblock_tc0_table[i][bs - 1], db[i][2 + bs]) << "tc0 " << i << " bS " << bs;
        EXPECT_EQ(chroma_qp_table[i], cq[i][1]) << "QPc " << i;
    }
}

// ---------------------------------------------------------------------------
// Vector variants against the plain definitions

struct slot_info {
    // Identifies one entry of deblock_table: luma and intra choose among the four function arrays,
    // and dir chooses the element. The name is used in failure messages.
    const char *name;
    bool luma, intra;
    int dir;  // table index: 0 horizontal edge, 1 vertical edge
};
// The order is shared with the switch in the vector test, which reaches the same pointers by
// subtracting 0, 2, 4 or 6 from the slot number. Reordering one without the other would compare
// one pair of functions and call another.
const slot_info slots[8] = {
    {"deblock_luma[0]", true, false, 0},        {"deblock_luma[1]", true, false, 1},
    {"deblock_chroma[0]", false, false, 0},     {"deblock_chroma[1]", false, false, 1},
    {"deblock_luma_intra[0]", true, true, 0},   {"deblock_luma_intra[1]", true, true, 1},
    {"deblock_chroma_intra[0]", false, true, 0}, {"deblock_chroma_intra[1]", false, true, 1},
};

// The four conditions exclude one another, so exactly one filter runs per call. The intra filters
// take no tc, so those slots ignore it. pix is the first sample on the q side of the edge.
void call_slot(const deblock_table &t, int s, pixel *pix, intptr_t stride, int alpha, int beta, const int8_t tc[4]) {
    const slot_info &si = slots[s];
    if (si.luma && !si.intra) t.deblock_luma[si.dir](pix, stride, alpha, beta, tc);
    if (!si.luma && !si.intra) t.deblock_chroma[si.dir](pix, stride, alpha, beta, tc);
    if (si.luma && si.intra) t.deblock_luma_intra[si.dir](pix, stride, alpha, beta);
    if (!si.luma && si.intra) t.deblock_chroma_intra[si.dir](pix, stride, alpha, beta);
}

// A 32x32 area around an edge at (16, 16): samples of one of several kinds,
// most of them close enough across the edge for the filter to act.
void fill_area(std::mt19937 &rng, pixel *buf, int kind) {
    // The base is any sample value, the step lies in -20 to 20 and the noise amplitude in 1 to 6.
    // These are drawn even for the kinds that ignore them.
    const int base = (int)(rng() % 256), step = (int)(rng() % 41) - 20, noise = 1 + (int)(rng() % 6);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            int v;
            switch (kind) {
            case 0: v = (int)(rng() % 256); break;                      // noise
            case 1: v = (rng() & 1) ? 255 : 0; break;                    // extremes
            case 2: v = (x >= 16 || y >= 16 ? 255 : 250) - (int)(rng() % 3); break;  // near 255
            case 3: v = (x >= 16 || y >= 16 ? 0 : 5) + (int)(rng() % 3); break;      // near 0
            default:
                // The inequality of the two tests raises two opposite quadrants by the step. From
                // (16, 16) onwards, a vertical edge and a horizontal edge therefore both meet it,
                // so one area serves both directions.
                v = base + ((x >= 16) != (y >= 16) ? step : 0) + (int)(rng() % (2 * noise + 1)) - noise;
            }
            // The default kind can run from 0 - 20 - 6 = -26 to 255 + 20 + 6 = 281, so values must
            // be clipped before they are stored.
            buf[y * 32 + x] = clip_pixel(v);
        }
}

TEST(Deblock, VectorVariantsMatchThePlainDefinitions) {
    deblock_table ref;
    // With no CPU flags the table holds the plain functions, which are the reference for both flag
    // sets below.
    deblock_init(0, &ref);
    // SSE2 is also tried without AVX2, because a slot that has both variants would otherwise have
    // its SSE2 one go untested.
    const unsigned flag_sets[] = {VORQ_CPU_SSE2, VORQ_CPU_SSE2 | VORQ_CPU_AVX2};
    std::mt19937 rng(1234);
    int compared = 0;
    for (unsigned flags : flag_sets) {
        deblock_table vec;
        deblock_init(flags, &vec);
        for (int s = 0; s < 8; s++) {
            // The function pointers are converted to void pointers only to be compared. Equal
            // pointers mean both tables hold the same function, and running it against itself
            // would prove nothing.
            const void *a = nullptr, *b = nullptr;
            switch (s) {
            case 0: case 1: a = (const void *)ref.deblock_luma[s]; b = (const void *)vec.deblock_luma[s]; break;
            case 2: case 3: a = (const void *)ref.deblock_chroma[s - 2]; b = (const void *)vec.deblock_chroma[s - 2]; break;
            case 4: case 5: a = (const void *)ref.deblock_luma_intra[s - 4]; b = (const void *)vec.deblock_luma_intra[s - 4]; break;
            default: a = (const void *)ref.deblock_chroma_intra[s - 6]; b = (const void *)vec.deblock_chroma_intra[s - 6];
            }
            if (a == b) continue;  // no variant for this slot on this machine
            compared++;
            for (int iter = 0; iter < 4000; iter++) {
                pixel buf_ref[32 * 32], buf_new[32 * 32];
                fill_area(rng, buf_ref, iter % 8);
                // Both buffers start from the same bytes and are compared in full afterwards, so a
                // vector filter that touches samples beyond the edge's own reach is caught too.
                memcpy(buf_new, buf_ref, sizeof(buf_ref));
                int alpha, beta;
                switch (iter % 5) {
                case 0: alpha = 255; beta = 18; break;  // the largest thresholds
                // Arbitrary thresholds include pairs that the tables do not contain. The default
                // case draws table entries 16 to 51 independently for alpha and beta; lower
                // entries are 0 and would filter nothing.
                case 1: alpha = (int)(rng() % 256); beta = (int)(rng() % 256); break;
                default:
                    alpha = deblock_alpha_table[16 + rng() % 36];
                    beta = deblock_beta_table[16 + rng() % 36];
                }
                int8_t tc[4];
                // The draw gives -1 to 26. Mixing -1 with other values makes the four segments of
                // one edge behave differently, and the next two lines force at least one -1, or 25
                // in all four.
                for (int k = 0; k < 4; k++) tc[k] = (int8_t)((int)(rng() % 28) - 1);
                if (iter % 7 == 0) tc[rng() % 4] = -1;
                if (iter % 11 == 0) tc[0] = tc[1] = tc[2] = tc[3] = 25;
                // Sample (16, 16) is q0 of the first line. It leaves 16 samples on the p side and
                // 16 on the q side in either direction.
                call_slot(ref, s, buf_ref + 16 * 32 + 16, 32, alpha, beta, tc);
                call_slot(vec, s, buf_new + 16 * 32 + 16, 32, alpha, beta, tc);
                for (int i = 0; i < 32 * 32; i++)
                    if (buf_ref[i] != buf_new[i]) {
                        // Positions are reported relative to q0: element 527 is x 15 - 16 = -1 and
                        // y 16 - 16 = 0, which is p0 of the first line. FAIL also leaves the test,
                        // so just the first difference is shown.
                        FAIL() << slots[s].name << " cpu 0x" << std::hex << flags << std::dec << " iteration " << iter
                               << ": first difference at x " << i % 32 - 16 << " y " << i / 32 - 16 << " (plain "
                               << (int)buf_ref[i] << ", vector " << (int)buf_new[i] << ")";
                    }
            }
        }
    }
    if (!compared) GTEST_SKIP() << "no vector variant runs on this machine";
}

// ---------------------------------------------------------------------------
// A per-sample implementation of clause 8.7, kept apart from the library's
// structure: every sample line finds its own boundary strength from the
// positions of p0 and q0.

struct mb_data {
    // The test's own description of a macroblock, in plain raster order. The reference filter
    // reads it directly, while make_picture converts it to the layout the library uses, so a
    // mistake in one path is not copied into the other.
    int type = MB_I4x4;
    int qp = 26;
    bool transform_8x8 = false;
    bool coded4x4[16] = {};  // by 4x4 block at raster position (x4 + 4 y4)
    bool coded8x8[4] = {};   // by 8x8 block in raster order, with the 8x8 transform
    int ref[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};  // by 8x8 block, -1 unused
    // Indexed by list, block and component, with 0 horizontal and 1 vertical, in quarter samples.
    int mv[2][16][2] = {};   // by 4x4 raster position
};

// A picture with its macroblocks and samples. The planes are held by value and origin() is
// computed from the current vector, so a copy can be filtered without disturbing the original. The
// tests rely on this to keep input, expected and actual pictures apart.
struct test_picture {
    int mb_width = 1, mb_height = 1;
    int list_count = 0;
    int alpha_offset = 0, beta_offset = 0, chroma_qp_offset = 0;
    bool slice_edges_off = false;
    // First macroblock address of each slice, in ascending order and starting with 0. slice_of
    // depends on both.
    std::vector<int> slice_first_mb{0};
    std::vector<mb_data> mbs;
    int stride[3] = {0, 0, 0};
    std::vector<pixel> plane[3];  // with 2 spare rows above and below
    pixel *origin(int i) { return plane[i].data() + 2 * stride[i]; }
};

// Takes the last slice that starts at or before the macroblock. With starts {0, 4, 9}, macroblock
// 6 is in slice 1. Where two starts are equal the later one wins and the earlier slice is empty.
int slice_of(const test_picture &t, int mb_xy) {
    int s = 0;
    for (size_t i = 0; i < t.slice_first_mb.size(); i++)
        if (t.slice_first_mb[i] <= mb_xy) s = (int)i;
    return s;
}

// Filters the planes of the picture it refers to in place, so callers hand it a copy. run() walks
// the edges, strength() decides each line from its two samples, and filter_line() applies the
// result.
struct reference_filter {
    test_picture &t;
    // Counts luma lines per strength, including strength 0, so a test can show that its pictures
    // reached the different cases. Chroma lines are not counted.
    long bs_count[5] = {};

    // Takes picture coordinates in luma samples, as do the helpers below; chroma positions have to
    // be doubled first.
    const mb_data &mb_at(int x, int y) const { return t.mbs[(y / 16) * t.mb_width + x / 16]; }
    static bool intra(const mb_data &m) {
        return m.type == MB_I4x4 || m.type == MB_I8x8 || m.type == MB_I16x16 || m.type == MB_IPCM;
    }
    static bool coded(const mb_data &m, int x, int y) {
        // At sample (13, 6) the block is bx = 3, by = 1: raster entry 7 of the 4x4 flags, or entry
        // 1 of the 8x8 flags when the macroblock uses the 8x8 transform.
        const int bx = (x % 16) / 4, by = (y % 16) / 4;
        return m.transform_8x8 ? m.coded8x8[(by / 2) * 2 + bx / 2] : m.coded4x4[by * 4 + bx];
    }
    // Reference pictures as identities: index r of list 0 is picture r, of
    // list 1 picture 100 + r (the lists share no picture).
    static int used_motion(const mb_data &m, int x, int y, int pic[2], int mv[2][2]) {
        // Packs the used lists to the front and returns how many there are. A block that uses list
        // 1 alone, with index 0, returns 1 with pic[0] = 100; entries past the count are left
        // unset and must not be read.
        const int bx = (x % 16) / 4, by = (y % 16) / 4, b8 = (by / 2) * 2 + bx / 2;
        int n = 0;
        for (int l = 0; l < 2; l++)
            if (m.ref[l][b8] >= 0) {
                pic[n] = 100 * l + m.ref[l][b8];
                mv[n][0] = m.mv[l][by * 4 + bx][0];
                mv[n][1] = m.mv[l][by * 4 + bx][1];
                n++;
            }
        return n;
    }
    // Four quarter samples make one whole sample, and reaching that distance in either component
    // is enough.
    static bool far(const int a[2], const int b[2]) { return abs(a[0] - b[0]) >= 4 || abs(a[1] - b[1]) >= 4; }

    // Clause 8.7.2.1 for the luma samples p0 at (xp, yp) and q0 at (xq, yq).
    int strength(int xp, int yp, int xq, int yq, bool mb_edge) const {
        const mb_data &p = mb_at(xp, yp), &q = mb_at(xq, yq);
        // The tests run from the strongest condition down, and the first match decides. Intra on
        // either side outranks coefficients, which outrank motion. Strength 4 is limited to
        // macroblock edges.
        if (intra(p) || intra(q)) return mb_edge ? 4 : 3;
        if (coded(p, xp, yp) || coded(q, xq, yq)) return 2;
        int pic_p[2], pic_q[2], mv_p[2][2], mv_q[2][2];
        const int np = used_motion(p, xp, yp, pic_p, mv_p), nq = used_motion(q, xq, yq, pic_q, mv_q);
        // A different number of vectors gives 1 without looking at them. Past this line both
        // counts are equal, and inter blocks must use at least one list for the comparisons below
        // to have data.
        if (np != nq) return 1;
        if (np == 1) return pic_p[0] != pic_q[0] || far(mv_p[0], mv_q[0]) ? 1 : 0;
        // Two pictures each: the same set, vectors compared picture by picture.
        if (pic_p[0] == pic_q[0] && pic_p[1] == pic_q[1]) return far(mv_p[0], mv_q[0]) || far(mv_p[1], mv_q[1]) ? 1 : 0;
        if (pic_p[0] == pic_q[1] && pic_p[1] == pic_q[0]) return far(mv_p[0], mv_q[1]) || far(mv_p[1], mv_q[0]) ? 1 : 0;
        return 1;
    }

    // I_PCM samples are stored unquantised, so the macroblock counts as QP 0 whatever its qp field
    // says.
    static int qp_y(const mb_data &m) { return m.type == MB_IPCM ? 0 : m.qp; }
    // The chroma QP is derived for each side on its own and averaged later in filter_line.
    // Averaging the luma QPs first could give another value, because the table is not linear. The
    // clip keeps the index within its 52 entries.
    int qp_c(const mb_data &m) const { return chroma_qp_table[clip3(qp_y(m) + t.chroma_qp_offset, 0, 51)]; }

    // Clauses 8.7.2.2 to 8.7.2.4 on one line of samples: s[k * step] for k =
    // -4..3, q0 at k = 0.
    void filter_line(pixel *s, intptr_t step, int bs, int qp_p, int qp_q, bool chroma) {
        if (bs == 0) return;
        int p[4], q[4];
        for (int i = 0; i < 4; i++) {
            p[i] = s[-(i + 1) * step];
            q[i] = chroma && i > 1 ? 0 : s[i * step];
        }
        // Chroma filtering works from two samples on each side. The outer ones are set to 0, and
        // the chroma branches below do not use them.
        if (chroma) p[2] = p[3] = 0;
        // The average rounds up, so QPs 26 and 27 give 27. The two offsets are added separately,
        // so alpha and beta may come from different table rows.
        const int qp_av = (qp_p + qp_q + 1) >> 1;
        const int index_a = clip3(qp_av + t.alpha_offset, 0, 51), index_b = clip3(qp_av + t.beta_offset, 0, 51);
        const int alpha = deblock_alpha_table[index_a], beta = deblock_beta_table[index_b];
        // The comparisons are strict, so an alpha or beta of 0 switches the filter off. With QP 27
        // and an offset of -12 the index is 15, where both are 0.
        if (!(abs(p[0] - q[0]) < alpha && abs(p[1] - p[0]) < beta && abs(q[1] - q[0]) < beta)) return;
        // The results go into copies so that the formulas below read the unfiltered p and q
        // throughout. Writing back early would change later terms.
        int pf[3] = {p[0], p[1], p[2]}, qf[3] = {q[0], q[1], q[2]};
        if (bs < 4) {
            const int tc0 = deblock_tc0_table[index_a][bs - 1];
            const int ap = abs(p[2] - p[0]), aq = abs(q[2] - q[0]);
            // Luma widens the limit by one for each side that is smooth near the edge, while
            // chroma adds a fixed one. The inner samples p1 and q1 are still limited by tc0
            // itself.
            const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
            // With p1 = p0 = 100 and q0 = q1 = 106, delta is (24 - 6 + 4) >> 3 = 2. Given tc of at
            // least 2, the edge becomes 102 against 104.
            const int delta = clip3((((q[0] - p[0]) << 2) + (p[1] - q[1]) + 4) >> 3, -tc, tc);
            pf[0] = clip3(p[0] + delta, 0, 255);
            qf[0] = clip3(q[0] - delta, 0, 255);
            if (!chroma && ap < beta) pf[1] = p[1] + clip3((p[2] + ((p[0] + q[0] + 1) >> 1) - (p[1] << 1)) >> 1, -tc0, tc0);
            if (!chroma && aq < beta) qf[1] = q[1] + clip3((q[2] + ((p[0] + q[0] + 1) >> 1) - (q[1] << 1)) >> 1, -tc0, tc0);
        } else {
            const int ap = abs(p[2] - p[0]), aq = abs(q[2] - q[0]);
            // Each side chooses its own filter. The long one needs a smooth side and a small step,
            // below 12 for an alpha of 40; it changes three samples and reads four. A larger step
            // is probably real detail, so just the sample at the edge is changed.
            if (!chroma && ap < beta && abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
                pf[0] = (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3;
                pf[1] = (p[2] + p[1] + p[0] + q[0] + 2) >> 2;
                pf[2] = (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3;
            } else {
                pf[0] = (2 * p[1] + p[0] + q[1] + 2) >> 2;
            }
            if (!chroma && aq < beta && abs(p[0] - q[0]) < ((alpha >> 2) + 2)) {
                qf[0] = (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3;
                qf[1] = (p[0] + q[0] + q[1] + q[2] + 2) >> 2;
                qf[2] = (2 * q[3] + 3 * q[2] + q[1] + q[0] + p[0] + 4) >> 3;
            } else {
                qf[0] = (2 * q[1] + q[0] + p[1] + 2) >> 2;
            }
        }
        // Luma writes three samples per side even when fewer changed, which is harmless because pf
        // and qf started as the input values. Chroma must stop at one, as its outer entries are
        // only placeholders.
        const int n = chroma ? 1 : 3;
        for (int i = 0; i < n; i++) {
            s[-(i + 1) * step] = (pixel)pf[i];
            s[i * step] = (pixel)qf[i];
        }
    }

    void run() {
        for (int mb_y = 0; mb_y < t.mb_height; mb_y++)
            for (int mb_x = 0; mb_x < t.mb_width; mb_x++) {
                const int mb_xy = mb_y * t.mb_width + mb_x;
                const mb_data &cur = t.mbs[mb_xy];
                // Edges of the picture are not filtered, nor are edges between slices when
                // slice_edges_off is set. The && means a neighbour's slice is looked up only where
                // that neighbour exists.
                bool left = mb_x > 0, top = mb_y > 0;
                if (t.slice_edges_off) {
                    left = left && slice_of(t, mb_xy - 1) == slice_of(t, mb_xy);
                    top = top && slice_of(t, mb_xy - t.mb_width) == slice_of(t, mb_xy);
                }
                // The vertical edges of a macroblock are finished before its horizontal ones, and
                // macroblocks go in raster order. Each step reads samples already changed by
                // earlier steps, so another order would give different output.
                for (int vertical = 1; vertical >= 0; vertical--) {
                    // Luma: edges every 4 samples, every 8 with the 8x8 transform.
                    for (int e = 0; e < 16; e += cur.transform_8x8 ? 8 : 4) {
                        if (e == 0 && !(vertical ? left : top)) continue;
                        for (int k = 0; k < 16; k++) {
                            // For a vertical edge e is the column and k runs down it; for a
                            // horizontal edge they swap. p0 is the sample just before q0 across
                            // the edge, which at e = 0 belongs to the neighbouring macroblock.
                            const int xq = 16 * mb_x + (vertical ? e : k), yq = 16 * mb_y + (vertical ? k : e);
                            const int xp = vertical ? xq - 1 : xq, yp = vertical ? yq : yq - 1;
                            const int bs = strength(xp, yp, xq, yq, e == 0);
                            bs_count[bs]++;
                            filter_line(t.origin(0) + yq * t.stride[0] + xq, vertical ? 1 : t.stride[0], bs,
                                        qp_y(mb_at(xp, yp)), qp_y(mb_at(xq, yq)), false);
                        }
                    }
                    // Chroma: edges every 4 chroma samples; the strength of the
                    // luma sample at twice the chroma position.
                    for (int e = 0; e < 8; e += 4) {
                        if (e == 0 && !(vertical ? left : top)) continue;
                        for (int k = 0; k < 8; k++) {
                            const int xq = 8 * mb_x + (vertical ? e : k), yq = 8 * mb_y + (vertical ? k : e);
                            const int lxq = 2 * xq, lyq = 2 * yq;
                            const int lxp = vertical ? lxq - 1 : lxq, lyp = vertical ? lyq : lyq - 1;
                            const int bs = strength(lxp, lyp, lxq, lyq, e == 0);
                            for (int c = 1; c < 3; c++)
                                filter_line(t.origin(c) + yq * t.stride[c] + xq, vertical ? 1 : t.stride[c], bs,
                                            qp_c(mb_at(lxp, lyp)), qp_c(mb_at(lxq, lyq)), true);
                        }
                    }
                }
            }
    }
};

// The stored per-macroblock arrays, as the macroblock coder leaves them.
struct stored_arrays {
    // The deblock_picture built by make_picture points into these vectors, so they must outlive it
    // and must not be resized while it is in use.
    std::vector<int8_t> mb_type, qp, transform_size;
    // Entries 0 to 15 are the luma blocks in coding order, and 16 to 23 are chroma.
    std::vector<std::array<uint8_t, 24>> nnz;
    std::vector<int16_t> mv[2];  // pairs
    std::vector<int8_t> ref[2];
};

deblock_picture make_picture(test_picture &t, stored_arrays &a, std::mt19937 &rng) {
    // Motion is stored for the whole picture in raster order, not macroblock by macroblock: one
    // vector per 4x4 block and one reference per 8x8 block. The strides are the blocks in a
    // picture row.
    const int n = t.mb_width * t.mb_height, b4_stride = 4 * t.mb_width, b8_stride = 2 * t.mb_width;
    a.mb_type.resize(n);
    a.qp.resize(n);
    a.transform_size.resize(n);
    a.nnz.assign(n, {});
    for (int l = 0; l < 2; l++) {
        a.mv[l].assign(2 * 16 * n, 0);
        a.ref[l].assign(4 * n, -1);
    }
    for (int i = 0; i < n; i++) {
        const mb_data &m = t.mbs[i];
        const int mb_x = i % t.mb_width, mb_y = i / t.mb_width;
        // I8x8 has no type of its own in the stored array; it becomes I4x4, and transform_size
        // carries the difference. The filter thus has to take the edge spacing from that flag.
        a.mb_type[i] = (int8_t)(m.type == MB_I8x8 ? MB_I4x4 : m.type);
        a.qp[i] = (int8_t)m.qp;
        a.transform_size[i] = m.transform_8x8;
        for (int b = 0; b < 16; b++) {
            // Converts coding order to raster order: coding block 2 is at (0, 1), which is raster
            // entry 4. Counts are random from 1 to 16 because the strength must depend on zero or
            // non-zero alone.
            const int x4 = block_idx_x[b], y4 = block_idx_y[b];
            uint8_t count = m.coded4x4[y4 * 4 + x4] ? (uint8_t)(1 + rng() % 16) : 0;
            a.nnz[i][b] = count;
        }
        if (m.transform_8x8)
            for (int b8 = 0; b8 < 4; b8++) {
                // An 8x8 block's counts: either the same total in all four
                // entries, or the counts of its four interleaved parts, some
                // of which may be 0.
                uint8_t *c = &a.nnz[i][4 * b8];
                // Coding order keeps the four entries of an 8x8 block together, so block b8 owns
                // entries 4 * b8 to 4 * b8 + 3. This replaces the counts written from the 4x4
                // flags above.
                if (!m.coded8x8[b8]) {
                    c[0] = c[1] = c[2] = c[3] = 0;
                } else if (rng() & 1) {
                    c[0] = c[1] = c[2] = c[3] = (uint8_t)(1 + rng() % 64);
                } else {
                    for (int k = 0; k < 4; k++) c[k] = (rng() % 3) ? 0 : (uint8_t)(1 + rng() % 16);
                    // The loop may have drawn four zeros, so one entry is forced to be non-zero.
                    // Otherwise a block marked as coded would be stored as empty and disagree with
                    // the reference.
                    c[rng() % 4] = (uint8_t)(1 + rng() % 16);
                }
            }
        for (int b = 16; b < 24; b++) a.nnz[i][b] = (uint8_t)(rng() % 3);  // chroma does not count
        for (int l = 0; l < 2; l++) {
            for (int b8 = 0; b8 < 4; b8++)
                a.ref[l][2 * (mb_x + mb_y * b8_stride) + (b8 & 1) + (b8 >> 1) * b8_stride] = (int8_t)m.ref[l][b8];
            for (int y4 = 0; y4 < 4; y4++)
                for (int x4 = 0; x4 < 4; x4++) {
                    // In a picture two macroblocks wide, block (2, 1) of macroblock (1, 0) is
                    // entry 4 + 2 + 1 * 8 = 14. Its vector takes elements 28 and 29 of the flat
                    // array.
                    const int idx = 4 * (mb_x + mb_y * b4_stride) + x4 + y4 * b4_stride;
                    a.mv[l][2 * idx] = (int16_t)m.mv[l][y4 * 4 + x4][0];
                    a.mv[l][2 * idx + 1] = (int16_t)m.mv[l][y4 * 4 + x4][1];
                }
        }
    }
    // The picture borrows its memory: sample planes and slice starts from t, the other arrays from
    // a. Running the filter therefore changes the planes of t. Fields not set below start at zero.
    deblock_picture pic{};
    for (int i = 0; i < 3; i++) {
        pic.plane[i] = t.origin(i);
        pic.stride[i] = t.stride[i];
    }
    pic.mb_width = t.mb_width;
    pic.mb_height = t.mb_height;
    pic.mb_type = a.mb_type.data();
    pic.qp = a.qp.data();
    // std::array<uint8_t, 24> elements lie next to each other, so the vector can be viewed as rows
    // of 24 counts.
    pic.non_zero_count = reinterpret_cast<const uint8_t(*)[24]>(a.nnz.data());
    pic.transform_size = a.transform_size.data();
    for (int l = 0; l < 2; l++) {
        pic.mv[l] = reinterpret_cast<const int16_t(*)[2]>(a.mv[l].data());
        pic.ref[l] = a.ref[l].data();
    }
    pic.list_count = t.list_count;
    pic.alpha_offset = t.alpha_offset;
    pic.beta_offset = t.beta_offset;
    pic.chroma_qp_offset = t.chroma_qp_offset;
    pic.skip_slice_edges = t.slice_edges_off;
    pic.slice_count = (int)t.slice_first_mb.size();
    pic.slice_first_mb = t.slice_first_mb.data();
    return pic;
}

// Samples: blocks of 4x4 with their own level over a slow gradient, a little
// noise, and now and then a region pressed against 0 or 255.
void fill_planes(test_picture &t, std::mt19937 &rng) {
    for (int c = 0; c < 3; c++) {
        const int w = (c ? 8 : 16) * t.mb_width, h = (c ? 8 : 16) * t.mb_height;
        // The stride leaves 8, 16 or 24 spare columns to the right of the picture, so code that
        // takes the width for the stride fails. The spare samples hold one constant that the
        // comparison later checks.
        t.stride[c] = w + 8 + (int)(rng() % 3) * 8;
        t.plane[c].assign((size_t)t.stride[c] * (h + 4), 0x5a);
        const int base = (int)(rng() % 256), spread = 2 + (int)(rng() % 30), noise = (int)(rng() % 4);
        // One level per 4x4 block, up to 31 either way, puts a step on the block edges. Small
        // spreads fall under the thresholds and large ones exceed them.
        std::vector<int> level((w / 4 + 1) * (h / 4 + 1));
        for (int &l : level) l = (int)(rng() % (2 * spread + 1)) - spread;
        // Of the four values, 1 pushes the left half of the plane up to 252 to 255 and 2 pushes
        // the top half down to 0 to 3. The other two leave the plane as it is.
        const int extreme = (int)(rng() % 4);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v = base + (x + y) / 8 + level[(y / 4) * (w / 4 + 1) + x / 4] + (noise ? (int)(rng() % (2 * noise + 1)) - noise : 0);
                if (extreme == 1 && x < w / 2) v = 252 + (int)(rng() % 4);
                if (extreme == 2 && y < h / 2) v = (int)(rng() % 4);
                t.origin(c)[y * t.stride[c] + x] = clip_pixel(v);
            }
    }
}

// A random macroblock of a slice with `lists` motion lists (0 for I).
mb_data random_mb(std::mt19937 &rng, int lists, int qp_base, bool allow_8x8) {
    mb_data m;
    const int r = (int)(rng() % 100);
    if (lists == 0 || r < 15) {
        const int intra_types[] = {MB_I4x4, MB_I16x16, MB_I8x8};
        // MB_I8x8 stands last in the list so that reducing the modulus from 3 to 2 excludes it
        // when the 8x8 transform is not allowed.
        m.type = r < 3 ? MB_IPCM : intra_types[rng() % (allow_8x8 ? 3 : 2)];
    } else if (lists == 1) {
        const int p_types[] = {MB_P_L0, MB_P_8x8, MB_P_SKIP};
        m.type = p_types[rng() % 3];
    } else {
        const int b_types[] = {MB_B_L0_L0, MB_B_BI_BI, MB_B_L1_BI, MB_B_8x8, MB_B_DIRECT, MB_B_SKIP};
        m.type = b_types[rng() % 6];
    }
    // QPs stay within 4 of the picture's base, so neighbours often differ and the averaging across
    // macroblock edges is exercised.
    m.qp = clip3(qp_base + (int)(rng() % 9) - 4, 0, 51);
    // Relies on the intra types being numbered up to MB_IPCM, with the inter types above it.
    const bool intra = m.type <= MB_IPCM;
    const bool skip = m.type == MB_P_SKIP || m.type == MB_B_SKIP;
    m.transform_8x8 = m.type == MB_I8x8 || (allow_8x8 && !intra && !skip && rng() % 2);
    // A block is coded with probability density / 6: none, a sixth, a third or a half. A low
    // density is needed for the motion rules to decide, because coefficients take precedence over
    // them.
    const int density = (int)(rng() % 4);  // from nothing coded to much
    for (bool &b : m.coded4x4) b = !skip && !m.transform_8x8 && (int)(rng() % 6) < density;
    for (bool &b : m.coded8x8) b = m.transform_8x8 && (int)(rng() % 6) < density;
    // Vectors near one another so that the whole-sample threshold is crossed
    // both ways; a list a block does not use carries stray vectors.
    const int base[2][2] = {{(int)(rng() % 9) - 4, (int)(rng() % 9) - 4}, {(int)(rng() % 9) - 4, (int)(rng() % 9) - 4}};
    for (int b8 = 0; b8 < 4; b8++) {
        if (intra) continue;
        if (lists == 1) {
            m.ref[0][b8] = (int)(rng() % 3);
            continue;
        }
        // The value is 1, 2 or 3, so a B block uses at least one list, as the strength rules
        // require. Unused lists keep reference -1.
        const int pred = 1 + (int)(rng() % 3);  // bit 0 list 0, bit 1 list 1
        for (int l = 0; l < 2; l++) m.ref[l][b8] = (pred >> l) & 1 ? (int)(rng() % 2) : -1;
    }
    // Block b belongs to 8x8 block (b / 8) * 2 + (b % 4) / 2; b = 6 gives 1, the top right. Two
    // thirds of the used vectors equal the base, and the others move by up to 5 either way, so
    // differences fall on both sides of 4.
    for (int l = 0; l < 2; l++) {
        for (int b = 0; b < 16; b++)
            for (int c = 0; c < 2; c++)
                m.mv[l][b][c] = intra ? 0 : m.ref[l][(b / 8) * 2 + (b % 4) / 2] < 0 ? (int)(rng() % 64) - 32
                                                                                : base[l][c] + (rng() % 3 ? 0 : (int)(rng() % 11) - 5);
    }
    // A P_SKIP macroblock moves as one: a reference and a vector for all of
    // it (the filter relies on this for its internal edges).
    if (m.type == MB_P_SKIP)
        for (int b = 0; b < 16; b++) {
            // b / 4 runs over the four references, each visited four times. Block 0 is the source
            // for the copies and keeps its own value.
            m.ref[0][b / 4] = m.ref[0][0];
            memcpy(m.mv[0][b], m.mv[0][0], sizeof(m.mv[0][0]));
        }
    return m;
}

test_picture random_picture(std::mt19937 &rng, int lists) {
    test_picture t;
    t.mb_width = 1 + (int)(rng() % 5);
    t.mb_height = 1 + (int)(rng() % 4);
    t.list_count = lists;
    // Both filter offsets are even numbers from -12 to 12. The chroma QP offset covers the same
    // limits but may be odd.
    t.alpha_offset = 2 * ((int)(rng() % 13) - 6);
    t.beta_offset = 2 * ((int)(rng() % 13) - 6);
    t.chroma_qp_offset = (int)(rng() % 25) - 12;
    const int qp_base = 12 + (int)(rng() % 40);
    const bool allow_8x8 = rng() % 2;
    for (int i = 0; i < t.mb_width * t.mb_height; i++) t.mbs.push_back(random_mb(rng, lists, qp_base, allow_8x8));
    fill_planes(t, rng);
    return t;
}

// Compares two pictures' planes, spare rows and columns included.
::testing::AssertionResult same_planes(const test_picture &a, const test_picture &b) {
    const char *names[3] = {"Y", "Cb", "Cr"};
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < a.plane[c].size(); i++)
            if (a.plane[c][i] != b.plane[c][i]) {
                // The two spare rows above the picture give y = -2 and -1, so a stray write there
                // is recognisable in the message. Both pictures must have the same dimensions and
                // strides.
                const long y = (long)(i / a.stride[c]) - 2, x = (long)(i % a.stride[c]);
                return ::testing::AssertionFailure() << names[c] << " differs at x " << x << " y " << y << " (mb " << x / (c ? 8 : 16)
                                                     << "," << y / (c ? 8 : 16) << "): reference " << (int)a.plane[c][i]
                                                     << ", filter " << (int)b.plane[c][i];
            }
    return ::testing::AssertionSuccess();
}

TEST(Deblock, PictureFilterMatchesThePerSampleReference) {
    deblock_table tables[2];
    deblock_init(0, &tables[0]);
    deblock_init(VORQ_CPU_SSE2 | VORQ_CPU_AVX2, &tables[1]);
    long bs_total[5] = {};
    long changed = 0;
    for (int seed = 0; seed < 600; seed++) {
        // Each picture comes from its own seed, so the seed in a failure message is enough to
        // rebuild that case alone.
        std::mt19937 rng(seed);
        const int lists = seed % 3;  // I, P and B pictures
        test_picture t = random_picture(rng, lists);
        if (seed % 10 == 9) {
            // One picture in ten gets three more slices at random starts. The sort restores the
            // ascending order slice_of needs. Equal starts are possible and produce empty slices.
            t.slice_edges_off = true;
            for (int s = 1; s < 4; s++) t.slice_first_mb.push_back((int)(rng() % (t.mb_width * t.mb_height)));
            std::sort(t.slice_first_mb.begin(), t.slice_first_mb.end());
        }
        test_picture expected = t;
        reference_filter ref{expected};
        ref.run();
        for (int b = 0; b < 5; b++) bs_total[b] += ref.bs_count[b];
        // Counts the samples the reference filter changed. Without this a picture set that was
        // left unfiltered would pass by comparing equal input.
        for (int c = 0; c < 3; c++)
            for (size_t i = 0; i < t.plane[c].size(); i++) changed += t.plane[c][i] != expected.plane[c][i];

        for (int v = 0; v < 2; v++) {
            // The filter works in place, so each table gets a fresh copy of the input. The store
            // generator is seeded the same both times, so the plain and vector runs see identical
            // arrays.
            test_picture got = t;
            stored_arrays arrays;
            std::mt19937 store_rng(seed + 1000);
            deblock_picture pic = make_picture(got, arrays, store_rng);
            deblock_picture_run(&tables[v], &pic);
            ASSERT_TRUE(same_planes(expected, got)) << "seed " << seed << (v ? " vector" : " plain") << " table, "
                                                     << t.mb_width << "x" << t.mb_height << " macroblocks, lists "
                                                     << lists << ", offsets " << t.alpha_offset << ":" << t.beta_offset
                                                     << ", chroma offset " << t.chroma_qp_offset;
        }
    }
    // The random pictures reach every strength and really get filtered.
    for (int b = 0; b < 5; b++) EXPECT_GT(bs_total[b], 1000) << "strength " << b;
    EXPECT_GT(changed, 100000);
}

// ---------------------------------------------------------------------------
// Boundary strengths on hand-made neighbours

struct bs_case {
    // A pair of macroblocks and the strengths expected along one vertical edge of the right one.
    // Edges are numbered in steps of 4 samples, so edge 2 is at x = 8, and the four results go
    // from top to bottom.
    const char *name;
    mb_data left, right;  // two macroblocks side by side
    int dir, edge;        // the edge of the right macroblock examined (dir 0 only)
    int lists;
    uint8_t expected[4];
};

// The neutral starting point: one list-0 reference, no list 1, zero vectors and no coefficients.
// Two of these side by side have strength 0, so what a case changes is what causes its expected
// values.
mb_data inter_mb(int ref0 = 0) {
    mb_data m;
    m.type = MB_P_L0;
    for (int b8 = 0; b8 < 4; b8++) {
        m.ref[0][b8] = ref0;
        m.ref[1][b8] = -1;
    }
    memset(m.mv, 0, sizeof(m.mv));
    return m;
}

TEST(Deblock, StrengthsFollowTheRules) {
    std::vector<bs_case> cases;
    {
        bs_case c{"intra macroblock edge is 4 beside an inter neighbour", inter_mb(), inter_mb(), 0, 0, 1, {4, 4, 4, 4}};
        c.right.type = MB_I16x16;
        cases.push_back(c);
    }
    {
        bs_case c{"internal edge of an intra macroblock is 3", inter_mb(), inter_mb(), 0, 2, 1, {3, 3, 3, 3}};
        c.right.type = MB_I4x4;
        cases.push_back(c);
    }
    {
        bs_case c{"I_PCM counts as intra", inter_mb(), inter_mb(), 0, 0, 1, {4, 4, 4, 4}};
        c.left.type = MB_IPCM;
        cases.push_back(c);
    }
    {
        bs_case c{"coefficients on either side give 2", inter_mb(), inter_mb(), 0, 0, 1, {2, 0, 0, 2}};
        c.left.coded4x4[0 * 4 + 3] = true;   // row 0 of the left macroblock's right column
        c.right.coded4x4[3 * 4 + 0] = true;  // row 3 of the right macroblock's left column
        cases.push_back(c);
    }
    {
        // With the 8x8 transform the 8x8 block decides, whatever its 4x4 entries say.
        bs_case c{"8x8 transform block with coefficients", inter_mb(), inter_mb(), 0, 0, 1, {0, 0, 2, 2}};
        c.right.transform_8x8 = true;
        // 8x8 block 2 is the lower left one, which touches the edge in rows 2 and 3; hence the
        // expected {0, 0, 2, 2}.
        c.right.coded8x8[2] = true;
        cases.push_back(c);
    }
    {
        bs_case c{"vectors 3 quarter samples apart give 0, 4 give 1", inter_mb(), inter_mb(), 0, 0, 1, {0, 1, 0, 1}};
        // Entry row * 4 + 3 is the left macroblock's block beside the edge. Rows 0 and 1 change
        // the horizontal component, rows 2 and 3 the vertical one with negative values, so sign
        // handling is covered as well.
        c.left.mv[0][0 * 4 + 3][0] = 3;
        c.left.mv[0][1 * 4 + 3][0] = 4;
        c.left.mv[0][2 * 4 + 3][1] = -3;
        c.left.mv[0][3 * 4 + 3][1] = -4;
        cases.push_back(c);
    }
    {
        bs_case c{"another reference gives 1", inter_mb(), inter_mb(), 0, 0, 1, {1, 1, 0, 0}};
        // 8x8 block 1 of the left macroblock is its upper right one, beside rows 0 and 1. The
        // lower rows still share the same reference and stay at 0.
        c.left.ref[0][1] = 1;
        cases.push_back(c);
    }
    {
        // List 1 is compared in B pictures only; an unused list's vectors never.
        bs_case c{"list 1 in B pictures", inter_mb(), inter_mb(), 0, 0, 2, {1, 0, 0, 0}};
        c.left.type = c.right.type = MB_B_BI_BI;
        // Both sides first use list 1 in all four 8x8 blocks, so the vector change in row 0
        // counts. Blocks 2 and 3 then give it up again, and the stray vector in row 2 must have no
        // effect.
        for (int b8 = 0; b8 < 4; b8++) c.left.ref[1][b8] = c.right.ref[1][b8] = 0;
        c.left.mv[1][0 * 4 + 3][1] = 7;
        c.left.ref[1][2] = c.right.ref[1][2] = -1;
        c.left.ref[1][3] = c.right.ref[1][3] = -1;
        c.left.mv[1][2 * 4 + 3][0] = 30;  // stray vector of an unused list
        cases.push_back(c);
    }
    {
        bs_case c{"list 1 ignored in P pictures", inter_mb(), inter_mb(), 0, 0, 1, {0, 0, 0, 0}};
        // Reference 3 would matter if list 1 were read, since the right macroblock has -1 there.
        // With one list in the picture the result has to stay 0.
        c.left.ref[1][1] = 3;
        c.left.mv[1][0 * 4 + 3][0] = 40;
        cases.push_back(c);
    }
    {
        bs_case c{"identical inter blocks give 0 inside", inter_mb(), inter_mb(), 0, 1, 1, {0, 0, 0, 0}};
        cases.push_back(c);
    }

    for (const bs_case &c : cases) {
        test_picture t;
        t.mb_width = 2;
        t.mb_height = 1;
        t.list_count = c.lists;
        t.mbs = {c.left, c.right};
        std::mt19937 fill_rng(1);
        // The planes must exist before make_picture, which takes their origins and strides.
        fill_planes(t, fill_rng);
        stored_arrays arrays;
        std::mt19937 rng(7);
        deblock_picture pic = make_picture(t, arrays, rng);
        uint8_t bs[4];
        // Examines macroblock (1, 0), the right one of the pair, whose edge 0 is shared with the
        // left one.
        deblock_strengths(&pic, 1, 0, c.dir, c.edge, bs);
        for (int k = 0; k < 4; k++) EXPECT_EQ(bs[k], c.expected[k]) << c.name << ", segment " << k;
    }
}

// ---------------------------------------------------------------------------
// Whole-picture behaviour on small fixtures

// Inter macroblocks in a row whose columns of 4x4 blocks alternate between two
// levels: every vertical edge is visible, horizontal edges change nothing, so
// the changed columns show which vertical edges were filtered.
test_picture blocky_picture(int mb_width, int mb_height, int qp) {
    test_picture t;
    t.mb_width = mb_width;
    t.mb_height = mb_height;
    t.list_count = 1;
    for (int i = 0; i < mb_width * mb_height; i++) {
        mb_data m = inter_mb();
        m.qp = qp;
        for (bool &b : m.coded4x4) b = true;  // strength 2 everywhere
        t.mbs.push_back(m);
    }
    for (int c = 0; c < 3; c++) {
        const int bw = c ? 8 : 16, w = bw * mb_width, h = bw * mb_height;
        t.stride[c] = w;
        t.plane[c].assign((size_t)w * (h + 4), 0);
        // The 4-sample columns alternate between 100 and 106, so a step of 6 lies on each vertical
        // block edge. Rows within the picture are identical, which leaves horizontal filtering
        // nothing to change.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) t.origin(c)[y * w + x] = (pixel)(100 + 6 * ((x / 4) % 2));
    }
    return t;
}

// Compares one column over the height of the picture, adding 2 to skip the spare rows. One
// differing sample is enough.
bool column_changed(const test_picture &a, const test_picture &b, int plane, int x) {
    const int h = (plane ? 8 : 16) * a.mb_height;
    for (int y = 0; y < h; y++)
        if (a.plane[plane][(y + 2) * a.stride[plane] + x] != b.plane[plane][(y + 2) * b.stride[plane] + x]) return true;
    return false;
}

TEST(Deblock, EdgesFilteredInAPicture) {
    deblock_table tab;
    deblock_init(0, &tab);
    struct row {
        const char *name;
        bool transform_8x8;
        int alpha_offset;
        // These are columns just right of an edge, the q0 samples. Edge 16 is the border between
        // the two macroblocks, 8 in chroma.
        std::vector<int> luma_edges_changed;    // luma q0 columns that must change
        std::vector<int> luma_edges_unchanged;  // and those that must not
        std::vector<int> chroma_edges_changed, chroma_edges_unchanged;
    };
    const row rows[] = {
        // Two macroblocks: picture edge x 0 untouched, macroblock edge 16 filtered.
        {"4x4 transform", false, 0, {4, 8, 12, 16, 20, 24, 28}, {0}, {4, 8, 12}, {0}},
        {"8x8 transform skips odd luma edges", true, 0, {8, 16, 24}, {0, 4, 12, 20, 28}, {4, 8, 12}, {0}},
        {"QP plus offset below 16 leaves everything", false, -12, {}, {0, 4, 8, 12, 16, 20, 24, 28}, {}, {0, 4, 8, 12}},
    };
    for (const row &r : rows) {
        test_picture before = blocky_picture(2, 1, 27);
        before.alpha_offset = r.alpha_offset;
        for (mb_data &m : before.mbs) {
            m.transform_8x8 = r.transform_8x8;
            // The 8x8 flags are read only when the 8x8 transform is on, and then keep the
            // remaining edges at strength 2. Setting them in the other rows does no harm.
            for (bool &b : m.coded8x8) b = true;
        }
        test_picture after = before;
        stored_arrays arrays;
        std::mt19937 rng(3);
        deblock_picture pic = make_picture(after, arrays, rng);
        deblock_picture_run(&tab, &pic);
        for (int x : r.luma_edges_changed) EXPECT_TRUE(column_changed(before, after, 0, x)) << r.name << ": luma edge " << x;
        // An untouched edge needs both its neighbouring columns unchanged. At strength 2 luma
        // filtering changes at most two samples per side, so edge 8 reaches columns 6 to 9 and
        // cannot disturb 3, 4, 11 or 12. Column 0 has no left neighbour to check.
        for (int x : r.luma_edges_unchanged) EXPECT_FALSE(column_changed(before, after, 0, x) || (x && column_changed(before, after, 0, x - 1)))
            << r.name << ": luma edge " << x;
        for (int x : r.chroma_edges_changed) EXPECT_TRUE(column_changed(before, after, 1, x)) << r.name << ": chroma edge " << x;
        for (int x : r.chroma_edges_unchanged) EXPECT_FALSE(column_changed(before, after, 1, x)) << r.name << ": chroma edge " << x;
    }
}

TEST(Deblock, StrengthZeroChromaSegmentIsLeftAlone) {
    // Luma segment 0 of the edge has coefficients (strength 2), the others
    // none with equal motion (strength 0): only chroma rows 0 and 1 change.
    test_picture before = blocky_picture(2, 1, 36);
    for (mb_data &m : before.mbs) memset(m.coded4x4, 0, sizeof(m.coded4x4));
    // Raster entry 0 is the upper left block of the right macroblock. It touches the macroblock
    // edge in luma rows 0 to 3, which correspond to chroma rows 0 and 1.
    before.mbs[1].coded4x4[0] = true;
    test_picture after = before;
    stored_arrays arrays;
    std::mt19937 rng(5);
    deblock_picture pic = make_picture(after, arrays, rng);
    deblock_table tab;
    deblock_init(0, &tab);
    deblock_picture_run(&tab, &pic);
    for (int y = 0; y < 8; y++) {
        // Cb column 8 is q0 of the edge between the macroblocks. The rows are equal within the
        // picture, so a difference here comes from the vertical edge.
        const bool changed = before.origin(1)[y * before.stride[1] + 8] != after.origin(1)[y * after.stride[1] + 8];
        EXPECT_EQ(changed, y < 2) << "Cb row " << y;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A frame of the frame store as the filter sees it: the frame's own planes and
// arrays, the lists the slice type compares, and the settings the caller adds.

TEST(Deblock, FiltersAFrameOfTheStore) {
    struct variant {
        // lists is the number of motion lists the filter should compare for that slice type. It
        // also controls how the random picture is generated.
        int slice_type, lists;
    };
    const variant variants[] = {{SLICE_TYPE_I, 0}, {SLICE_TYPE_P, 1}, {SLICE_TYPE_B, 2}};
    deblock_table tab;
    deblock_init(VORQ_CPU_SSE2 | VORQ_CPU_AVX2, &tab);
    for (int seed = 0; seed < 30; seed++) {
        const variant &v = variants[seed % 3];
        std::mt19937 rng(5000 + seed);
        test_picture t = random_picture(rng, v.lists);
        test_picture expected = t;
        reference_filter ref{expected};
        ref.run();

        test_picture got = t;
        stored_arrays arrays;
        std::mt19937 store_rng(seed);
        deblock_picture pic = make_picture(got, arrays, store_rng);
        // The random references of 0 to 2 replace the -1 entries after the expected picture was
        // computed. If the filter consulted list 1 here, its strengths would no longer match.
        // Values are assigned in place, so the pointers already taken stay valid.
        if (v.lists < 2)  // a list the slice does not use holds stale data
            for (size_t i = 0; i < arrays.ref[1].size(); i++) arrays.ref[1][i] = (int8_t)(rng() % 3);

        // The frame is assembled by hand and points into got and arrays, so filtering it changes
        // got, which is then compared.
        vorq_frame frame{};
        for (int i = 0; i < 3; i++) {
            frame.plane[i] = pic.plane[i];
            frame.stride[i] = pic.stride[i];
        }
        frame.mb_type = arrays.mb_type.data();
        for (int l = 0; l < 2; l++) {
            frame.mv[l] = reinterpret_cast<int16_t(*)[2]>(arrays.mv[l].data());
            frame.ref[l] = arrays.ref[l].data();
        }
        frame.qp = arrays.qp.data();
        frame.non_zero_count = reinterpret_cast<uint8_t(*)[24]>(arrays.nnz.data());
        frame.transform_size = arrays.transform_size.data();

        deblock_picture of_frame;
        ASSERT_TRUE(deblock_picture_of_frame(&of_frame, &frame, t.mb_width, t.mb_height, v.slice_type));
        EXPECT_EQ(of_frame.list_count, v.lists);
        // The offsets are not among the values taken from the frame, so they are set after it has
        // been converted and before the filter runs.
        of_frame.alpha_offset = t.alpha_offset;
        of_frame.beta_offset = t.beta_offset;
        of_frame.chroma_qp_offset = t.chroma_qp_offset;
        deblock_picture_run(&tab, &of_frame);
        ASSERT_TRUE(same_planes(expected, got)) << "seed " << seed << ", slice type " << v.slice_type;

        // A B slice over a frame allocated without list-1 motion compares list 0
        // only; a frame without macroblock data is not filtered at all.
        frame.mv[1] = nullptr;
        ASSERT_TRUE(deblock_picture_of_frame(&of_frame, &frame, t.mb_width, t.mb_height, SLICE_TYPE_B));
        EXPECT_EQ(of_frame.list_count, 1);
        frame.qp = nullptr;
        EXPECT_FALSE(deblock_picture_of_frame(&of_frame, &frame, t.mb_width, t.mb_height, SLICE_TYPE_B));
    }
}

// CAVLC macroblocks in real streams, read by libopenh264: pictures of random
// intra and inter macroblocks with I_PCM macroblocks among them. Deblocking
// is off, so every I_PCM macroblock must come out of the decoder exactly as
// written, which only happens when the decoder has parsed every macroblock
// before it as the writer meant (types, patterns, nC, levels, skip runs).
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/tables.h"
#include "core/vorq.h"
#include "encoder/cavlc.h"
#include "tests/support/decoder.h"

namespace {

// These size the array of saved macroblocks, and check_pcm turns a macroblock index into a
// position with them, so a stream checked there must keep the default dimensions. A builder may
// use smaller ones, as the 1x1 pictures do.
const int MBW = 8, MBH = 6;  // the largest picture

// Appends one NAL unit in Annex B form: start code, header byte, then the payload with emulation
// prevention. Reference idc 3 and type 7 give the header byte 0x67.
void put_nal(std::vector<uint8_t> &out, int ref_idc, int type, const uint8_t *rbsp, size_t size) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.push_back((uint8_t)(ref_idc << 5 | type));
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        const uint8_t b = rbsp[i];
        // Two zeros followed by a byte of 0 to 3 could be mistaken for a start code, so a 3 goes
        // between them. The count restarts there: 00 00 00 00 becomes 00 00 03 00 00, the third
        // zero counting as the first of a new run.
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// What one coded macroblock leaves for its neighbours. Counts, modes and vectors are stored in
// coding order of the 4x4 blocks, not in raster order; counts 16 to 19 belong to the first chroma
// plane and 20 to 23 to the second.
struct saved_mb {
    int type = -1;
    uint8_t nz[24] = {};
    int8_t modes[16];  // coded intra 4x4 modes, 2 for other classes
    // Intra macroblocks store -1 here, which differs from the -2 that load() puts in the cache for
    // a neighbour outside the picture.
    int8_t ref[4];     // per 8x8
    int16_t mv[16][2];
};

// Writes a whole test stream and remembers what a decoder must return. The constructor emits the
// parameter sets; after that, pictures are added with indices 0, 1, 2 and so on, because the index
// doubles as frame_num and index 0 is the IDR picture. The encoder's log callback holds a pointer
// to this object, so it must stay at one address, which is why the tests keep builders behind
// pointers.
struct stream_builder {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    vorq_slice *sl = slp.get();
    // Scratch space for one NAL unit at a time. Each bits_init starts again at its beginning, so
    // put_nal has to copy the payload into the stream before the next unit is begun.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    std::vector<uint8_t> stream;
    std::mt19937 rng;
    bool high;
    int max_level;
    int mbw = MBW, mbh = MBH;
    // Indexed y * mbw + x and not cleared between pictures. Macroblocks are coded in raster order,
    // so the left and upper neighbours that load() reads have already been overwritten by the
    // current picture.
    saved_mb mbs[MBW * MBH];
    // The source samples of one I_PCM macroblock: 256 luma, then 64 for each chroma plane. This is
    // the order in which check_pcm walks them.
    struct pcm { int picture, mb; uint8_t samples[384]; };
    std::vector<pcm> pcms;
    std::vector<std::string> log;

    // Keeps each message whatever its level, so the tests can both demand an empty log and count
    // the messages. Text beyond 255 characters is cut off.
    static void capture(void *priv, int, const char *fmt, va_list args) {
        char line[256];
        vsnprintf(line, sizeof line, fmt, args);
        static_cast<stream_builder *>(priv)->log.push_back(line);
    }

    // Baseline, or High with the 8x8 transform; Main when B pictures are
    // wanted without it.
    stream_builder(bool hp, unsigned seed, int max, int w = MBW, int ht = MBH, bool main = false)
        : rng(seed), high(hp), max_level(max), mbw(w), mbh(ht) {
        h->params.log_level = VORQ_LOG_ERROR;
        h->params.log_callback = capture;
        h->params.log_private = this;
        // The profile has to allow the tools in use: the 8x8 transform needs High (100) and B
        // pictures need at least Main (77). The main argument has no effect when high is set.
        h->sps.profile_idc = high ? 100 : main ? 77 : 66;
        h->sps.direct8x8_inference = 1;
        h->pps.transform_8x8_mode = high;
        write_headers();
    }
    // A number from 0 to n - 1; n must be positive. Taking the raw generator output modulo n
    // repeats the same stream for a seed with any standard library, which
    // std::uniform_int_distribution does not promise.
    int rnd(int n) { return (int)(rng() % (unsigned)n); }

    // Writes the sequence and picture parameter sets by hand. They have to agree with the fields
    // the constructor set in the encoder context and with the syntax slice_header() emits, since a
    // flag changed here can add or remove slice header fields.
    void write_headers() {
        vorq_bs s;
        bits_init(&s, buf.data(), (int)buf.size());
        bits_put(&s, 8, (uint32_t)h->sps.profile_idc);
        bits_put(&s, 8, 0);
        bits_put(&s, 8, 30);
        bits_put_ue(&s, 0);  // seq_parameter_set_id
        if (high) {
            bits_put_ue(&s, 1);  // 4:2:0
            bits_put_ue(&s, 0);  // bit depths
            bits_put_ue(&s, 0);
            bits_put1(&s, 0);    // no transform bypass
            bits_put1(&s, 0);    // no scaling matrices
        }
        // Zero means frame_num has 4 bits, the width slice_header() writes. One stream can
        // therefore number pictures 0 to 15 before it wraps.
        bits_put_ue(&s, 0);  // log2_max_frame_num - 4
        // With type 2 the slice header carries no picture order count at all. The type forbids two
        // non-reference pictures in a row, which holds because each picture is sent as a
        // reference.
        bits_put_ue(&s, 2);  // pic_order_cnt_type 2: output in decoding order
        bits_put_ue(&s, 2);  // num_ref_frames
        bits_put1(&s, 0);
        bits_put_ue(&s, (uint32_t)mbw - 1);
        bits_put_ue(&s, (uint32_t)mbh - 1);
        bits_put1(&s, 1);  // frame_mbs_only_flag
        bits_put1(&s, 1);  // direct_8x8_inference_flag
        bits_put1(&s, 0);  // no cropping
        bits_put1(&s, 0);  // no VUI
        bits_put_trailing(&s);
        put_nal(stream, 3, 7, buf.data(), (size_t)(s.cur - s.start));

        bits_init(&s, buf.data(), (int)buf.size());
        bits_put_ue(&s, 0);
        bits_put_ue(&s, 0);
        bits_put1(&s, 0);    // CAVLC
        bits_put1(&s, 0);    // bottom_field_pic_order_in_frame_present_flag
        bits_put_ue(&s, 0);  // one slice group
        // One reference per list by default; P and B slice headers override it with the real
        // counts.
        bits_put_ue(&s, 0);  // num_ref_idx_l0_default_active_minus1
        bits_put_ue(&s, 0);
        bits_put1(&s, 0);
        bits_put(&s, 2, 0);
        bits_put_se(&s, 0);  // pic_init_qp 26
        bits_put_se(&s, 0);
        bits_put_se(&s, 0);
        // Without this flag the slice header could not carry the field that turns deblocking off,
        // and the I_PCM samples would not be certain to survive unchanged.
        bits_put1(&s, 1);  // deblocking_filter_control_present_flag
        // Constrained intra prediction is off, so intra macroblocks may predict from inter
        // neighbours. That is why the mode choices in code_mb() test only the position in the
        // picture and not the neighbour's type.
        bits_put1(&s, 0);
        bits_put1(&s, 0);
        if (high) {
            bits_put1(&s, 1);  // transform_8x8_mode_flag
            bits_put1(&s, 0);  // no scaling matrices
            bits_put_se(&s, 0);
        }
        bits_put_trailing(&s);
        put_nal(stream, 3, 8, buf.data(), (size_t)(s.cur - s.start));
    }

    // The neighbour caches of macroblock (x, y) as the macroblock context
    // would load them in a one-slice picture.
    void load(int x, int y) {
        vorq_mb *mb = &sl->mb;
        memset(&mb->cache, 0, sizeof mb->cache);
        // The markers for neighbours that do not exist: 0x80 for counts, -1 for modes, -2 for
        // references. They go in after the general clearing and before the real neighbours are
        // copied over them.
        memset(mb->cache.non_zero_count, 0x80, sizeof mb->cache.non_zero_count);
        memset(mb->cache.intra4x4_pred_mode, -1, sizeof mb->cache.intra4x4_pred_mode);
        memset(mb->cache.ref, -2, sizeof mb->cache.ref);
        // code_mb() fills only the blocks it decides to code and relies on the rest being zero
        // from here.
        memset(&mb->levels, 0, sizeof mb->levels);
        const saved_mb *top = y ? &mbs[(y - 1) * mbw + x] : nullptr;
        const saved_mb *left = x ? &mbs[y * mbw + x - 1] : nullptr;
        const saved_mb *tl = x && y ? &mbs[(y - 1) * mbw + x - 1] : nullptr;
        const saved_mb *tr = y && x < mbw - 1 ? &mbs[(y - 1) * mbw + x + 1] : nullptr;
        // Coding-order indices of the bottom row of the macroblock above and of the right column
        // of the one to the left. Block 10, for instance, lies at column 0, row 3, and block 5 at
        // column 3, row 0.
        static const int top_blk[4] = {10, 11, 14, 15}, left_blk[4] = {5, 7, 13, 15};
        for (int k = 0; k < 4; k++) {
            if (top) {
                mb->cache.non_zero_count[scan8[0] - 8 + k] = top->nz[top_blk[k]];
                mb->cache.intra4x4_pred_mode[scan8[0] - 8 + k] = top->modes[top_blk[k]];
                // The cache is eight entries wide, so -8 is one row up and -1 one column left.
                // References are kept per 8x8 block: k = 0..3 reads quadrants 2, 2, 3, 3 of the
                // macroblock above, and 1, 1, 3, 3 of the left one below.
                mb->cache.ref[0][scan8[0] - 8 + k] = top->ref[2 + k / 2];
                memcpy(mb->cache.mv[0][scan8[0] - 8 + k], top->mv[top_blk[k]], 4);
            }
            if (left) {
                mb->cache.non_zero_count[scan8[0] - 1 + 8 * k] = left->nz[left_blk[k]];
                mb->cache.intra4x4_pred_mode[scan8[0] - 1 + 8 * k] = left->modes[left_blk[k]];
                mb->cache.ref[0][scan8[0] - 1 + 8 * k] = left->ref[1 + 2 * (k / 2)];
                memcpy(mb->cache.mv[0][scan8[0] - 1 + 8 * k], left->mv[left_blk[k]], 4);
            }
        }
        // Each chroma plane has 2x2 blocks: the lower two (2 and 3) of the macroblock above and
        // the right two (1 and 3) of the left one border this macroblock.
        for (int p = 0; p < 2; p++)
            for (int k = 0; k < 2; k++) {
                if (top) mb->cache.non_zero_count[scan8[16 + 4 * p] - 8 + k] = top->nz[16 + 4 * p + 2 + k];
                if (left) mb->cache.non_zero_count[scan8[16 + 4 * p] - 1 + 8 * k] = left->nz[16 + 4 * p + 1 + 2 * k];
            }
        // Vector prediction also looks at the corners: the bottom right block (15) of the
        // macroblock above left, and the bottom left block (10) of the one above right.
        if (tl) {
            mb->cache.ref[0][scan8[0] - 9] = tl->ref[3];
            memcpy(mb->cache.mv[0][scan8[0] - 9], tl->mv[15], 4);
        }
        if (tr) {
            mb->cache.ref[0][scan8[0] - 4] = tr->ref[2];
            memcpy(mb->cache.mv[0][scan8[0] - 4], tr->mv[10], 4);
        }
    }

    // What later macroblocks read of this one: counts (16 for I_PCM, 0 for
    // skips), coded intra modes, list-0 refs and vectors.
    void save(int x, int y) {
        saved_mb &m = mbs[y * mbw + x];
        const vorq_mb *mb = &sl->mb;
        m.type = mb->type;
        // A skipped macroblock returns from code_mb() before its counts are set, so the cache
        // still holds 0x80 there and zeros have to be stored instead. The 16 for I_PCM is what
        // H.264 prescribes for the nC of its neighbours.
        const bool skip = mb->type == MB_P_SKIP || mb->type == MB_B_SKIP;
        for (int i = 0; i < 24; i++)
            m.nz[i] = mb->type == MB_IPCM ? 16 : skip ? 0 : mb->cache.non_zero_count[scan8[i]];
        // An available neighbour of another class counts as DC (2) when an intra 4x4 mode is
        // predicted. Real modes are folded first, since nxn_mode() also draws values above 8.
        const bool nxn = mb->type == MB_I4x4 || mb->type == MB_I8x8;
        for (int i = 0; i < 16; i++)
            m.modes[i] = nxn ? (int8_t)cavlc_fold_intra4x4_mode(mb->cache.intra4x4_pred_mode[scan8[i]]) : 2;
        for (int j = 0; j < 4; j++) m.ref[j] = mb_is_intra(mb->type) ? -1 : mb->cache.ref[0][scan8[4 * j]];
        for (int i = 0; i < 16; i++) {
            const bool has = !mb_is_intra(mb->type);
            m.mv[i][0] = has ? mb->cache.mv[0][scan8[i]][0] : 0;
            m.mv[i][1] = has ? mb->cache.mv[0][scan8[i]][1] : 0;
        }
    }

    // A random intra 4x4/8x8 mode that only uses available samples.
    int nxn_mode(bool top, bool left) {
        // Draws until a mode fits. Mode 2 and the values 9 to 11 need no neighbour, so the loop
        // ends even for the top left block. Modes 3 and 7 also use samples above right, but H.264
        // substitutes for those when they are missing, so having the top row is enough.
        for (;;) {
            const int m = rnd(12);
            const bool need_top = m == 0 || m == 3 || m == 4 || m == 5 || m == 6 || m == 7;
            const bool need_left = m == 1 || m == 4 || m == 5 || m == 6 || m == 8;
            if ((!need_top || top) && (!need_left || left)) return m;
        }
    }

    void random_levels(int32_t *v, int n, int max_level) {
        // A coefficient is non-zero with probability density / 4, so density 0 leaves the block
        // empty and 3 fills about three quarters of it.
        const int density = rnd(4);  // 0: empty ... 3: dense
        for (int i = 0; i < n; i++) {
            if (rnd(4) >= density) { v[i] = 0; continue; }
            // Two thirds of the non-zero levels are +-1, which exercises trailing ones. Of the
            // others, nine in ten stay within 20 and one in ten may reach max_level, so long
            // escapes turn up among short codes.
            int mag = rnd(3) ? 1 : 1 + rnd(rnd(10) ? 20 : max_level);
            v[i] = rnd(2) ? -mag : mag;
        }
    }
    static bool any(const int32_t *v, int n) {
        for (int i = 0; i < n; i++) if (v[i]) return true;
        return false;
    }

    // Chooses a macroblock, fills the context as the coder would, writes it.
    void code_mb(vorq_bs *s, int picture, int slice_type, int x, int y, int *skip_run) {
        vorq_mb *mb = &sl->mb;
        // Has to come first: it clears the cache and the levels left over from the previous
        // macroblock.
        load(x, y);
        const bool top = y > 0, left = x > 0;
        // I_PCM takes a third of the macroblocks whatever r is. In P pictures r = 0..2 is intra, 3
        // and 4 a skip, 5 to 7 P_L0, 8 and 9 P_8x8; in B pictures 3 is a skip, 4 direct, 5 to 7
        // one of the nine two-partition classes, 8 and 9 B_8x8.
        int r = rnd(slice_type == SLICE_TYPE_I ? 4 : 10);
        int type;
        if (rnd(3) == 0) type = MB_IPCM;
        else if (slice_type == SLICE_TYPE_I || r < 3) type = r == 0 ? MB_I16x16 : (high && r == 1) ? MB_I8x8 : MB_I4x4;
        else if (slice_type == SLICE_TYPE_P) type = r < 5 ? MB_P_SKIP : r < 8 ? MB_P_L0 : MB_P_8x8;
        else type = r < 4 ? MB_B_SKIP : r < 5 ? MB_B_DIRECT : r < 8 ? MB_B_L0_L0 + rnd(9) : MB_B_8x8;
        mb->type = type;
        mb->partition = type == MB_P_8x8 || type == MB_B_8x8 ? PART_8x8 : PART_16x16;
        mb->transform_8x8 = 0;
        mb->transform_8x8_allowed = 1;

        // A skip writes nothing itself. It only lengthens the run, which goes out ahead of the
        // next coded macroblock or at the end of the slice in picture().
        if (type == MB_P_SKIP || type == MB_B_SKIP) {
            for (int i = 0; i < 16; i++) {
                mb->cache.ref[0][scan8[i]] = 0;
                mb->cache.mv[0][scan8[i]][0] = mb->cache.mv[0][scan8[i]][1] = 0;
            }
            save(x, y);  // its vector does not matter for parsing
            (*skip_run)++;
            return;
        }
        if (slice_type != SLICE_TYPE_I) {
            bits_put_ue(s, (uint32_t)*skip_run);
            *skip_run = 0;
        }
        if (type == MB_IPCM) {
            pcm p;
            p.picture = picture;
            p.mb = y * mbw + x;
            // The picture pointers refer to this local array and are valid only for the write
            // below. last_qp is left as it is, because I_PCM carries no QP delta.
            uint8_t planes[3][256];
            for (int i = 0; i < 3; i++) {
                const int n = i ? 64 : 256;
                for (int k = 0; k < n; k++) planes[i][k] = (uint8_t)rnd(256);
                mb->pic.fenc[i] = planes[i];
                mb->pic.stride[i] = i ? 8 : 16;
            }
            memcpy(p.samples, planes[0], 256);
            memcpy(p.samples + 256, planes[1], 64);
            memcpy(p.samples + 320, planes[2], 64);
            pcms.push_back(p);
            cavlc_write_macroblock(h.get(), sl, s);
            save(x, y);
            return;
        }

        // Modes, refs and vectors.
        for (int i = 0; i < 16; i++) {
            // Column and row of block i in 4x4 units, unpacked from the coding order: i = 6 gives
            // column 2, row 1. A block below the first row or right of the first column finds its
            // neighbour inside the macroblock.
            const int bx = (i & 1) | (i >> 1 & 2), by = (i >> 1 & 1) | (i >> 2 & 2);
            if (type == MB_I4x4 || (type == MB_I8x8 && !(i & 3))) {
                const int m = nxn_mode(top || by > 0, left || bx > 0);
                // An 8x8 block has one mode, drawn at its first 4x4 block and copied to all four,
                // so neighbours can read it from any of them.
                for (int k = 0; k < (type == MB_I8x8 ? 4 : 1); k++) mb->cache.intra4x4_pred_mode[scan8[i + k]] = (int8_t)m;
            }
        }
        if (type == MB_I16x16) {
            // Here mode 0 needs the row above, 1 the left column and 3 both; the rest are free.
            // The chroma modes below are numbered differently: 1 needs the left column and 2 the
            // row above.
            do mb->i16x16_mode = rnd(7); while ((mb->i16x16_mode == 0 && !top) || (mb->i16x16_mode == 1 && !left) ||
                                               (mb->i16x16_mode == 3 && !(top && left)));
        }
        if (mb_is_intra(type)) {
            do mb->chroma_mode = rnd(7); while ((mb->chroma_mode == 1 && !left) || (mb->chroma_mode == 2 && !top) ||
                                                (mb->chroma_mode == 3 && !(top && left)));
        }
        const int refs = sl->sh.num_ref_idx_l0_active;
        if (type == MB_P_L0 || (type >= MB_B_L0_L0 && type <= MB_B_BI_BI)) {
            // 16x8, 8x16, or 16x16 for the classes with one prediction.
            const bool one = type == MB_P_L0 || type == MB_B_L0_L0 || type == MB_B_L1_L1 || type == MB_B_BI_BI;
            // The arithmetic relies on PART_16x8, PART_8x16 and PART_16x16 being consecutive in
            // that order. The mixed classes, such as L0 with L1, need two partitions and never get
            // 16x16.
            mb->partition = one ? PART_16x16 + rnd(3) - 2 : PART_16x8 + rnd(2);
            // Lists of partitions 0 and 1 (bit 0 list 0, bit 1 list 1).
            static const int b_lists[9][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}};
            const int *lists = type == MB_P_L0 ? b_lists[0] : b_lists[type - MB_B_L0_L0];
            for (int l = 0; l < 2; l++) {
                const int n = l ? sl->sh.num_ref_idx_l1_active : refs;
                // Both references are drawn even if a partition does not use the list. P pictures
                // keep a list-1 count of 1, so rnd() gets a positive argument there too, and the
                // list bits then leave list 1 at -1.
                const int r0 = rnd(n), r1 = rnd(n);
                for (int i = 0; i < 16; i++) {
                    const int bx = (i & 1) | (i >> 1 & 2), by = (i >> 1 & 1) | (i >> 2 & 2);
                    const bool second =
                        mb->partition == PART_16x8 ? by >= 2 : mb->partition == PART_8x16 ? bx >= 2 : false;
                    mb->cache.ref[l][scan8[i]] = (int8_t)(lists[second] >> l & 1 ? (second ? r1 : r0) : -1);
                }
            }
        } else if (type == MB_B_8x8) {
            bool all8x8 = true;
            for (int j = 0; j < 4; j++) {
                // The upper bits of a sub type choose the lists and the lower two the shape. sub =
                // 7 gives (7 >> 2) + 1 = 2, list 1 only, and 7 & 3 = 3, one whole 8x8 block; sub =
                // 9 gives 3, both lists, with a smaller shape.
                const int sub = rnd(13);
                mb->sub_partition[j] = sub;
                // The 8x8 transform may not cross partitions smaller than 8x8. Direct blocks
                // qualify because direct_8x8_inference_flag is 1.
                all8x8 &= sub == SUB_DIRECT_8x8 || (sub & 3) == 3;
                const int lists = sub == SUB_DIRECT_8x8 ? 0 : (sub >> 2) + 1;
                for (int l = 0; l < 2; l++) {
                    const int rj = lists >> l & 1 ? rnd(l ? sl->sh.num_ref_idx_l1_active : refs) : -1;
                    for (int k = 0; k < 4; k++) mb->cache.ref[l][scan8[4 * j + k]] = (int8_t)rj;
                }
            }
            mb->transform_8x8_allowed = all8x8;
        } else if (type == MB_P_8x8) {
            // Half of these macroblocks use reference 0 in all four quadrants, a case for which
            // H.264 has a separate CAVLC macroblock type without reference indices.
            const bool zero = rnd(2);
            bool all8x8 = true;
            for (int j = 0; j < 4; j++) {
                mb->sub_partition[j] = rnd(4);
                all8x8 &= mb->sub_partition[j] == SUB_L0_8x8;
                const int rj = zero ? 0 : rnd(refs);
                for (int k = 0; k < 4; k++) mb->cache.ref[0][scan8[4 * j + k]] = (int8_t)rj;
            }
            mb->transform_8x8_allowed = all8x8;
        }
        // Each 4x4 block gets its own vector from -64 to 64, even inside one partition. CAVLC
        // codes a vector difference without context from its neighbours, so its value does not
        // affect how later macroblocks are parsed.
        if (!mb_is_intra(type))
            for (int l = 0; l < 2; l++)
                for (int i = 0; i < 16; i++) {
                    mb->cache.mv[l][scan8[i]][0] = (int16_t)(rnd(129) - 64);
                    mb->cache.mv[l][scan8[i]][1] = (int16_t)(rnd(129) - 64);
                }

        // Levels and patterns, as the residual coder derives them.
        mb_levels *lv = &mb->levels;
        const bool i16 = type == MB_I16x16;
        mb->transform_8x8 = type == MB_I8x8 || (high && !mb_is_intra(type) && mb->transform_8x8_allowed && rnd(2));
        mb->cbp_luma = 0;
        for (int j = 0; j < 4; j++) {
            const bool coded = rnd(3) != 0;
            if (mb->transform_8x8) {
                if (coded) random_levels(lv->levels8x8[j], 64, max_level);
                // The bit follows the levels and not the coded flag, because random_levels() may
                // leave a chosen block empty.
                if (any(lv->levels8x8[j], 64)) mb->cbp_luma |= 1 << j;
            } else {
                for (int k = 0; k < 4; k++) {
                    // Intra 16x16 blocks have 15 AC levels here, as the DC ones go into dc_luma.
                    // The sixteenth entry is still zero from load(), so testing all 16 below is
                    // harmless.
                    if (coded) random_levels(lv->levels4x4[4 * j + k], i16 ? 15 : 16, max_level);
                    if (any(lv->levels4x4[4 * j + k], 16)) mb->cbp_luma |= 1 << j;
                }
            }
        }
        if (i16) {
            random_levels(lv->dc_luma, 16, max_level);
            // The macroblock type of Intra 16x16 can only say that all luma AC blocks are coded or
            // none, so a pattern of 4, for example, becomes 15.
            if (mb->cbp_luma) mb->cbp_luma = 15;
        }
        bool chroma_ac = false, chroma_dc = false;
        if (rnd(2)) {
            for (int p = 0; p < 2; p++) {
                random_levels(lv->dc_chroma[p], 4, max_level);
                chroma_dc |= any(lv->dc_chroma[p], 4);
            }
            if (rnd(2))
                for (int i = 16; i < 24; i++) {
                    random_levels(lv->levels4x4[i], 15, max_level);
                    chroma_ac |= any(lv->levels4x4[i], 15);
                }
        }
        // 0 means no chroma levels, 1 only DC, 2 AC with DC. With 2 the DC blocks are coded as
        // well, even if they are empty.
        mb->cbp_chroma = chroma_ac ? 2 : chroma_dc ? 1 : 0;
        // These counts give later blocks their nC. Intra 16x16 counts only AC levels, and an 8x8
        // transform block starts with 0 or 1 in its four entries. save() runs after the write, so
        // neighbours see what the cache holds by then.
        for (int i = 0; i < 24; i++) {
            int nz = 0;
            if (i >= 16) {
                if (mb->cbp_chroma == 2) for (int k = 0; k < 15; k++) nz += lv->levels4x4[i][k] != 0;
            } else if (mb->transform_8x8) {
                nz = any(lv->levels8x8[i >> 2], 64);
            } else {
                for (int k = 0; k < (i16 ? 15 : 16); k++) nz += lv->levels4x4[i][k] != 0;
            }
            mb->cache.non_zero_count[scan8[i]] = (uint8_t)nz;
        }
        mb->qp = rnd(52);
        // Without residual, and outside Intra 16x16, no QP delta is sent and the decoder keeps the
        // previous QP. Keeping a random qp would make the next delta start from a value the
        // decoder never had.
        if (type != MB_I16x16 && !mb->cbp_luma && !mb->cbp_chroma) mb->qp = mb->last_qp;
        cavlc_write_macroblock(h.get(), sl, s);
        // Updated only after the write, which needs the old value to form the delta.
        mb->last_qp = mb->qp;
        save(x, y);
    }

    // The slice header of picture `index` (the first an IDR picture), with
    // deblocking off.
    void slice_header(vorq_bs *s, int index, int slice_type, int refs, int qp) {
        const bool idr = index == 0;
        bits_put_ue(s, 0);  // first_mb_in_slice
        bits_put_ue(s, (uint32_t)slice_type);
        bits_put_ue(s, 0);
        // Equal to the index because each earlier picture was a reference, so frame_num goes up by
        // one every time.
        bits_put(s, 4, (uint32_t)index);  // frame_num
        if (idr) bits_put_ue(s, 0);       // idr_pic_id
        if (slice_type == SLICE_TYPE_B) bits_put1(s, 1);  // direct_spatial_mv_pred_flag
        if (slice_type == SLICE_TYPE_P || slice_type == SLICE_TYPE_B) {
            bits_put1(s, 1);  // num_ref_idx_active_override_flag
            bits_put_ue(s, (uint32_t)(refs - 1));
            if (slice_type == SLICE_TYPE_B) bits_put_ue(s, (uint32_t)(sl->sh.num_ref_idx_l1_active - 1));
            bits_put1(s, 0);  // ref_pic_list_reordering_flag_l0
            if (slice_type == SLICE_TYPE_B) bits_put1(s, 0);
        }
        // Reference marking, present because each picture is sent with a non-zero reference idc:
        // two flags for an IDR picture, otherwise one flag that selects the sliding window.
        if (idr) {
            bits_put1(s, 0);
            bits_put1(s, 0);
        } else {
            bits_put1(s, 0);  // sliding window
        }
        // The decoder starts its QP prediction from this value, so callers set last_qp to the same
        // qp: 26 in picture(), 0 in dc_picture().
        bits_put_se(s, qp - 26);  // slice_qp_delta
        bits_put_ue(s, 1);        // no deblocking
    }

    // A one-macroblock picture: Intra 16x16 DC prediction (128, no
    // neighbours) at QP 0 whose only level is dc_luma[0] = level.
    void dc_picture(int index, int level) {
        vorq_bs s;
        bits_init(&s, buf.data(), (int)buf.size());
        sl->sh.slice_type = SLICE_TYPE_I;
        slice_header(&s, index, SLICE_TYPE_I, 1, 0);
        load(0, 0);
        vorq_mb *mb = &sl->mb;
        mb->type = MB_I16x16;
        mb->i16x16_mode = 2;
        mb->chroma_mode = 0;
        mb->cbp_luma = mb->cbp_chroma = 0;
        mb->qp = mb->last_qp = 0;
        // load() cleared all other levels and the patterns are 0, so this DC level is the whole
        // residual.
        mb->levels.dc_luma[0] = level;
        cavlc_write_macroblock(h.get(), sl, &s);
        bits_put_trailing(&s);
        put_nal(stream, 3, index ? 1 : 5, buf.data(), (size_t)(s.cur - s.start));
    }

    void picture(int index, int slice_type, int refs, int refs1 = 1) {
        // The slice fields are set before the header is written, because slice_header() takes the
        // list-1 count from them and code_mb() draws references within both counts.
        sl->sh.slice_type = slice_type;
        sl->sh.num_ref_idx_l0_active = refs;
        sl->sh.num_ref_idx_l1_active = refs1;
        sl->mb.last_qp = 26;
        vorq_bs s;
        bits_init(&s, buf.data(), (int)buf.size());
        const bool idr = index == 0;
        slice_header(&s, index, slice_type, refs, 26);
        int skip_run = 0;
        for (int y = 0; y < mbh; y++)
            for (int x = 0; x < mbw; x++) code_mb(&s, index, slice_type, x, y, &skip_run);
        // Skips at the end of the slice have no coded macroblock after them to carry their run.
        if (skip_run) bits_put_ue(&s, (uint32_t)skip_run);
        bits_put_trailing(&s);
        // A failure here leaves only this function; build() carries on with the next picture. That
        // is why the tests look at HasFatalFailure() after building.
        ASSERT_FALSE(s.overflow);
        put_nal(stream, 2 + idr, idr ? 5 : 1, buf.data(), (size_t)(s.cur - s.start));
    }
};

// Five pictures (I, P, P with two references, I, P with two) of random
// macroblocks, a third of them I_PCM.
stream_builder *build(bool high, unsigned seed, int max_level) {
    // The caller owns the result. The two-reference pictures come once two earlier pictures are
    // available.
    auto *b = new stream_builder(high, seed, max_level);
    b->picture(0, SLICE_TYPE_I, 1);
    b->picture(1, SLICE_TYPE_P, 1);
    b->picture(2, SLICE_TYPE_P, 2);
    b->picture(3, SLICE_TYPE_I, 1);
    b->picture(4, SLICE_TYPE_P, 2);
    return b;
}

// The same with B pictures (references, so that the order of output is the
// order of coding): I, P, B with two list-0 references, B with two list-1.
stream_builder *build_b(bool high, unsigned seed, int max_level) {
    auto *b = new stream_builder(high, seed, max_level, MBW, MBH, true);
    b->picture(0, SLICE_TYPE_I, 1);
    b->picture(1, SLICE_TYPE_P, 1);
    b->picture(2, SLICE_TYPE_B, 2, 1);
    b->picture(3, SLICE_TYPE_B, 1, 2);
    b->picture(4, SLICE_TYPE_B, 2, 2);
    return b;
}

// Every I_PCM macroblock of the stream is in the decoded pictures unchanged.
void check_pcm(const stream_builder &b, const decode_result &r, const std::string &where) {
    ASSERT_TRUE(r.ok) << where << ": " << r.error;
    ASSERT_EQ(r.pictures.size(), 5u) << where;
    for (const auto &p : b.pcms) {
        const yuv_picture &pic = r.pictures[(size_t)p.picture];
        ASSERT_EQ(pic.width, MBW * 16);
        ASSERT_EQ(pic.height, MBH * 16);
        // Macroblock 19, for example, is column 3, row 2: its luma starts at sample (48, 32) and
        // its chroma at (24, 16).
        const int mx = p.mb % MBW, my = p.mb / MBW;
        int n = 0;
        for (int plane = 0; plane < 3; plane++) {
            const int size = plane ? 8 : 16, w = pic.plane_width(plane);
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++, n++)
                    ASSERT_EQ(pic.plane(plane)[(size_t)(my * size + y) * w + mx * size + x], p.samples[n])
                        << where << " picture " << p.picture << " I_PCM macroblock " << p.mb << " plane " << plane;
        }
    }
    // Guards against a test that compares next to nothing: of 240 macroblocks about 80 should be
    // I_PCM.
    EXPECT_GT(b.pcms.size(), 20u) << where;
    // A message would mean that a level did not fit the profile, so max_level has to match the
    // profile given to the builder.
    EXPECT_TRUE(b.log.empty()) << b.log.front();
}

// libopenh264 takes Baseline and High (8x8 transform) streams, but no
// level_prefix above 15: its High streams keep levels within 2063.
TEST(CavlcDecode, OpenH264ParsesRandomMacroblocks) {
    if (!openh264_available()) GTEST_SKIP() << "libopenh264 is not available";
    for (bool high : {false, true})
        for (unsigned seed = 1; seed <= 6; seed++) {
            std::unique_ptr<stream_builder> b(build(high, seed * 7919u, 2063));
            if (::testing::Test::HasFatalFailure()) return;
            check_pcm(*b, decode_openh264(b->stream), std::string(high ? "High" : "Baseline") + " seed " + std::to_string(seed));
        }
}

// The longer escapes of High profiles (levels up to 32767), and B pictures in
// Main and High, read by the browser's decoder.
TEST(CavlcDecode, WebCodecsParsesLongEscapesAndBPictures) {
    const std::string why = webcodecs_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    // The streams are decoded in one batch, so the builders stay alive beside them, at the same
    // indices, for their recorded samples. The first three are the long-escape streams, the other
    // six hold B pictures.
    std::vector<std::unique_ptr<stream_builder>> builders;
    std::vector<std::vector<uint8_t>> streams;
    for (unsigned seed = 1; seed <= 3; seed++) {
        builders.emplace_back(build(true, seed * 104729u, 32767));
        if (::testing::Test::HasFatalFailure()) return;
        streams.push_back(builders.back()->stream);
    }
    for (bool high : {false, true})
        for (unsigned seed = 1; seed <= 3; seed++) {
            builders.emplace_back(build_b(high, seed * 15485863u, high ? 32767 : 2063));
            if (::testing::Test::HasFatalFailure()) return;
            streams.push_back(builders.back()->stream);
        }
    const auto results = decode_webcodecs(streams);
    for (size_t i = 0; i < streams.size(); i++)
        check_pcm(*builders[i], results[i], (i < 3 ? "High long escapes " : "B pictures ") + std::to_string(i));
}

// Luma of the one-macroblock picture: the DC level spreads to all 16 DC
// coefficients, each dequantised at QP 0 ((f * 160 + 32) >> 6) and inverse
// transformed as a lone DC ((d + 32) >> 6), added to the prediction 128.
int dc_picture_luma(int level) {
    // Level 1000 gives d = 160032 >> 6 = 2500, then 2532 >> 6 = 39, so luma 167. The shift rounds
    // down for negative values too: -1000 gives -2500, then -39, so 89.
    const int d = (level * 160 + 32) >> 6;
    return clip3(128 + ((d + 32) >> 6), 0, 255);
}

// Level values past the 12-bit escape as a decoder reconstructs them: clipped
// in Baseline, kept through the longer escapes in High.
TEST(CavlcDecode, LevelEscapeValues) {
    // None of these drives the luma sample to 0 or 255; 3200 gives 253 and -3000 gives 11. 2064
    // and 2065 both give 209, so for that pair only the log count shows the clipping, while from
    // 2500 on the sample shows it too.
    static const int levels[] = {1000, 2063, 2064, 2065, 2500, 3000, 3200, -1000, -2064, -2065, -3000};
    const std::string why = webcodecs_unavailable_reason();
    std::vector<std::unique_ptr<stream_builder>> builders;
    for (bool high : {false, true}) {
        builders.emplace_back(new stream_builder(high, 1, 32767, 1, 1));
        // One intra picture per level, each independent of the others. Eleven pictures fit the
        // 4-bit frame_num.
        for (int i = 0; i < (int)(sizeof levels / sizeof levels[0]); i++) builders.back()->dc_picture(i, levels[i]);
    }
    auto expect = [&](bool high, const decode_result &r, const char *decoder) {
        ASSERT_TRUE(r.ok) << decoder << ": " << r.error;
        ASSERT_EQ(r.pictures.size(), sizeof levels / sizeof levels[0]);
        for (size_t i = 0; i < r.pictures.size(); i++) {
            // A lone level is coded 2 lower, so Baseline carries up to 2064.
            const int sent = high ? levels[i] : clip3(levels[i], -2064, 2064);
            EXPECT_EQ(r.pictures[i].plane(0)[0], dc_picture_luma(sent))
                << decoder << (high ? " High" : " Baseline") << " level " << levels[i];
        }
    };
    if (openh264_available()) expect(false, decode_openh264(builders[0]->stream), "openh264");
    if (why.empty()) {
        const auto results = decode_webcodecs({builders[0]->stream, builders[1]->stream});
        expect(false, results[0], "webcodecs");
        expect(true, results[1], "webcodecs");
    }
    // One message for each of 2065, 2500, 3000, 3200, -2065 and -3000. This is checked even when
    // no decoder is available, hence the skip comes last.
    EXPECT_EQ(builders[0]->log.size(), 6u);  // the Baseline overflows, 2065 and up
    EXPECT_TRUE(builders[1]->log.empty());
    if (!openh264_available() && !why.empty()) GTEST_SKIP() << why;
}

// The whole encoder on pictures whose residuals need levels past the 12-bit
// escape at low QPs (flat 0 and 255 macroblocks and chroma blocks side by
// side): in Baseline the coder clips them before reconstructing, in High they
// go out through the long escapes; either way the decoder's pictures are the
// reconstruction and nothing overflows.
struct encoded {
    std::vector<uint8_t> stream;
    std::vector<yuv_picture> recon;
    std::vector<std::string> log;
    std::string error;
};

void encoder_log(void *priv, int level, const char *fmt, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, args);
    // Lower levels are more severe, so this keeps warnings and errors and drops the rest of the
    // debug output.
    if (level <= VORQ_LOG_WARNING) static_cast<encoded *>(priv)->log.push_back(line);
}

// A checkerboard of flat macroblock-sized squares that inverts with each picture and each plane:
// at frame 0, luma is 0 in the first macroblock and 255 in the second, while the first chroma
// plane starts with 255.
uint8_t harsh_sample(int plane, int x, int y, int frame) {
    const int size = plane ? 8 : 16;
    return ((x / size + y / size + frame + plane) & 1) ? 255 : 0;
}

encoded encode_harsh(bool high, int qp) {
    encoded e;
    const int w = 64, ht = 48, frames = 2;
    vorq_params p;
    vorq_param_default(&p);
    p.width = w;
    p.height = ht;
    p.cabac = 0;
    // Intra pictures without B pictures, so that each call returns its own picture at once. The
    // loop below depends on this to pair the reconstruction with its input.
    p.keyint = 1;
    p.bframes = 0;
    p.dct8x8 = high;
    p.qp = qp;
    p.qpmin = 0;
    p.log_callback = encoder_log;
    p.log_private = &e;
    p.log_level = VORQ_LOG_DEBUG;
    vorq_encoder *h = vorq_encoder_open(&p);
    if (!h) {
        e.error = "the encoder does not open";
        return e;
    }
    vorq_picture in;
    if (vorq_picture_alloc(&in, VORQ_CSP_I420, w, ht) != 0) {
        vorq_encoder_close(h);
        e.error = "no input picture";
        return e;
    }
    std::vector<uint8_t> escaped(1 << 20);
    for (int f = 0; f < frames && e.error.empty(); f++) {
        for (int pl = 0; pl < 3; pl++) {
            const int pw = pl ? w / 2 : w, ph = pl ? ht / 2 : ht;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) in.img.plane[pl][y * in.img.stride[pl] + x] = harsh_sample(pl, x, y, f);
        }
        in.type = VORQ_TYPE_AUTO;
        in.qp_plus1 = 0;
        in.pts = f;
        vorq_picture out;
        memset(&out, 0, sizeof out);
        vorq_nal *nal = nullptr;
        int count = 0;
        if (vorq_encoder_encode(h, &nal, &count, &in, &out) < 0 || count == 0) {
            e.error = "picture " + std::to_string(f) + " was not coded at once";
            break;
        }
        for (int i = 0; i < count; i++) {
            // Capacity on the way in, bytes written on the way out, so it is set again for each
            // NAL unit.
            int size = (int)escaped.size();
            if (vorq_nal_encode(escaped.data(), &size, 1, &nal[i]) < 0) e.error = "escaping failed";
            e.stream.insert(e.stream.end(), escaped.begin(), escaped.begin() + size);
        }
        yuv_picture pic(w, ht);
        for (int pl = 0; pl < 3; pl++) pic.set_plane(pl, out.img.plane[pl], out.img.stride[pl]);
        e.recon.push_back(std::move(pic));
    }
    vorq_encoder_close(h);
    vorq_picture_clean(&in);
    return e;
}

TEST(CavlcDecode, ExtremeLevelsThroughTheEncoder) {
    const std::string why = webcodecs_unavailable_reason();
    std::vector<encoded> runs;
    // The runs end up as Baseline at QP 1 and 4, then High at QP 1 and 4; the index in the later
    // failure messages follows this order.
    for (bool high : {false, true})
        for (int qp : {1, 4}) {
            runs.push_back(encode_harsh(high, qp));
            const encoded &e = runs.back();
            ASSERT_EQ(e.error, "");
            for (const std::string &l : e.log) EXPECT_EQ(l.find("OVERFLOW"), std::string::npos) << l;
            // High profile carries what flat residuals of +-255 need (as
            // I_PCM where a level would need a long escape): the
            // reconstruction stays close to the source (clipped levels would
            // leave errors of about 90).
            if (high)
                for (size_t f = 0; f < e.recon.size(); f++)
                    for (int pl = 0; pl < 3; pl++)
                        for (int y = 0; y < e.recon[f].plane_height(pl); y++)
                            for (int x = 0; x < e.recon[f].plane_width(pl); x++) {
                                const int d = e.recon[f].plane(pl)[y * e.recon[f].plane_width(pl) + x] -
                                              harsh_sample(pl, x, y, (int)f);
                                ASSERT_LE(abs(d), 8) << "qp " << qp << " picture " << f << " plane " << pl;
                            }
            // libopenh264 reads both: no level_prefix above 15 is written.
            if (openh264_available()) {
                const decode_result d = decode_openh264(e.stream);
                ASSERT_TRUE(d.ok) << d.error;
                EXPECT_EQ(compare_pictures(std::string(high ? "High" : "Baseline") + " qp " + std::to_string(qp),
                                           "openh264", e.recon, d.pictures),
                          "");
            }
        }
    // The skip comes after the checks that need no browser, so the log, the distance to the source
    // and any libopenh264 comparison have already been tested.
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<std::vector<uint8_t>> streams;
    for (const encoded &e : runs) streams.push_back(e.stream);
    const auto results = decode_webcodecs(streams);
    for (size_t i = 0; i < runs.size(); i++) {
        ASSERT_TRUE(results[i].ok) << results[i].error;
        EXPECT_EQ(compare_pictures("run " + std::to_string(i), "webcodecs", runs[i].recon, results[i].pictures), "");
    }
}

}  // namespace

#include "tests/support/pcm_stream.h"

#include <algorithm>

namespace {

// Its own bit writer and escaper, so that a fault in the encoder's cannot
// hide behind the same fault here.
struct bit_writer {
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int n = 0;

    void u(int bits, uint32_t v) {
        for (int i = bits - 1; i >= 0; i--) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++n == 8) {
                bytes.push_back((uint8_t)acc);
                acc = 0;
                n = 0;
            }
        }
    }
    void ue(uint32_t v) {
        const uint64_t x = (uint64_t)v + 1;
        int len = 0;
        while ((x >> len) > 1) len++;
        u(len, 0);
        for (int i = len; i >= 0; i--) u(1, (uint32_t)(x >> i) & 1);
    }
    void se(int v) { ue(v > 0 ? (uint32_t)(2 * v - 1) : (uint32_t)(-2 * (int64_t)v)); }
    void align_zero() {
        while (n) u(1, 0);
    }
    void trailing() {
        u(1, 1);
        align_zero();
    }
};

void put_nal(std::vector<uint8_t> &out, int ref_idc, int type, const std::vector<uint8_t> &rbsp) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.push_back((uint8_t)(ref_idc << 5 | type));
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

struct coded_picture {
    int display;
    char kind;
};

}  // namespace

std::vector<uint8_t> pcm_stream_write(const pcm_stream_config &cfg, const std::vector<yuv_picture> &pictures,
                                      std::string *error, std::vector<yuv_picture> *decoded) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return std::vector<uint8_t>();
    };
    const std::string &pat = cfg.pattern;
    if (cfg.width <= 0 || cfg.height <= 0 || (cfg.width & 1) || (cfg.height & 1) || cfg.width > 4096 ||
        cfg.height > 4096)
        return fail("the size must be even and within 2..4096");
    auto is_b = [](char c) { return c == 'B' || c == 'b'; };
    if (pat.empty() || pat[0] != 'I' || is_b(pat.back()) || pat.find_first_not_of("IPBpb") != std::string::npos)
        return fail("bad pattern '" + pat + "'");
    // An IDR picture ends the use of earlier pictures: B pictures before it
    // would have to be coded after it.
    if (pat.find("BI") != std::string::npos || pat.find("bI") != std::string::npos)
        return fail("a B picture before an IDR picture in '" + pat + "'");
    if (cfg.slices < 1 || cfg.slices > ((cfg.width + 15) / 16) * ((cfg.height + 15) / 16))
        return fail("between one slice and one slice per macroblock");
    if (pictures.size() != pat.size()) return fail("one picture per pattern letter is needed");
    for (const yuv_picture &p : pictures)
        if (p.width != cfg.width || p.height != cfg.height || p.data.size() != yuv_picture::frame_size(p.width, p.height))
            return fail("a picture does not have the configured size");

    const bool has_b = pat.find_first_of("Bb") != std::string::npos;
    const int mbw = (cfg.width + 15) / 16, mbh = (cfg.height + 15) / 16;
    const int log2_max_frame_num = 4, log2_max_poc_lsb = 8;

    // Coding order: each run of B pictures follows the I or P picture after it.
    std::vector<coded_picture> order;
    std::vector<int> pending_b;
    for (int i = 0; i < (int)pat.size(); i++) {
        if (is_b(pat[i])) {
            pending_b.push_back(i);
            continue;
        }
        order.push_back({i, pat[i]});
        for (int b : pending_b) order.push_back({b, pat[(size_t)b]});
        pending_b.clear();
    }

    // What a decoder makes of it: zero motion everywhere, so a skipped P
    // picture copies the last reference and a skipped B picture is the
    // rounded average of its nearest references in display order (both list
    // heads, with the default weights).
    if (decoded) {
        decoded->assign(pictures.size(), yuv_picture());
        int last_ref = -1;
        for (const coded_picture &cp : order) {
            yuv_picture &out = (*decoded)[(size_t)cp.display];
            if (cp.kind == 'p') {
                out = (*decoded)[(size_t)last_ref];
            } else if (cp.kind == 'b') {
                int before = cp.display - 1, after = cp.display + 1;
                while (is_b(pat[(size_t)before])) before--;
                while (is_b(pat[(size_t)after])) after++;
                const yuv_picture &a = (*decoded)[(size_t)before], &c = (*decoded)[(size_t)after];
                out = yuv_picture(cfg.width, cfg.height);
                for (size_t k = 0; k < out.data.size(); k++) out.data[k] = (uint8_t)((a.data[k] + c.data[k] + 1) >> 1);
            } else {
                out = pictures[(size_t)cp.display];
            }
            if (!is_b(cp.kind)) last_ref = cp.display;
        }
    }

    // Parameter sets lead every IDR picture, after its delimiter.
    std::vector<uint8_t> headers;
    {
        bit_writer s;
        s.u(8, has_b ? 77 : 66);  // B slices need Main
        s.u(8, 0);                 // constraint flags
        s.u(8, (uint32_t)cfg.level_idc);
        s.ue(0);  // seq_parameter_set_id
        s.ue(log2_max_frame_num - 4);
        s.ue(0);  // pic_order_cnt_type
        s.ue(log2_max_poc_lsb - 4);
        const int num_ref_frames = has_b ? 2 : 1;
        s.ue(num_ref_frames);
        s.u(1, 0);  // gaps_in_frame_num_value_allowed_flag
        s.ue(mbw - 1);
        s.ue(mbh - 1);
        s.u(1, 1);  // frame_mbs_only_flag
        s.u(1, 1);  // direct_8x8_inference_flag
        const int crop_right = mbw * 16 - cfg.width, crop_bottom = mbh * 16 - cfg.height;
        s.u(1, crop_right || crop_bottom);
        if (crop_right || crop_bottom) {
            s.ue(0);
            s.ue(crop_right / 2);
            s.ue(0);
            s.ue(crop_bottom / 2);
        }
        s.u(1, 1);  // vui_parameters_present_flag
        for (int i = 0; i < 7; i++) s.u(1, 0);  // aspect .. VCL HRD: absent
        s.u(1, 0);                              // pic_struct_present_flag
        s.u(1, 1);                              // bitstream_restriction_flag
        s.u(1, 1);                              // motion_vectors_over_pic_boundaries_flag
        s.ue(0);
        s.ue(0);
        s.ue(16);
        s.ue(16);
        s.ue(has_b ? 1 : 0);  // num_reorder_frames: a decoder that trusts it outputs in time
        s.ue(num_ref_frames);  // max_dec_frame_buffering
        s.trailing();
        put_nal(headers, 3, 7, s.bytes);
    }
    {
        bit_writer s;
        s.ue(0);    // pic_parameter_set_id
        s.ue(0);    // seq_parameter_set_id
        s.u(1, 0);  // CAVLC
        s.u(1, 0);  // pic_order_present_flag
        s.ue(0);    // one slice group
        s.ue(0);    // num_ref_idx_l0_active_minus1
        s.ue(0);    // num_ref_idx_l1_active_minus1
        s.u(1, 0);  // weighted_pred_flag
        s.u(2, 0);  // weighted_bipred_idc
        s.se(-26);  // QP 0: deblocking could not change a sample even if it ran
        s.se(0);
        s.se(0);    // chroma_qp_index_offset
        s.u(1, 1);  // deblocking_filter_control_present_flag
        s.u(1, 0);  // constrained_intra_pred_flag
        s.u(1, 0);  // redundant_pic_cnt_present_flag
        s.trailing();
        put_nal(headers, 3, 8, s.bytes);
    }

    std::vector<uint8_t> out;

    int frame_num = 0;  // of the next reference picture
    int idr_display = 0, idr_pic_id = 0;
    for (const coded_picture &cp : order) {
        const bool idr = cp.kind == 'I', ref = !is_b(cp.kind), skipped = cp.kind == 'p' || cp.kind == 'b';
        const int slice_type = cp.kind == 'P' || cp.kind == 'p' ? 0 : is_b(cp.kind) ? 1 : 2;
        if (idr) {
            frame_num = 0;
            idr_display = cp.display;
        }
        if (cfg.aud) {
            bit_writer a;
            a.u(3, (uint32_t)(slice_type == 2 ? 0 : slice_type == 0 ? 1 : 2));
            a.trailing();
            put_nal(out, 0, 9, a.bytes);
        }
        if (idr) out.insert(out.end(), headers.begin(), headers.end());
        const yuv_picture &pic = pictures[(size_t)cp.display];
        const int mbs = mbw * mbh;
        for (int k = 0; k < cfg.slices; k++) {
            const int first = k * mbs / cfg.slices, last = (k + 1) * mbs / cfg.slices;
            bit_writer s;
            s.ue((uint32_t)first);  // first_mb_in_slice
            s.ue((uint32_t)slice_type);
            s.ue(0);  // pic_parameter_set_id
            // A non-reference picture takes the number its successor would have.
            s.u(log2_max_frame_num, (uint32_t)(frame_num % (1 << log2_max_frame_num)));
            if (idr) s.ue((uint32_t)(idr_pic_id % 65536));
            s.u(log2_max_poc_lsb, (uint32_t)((2 * (cp.display - idr_display)) % (1 << log2_max_poc_lsb)));
            if (slice_type == 1) s.u(1, 1);  // direct_spatial_mv_pred_flag
            if (slice_type != 2) s.u(1, 0);  // num_ref_idx_active_override_flag
            if (slice_type != 2) s.u(1, 0);  // ref_pic_list_reordering_flag_l0
            if (slice_type == 1) s.u(1, 0);  // ref_pic_list_reordering_flag_l1
            if (ref) {
                if (idr) {
                    s.u(1, 0);  // no_output_of_prior_pics_flag
                    s.u(1, 0);  // long_term_reference_flag
                } else {
                    s.u(1, 0);  // adaptive_ref_pic_marking_mode_flag
                }
            }
            s.se(0);  // slice_qp_delta
            s.ue(1);  // disable_deblocking_filter_idc

            // I_PCM: mb_type 25 in I slices, after the 5 P or 23 B inter types.
            const uint32_t pcm_type = slice_type == 2 ? 25 : slice_type == 0 ? 30 : 48;
            if (skipped) s.ue((uint32_t)(last - first));  // mb_skip_run: the whole slice
            for (int mb = first; mb < last && !skipped; mb++) {
                const int mbx = mb % mbw, mby = mb / mbw;
                if (slice_type != 2) s.ue(0);  // mb_skip_run
                s.ue(pcm_type);
                s.align_zero();
                for (int p = 0; p < 3; p++) {
                    const int size = p ? 8 : 16;
                    const int pw = pic.plane_width(p), ph = pic.plane_height(p);
                    const uint8_t *src = pic.plane(p);
                    for (int y = 0; y < size; y++) {
                        const int sy = std::min(mby * size + y, ph - 1);
                        for (int x = 0; x < size; x++) {
                            const int sx = std::min(mbx * size + x, pw - 1);
                            s.u(8, src[(size_t)sy * pw + sx]);
                        }
                    }
                }
            }
            s.trailing();
            put_nal(out, idr ? 3 : ref ? 2 : 0, idr ? 5 : 1, s.bytes);
        }
        if (idr) idr_pic_id++;
        if (ref) frame_num++;
    }
    return out;
}

// Encoder set-up on fuzzed parameter records, then a few tiny pictures:
// whatever combination vorq_encoder_open accepts must encode and drain
// without a crash, a hang or a sanitizer report. Open must refuse, not
// crash, on everything else. Where libopenh264 is a trustworthy judge (no B
// pictures, not lossless, flat matrices) the stream must also decode to
// exactly the reconstruction the encoder reported.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_util.h"
#include "tests/support/decoder.h"

namespace {

// Each table entry pairs a setting's name, used by print_record, with its byte offset, through
// which a drawn value is copied into the record. Listing only plain numbers keeps random bytes out
// of the pointers. zone_list and zone_count are left out as well, because the count has to fit the
// array built for it.
#define INT_FIELD(name) {#name, offsetof(vorq_params, name)}
struct field {
    const char *name;
    size_t offset;
};
// Every int-sized setting (unsigned masks included); the picture size is
// chosen separately to keep the pictures small.
const field int_fields[] = {
    INT_FIELD(threads),      INT_FIELD(csp),          INT_FIELD(level_idc),     INT_FIELD(frame_total),
    INT_FIELD(sar_height),   INT_FIELD(sar_width),    INT_FIELD(overscan),      INT_FIELD(videoformat),
    INT_FIELD(fullrange),    INT_FIELD(colorprim),    INT_FIELD(transfer),      INT_FIELD(colormatrix),
    INT_FIELD(chromaloc),    INT_FIELD(fps_num),      INT_FIELD(fps_den),       INT_FIELD(ref),
    INT_FIELD(keyint),       INT_FIELD(keyint_min),   INT_FIELD(scenecut),      INT_FIELD(bframes),
    INT_FIELD(b_adapt),      INT_FIELD(b_bias),       INT_FIELD(b_pyramid),     INT_FIELD(deblock),
    INT_FIELD(deblock_alpha), INT_FIELD(deblock_beta), INT_FIELD(cabac),        INT_FIELD(cabac_init_idc),
    INT_FIELD(cqm),          INT_FIELD(log_level),    INT_FIELD(visualize),     INT_FIELD(intra),
    INT_FIELD(inter),        INT_FIELD(dct8x8),       INT_FIELD(weightb),       INT_FIELD(direct),
    INT_FIELD(chroma_qp_offset), INT_FIELD(me),       INT_FIELD(me_range),      INT_FIELD(mv_range),
    INT_FIELD(subme),        INT_FIELD(bime),         INT_FIELD(chroma_me),     INT_FIELD(brdo),
    INT_FIELD(mixed_ref),    INT_FIELD(trellis),      INT_FIELD(fast_pskip),    INT_FIELD(nr),
    INT_FIELD(psnr),         INT_FIELD(qp),           INT_FIELD(qpmin),         INT_FIELD(qpmax),
    INT_FIELD(qpstep),       INT_FIELD(use_bitrate),  INT_FIELD(bitrate),       INT_FIELD(crf),
    INT_FIELD(vbv_maxrate),  INT_FIELD(vbv_bufsize),  INT_FIELD(stat_write),    INT_FIELD(stat_read),
    INT_FIELD(abr_start_qp), INT_FIELD(aud),          INT_FIELD(repeat_headers), INT_FIELD(slices),
};
#define FLOAT_FIELD(name) {#name, offsetof(vorq_params, name)}
const field float_fields[] = {
    FLOAT_FIELD(ratetol), FLOAT_FIELD(vbv_init), FLOAT_FIELD(ip_ratio), FLOAT_FIELD(pb_ratio),
    FLOAT_FIELD(qcomp),   FLOAT_FIELD(qblur),    FLOAT_FIELD(cplxblur),
};

// Four equally likely ranges: small values near typical settings, a wider band, fixed extremes,
// and any int at all. Drawing only from the full int range would almost never give a record that
// open accepts. Once the input is used up, the provider returns the lower bound, so this yields
// -4.
int int_value(FuzzedDataProvider &fdp) {
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: return fdp.ConsumeIntegralInRange(-4, 20);
    case 1: return fdp.ConsumeIntegralInRange(-100, 300);
    case 2: {
        static const int extremes[] = {INT_MIN, INT_MIN + 1, -65536, -1, 0, 1, 51, 52, 65535, 65536, 1 << 30, INT_MAX};
        return extremes[fdp.ConsumeIntegralInRange<size_t>(0, std::size(extremes) - 1)];
    }
    default: return fdp.ConsumeIntegral<int>();
    }
}

// The first case gives tenths from -2.0 to 20.0, so a drawn 14 becomes 1.4. ConsumeFloatingPoint
// returns finite numbers only, so infinities and NaN can come only from the specials table.
float float_value(FuzzedDataProvider &fdp) {
    switch (fdp.ConsumeIntegralInRange(0, 2)) {
    case 0: return (float)fdp.ConsumeIntegralInRange(-20, 200) / 10.0f;
    case 1: {
        static const float specials[] = {0.0f, -0.0f, -1.0f, 1e-30f, FLT_MIN, FLT_MAX, -FLT_MAX,
                                         INFINITY, -INFINITY, NAN, 1e9f, 0.5f};
        return specials[fdp.ConsumeIntegralInRange<size_t>(0, std::size(specials) - 1)];
    }
    default: return fdp.ConsumeFloatingPoint<float>();
    }
}

// Mostly small even sizes (multiples of 16 or not), sometimes odd ones and
// sizes that open must refuse. Valid large sizes are left out: they only
// cost time and memory.
int dimension(FuzzedDataProvider &fdp) {
    // Of sixteen kinds, fourteen give an even size from 2 to 80, one gives any size from 1 to 80,
    // and kind 0 picks a refused value. Exhausted input also lands on kind 0 and its first entry,
    // a size of 0.
    const int kind = fdp.ConsumeIntegralInRange(0, 15);
    if (kind > 1) return 2 * fdp.ConsumeIntegralInRange(1, 40);
    if (kind == 1) return fdp.ConsumeIntegralInRange(1, 80);
    // Two sizes just past the maximum are listed so that one of them is even whatever the maximum
    // is. That one tests the upper limit alone, without the oddness of the size as a second reason
    // to refuse.
    static const int refused[] = {0, -2, -16, INT_MIN, VORQ_MAX_DIMENSION + 1, VORQ_MAX_DIMENSION + 2, INT_MAX};
    return refused[fdp.ConsumeIntegralInRange<size_t>(0, std::size(refused) - 1)];
}

// The choices for one input picture, all drawn before the encoder is opened. The bytes consumed
// therefore don't depend on what the encoder does, and print_record can show the whole plan
// beforehand.
struct picture_plan {
    int csp, type, qp_plus1;
    int64_t pts;
};

// With VORQ_FUZZ_PRINT set, a reproduced input shows the record it made:
// what a regression case needs.
void print_record(const vorq_params &p, int pictures, const picture_plan *plan) {
    vorq_params d;
    // A fresh default record is the baseline: the loops below print only settings that differ from
    // it, which keeps the list short enough to copy into a test.
    vorq_param_default(&d);
    fprintf(stderr, "width=%d height=%d cpu=%#x\n", p.width, p.height, p.cpu);
    for (const field &f : int_fields) {
        int v, dv;
        memcpy(&v, (const char *)&p + f.offset, sizeof(v));
        memcpy(&dv, (const char *)&d + f.offset, sizeof(dv));
        if (v != dv) fprintf(stderr, "%s=%d\n", f.name, v);
    }
    for (const field &f : float_fields) {
        float v, dv;
        memcpy(&v, (const char *)&p + f.offset, sizeof(v));
        memcpy(&dv, (const char *)&d + f.offset, sizeof(dv));
        // Bits are compared rather than values: -0.0 equals 0.0 and NaN differs even from itself
        // under !=, so a value comparison would hide the first and misjudge the second.
        if (memcmp(&v, &dv, sizeof(v))) fprintf(stderr, "%s=%g\n", f.name, v);
    }
    // The order and sizes must match the arrays in LLVMFuzzerTestOneInput, so that the printed
    // index k names the list that was overwritten there. A list made only of 16s is skipped.
    const uint8_t *lists[] = {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc, p.cqm_8iy, p.cqm_8py};
    const int sizes[] = {16, 16, 16, 16, 64, 64};
    for (int k = 0; k < 6; k++) {
        bool flat = true;
        for (int i = 0; i < sizes[k]; i++) flat &= lists[k][i] == 16;
        if (flat) continue;
        fprintf(stderr, "cqm list %d:", k);
        for (int i = 0; i < sizes[k]; i++) fprintf(stderr, " %d", lists[k][i]);
        fprintf(stderr, "\n");
    }
    if (p.zones) fprintf(stderr, "zones=\"%s\"\n", p.zones);
    if (p.rceq != d.rceq) fprintf(stderr, "rceq=\"%s\"\n", p.rceq ? p.rceq : "(null)");
    for (int i = 0; i < p.zone_count && p.zone_list; i++)
        fprintf(stderr, "zone %d: %d-%d force_qp=%d qp=%d factor=%g\n", i, p.zone_list[i].start, p.zone_list[i].end,
                p.zone_list[i].force_qp, p.zone_list[i].qp, p.zone_list[i].bitrate_factor);
    // The count is printed on its own because the loop above prints nothing for a zero or negative
    // count, and such a count is itself part of the case to reproduce.
    if (p.zone_list) fprintf(stderr, "zone_count=%d\n", p.zone_count);
    for (int i = 0; i < pictures; i++)
        fprintf(stderr, "picture %d: csp=%#x type=%d qp_plus1=%d pts=%lld\n", i, plan[i].csp, plan[i].type,
                plan[i].qp_plus1, (long long)plan[i].pts);
}

const fuzz::work_dir &scratch() {
    // Created on the first call and shared by every input of the process. Passing false leaves the
    // working directory alone, so files must be named through path to land here.
    static const fuzz::work_dir dir(false);
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::detach_stdio();
    scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    vorq_params p;
    vorq_param_default(&p);
    p.log_callback = fuzz::quiet_log;
    p.log_level = VORQ_LOG_DEBUG;  // every message is formatted
    // Only instruction sets the machine has: anything else is an illegal instruction, not a bug.
    p.cpu &= fdp.ConsumeIntegral<unsigned>();
    p.width = dimension(fdp);
    p.height = dimension(fdp);

    // Up to 24 overwrites, about four in five of them on an int setting. Picks may repeat, in
    // which case the last write wins, and log_level is in the table too, so it need not stay at
    // debug.
    for (int n = fdp.ConsumeIntegralInRange(0, 24); n > 0; n--) {
        if (fdp.ConsumeIntegralInRange(0, 4)) {
            const field &f = int_fields[fdp.ConsumeIntegralInRange<size_t>(0, std::size(int_fields) - 1)];
            const int v = int_value(fdp);
            // Copying bytes at an offset serves int, unsigned and other int-sized members alike,
            // without reading or writing them through a pointer of the wrong type.
            memcpy((char *)&p + f.offset, &v, sizeof(v));
        } else {
            const field &f = float_fields[fdp.ConsumeIntegralInRange<size_t>(0, std::size(float_fields) - 1)];
            const float v = float_value(fdp);
            memcpy((char *)&p + f.offset, &v, sizeof(v));
        }
    }
    if (fdp.ConsumeBool()) {
        uint8_t *lists[] = {p.cqm_4iy, p.cqm_4ic, p.cqm_4py, p.cqm_4pc, p.cqm_8iy, p.cqm_8py};
        const size_t sizes[] = {16, 16, 16, 16, 64, 64};
        const int k = fdp.ConsumeIntegralInRange(0, 5);
        // ConsumeBytes may return fewer bytes than asked for. The copy then replaces only the
        // front of the list and the tail keeps its earlier values. An empty vector may have a null
        // data pointer, which memcpy must not be given.
        const std::vector<uint8_t> bytes = fdp.ConsumeBytes<uint8_t>(sizes[k]);
        if (!bytes.empty()) memcpy(lists[k], bytes.data(), bytes.size());
    }

    // Texts: zones, rate equation, matrix file and statistics file.
    const std::string zones = fdp.ConsumeRandomLengthString(64);
    const std::string rceq = fdp.ConsumeRandomLengthString(64);
    const std::string cqm_text = fdp.ConsumeRandomLengthString(512);
    const std::string stats_text = fdp.ConsumeRandomLengthString(512);
    // Each bit switches one source on independently, and the strings above consume input whether
    // or not they are used. Bit 4 is tested after bit 2, so a value of 6 ends with a null rate
    // equation.
    const int texts = fdp.ConsumeIntegral<uint8_t>();
    if (texts & 1) p.zones = zones.c_str();
    if (texts & 2) p.rceq = rceq.c_str();
    if (texts & 4) p.rceq = nullptr;
    // Declared at function scope because a mem_file's path names its open descriptor: destroying
    // the object closes it, and the path stops working. Both must outlive the encoder. The files
    // receive the full text, embedded zero bytes included, while zones and rceq end at the first
    // one.
    std::unique_ptr<fuzz::mem_file> cqm_file, stats_file;
    if (texts & 8) {
        cqm_file = std::make_unique<fuzz::mem_file>(cqm_text, "matrix.cfg");
        p.cqmfile = cqm_file->path.c_str();
    }
    if (texts & 16) {
        stats_file = std::make_unique<fuzz::mem_file>(stats_text, "stats.log");
        p.stat_in = stats_file->path.c_str();
    }
    // Set for every input, since the table above can turn stat_write on at any time. The output
    // then goes to the scratch directory, where clear() finds it.
    const std::string stat_out = scratch().path + "/stats_out.log";
    p.stat_out = stat_out.c_str();

    vorq_zone zone_list[3];
    if (texts & 32) {
        const int n = fdp.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < n; i++) {
            zone_list[i].start = int_value(fdp);
            zone_list[i].end = int_value(fdp);
            zone_list[i].force_qp = fdp.ConsumeBool();
            zone_list[i].qp = int_value(fdp);
            zone_list[i].bitrate_factor = float_value(fdp);
        }
        p.zone_list = zone_list;
        // The count is n or n - 1, so it never covers an entry the loop did not fill. With n = 0
        // it can become -1.
        p.zone_count = n - fdp.ConsumeIntegralInRange(0, 1);  // a negative count too
    }

    const int pictures = fdp.ConsumeIntegralInRange(1, 3);
    picture_plan plan[3];
    for (int i = 0; i < pictures; i++) {
        static const int csps[] = {VORQ_CSP_I420, VORQ_CSP_YV12, VORQ_CSP_I422, VORQ_CSP_I444,
                                   VORQ_CSP_YUYV, VORQ_CSP_RGB,  VORQ_CSP_BGR,  VORQ_CSP_BGRA};
        plan[i].csp = fdp.ConsumeIntegralInRange(0, 7) ? VORQ_CSP_I420
                                                        : csps[fdp.ConsumeIntegralInRange<size_t>(0, 7)];
        if (fdp.ConsumeIntegralInRange(0, 7) == 0) plan[i].csp |= VORQ_CSP_VFLIP;
        plan[i].type = fdp.ConsumeIntegralInRange(0, 3) ? VORQ_TYPE_AUTO : fdp.ConsumeIntegralInRange(-1, 6);
        plan[i].qp_plus1 = fdp.ConsumeIntegralInRange(0, 3) ? 0 : fdp.ConsumeIntegralInRange(-2, 60);
        // Half the time the picture's index, otherwise any 64-bit value, so timestamps may repeat
        // or run backwards.
        plan[i].pts = fdp.ConsumeBool() ? i : fdp.ConsumeIntegral<int64_t>();
    }
    const uint32_t seed = fdp.ConsumeIntegral<uint32_t>();

    // Printed before open, so the record is visible even if open itself crashes, and on stderr
    // because standard output points at /dev/null.
    if (getenv("VORQ_FUZZ_PRINT")) {
        print_record(p, pictures, plan);
        if (p.cqmfile) fprintf(stderr, "matrix file:\n%s\n(end)\n", cqm_text.c_str());
        if (p.stat_in != nullptr && stats_file) fprintf(stderr, "statistics file:\n%s\n(end)\n", stats_text.c_str());
    }
    vorq_encoder *h = vorq_encoder_open(&p);
    if (h) {
        // The judging and the drain bound below use the encoder's own settings, which may differ
        // from the ones requested in p.
        const vorq_params *q = vorq_encoder_params(h);
        if (q->width != p.width || q->height != p.height) abort();  // the size is never changed, only refused
        std::vector<uint8_t> stream;
        std::vector<yuv_picture> recon;
        bool failed = false;
        // Shared by the coding and draining loops: appends the returned NAL units to stream and
        // the reconstruction to recon. One negative result sets failed for good, which rules out
        // the comparison with the decoder.
        auto collect = [&](int r, vorq_nal *nal, int count, const vorq_picture &out) {
            failed |= r < 0;
            for (int k = 0; k < count; k++) {
                if (nal[k].payload_size < 0 || (nal[k].payload_size && !nal[k].payload)) abort();
                // Escaping adds at most one byte for every two payload bytes, hence the factor
                // 3/2, and 16 more cover what precedes the payload. A payload of 100 gets 166
                // bytes. room goes in as the capacity and comes back as the length written.
                std::vector<uint8_t> buf((size_t)nal[k].payload_size * 3 / 2 + 16);
                int room = (int)buf.size();
                if (vorq_nal_encode(buf.data(), &room, 1, &nal[k]) < 0) abort();
                stream.insert(stream.end(), buf.begin(), buf.begin() + room);
            }
            // No NAL units means no picture came out of this call, and the caller's out was never
            // initialised, so it must not be read.
            if (count == 0) return;
            yuv_picture pic(p.width, p.height);
            for (int i = 0; i < 3; i++) pic.set_plane(i, out.img.plane[i], out.img.stride[i]);
            recon.push_back(std::move(pic));
        };
        for (int i = 0; i < pictures; i++) {
            vorq_picture pic;
            // A picture that cannot be allocated is skipped, and the remaining ones are still
            // coded.
            if (vorq_picture_alloc(&pic, plan[i].csp, p.width, p.height)) continue;
            fuzz::fill_picture(&pic, p.height, seed + (uint32_t)i);
            pic.type = plan[i].type;
            pic.qp_plus1 = plan[i].qp_plus1;
            pic.pts = plan[i].pts;
            vorq_nal *nal = nullptr;
            int count = 0;
            vorq_picture out;
            const int r = vorq_encoder_encode(h, &nal, &count, &pic, &out);
            collect(r, nal, count, out);
            vorq_picture_clean(&pic);
        }
        for (int i = 0;; i++) {
            vorq_nal *nal = nullptr;
            int count = 0;
            vorq_picture out;
            const int r = vorq_encoder_encode(h, &nal, &count, nullptr, &out);
            // A null input picture asks for delayed output. An empty result ends the drain
            // normally, and an error ends it as well.
            if (r < 0 || count == 0) break;
            collect(r, nal, count, out);
            // With bframes at 0, nine drain calls may return output and the tenth aborts.
            if (i > q->bframes + 8) abort();  // the pipeline does not drain
        }
        const bool lossless = !q->use_bitrate && q->qp == 0;
        // libopenh264 misdecodes scaling matrices in pictures whose QP differs
        // from the one the PPS starts from (Chromium's decoder agrees with the
        // reconstruction there), so custom matrices are not judged either.
        const bool judge = !failed && !recon.empty() && q->bframes == 0 && !lossless && q->cqm == 0 &&
                           openh264_available();
        vorq_encoder_close(h);
        // judge was settled before the close because q was obtained from the encoder and is not
        // used after it. A refusal by the decoder counts as a mismatch, just like differing
        // pictures.
        if (judge) {
            const decode_result d = decode_openh264(stream);
            const std::string diff =
                d.ok ? compare_pictures("fuzz", "openh264", recon, d.pictures) : "openh264 refused: " + d.error;
            if (!diff.empty()) {
                fprintf(stderr, "%s\n", diff.c_str());
                abort();
            }
        }
    }
    // Reached when open refuses too, so that no file left by one input can influence the next and
    // a saved input reproduces on its own.
    scratch().clear();
    return 0;
}

// A multipass statistics file of arbitrary bytes through the statistics
// reader, then read by a second pass through encoder set-up (with and
// without writing a further pass) with two tiny pictures when the reader
// accepts the file (open refuses what the reader refuses). A file the reader
// accepts must give a table indexed by input number that, written out again
// by the writer, reads back as the same table.
#include <cmath>
#include <vector>

#include "encoder/rc_stats.h"
#include "tests/fuzz/fuzz_quiet_encoder.h"

namespace {

const fuzz::work_dir &scratch() {
    static const fuzz::work_dir dir(false);
    return dir;
}

vorq_params pass_params() {
    vorq_params p;
    vorq_param_default(&p);
    p.log_callback = fuzz::quiet_log;
    p.log_level = VORQ_LOG_DEBUG;
    p.width = 32;
    p.height = 16;
    p.bframes = 1;
    p.use_bitrate = 1;
    p.bitrate = 100;
    return p;
}

void check_table(vorq_encoder *h, const vorq_params &p, const rc_stats_record *r, int n) {
    for (int i = 0; i < n; i++) {
        if (r[i].in != i || r[i].out < 0 || r[i].out >= n) abort();
        if (rc_stats_slice_type(r[i].type, nullptr) < 0) abort();
        if (!std::isfinite(r[i].qp) || r[i].qp < 0 || r[i].qp > 51) abort();
        if (r[i].itex_bits < 0 || r[i].ptex_bits < 0 || r[i].mv_bits < 0 || r[i].misc_bits < 0) abort();
        if (r[i].i_count < 0 || r[i].p_count < 0 || r[i].s_count < 0) abort();
        if ((int64_t)r[i].i_count + r[i].p_count + r[i].s_count > 2) abort();  // 32x16: two macroblocks
    }
    // Written back in coding order, the table must read back the same.
    std::vector<const rc_stats_record *> by_out((size_t)n);
    for (int i = 0; i < n; i++) by_out[(size_t)r[i].out] = &r[i];
    const std::string path = scratch().path + "/round_trip.log";
    rc_stats_writer w{};
    char *options = vorq_param_to_string(&p, 1);
    if (!options || rc_stats_writer_open(h, &w, path.c_str(), options)) abort();
    vorq_free(options);
    for (const rc_stats_record *rec : by_out)
        if (!rec || rc_stats_writer_put(h, &w, rec)) abort();
    if (rc_stats_writer_finish(h, &w, true)) abort();
    rc_stats_record *back = nullptr;
    if (rc_stats_read(h, path.c_str(), &p, &back) != n) abort();
    for (int i = 0; i < n; i++)
        if (back[i].out != r[i].out || back[i].type != r[i].type || fabs(back[i].qp - r[i].qp) > 0.0051 ||
            back[i].itex_bits != r[i].itex_bits || back[i].ptex_bits != r[i].ptex_bits ||
            back[i].mv_bits != r[i].mv_bits || back[i].misc_bits != r[i].misc_bits ||
            back[i].i_count != r[i].i_count || back[i].p_count != r[i].p_count || back[i].s_count != r[i].s_count)
            abort();
    vorq_free(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    scratch();
    vorq_encoder *h = fuzz::quiet_encoder();
    const vorq_params direct = pass_params();
    rc_stats_record *records = nullptr;
    const int n = rc_stats_parse(h, (const char *)data, size, &direct, &records);
    if (n == 0 || (n < 0) != (records == nullptr)) abort();
    if (n > 0) check_table(h, direct, records, n);
    vorq_free(records);

    if (n < 0) return 0;
    fuzz::mem_file stats(data, size, "stats.log");
    for (int write_too = 0; write_too < 2; write_too++) {
        vorq_params p = pass_params();
        p.stat_read = 1;
        p.stat_in = stats.path.c_str();
        p.stat_write = write_too;
        const std::string stat_out = scratch().path + "/next_pass.log";
        p.stat_out = stat_out.c_str();
        fuzz::encode_pictures(&p, 2);
    }
    scratch().clear();
    return 0;
}

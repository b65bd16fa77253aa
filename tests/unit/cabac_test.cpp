// CABAC engine against an independent decoder-side engine and bit-serial
// encoder written here from the standard's procedures (DecodeDecision,
// DecodeBypass, DecodeTerminate, RenormD; PutBit, RenormE, EncodeFlush),
// with their own copy of the state tables in the standard's (pStateIdx,
// valMPS) form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cabac.h"
#include "core/common.h"
#include "tests/support/bitreader.h"
#include "tests/unit/cabac_ref.h"

namespace {

using namespace cabac_ref;

std::string table_dir() { return std::string(VORQ_SOURCE_DIR) + "/../shared/h264-tables/"; }

// Data rows of one of the plain-text tables; empty when the file is absent.
std::vector<std::vector<std::string>> table_rows(const std::string &name) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream f(table_dir() + name);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::vector<std::string> row;
        for (std::string w; ss >> w;) row.push_back(w);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// Clause 9.3.4.2, bit by bit, with bitsOutstanding.
struct ref_encoder {
    std::vector<int> bits;
    int low = 0, range = 510, outstanding = 0;
    bool first = true;
    bool record = true;  // false: only follow the registers (search copies)
    int max_outstanding = 0;
    int emitted = 0;  // PutBit calls
    // The first run of outstanding bits ended since these were reset to -1:
    // the bit that ended it (1 = carry) and its length.
    int run_bit = -1, run_len = -1;

    void start() {
        low = 0;
        range = 510;
        outstanding = 0;
        first = true;
    }
    void put_bit(int b) {
        emitted++;
        if (first)
            first = false;
        else if (record)
            bits.push_back(b);
        if (outstanding > 0 && run_bit < 0) run_bit = b, run_len = outstanding;
        for (; outstanding > 0; outstanding--)
            if (record) bits.push_back(1 - b);
    }
    void renorm() {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                max_outstanding = std::max(max_outstanding, ++outstanding);
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(ctx_model &m, int bin) {
        int lps = range_tab_lps[m.p_state][(range >> 6) & 3];
        range -= lps;
        if (bin != m.val_mps) {
            low += range;
            range = lps;
            if (m.p_state == 0) m.val_mps = 1 - m.val_mps;
            m.p_state = trans_idx_lps[m.p_state];
        } else {
            m.p_state = trans_idx_mps[m.p_state];
        }
        renorm();
    }
    void bypass(int bin) {
        low <<= 1;
        if (bin) low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            max_outstanding = std::max(max_outstanding, ++outstanding);
        }
    }
    void terminate(int bin) {
        range -= 2;
        if (bin) {
            low += range;
            range = 2;
            renorm();
            put_bit((low >> 9) & 1);
            bits.push_back((low >> 8) & 1);
            bits.push_back(1);
        } else {
            renorm();
        }
    }
    void put_bits(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
    }
    void align(int bit) {
        while (bits.size() % 8) bits.push_back(bit);
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++) out[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
        return out;
    }
};

enum op_kind { OP_DECISION, OP_BYPASS, OP_TERMINATE, OP_PCM };
struct op {
    op_kind kind;
    int ctx;  // decision: context; PCM: number of raw bytes
    int bin;
};

// A slice's worth of bins: a header prefix, the bins, and an implied final
// terminate of 1. OP_PCM is terminate 1, flush, raw bytes, restart.
struct script {
    int prefix_bits = 0;
    uint32_t prefix = 0;
    std::vector<int> init;  // initial combined state per context
    std::vector<op> ops;
};

struct coded {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> states;
    bool overflow = false;
};

uint8_t pcm_byte(size_t i) { return (uint8_t)(i * 37 + 11); }

coded encode_engine(const script &sc, size_t capacity = 1 << 20) {
    std::vector<uint8_t> buf(capacity + 16, 0x5A);
    vorq_bs bs;
    bits_init(&bs, buf.data(), (int)capacity);
    if (sc.prefix_bits) bits_put(&bs, sc.prefix_bits, sc.prefix);
    vorq_cabac cb;
    memset(&cb, 0, sizeof cb);
    for (size_t i = 0; i < sc.init.size(); i++) cb.state[i] = (uint8_t)sc.init[i];
    cabac_start(&cb, &bs);
    for (const op &o : sc.ops) {
        switch (o.kind) {
        case OP_DECISION: cabac_put_decision(&cb, o.ctx, o.bin); break;
        case OP_BYPASS: {
            int range = cb.range;
            cabac_put_bypass(&cb, o.bin);
            EXPECT_EQ(cb.range, range);
            break;
        }
        case OP_TERMINATE: cabac_put_terminate(&cb, o.bin); break;
        case OP_PCM:
            cabac_put_terminate(&cb, 1);
            cabac_finish(&cb);
            EXPECT_EQ(bs.bits_left, 8);
            for (int i = 0; i < o.ctx; i++) bits_put(&bs, 8, pcm_byte(i));
            cabac_start(&cb, &bs);
            break;
        }
    }
    cabac_put_terminate(&cb, 1);
    cabac_finish(&cb);
    for (size_t i = capacity; i < buf.size(); i++) EXPECT_EQ(buf[i], 0x5A) << "write past the end at " << i;
    coded c;
    c.overflow = bs.overflow;
    EXPECT_EQ(bs.bits_left, 8);
    EXPECT_LE(bs.cur, bs.end);
    c.bytes.assign(buf.data(), bs.cur);
    c.states.assign(cb.state, cb.state + sc.init.size());
    return c;
}

std::vector<uint8_t> encode_reference(const script &sc) {
    ref_encoder e;
    e.put_bits(sc.prefix_bits, sc.prefix);
    e.align(1);
    std::vector<ctx_model> m;
    for (int s : sc.init) m.push_back(from_pre_state(s));
    for (const op &o : sc.ops) {
        switch (o.kind) {
        case OP_DECISION: e.decision(m[o.ctx], o.bin); break;
        case OP_BYPASS: e.bypass(o.bin); break;
        case OP_TERMINATE: e.terminate(o.bin); break;
        case OP_PCM:
            e.terminate(1);
            e.align(0);
            for (int i = 0; i < o.ctx; i++) e.put_bits(8, pcm_byte(i));
            e.start();
            break;
        }
    }
    e.terminate(1);
    e.align(0);
    return e.bytes();
}

// After a terminate bin of 1 the last bit read is a 1 (the stop bit, or the
// bit before the I_PCM alignment) and zeros follow to the byte boundary.
testing::AssertionResult check_end(ref_decoder &d, const char *what) {
    if (d.r.pos == 0 || d.r.data[(d.r.pos - 1) / 8] >> (7 - (d.r.pos - 1) % 8) & 1) {
        while (!d.r.byte_aligned())
            if (d.r.u(1)) return testing::AssertionFailure() << what << ": non-zero alignment bit";
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << what << ": last bit read is not 1, at bit " << d.r.pos;
}

// Decodes the stream with the reference decoder and checks every bin, the
// stop bit and alignment, and that exactly the written bytes were consumed.
testing::AssertionResult decode_and_check(const script &sc, const std::vector<uint8_t> &bytes,
                                          std::vector<uint8_t> *final_states = nullptr) {
    ref_decoder d(bytes);
    if (d.r.u(sc.prefix_bits) != (sc.prefix & ((1ull << sc.prefix_bits) - 1)))
        return testing::AssertionFailure() << "prefix changed";
    while (!d.r.byte_aligned())
        if (!d.r.u(1)) return testing::AssertionFailure() << "cabac_alignment_one_bit is 0";
    std::vector<ctx_model> m;
    for (int s : sc.init) m.push_back(from_pre_state(s));
    d.init();
    for (size_t i = 0; i < sc.ops.size(); i++) {
        const op &o = sc.ops[i];
        int bin = 0;
        switch (o.kind) {
        case OP_DECISION: bin = d.decision(m[o.ctx]); break;
        case OP_BYPASS: bin = d.bypass(); break;
        case OP_TERMINATE: bin = d.terminate(); break;
        case OP_PCM: {
            if (d.terminate() != 1) return testing::AssertionFailure() << "I_PCM terminate at op " << i;
            auto end = check_end(d, "I_PCM");
            if (!end) return end;
            for (int k = 0; k < o.ctx; k++)
                if (d.r.u(8) != pcm_byte(k)) return testing::AssertionFailure() << "I_PCM byte " << k << " at op " << i;
            d.init();
            bin = o.bin;
            break;
        }
        }
        if (bin != o.bin)
            return testing::AssertionFailure() << "bin " << i << " (kind " << o.kind << ") decoded as " << bin;
        if (d.r.error) return testing::AssertionFailure() << "read past the end at op " << i;
    }
    if (d.terminate() != 1) return testing::AssertionFailure() << "end_of_slice_flag not 1";
    auto end = check_end(d, "slice end");
    if (!end) return end;
    if (d.r.error) return testing::AssertionFailure() << "read past the end";
    if (d.r.pos != bytes.size() * 8)
        return testing::AssertionFailure() << "decoder stopped at bit " << d.r.pos << " of " << bytes.size() * 8;
    if (final_states) {
        final_states->clear();
        for (auto &x : m) final_states->push_back((uint8_t)to_pre_state(x));
    }
    return testing::AssertionSuccess();
}

// Codes a script with the engine, then checks it against the decoder, the
// bit-serial encoder and the decoder's final context states.
void check_script(const script &sc) {
    coded c = encode_engine(sc);
    ASSERT_FALSE(c.overflow);
    std::vector<uint8_t> dec_states;
    ASSERT_TRUE(decode_and_check(sc, c.bytes, &dec_states));
    EXPECT_EQ(c.bytes, encode_reference(sc));
    EXPECT_EQ(c.states, dec_states);
}

script random_script(uint32_t seed, int nops, bool with_pcm) {
    std::mt19937 rng(seed);
    script sc;
    sc.prefix_bits = (int)(rng() % 24);
    sc.prefix = rng();
    int nctx = 1 + (int)(rng() % 40);
    for (int i = 0; i < nctx; i++) sc.init.push_back(1 + (int)(rng() % 126));
    // Each context gets a fixed chance of a 1 so that states drift to both
    // ends, as real syntax elements do.
    std::vector<double> p1(nctx);
    for (double &p : p1) p = std::uniform_real_distribution<double>(0, 1)(rng) < 0.5 ? (rng() % 100) / 1000.0 : (rng() % 1000) / 1000.0;
    for (int i = 0; i < nops; i++) {
        uint32_t k = rng() % 1000;
        if (k < 700) {
            int ctx = (int)(rng() % nctx);
            sc.ops.push_back({OP_DECISION, ctx, std::uniform_real_distribution<double>(0, 1)(rng) < p1[ctx]});
        } else if (k < 950) {
            sc.ops.push_back({OP_BYPASS, 0, (int)(rng() & 1)});
        } else if (k < 998 || !with_pcm) {
            sc.ops.push_back({OP_TERMINATE, 0, 0});
        } else {
            sc.ops.push_back({OP_PCM, (int)(rng() % 5), 0});
        }
    }
    return sc;
}

}  // namespace

TEST(Cabac, TerminateOnlySliceDropsTheFirstBit) {
    // terminate(1) at the start leaves low = 508: the first bit (0) is never
    // sent, the seven held-back bits come out as 1s, then bits 9..8 of low and
    // the stop bit: 1111111 0 1, padded.
    script sc;
    coded c = encode_engine(sc);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0xFE, 0x80}));
    EXPECT_TRUE(decode_and_check(sc, c.bytes));
}

TEST(Cabac, RandomBinsRoundTrip) {
    for (uint32_t seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE(seed);
        int nops = seed < 20 ? (int)seed : 200 + (int)(seed * 97 % 3000);
        check_script(random_script(seed, nops, false));
    }
}

TEST(Cabac, IPcmRestartKeepsContexts) {
    for (uint32_t seed = 100; seed < 140; seed++) {
        SCOPED_TRACE(seed);
        script sc = random_script(seed, 2000, true);
        // An I_PCM right at the start and two in a row as well.
        sc.ops.insert(sc.ops.begin(), {OP_PCM, 3, 0});
        sc.ops.insert(sc.ops.begin() + 1000, {OP_PCM, 0, 0});
        sc.ops.insert(sc.ops.begin() + 1000, {OP_PCM, 384, 0});
        check_script(sc);
    }
}

// Builds bins that make the bit-serial encoder hold back `length` bits, then
// end the run with `resolve` (1: a carry, 0: no carry) or, for -1, leave it to
// the final flush. Each bin is chosen by a short search over the following
// bins: a greedy choice soon walks into a state where every bin emits, or
// where the interval no longer reaches the side the run should end on.
struct chain_state {
    ref_encoder e;
    std::vector<ctx_model> m;
};

void apply(chain_state &s, const op &o) {
    if (o.kind == OP_DECISION)
        s.e.decision(s.m[o.ctx], o.bin);
    else
        s.e.bypass(o.bin);
}

std::vector<op> chain_moves(op_kind kind) {
    if (kind == OP_BYPASS) return {{OP_BYPASS, 0, 0}, {OP_BYPASS, 0, 1}};
    return {{OP_DECISION, 0, 0}, {OP_DECISION, 0, 1}, {OP_DECISION, 1, 0}, {OP_DECISION, 1, 1}};
}

// Number of bins (up to depth) that can follow without emitting a bit.
int quiet_depth(const chain_state &s, op_kind kind, int depth) {
    int best = 0;
    for (const op &o : chain_moves(kind)) {
        if (best == depth) break;
        chain_state t = s;
        apply(t, o);
        if (t.e.emitted == s.e.emitted) best = std::max(best, 1 + quiet_depth(t, kind, depth - 1));
    }
    return best;
}

// Appends to path up to depth quiet bins and then one whose first output
// ends the pending run with `bit`; false when there is no such sequence.
bool find_resolution(const chain_state &s, op_kind kind, int bit, int depth, std::vector<op> &path) {
    for (const op &o : chain_moves(kind)) {
        chain_state t = s;
        t.e.run_bit = -1;
        apply(t, o);
        path.push_back(o);
        if (t.e.emitted != s.e.emitted) {
            if (t.e.run_bit == bit) return true;
        } else if (depth > 0 && find_resolution(t, kind, bit, depth - 1, path)) {
            return true;
        }
        path.pop_back();
    }
    return false;
}

// While bits are held back, the run ends in a carry exactly when the final
// low reaches 512 in the current scale: the interval has to keep reaching
// above 512 for a carry, and below it for the other ending.
int side(const ref_encoder &e, int resolve) {
    if (resolve == 1) return e.low + e.range;
    if (resolve == 0) return 1023 - e.low;
    return 0;
}

script carry_chain(int length, op_kind kind, int resolve, uint32_t seed) {
    std::mt19937 rng(seed);
    script sc;
    sc.init = {1 + (int)(rng() % 126), 1 + (int)(rng() % 126)};
    chain_state s;
    s.e.record = false;
    s.m = {from_pre_state(sc.init[0]), from_pre_state(sc.init[1])};
    auto push = [&](const op &o) {
        apply(s, o);
        sc.ops.push_back(o);
    };
    // A few random bins first so that the chain does not start at low = 0.
    for (int i = 0; i < 5; i++) push({OP_BYPASS, 0, (int)(rng() & 1)});
    const int depth = kind == OP_BYPASS ? 10 : 6;
    for (int guard = 0; s.e.outstanding < length && guard < 20 * length + 1000; guard++) {
        // The move that stays quiet longest, keeps a carry possible when one
        // is wanted, and holds back more bits; ties broken at random.
        std::vector<op> moves = chain_moves(kind);
        std::shuffle(moves.begin(), moves.end(), rng);
        op best = moves[0];
        int best_score = -1;
        for (const op &o : moves) {
            chain_state t = s;
            apply(t, o);
            int quiet = t.e.emitted == s.e.emitted ? 1 + quiet_depth(t, kind, depth) : 0;
            int score = quiet * 10000000 + (resolve == 1 && t.e.low + t.e.range > 512) * 1000000 +
                        t.e.outstanding * 2048 + side(t.e, resolve);
            if (score > best_score) best_score = score, best = o;
        }
        push(best);
    }
    EXPECT_GE(s.e.outstanding, length);
    if (resolve >= 0) {
        s.e.run_bit = s.e.run_len = -1;
        for (int guard = 0; s.e.run_bit < 0 && guard < 1000; guard++) {
            std::vector<op> path;
            if (find_resolution(s, kind, resolve, depth, path)) {
                for (const op &o : path) push(o);
                break;
            }
            // None in reach: one more quiet bin, the one that stays quiet
            // longest and moves low towards the side the run should end on.
            std::vector<op> moves = chain_moves(kind);
            std::shuffle(moves.begin(), moves.end(), rng);
            int best_score = -1;
            op best = moves[0];
            for (const op &o : moves) {
                chain_state t = s;
                apply(t, o);
                if (t.e.emitted != s.e.emitted) continue;
                int score = quiet_depth(t, kind, depth) * 10000 + side(t.e, resolve);
                if (score > best_score) best_score = score, best = o;
            }
            if (best_score < 0) break;
            push(best);
        }
        EXPECT_EQ(s.e.run_bit, resolve);
        EXPECT_GE(s.e.run_len, length);
    }
    return sc;
}

TEST(Cabac, LongCarryChains) {
    struct {
        int length;
        op_kind kind;
    } rows[] = {{8, OP_BYPASS}, {31, OP_BYPASS}, {33, OP_BYPASS}, {300, OP_BYPASS}, {5000, OP_BYPASS},
                {9, OP_DECISION}, {40, OP_DECISION}, {700, OP_DECISION}};
    for (auto row : rows) {
        for (int resolve : {0, 1, -1}) {
            SCOPED_TRACE(testing::Message() << "length " << row.length << " kind " << row.kind << " resolve " << resolve);
            check_script(carry_chain(row.length, row.kind, resolve, (uint32_t)(row.length * 3 + resolve + 7)));
        }
    }
}

TEST(Cabac, BypassBitsMatchSingleBypassBins) {
    std::mt19937 rng(5);
    script sc;
    sc.init = {30, 90};
    std::vector<std::pair<int, uint32_t>> groups;
    for (int i = 0; i < 400; i++) {
        int n = 1 + (int)(rng() % 8);
        uint32_t v = rng();
        groups.push_back({n, v});
        for (int k = n - 1; k >= 0; k--) sc.ops.push_back({OP_BYPASS, 0, (int)((v >> k) & 1)});
        sc.ops.push_back({OP_DECISION, (int)(rng() % 2), (int)(rng() & 1)});
    }
    coded singles = encode_engine(sc);
    std::vector<uint8_t> buf(1 << 16);
    vorq_bs bs;
    bits_init(&bs, buf.data(), (int)buf.size());
    vorq_cabac cb;
    cb.state[0] = 30, cb.state[1] = 90;
    cabac_start(&cb, &bs);
    size_t i = 0;
    for (auto [n, v] : groups) {
        cabac_put_bypass_bits(&cb, n, v);
        i += n;
        cabac_put_decision(&cb, sc.ops[i].ctx, sc.ops[i].bin);
        i++;
    }
    cabac_put_terminate(&cb, 1);
    cabac_finish(&cb);
    EXPECT_EQ(std::vector<uint8_t>(buf.data(), bs.cur), singles.bytes);
}

TEST(Cabac, FullBufferSetsOverflowAndNeverWritesPastEnd) {
    script sc = random_script(77, 4000, true);
    coded full = encode_engine(sc);
    ASSERT_FALSE(full.overflow);
    size_t need = full.bytes.size();
    for (size_t cap : {(size_t)0, (size_t)1, need / 2, need - 1, need}) {
        SCOPED_TRACE(cap);
        coded c = encode_engine(sc, cap);  // checks the guard bytes past the end
        EXPECT_EQ(c.overflow, cap < need);
        ASSERT_LE(c.bytes.size(), cap);
        if (cap == need) {
            EXPECT_EQ(c.bytes, full.bytes);
        }
    }
}

TEST(Cabac, PositionCountsHeldBackBits) {
    // The position moves with the coded information, pending bits included,
    // and lands within a few bits of the flushed size.
    script sc = random_script(9, 3000, false);
    std::vector<uint8_t> buf(1 << 16);
    vorq_bs bs;
    bits_init(&bs, buf.data(), (int)buf.size());
    bits_put(&bs, 13, 0x1234);
    vorq_cabac cb;
    for (size_t i = 0; i < sc.init.size(); i++) cb.state[i] = (uint8_t)sc.init[i];
    cabac_start(&cb, &bs);
    EXPECT_EQ(cabac_position(&cb), 16);
    int64_t last = 16;
    for (const op &o : sc.ops) {
        if (o.kind == OP_DECISION) cabac_put_decision(&cb, o.ctx, o.bin);
        if (o.kind == OP_BYPASS) {
            cabac_put_bypass(&cb, o.bin);
            EXPECT_EQ(cabac_position(&cb), last + 1);
        }
        if (o.kind == OP_TERMINATE) cabac_put_terminate(&cb, o.bin);
        ASSERT_GE(cabac_position(&cb), last);
        last = cabac_position(&cb);
    }
    cabac_put_terminate(&cb, 1);
    cabac_finish(&cb);
    int64_t end = bits_position(&bs);
    EXPECT_GE(end, last + 3);
    EXPECT_LE(end, last + 7 + 3 + 8);
}

// Clause 9.3.1.1 computed here with an explicit floor division.
int expected_state(int m, int n, int qp) {
    qp = std::clamp(qp, 0, 51);
    int prod = m * qp;
    int q = prod / 16 - (prod % 16 < 0 ? 1 : 0);
    return std::clamp(q + n, 1, 126);
}

TEST(Cabac, ContextInitFollowsTheFormulaAndClips) {
    // set 0 = I, 1..3 = cabac_init_idc 0..2. Chosen to include negative m,
    // results below 1 and above 126 at QP 0 and 51, and exact 0 and 127.
    struct {
        int set, ctx, m, n;
    } rows[] = {{0, 0, 20, -15},   {0, 6, -28, 127},  {0, 105, -7, 93},  {0, 166, 24, 0},    {0, 189, 30, 34},
                {0, 227, -3, 71},  {0, 399, 31, 21},  {0, 408, -26, 71}, {0, 435, -9, 92},   {1, 16, -37, 118},
                {1, 27, 26, 67},   {1, 105, -2, 85},  {1, 227, -6, 76},  {2, 26, 40, 0},     {2, 30, -45, 127},
                {2, 105, -13, 103}, {3, 0, 20, -15},  {3, 27, 54, 0},    {3, 105, -4, 86},   {3, 139, -21, 64}};
    const int slice_type[4] = {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_P};
    for (int qp : {-4, 0, 1, 17, 26, 50, 51, 70}) {
        for (auto row : rows) {
            vorq_cabac cb;
            ASSERT_EQ(cabac_init_contexts(&cb, slice_type[row.set], qp, row.set ? row.set - 1 : 0), 0);
            EXPECT_EQ(cb.state[row.ctx], expected_state(row.m, row.n, qp))
                << "set " << row.set << " ctx " << row.ctx << " qp " << qp;
        }
    }
    // I slices ignore cabac_init_idc; SI and SP take the I and P/B sets.
    vorq_cabac a, b;
    ASSERT_EQ(cabac_init_contexts(&a, SLICE_TYPE_I, 30, 0), 0);
    ASSERT_EQ(cabac_init_contexts(&b, SLICE_TYPE_SI, 30, 7), 0);
    EXPECT_EQ(0, memcmp(a.state, b.state, sizeof a.state));
    ASSERT_EQ(cabac_init_contexts(&a, SLICE_TYPE_B, 30, 2), 0);
    ASSERT_EQ(cabac_init_contexts(&b, SLICE_TYPE_SP, 30, 2), 0);
    EXPECT_EQ(0, memcmp(a.state, b.state, sizeof a.state));
    // The terminate context starts at state 1 in every set (m = n = 0).
    EXPECT_EQ(a.state[CABAC_CTX_TERMINATE], 1);
}

TEST(Cabac, ContextInitRejectsBadArguments) {
    vorq_cabac cb;
    memset(cb.state, 0xEE, sizeof cb.state);
    EXPECT_EQ(cabac_init_contexts(&cb, SLICE_TYPE_P, 26, 3), -1);
    EXPECT_EQ(cabac_init_contexts(&cb, SLICE_TYPE_B, 26, -1), -1);
    EXPECT_EQ(cabac_init_contexts(&cb, 5, 26, 0), -1);
    EXPECT_EQ(cabac_init_contexts(&cb, -1, 26, 0), -1);
    for (uint8_t s : cb.state) ASSERT_EQ(s, 0xEE);
}

TEST(Cabac, ContextInitMatchesEveryTableEntry) {
    auto rows = table_rows("cabac_init_mn.txt");
    if (rows.empty()) GTEST_SKIP() << "no " << table_dir();
    ASSERT_EQ(rows.size(), 460u);
    const int slice_type[4] = {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_P, SLICE_TYPE_P};
    int clipped_low = 0, clipped_high = 0;
    for (int set = 0; set < 4; set++) {
        for (int qp : {0, 12, 26, 39, 51}) {
            vorq_cabac cb;
            ASSERT_EQ(cabac_init_contexts(&cb, slice_type[set], qp, set ? set - 1 : 0), 0);
            for (int i = 0; i < CABAC_CTX_COUNT; i++) {
                int m = std::stoi(rows[i][1 + 2 * set]), n = std::stoi(rows[i][2 + 2 * set]);
                int raw = (int)std::floor(m * qp / 16.0) + n;
                clipped_low += raw < 1;
                clipped_high += raw > 126;
                ASSERT_EQ(cb.state[i], expected_state(m, n, qp)) << "set " << set << " ctx " << i << " qp " << qp;
            }
        }
        // The 460-entry tables carry the field contexts too.
        for (int i = 0; i < CABAC_CTX_INIT_COUNT; i++) {
            const int8_t *mn = set ? cabac_context_init_pb[set - 1][i] : cabac_context_init_i[i];
            ASSERT_EQ(mn[0], std::stoi(rows[i][1 + 2 * set])) << set << " " << i;
            ASSERT_EQ(mn[1], std::stoi(rows[i][2 + 2 * set])) << set << " " << i;
        }
    }
    EXPECT_GT(clipped_low, 0);
    EXPECT_GT(clipped_high, 0);
}

TEST(Cabac, TablesMatchTheTextFiles) {
    // The engine's combined-state tables against this file's standard form.
    for (int s = 0; s < 128; s++) {
        ctx_model m = from_pre_state(s);
        for (int q = 0; q < 4; q++) ASSERT_EQ(cabac_range_lps[s][q], range_tab_lps[m.p_state][q]) << s;
        for (int bin = 0; bin < 2; bin++) {
            ctx_model next = m;
            if (bin == m.val_mps) {
                next.p_state = trans_idx_mps[m.p_state];
            } else {
                if (m.p_state == 0) next.val_mps = 1 - m.val_mps;
                next.p_state = trans_idx_lps[m.p_state];
            }
            ASSERT_EQ(cabac_transition[s][bin], to_pre_state(next)) << s << " " << bin;
        }
    }
    auto lps = table_rows("cabac_range_lps.txt");
    auto trans = table_rows("cabac_trans_idx.txt");
    auto offsets = table_rows("cabac_ctx_offsets.txt");
    auto ctx8x8 = table_rows("cabac_ctx_8x8.txt");
    if (lps.empty() || trans.empty() || offsets.empty() || ctx8x8.empty()) GTEST_SKIP() << "no " << table_dir();
    // This file's own copy, which the reference engines use.
    ASSERT_EQ(lps.size(), 64u);
    ASSERT_EQ(trans.size(), 64u);
    for (int p = 0; p < 64; p++) {
        for (int q = 0; q < 4; q++) ASSERT_EQ(range_tab_lps[p][q], std::stoi(lps[p][q])) << p;
        ASSERT_EQ(trans_idx_lps[p], std::stoi(trans[p][1])) << p;
        ASSERT_EQ(trans_idx_mps[p], std::stoi(trans[p][2])) << p;
    }
    // Named offsets and the residual bases by block category.
    struct {
        const char *name, *slices;
        int value;
    } names[] = {{"mb_type", "I", CTX_MB_TYPE_I},
                 {"mb_skip_flag", "P", CTX_MB_SKIP_P},
                 {"mb_type_prefix", "P", CTX_MB_TYPE_P_PREFIX},
                 {"mb_type_suffix", "P", CTX_MB_TYPE_P_SUFFIX},
                 {"sub_mb_type", "P", CTX_SUB_MB_TYPE_P},
                 {"mb_skip_flag", "B", CTX_MB_SKIP_B},
                 {"mb_type_prefix", "B", CTX_MB_TYPE_B_PREFIX},
                 {"mb_type_suffix", "B", CTX_MB_TYPE_B_SUFFIX},
                 {"sub_mb_type", "B", CTX_SUB_MB_TYPE_B},
                 {"mvd_x", "PB", CTX_MVD_X},
                 {"mvd_y", "PB", CTX_MVD_Y},
                 {"ref_idx", "PB", CTX_REF_IDX},
                 {"mb_qp_delta", "IPB", CTX_MB_QP_DELTA},
                 {"intra_chroma_pred_mode", "IPB", CTX_INTRA_CHROMA_PRED_MODE},
                 {"prev_intra_pred_mode_flag", "IPB", CTX_PREV_INTRA_PRED_MODE_FLAG},
                 {"rem_intra_pred_mode", "IPB", CTX_REM_INTRA_PRED_MODE},
                 {"coded_block_pattern_prefix", "IPB", CTX_CBP_LUMA},
                 {"coded_block_pattern_suffix", "IPB", CTX_CBP_CHROMA},
                 {"end_of_slice_flag", "IPB", CTX_END_OF_SLICE},
                 {"transform_size_8x8_flag", "IPB", CTX_TRANSFORM_8x8}};
    int found = 0;
    std::map<std::pair<std::string, std::string>, int> residual;
    std::vector<std::vector<int>> blockcat;
    for (auto &r : offsets) {
        if (r[0] == "blockcat") {
            std::vector<int> v;
            for (size_t k = 1; k < r.size(); k++) v.push_back(r[k] == "-" ? -1 : std::stoi(r[k]));
            blockcat.push_back(v);
            continue;
        }
        for (auto &n : names) {
            if (r[1] == n.name && r[2] == n.slices) {
                EXPECT_EQ(n.value, std::stoi(r[4])) << n.name;
                found++;
            }
        }
        if (r[3] != "-") residual[{r[1], r[3]}] = std::stoi(r[4]);
    }
    EXPECT_EQ(found, (int)(sizeof names / sizeof names[0]));
    ASSERT_EQ(blockcat.size(), 6u);
    // ctxIdxOffset + ctxIdxBlockCatOffset; category 5 has its own offsets.
    auto base = [&](const char *name, int cat, int column) {
        return cat < 5 ? residual[{name, "0-4"}] + blockcat[cat][column] : residual[{name, "5"}];
    };
    for (int cat = 0; cat < 6; cat++) {
        EXPECT_EQ(cabac_ctx_significant[cat], base("significant_coeff_flag_frame", cat, 2)) << cat;
        EXPECT_EQ(cabac_ctx_last[cat], base("last_significant_coeff_flag_frame", cat, 3)) << cat;
        EXPECT_EQ(cabac_ctx_abs_level[cat], base("coeff_abs_level_minus1", cat, 4)) << cat;
        if (cat < 5) {
            EXPECT_EQ(cabac_ctx_coded_block_flag[cat], base("coded_block_flag", cat, 1)) << cat;
        }
    }
    EXPECT_EQ(cabac_ctx_significant[5], CTX_SIGNIFICANT_8x8);
    EXPECT_EQ(cabac_ctx_last[5], CTX_LAST_8x8);
    EXPECT_EQ(cabac_ctx_abs_level[5], CTX_ABS_LEVEL_8x8);
    ASSERT_EQ(ctx8x8.size(), 64u);
    for (int i = 0; i < 63; i++) {
        EXPECT_EQ(cabac_significant_8x8_inc[i], std::stoi(ctx8x8[i][1])) << i;
        EXPECT_EQ(cabac_last_8x8_inc[i], std::stoi(ctx8x8[i][2])) << i;
    }
}

TEST(CabacCount, CostTableFollowsTheProbabilityModel) {
    const double a = std::pow(0.01875 / 0.5, 1.0 / 63);
    for (int s = 0; s < 128; s++) {
        ctx_model m = from_pre_state(s);
        double p_lps = 0.5 * std::pow(a, m.p_state);
        double p0 = m.val_mps ? p_lps : 1 - p_lps;
        double want = -std::log2(p0) * 256;
        // Entry 66 sits on the rounding edge (294.497) and is defined as 295.
        EXPECT_NEAR(cabac_bit_cost[s], want, s == 66 ? 0.51 : 0.5) << s;
    }
    EXPECT_EQ(cabac_bit_cost[66], 295);
    const uint8_t s63 = 63, s64 = 64;
    EXPECT_EQ(cabac_decision_cost_peek(&s63, 0), 256);
    EXPECT_EQ(cabac_decision_cost_peek(&s64, 1), 256);
    for (int s = 0; s < 128; s++) {
        uint8_t st = (uint8_t)s;
        EXPECT_EQ(cabac_decision_cost_peek(&st, 1), cabac_bit_cost[127 - s]);
    }
}

TEST(CabacCount, StatesFollowTheWritingEngine) {
    script sc = random_script(31, 5000, false);
    vorq_cabac cnt;
    memset(&cnt, 0, sizeof cnt);
    for (size_t i = 0; i < sc.init.size(); i++) cnt.state[i] = (uint8_t)sc.init[i];
    int expect = 0;
    for (const op &o : sc.ops) {
        if (o.kind == OP_DECISION) {
            uint8_t before = cnt.state[o.ctx];
            int peek = cabac_decision_cost_peek(&cnt.state[o.ctx], o.bin);
            ASSERT_EQ(cnt.state[o.ctx], before);
            int f8 = cnt.f8_bits;
            cabac_count_decision(&cnt, o.ctx, o.bin);
            ASSERT_EQ(cnt.f8_bits - f8, peek);
            expect += peek;
        } else if (o.kind == OP_BYPASS) {
            uint8_t before[CABAC_CTX_COUNT];
            memcpy(before, cnt.state, sizeof before);
            cabac_count_bypass(&cnt, o.bin);
            expect += 256;
            ASSERT_EQ(0, memcmp(before, cnt.state, sizeof before));
        } else {
            expect += cabac_decision_cost_peek(&cnt.state[CABAC_CTX_TERMINATE], o.bin);
            cabac_count_terminate(&cnt, o.bin);
        }
    }
    EXPECT_EQ(cnt.f8_bits, expect);
    coded c = encode_engine(sc);
    EXPECT_EQ(std::vector<uint8_t>(cnt.state, cnt.state + sc.init.size()), c.states);
}

TEST(CabacCount, CountedBitsAgreeWithWrittenSize) {
    // Each context has a fixed chance of a 1; the counted cost must follow
    // what the coder really writes, whatever the mix.
    struct {
        const char *name;
        double lo, hi;  // range of P(1) per context
        int bypass_per_mille;
    } rows[] = {{"balanced", 0.35, 0.65, 0}, {"skewed", 0.01, 0.1, 0}, {"skewed ones", 0.9, 0.99, 0},
                {"mixed", 0.0, 1.0, 0},      {"mixed, bypass", 0.0, 1.0, 150}};
    for (auto row : rows) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            std::mt19937 rng(seed);
            script sc;
            std::vector<double> p1;
            for (int i = 0; i < 32; i++) {
                sc.init.push_back(1 + (int)(rng() % 126));
                p1.push_back(std::uniform_real_distribution<double>(row.lo, row.hi)(rng));
            }
            for (int i = 0; i < 5000; i++) {
                if ((int)(rng() % 1000) < row.bypass_per_mille) {
                    sc.ops.push_back({OP_BYPASS, 0, (int)(rng() & 1)});
                } else {
                    int ctx = (int)(rng() % 32);
                    sc.ops.push_back({OP_DECISION, ctx, std::uniform_real_distribution<double>(0, 1)(rng) < p1[ctx]});
                }
                if (i % 200 == 199) sc.ops.push_back({OP_TERMINATE, 0, 0});
            }
            vorq_cabac cnt;
            memset(&cnt, 0, sizeof cnt);
            for (size_t i = 0; i < sc.init.size(); i++) cnt.state[i] = (uint8_t)sc.init[i];
            cnt.state[CABAC_CTX_TERMINATE] = 1;
            for (const op &o : sc.ops) {
                if (o.kind == OP_DECISION) cabac_count_decision(&cnt, o.ctx, o.bin);
                if (o.kind == OP_BYPASS) cabac_count_bypass(&cnt, o.bin);
                if (o.kind == OP_TERMINATE) cabac_count_terminate(&cnt, o.bin);
            }
            cabac_count_terminate(&cnt, 1);
            double counted = cnt.f8_bits / 256.0;
            double written = encode_engine(sc).bytes.size() * 8.0;
            EXPECT_NEAR(counted, written, written * 0.01) << row.name << " seed " << seed;
            printf("%-14s seed %u: counted %.1f written %.0f (%+.2f%%)\n", row.name, seed, counted, written, 100 * (counted - written) / written);
        }
    }
}

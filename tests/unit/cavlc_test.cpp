// CAVLC writer: code tables, residual blocks and macroblocks written and read
// back with the test-side parser of tests/unit/cavlc_parser.h.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "core/tables.h"
#include "encoder/cavlc.h"
#include "tests/unit/cavlc_parser.h"

namespace {

using cavlc_parse::mb_env;
using cavlc_parse::mb_result;

// ---------------------------------------------------------------- tables

std::string code_string(vlc_code c) {
    // Builds the code word as text, most significant bit first. The width comes from c.length, so
    // leading zeros survive: bits 5 with length 6 gives "000101". An entry of length 0 gives an
    // empty string.
    std::string s;
    for (int i = c.length - 1; i >= 0; i--) s += (c.bits >> i & 1) ? '1' : '0';
    return s;
}

// No code word of the set is a prefix of another; returns the Kraft sum.
double check_prefix_free(const std::vector<vlc_code> &codes, const char *name) {
    // The Kraft sum adds 2^-length for each code word. It reaches exactly 1 when a prefix-free set
    // leaves no bit pattern unused, and is smaller when some patterns have no meaning.
    double kraft = 0;
    for (size_t i = 0; i < codes.size(); i++) {
        kraft += 1.0 / (1u << codes[i].length);
        for (size_t j = 0; j < codes.size(); j++) {
            // Each code word is trivially a prefix of itself, so the pair of equal indices has to
            // be left out.
            if (i == j) continue;
            const vlc_code a = codes[i], b = codes[j];
            // A longer word cannot be a prefix of a shorter one. Words of equal length do get
            // compared, in both orders, so a duplicated code word is reported too.
            if (a.length > b.length) continue;
            // Shifting b right by the length difference keeps its first a.length bits. For a =
            // "01" and b = "000101" that is 5 >> 4 = 0, which differs from 1, so the pair passes.
            EXPECT_FALSE((b.bits >> (b.length - a.length)) == a.bits)
                << name << ": " << code_string(a) << " is a prefix of " << code_string(b);
        }
    }
    return kraft;
}

// Collects the entries that hold a code. Length 0 marks a combination that cannot occur; leaving
// such holes in would add 1/2^0 = 1 to the Kraft sum for each of them.
std::vector<vlc_code> present(const vlc_code *c, int n) {
    std::vector<vlc_code> v;
    for (int i = 0; i < n; i++)
        if (c[i].length) v.push_back(c[i]);
    return v;
}

// Checks the table in three ways: a few entries against literal code words, which cells are
// filled, and whether each class can be decoded without ambiguity. The literal rows catch a table
// that is consistent but wrong.
TEST(CavlcTables, CoeffTokenEntriesAndStructure) {
    // Fields follow the index order of cavlc_coeff_token: class, TotalCoeff, TrailingOnes.
    struct known { int cls, tc, t1; const char *bits; };
    static const known rows[] = {
        {0, 0, 0, "1"}, {0, 1, 1, "01"}, {0, 1, 0, "000101"}, {0, 3, 3, "00011"}, {0, 16, 3, "0000000000001000"},
        {1, 0, 0, "11"}, {2, 0, 0, "1111"}, {3, 0, 0, "000011"}, {3, 16, 3, "111111"},
        {4, 0, 0, "01"}, {4, 1, 1, "1"}, {4, 4, 3, "0000000"},
    };
    for (const known &k : rows)
        EXPECT_EQ(code_string(cavlc_coeff_token[k.cls][k.tc][k.t1]), k.bits) << k.cls << " " << k.tc << " " << k.t1;
    for (int cls = 0; cls < 5; cls++) {
        // Passing the address of the first cell treats the 17 x 4 cells of one class as a flat
        // array of 68 entries.
        const auto codes = present(&cavlc_coeff_token[cls][0][0], 17 * 4);
        // Every (TotalCoeff, TrailingOnes) with TrailingOnes <= min(TotalCoeff, 3)
        // has a code; chroma DC stops at TotalCoeff 4.
        EXPECT_EQ(codes.size(), cls == 4 ? 14u : 62u) << "class " << cls;
        // The count alone would still match if a code sat in the wrong cell, so each cell is
        // checked for being filled or empty. The counts follow from the same rule: TotalCoeff 0, 1
        // and 2 give 1 + 2 + 3 codes and every higher value gives 4, so 6 + 14 * 4 = 62, and 6 + 2
        // * 4 = 14 for chroma DC.
        for (int tc = 0; tc <= 16; tc++)
            for (int t1 = 0; t1 < 4; t1++)
                EXPECT_EQ(cavlc_coeff_token[cls][tc][t1].length != 0, t1 <= tc && (cls < 4 || tc <= 4))
                    << cls << " " << tc << " " << t1;
        // An upper bound is enough here because not every class is a complete code. Class 3 has 62
        // words of 6 bits, which sum to 62/64.
        EXPECT_LE(check_prefix_free(codes, "coeff_token"), 1.0);
    }
}

// Rows are stored at TotalCoeff - 1, because a block without coefficients sends no total_zeros.
// The last literal, [14][1], is therefore TotalCoeff 15 with one zero.
TEST(CavlcTables, TotalZerosEntriesAndStructure) {
    EXPECT_EQ(code_string(cavlc_total_zeros[0][0]), "1");
    EXPECT_EQ(code_string(cavlc_total_zeros[0][15]), "000000001");
    EXPECT_EQ(code_string(cavlc_total_zeros[6][5]), "11");
    EXPECT_EQ(code_string(cavlc_total_zeros[14][1]), "1");
    for (int tc = 1; tc <= 15; tc++) {
        const auto codes = present(cavlc_total_zeros[tc - 1], 16);
        // With tc of 16 coefficients non-zero, the zeros below the last one can number 0 to 16 -
        // tc, which makes 17 - tc codes.
        EXPECT_EQ((int)codes.size(), 17 - tc) << "TotalCoeff " << tc;
        // Complete codes, except that TotalCoeff 1 leaves 000000000 unused.
        const double kraft = check_prefix_free(codes, "total_zeros");
        // The unused word is 9 bits long, hence the missing 1/512. Sums of powers of two this
        // small are exact in a double, so the comparison can be strict.
        if (tc == 1)
            EXPECT_DOUBLE_EQ(kraft, 1.0 - 1.0 / 512);
        else
            EXPECT_DOUBLE_EQ(kraft, 1.0) << "TotalCoeff " << tc;
    }
}

// The same checks for the 4 coefficients of a chroma DC block: total_zeros runs from 0 to 4 -
// TotalCoeff, giving 4, 3 and 2 codes. A full block has no row since it sends no total_zeros.
TEST(CavlcTables, TotalZerosChromaDcEntriesAndStructure) {
    EXPECT_EQ(code_string(cavlc_total_zeros_dc[0][3]), "000");
    EXPECT_EQ(code_string(cavlc_total_zeros_dc[2][1]), "0");
    for (int tc = 1; tc <= 3; tc++) {
        const auto codes = present(cavlc_total_zeros_dc[tc - 1], 4);
        EXPECT_EQ((int)codes.size(), 5 - tc);
        EXPECT_DOUBLE_EQ(check_prefix_free(codes, "total_zeros chroma DC"), 1.0);
    }
}

TEST(CavlcTables, RunBeforeEntriesAndStructure) {
    EXPECT_EQ(code_string(cavlc_run_before[0][1]), "0");
    EXPECT_EQ(code_string(cavlc_run_before[5][1]), "000");
    EXPECT_EQ(code_string(cavlc_run_before[6][14]), "00000000001");
    // Rows 1 to 6 stand for that exact zerosLeft, where the run can be 0 to z. The seventh row
    // serves all larger values; its runs go up to 14, so it has 15 codes.
    for (int z = 1; z <= 7; z++) {
        const auto codes = present(cavlc_run_before[z - 1], 15);
        EXPECT_EQ((int)codes.size(), z < 7 ? z + 1 : 15) << "zerosLeft " << z;
        EXPECT_LE(check_prefix_free(codes, "run_before"), 1.0);
    }
}

// Index 0 of both tables is intra and index 1 is inter. A pattern value is 16 * chroma + luma, so
// 47 is chroma 2 with all four luma bits, and 41 is chroma 2 with luma 9.
TEST(CavlcTables, CodedBlockPatternMapping) {
    for (int k = 0; k < 2; k++)
        for (int v = 0; v < 48; v++) {
            // Checking both directions over all 48 values shows that the two tables are inverse
            // permutations. One swapped pair in either table breaks the round trip.
            EXPECT_EQ(codenum_to_cbp[k][cbp_to_codenum[k][v]], v);
            EXPECT_EQ(cbp_to_codenum[k][codenum_to_cbp[k][v]], v);
        }
    // The cheapest codes: intra everything coded, inter nothing coded.
    EXPECT_EQ(codenum_to_cbp[0][0], 47);
    EXPECT_EQ(codenum_to_cbp[1][0], 0);
    EXPECT_EQ(codenum_to_cbp[0][3], 0);
    EXPECT_EQ(codenum_to_cbp[1][1], 16);
    EXPECT_EQ(codenum_to_cbp[1][47], 41);
}

// Every entry against the plain-text transcriptions, when they are at hand.
TEST(CavlcTables, MatchTranscriptions) {
    // shared/ lies beside the source tree, or beside the folder of worktrees.
    std::string dir = std::string(VORQ_SOURCE_DIR) + "/../shared/h264-tables/";
    // Opening a known file serves as the existence test for the folder. When the first place
    // fails, the second is taken unchecked and tested further down.
    if (!std::ifstream(dir + "cavlc_coeff_token.txt")) dir = std::string(VORQ_SOURCE_DIR) + "/../../shared/h264-tables/";
    // Reads a transcription into rows of whitespace-separated fields, dropping blank lines and
    // lines starting with '#'. A file that cannot be opened gives no rows and no error, which is
    // why the rows are counted at the end.
    auto rows = [&](const char *file) {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(dir + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ss(line);
            std::vector<std::string> f;
            for (std::string w; ss >> w;) f.push_back(w);
            out.push_back(f);
        }
        return out;
    };
    if (!std::ifstream(dir + "cavlc_coeff_token.txt")) GTEST_SKIP() << "no table transcriptions at " << dir;
    // A "-" in the length column means the combination has no code, and the table must then hold
    // length 0. Otherwise comparing the bit strings covers the length as well, because code_string
    // writes exactly c.length characters.
    auto same = [](vlc_code c, const std::string &len, const std::string &bits) {
        return len == "-" ? c.length == 0 : code_string(c) == bits;
    };
    int n = 0;
    for (auto &f : rows("cavlc_coeff_token.txt")) {
        // The file lists TrailingOnes before TotalCoeff, while the table is indexed the other way
        // round.
        const int cls = std::stoi(f[0]), t1 = std::stoi(f[1]), tc = std::stoi(f[2]);
        EXPECT_TRUE(same(cavlc_coeff_token[cls][tc][t1], f[3], f[4])) << "coeff_token " << cls << " " << t1 << " " << tc;
        n++;
    }
    // The first column holds TotalCoeff counted from 1, so the row index is one less. The chroma
    // DC and run_before files use the same convention.
    for (auto &f : rows("cavlc_total_zeros_4x4.txt")) {
        EXPECT_TRUE(same(cavlc_total_zeros[std::stoi(f[0]) - 1][std::stoi(f[1])], f[2], f[3])) << f[0] << " " << f[1];
        n++;
    }
    for (auto &f : rows("cavlc_total_zeros_chroma_dc.txt")) {
        EXPECT_TRUE(same(cavlc_total_zeros_dc[std::stoi(f[0]) - 1][std::stoi(f[1])], f[2], f[3])) << f[0];
        n++;
    }
    for (auto &f : rows("cavlc_run_before.txt")) {
        EXPECT_TRUE(same(cavlc_run_before[std::stoi(f[0]) - 1][std::stoi(f[1])], f[2], f[3])) << f[0] << " " << f[1];
        n++;
    }
    // The first 48 rows map codeNum to pattern and the next 48 map pattern to codeNum, with intra
    // in column 1 and inter in column 2. Column 0 is not read, so the rows must be in ascending
    // order. The size is asserted because the loop indexes up to row 95.
    const auto cbp = rows("cbp_codenum.txt");
    ASSERT_EQ(cbp.size(), 96u);
    for (int i = 0; i < 48; i++) {
        EXPECT_EQ(codenum_to_cbp[0][i], std::stoi(cbp[i][1]));
        EXPECT_EQ(codenum_to_cbp[1][i], std::stoi(cbp[i][2]));
        EXPECT_EQ(cbp_to_codenum[0][i], std::stoi(cbp[48 + i][1]));
        EXPECT_EQ(cbp_to_codenum[1][i], std::stoi(cbp[48 + i][2]));
    }
    // Guards against missing or shortened files, whose loops would pass without comparing
    // anything. coeff_token lists all 340 cells including the empty ones; total_zeros gives 16 +
    // 15 + ... + 2 = 135, chroma DC 4 + 3 + 2 = 9, and run_before 2 + 3 + ... + 7 + 15 = 42.
    EXPECT_EQ(n, 17 * 4 * 5 + 135 + 9 + 42);
}

// ---------------------------------------------------------------- fixture

struct encoder_fixture {
    std::unique_ptr<vorq_encoder> h{new vorq_encoder()};
    std::unique_ptr<vorq_slice> slp{new vorq_slice()};
    // Borrowed pointer for shorter test code; slp keeps the ownership.
    vorq_slice *sl = slp.get();
    // Messages received through the log callback, in order. restart() does not clear them, so a
    // test can check the log once after many blocks.
    std::vector<std::string> log;
    // Backing store of bs, which keeps pointers into it. It must not be resized once the
    // constructor has called bits_init.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    vorq_bs bs;

    // Log callback: priv is the fixture stored in log_private, which lets a static function reach
    // the log of the right test. The level is ignored, and text beyond 255 characters is cut by
    // vsnprintf.
    static void capture(void *priv, int, const char *fmt, va_list args) {
        char line[256];
        vsnprintf(line, sizeof line, fmt, args);
        static_cast<encoder_fixture *>(priv)->log.push_back(line);
    }
    explicit encoder_fixture(int profile_idc = 66) {
        h->params.log_level = VORQ_LOG_DEBUG;
        h->params.log_callback = capture;
        h->params.log_private = this;
        h->sps.profile_idc = profile_idc;
        sl->sh.slice_type = SLICE_TYPE_I;
        sl->sh.num_ref_idx_l0_active = sl->sh.num_ref_idx_l1_active = 1;
        bits_init(&bs, buf.data(), (int)buf.size());
    }
    // Moves the writer back to the start of the buffer. Caches, statistics and the log keep their
    // contents.
    void restart() { bits_init(&bs, buf.data(), (int)buf.size()); }
    // The written bits, padded with a stop bit and zeros so that reading
    // past what was written shows.
    std::vector<uint8_t> bytes() {
        // The stop bit goes through a copy of the writer, so bs keeps its position and
        // bits_position(&bs) still gives the unpadded length afterwards. Tests rely on this when
        // they compare that length with the parser's position.
        vorq_bs copy = bs;
        bits_put_trailing(&copy);
        return std::vector<uint8_t>(buf.data(), copy.cur);
    }
};

// ---------------------------------------------------------------- blocks

struct block_case {
    // Shown in failure messages to tell which case broke.
    const char *name;
    int nc;         // -1: chroma DC
    int count;      // 4, 15 or 16
    int max_level;  // largest magnitude drawn
    double density; // chance of a non-zero level
};

// Draws c.count levels from the caller's generator. The generator is passed by reference, so
// successive blocks differ while a fixed seed keeps a run repeatable.
std::vector<int32_t> random_levels(std::mt19937 &rng, const block_case &c) {
    std::vector<int32_t> v(c.count, 0);
    std::uniform_real_distribution<double> u(0, 1);
    for (int &x : v) {
        // Draws lie in [0, 1), so a density of 1.0 leaves no position at zero, and the dense cases
        // reach the maximum TotalCoeff.
        if (u(rng) >= c.density) continue;
        // Mostly small levels, with runs of +-1 and occasional extremes.
        const double p = u(rng);
        // Half of the levels are 1, 30% lie in 1 to 4, 15% in 1 to 64 and 5% in 1 to max_level.
        // Each branch adds 1 to a truncated product, so a chosen position cannot fall back to
        // zero.
        int mag = p < 0.5 ? 1 : p < 0.8 ? 1 + (int)(u(rng) * 4) : p < 0.95 ? 1 + (int)(u(rng) * 64)
                                                                   : 1 + (int)(u(rng) * c.max_level);
        // A further 3% are forced to the largest magnitude, because a uniform draw would seldom
        // hit the exact limit.
        if (u(rng) < 0.03) mag = c.max_level;
        x = u(rng) < 0.5 ? -mag : mag;
    }
    return v;
}

// Random blocks of every nC class round-trip through the parser; in Baseline
// the levels are first clipped to cavlc_level_limit, and then nothing may
// need level_prefix above 15.
TEST(CavlcResidual, RandomBlocksRoundTrip) {
    // Several cases draw magnitudes above 2063 or even 32767, so the clip ahead of the writer has
    // work to do under each profile.
    static const block_case cases[] = {
        {"chroma DC", -1, 4, 2063, 0.6},   {"chroma DC dense", -1, 4, 40000, 1.0},
        {"nC 0 sparse", 0, 16, 2063, 0.2}, {"nC 1 AC", 1, 15, 300, 0.5},
        {"nC 2", 2, 16, 4095, 0.5},         {"nC 3 AC", 3, 15, 4095, 0.7},
        {"nC 4", 4, 16, 40000, 0.6},       {"nC 7", 7, 16, 2100, 0.9},
        {"nC 8 full", 8, 16, 40000, 1.0},  {"nC 16 AC", 16, 15, 100, 0.8},
    };
    std::mt19937 rng(1234);
    for (int profile : {66, 77, 100}) {
        encoder_fixture f(profile);
        // The limit depends on the profile: 2063 without the longer escapes and 32767 from profile
        // 100 on, as LevelEscape checks.
        const int limit = cavlc_level_limit(profile);
        for (const block_case &c : cases) {
            for (int iter = 0; iter < 300; iter++) {
                std::vector<int32_t> levels = random_levels(rng, c);
                // Clipping first makes the later checks strict: no block may report overflow and
                // the log must stay empty. The comparison below uses the clipped levels, not the
                // drawn ones.
                cavlc_clip_levels(levels.data(), c.count, limit);
                f.restart();
                // The last argument permits level_prefix above 15, and the parser is given the
                // same value. If the two disagreed, the parser would refuse long prefixes that the
                // writer was entitled to use.
                const int status = cavlc_write_residual(f.h.get(), f.sl, &f.bs, c.nc, levels.data(), c.count, profile >= 100);
                const auto bytes = f.bytes();
                bit_reader br(bytes);
                const auto r = cavlc_parse::read_block(br, c.nc, c.count, profile >= 100);
                ASSERT_EQ(r.error, "") << c.name << " profile " << profile << " iteration " << iter;
                ASSERT_EQ(std::vector<int>(levels.begin(), levels.end()), r.levels)
                    << c.name << " profile " << profile << " iteration " << iter;
                // Equal levels do not prove equal lengths: a writer that left extra bits behind
                // the block would still decode correctly here, but would shift everything that
                // follows in a real stream.
                ASSERT_EQ(br.pos, (size_t)bits_position(&f.bs)) << c.name << ": the parser read a different length";
                ASSERT_GE(status, 0) << c.name;
                // Without overflow the writer returns the number of non-zero levels, which the
                // parser learns independently from coeff_token.
                ASSERT_EQ(status, r.total_coeff);
                // The counting function takes a block index and no nC argument. Chroma DC is
                // compared here because its nC is the constant -1, whereas the other cases use an
                // nC picked by the test.
                if (c.nc == -1) {
                    ASSERT_EQ(cavlc_size_block(f.h.get(), f.sl, BLOCK_INDEX_CHROMA_DC, levels.data(), 4), bits_position(&f.bs));
                }
            }
        }
        // The streamed f.log.front() is evaluated only when the expectation fails, that is, when
        // the log has an entry. It is not reached with an empty log.
        EXPECT_TRUE(f.log.empty()) << f.log.front();
    }
}

// Short blocks whose code is known bit for bit.
TEST(CavlcResidual, KnownCodes) {
    // Levels are given in scan order, but the coder sends them from the highest position down. In
    // {2, 1, 1, 1} the three ones therefore go first, as trailing ones, and the 2 follows.
    struct row {
        const char *name;
        int nc, count;
        std::vector<int32_t> levels;
        const char *bits;
    };
    // In the full chroma DC row the first 3 has levelCode 2 * 3 - 2 = 4, less 2 because there are
    // no trailing ones, so prefix 2 gives "001". Then suffixLength becomes 1, and levelCode 4 is
    // sent as prefix 2 plus suffix 0, "0010", for each of the other three.
    static const row rows[] = {
        // Only coeff_token: TotalCoeff 0.
        {"empty nC 0", 0, 16, std::vector<int32_t>(16, 0), "1"},
        {"empty nC 8", 9, 16, std::vector<int32_t>(16, 0), "000011"},
        {"empty chroma DC", -1, 4, {0, 0, 0, 0}, "01"},
        // A lone +1 at position 0: coeff_token(1,1) "01", sign 0, total_zeros 0 "1".
        {"lone one", 0, 16, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0101"},
        // A lone -1 at position 2: sign 1, total_zeros 2 for TotalCoeff 1 "010".
        {"lone minus one at 2", 0, 16, {0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "011010"},
        // A lone 2: coeff_token(1,0) "000101"; levelCode 2*2-2-2 = 0 -> prefix 0 "1"; total_zeros 0 "1".
        {"lone two", 0, 16, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "00010111"},
        // Three trailing ones then a 2 (no reduction): levelCode 2 -> prefix 2 "001".
        // coeff_token(4,3) "000011", signs "000", total_zeros 0 of TotalCoeff 4 "00011".
        {"three ones then two", 0, 16, {2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "00001100000100011"},
        // All four chroma DC coefficients: coeff_token(4,0) "000011", no total_zeros.
        // First level 3 - 2 = levelCode 2 at suffixLength 0, the rest levelCode 4 at 1.
        {"full chroma DC", -1, 4, {3, 3, 3, 3}, "000010" "001" "0010" "0010" "0010"},
    };
    encoder_fixture f;
    for (const row &r : rows) {
        f.restart();
        cavlc_write_residual(f.h.get(), f.sl, &f.bs, r.nc, r.levels.data(), r.count, false);
        const auto bytes = f.bytes();
        std::string got;
        // Unpacks the bits most significant first: bit 10 is in byte 10 >> 3 = 1, shifted down by
        // 7 - 2 = 5. The loop ends at the writer's own position, so the padding from bytes() stays
        // out of the comparison.
        for (int64_t i = 0; i < bits_position(&f.bs); i++) got += (bytes[i >> 3] >> (7 - (i & 7)) & 1) ? '1' : '0';
        EXPECT_EQ(got, r.bits) << r.name;
    }
}

// Levels at and past the 12-bit escape: Baseline and Main clip (and say so)
// but stay decodable; High uses the longer escapes and keeps every value.
TEST(CavlcResidual, LevelEscape) {
    // The two limits split at profile 100: everything below is held to the 12-bit escape, and 100
    // and 144 get the wide range.
    EXPECT_EQ(cavlc_level_limit(66), 2063);
    EXPECT_EQ(cavlc_level_limit(77), 2063);
    EXPECT_EQ(cavlc_level_limit(88), 2063);
    EXPECT_EQ(cavlc_level_limit(100), 32767);
    EXPECT_EQ(cavlc_level_limit(144), 32767);
    // The clip works in place and returns how many values it changed. The last two entries sit
    // exactly on the limit and must not be counted.
    int32_t clip[4] = {3000, -3000, 2063, -2063};
    EXPECT_EQ(cavlc_clip_levels(clip, 4, 2063), 2);
    EXPECT_EQ(clip[0], 2063);
    EXPECT_EQ(clip[1], -2063);

    struct row {
        // In these rows too, the entry at position 0 is coded last, after the smaller levels to
        // its right have set the state of the level coder.
        const char *name;
        bool high;
        std::vector<int32_t> levels;  // count 16, rest zero
        std::vector<int32_t> decoded; // what the decoder must see
        bool overflow;
        // A value of 16 proves that the longer escape was really taken; 15 means that the 12-bit
        // escape was.
        int min_prefix;  // the largest level_prefix at least this
    };
    // With prefix 15 the largest levelCode is 30 + 4095 = 4125 at suffixLength 0 or 1. A positive
    // level codes as 2 * level - 2, so 2063 gives 4124 and fits, while 2064 gives 4126 and does
    // not. A lone 2064 is lowered by 2 to 4124 and fits again. At suffixLength 2 the top is 60 +
    // 4095 = 4155, which admits 2078 (4154) but not 2079 (4156).
    static const row rows[] = {
        {"2063 after three ones", false, {2063, 1, 1, 1}, {2063, 1, 1, 1}, false, 15},
        {"-2063 after three ones", false, {-2063, 1, -1, 1}, {-2063, 1, -1, 1}, false, 15},
        {"2064 after three ones clips", false, {2064, 1, 1, 1}, {2063, 1, 1, 1}, true, 15},
        {"-4095 after three ones clips", false, {-4095, 1, 1, 1}, {-2063, 1, 1, 1}, true, 15},
        // A first level after fewer than three ones is coded 2 lower.
        {"lone 2064", false, {2064}, {2064}, false, 15},
        {"lone 2065 clips", false, {2065}, {2064}, true, 15},
        // A grown suffixLength reaches further: after 100, suffixLength is 2.
        {"2078 after 100", false, {2078, 100}, {2078, 100}, false, 15},
        {"2079 after 100 clips", false, {2079, 100}, {2078, 100}, true, 15},
        {"High 2064 after ones", true, {2064, 1, 1, 1}, {2064, 1, 1, 1}, false, 16},
        {"High 4095", true, {4095, 1, 1, 1}, {4095, 1, 1, 1}, false, 16},
        {"High -4095 and 4095", true, {-4095, 4095, 7}, {-4095, 4095, 7}, false, 15},
        {"High 32767", true, {32767, -32767, 1}, {32767, -32767, 1}, false, 16},
        {"High 12000 and 30000", true, {30000, 12000, 0, 5000}, {30000, 12000, 0, 5000}, false, 16},
        // Beyond the coefficient range of 8-bit video, even High clips.
        {"High 40000 clips", true, {40000, 1}, {32767, 1}, true, 16},
        {"High extreme clips", true, {INT32_MIN, INT32_MAX}, {-32767, 32767}, true, 16},
        {"Baseline extreme clips", false, {INT32_MIN, 1, 1, 1}, {-2063, 1, 1, 1}, true, 15},
    };
    // A fresh fixture per row gives each row an empty log, so a message can be tied to the row
    // that caused it.
    for (const row &r : rows) {
        encoder_fixture f(r.high ? 100 : 77);
        std::vector<int32_t> levels = r.levels, decoded = r.decoded;
        // resize fills the added positions with zeros, which completes the short lists to 16
        // coefficients.
        levels.resize(16);
        decoded.resize(16);
        // The levels go in without cavlc_clip_levels, so this exercises the writer's own clip.
        // That clip knows the state of the level coder, which is why it can keep 2078 where the
        // general limit is 2063.
        const int status = cavlc_write_residual(f.h.get(), f.sl, &f.bs, 0, levels.data(), 16, r.high);
        const auto bytes = f.bytes();
        bit_reader br(bytes);
        const auto p = cavlc_parse::read_block(br, 0, 16, r.high);
        ASSERT_EQ(p.error, "") << r.name;
        EXPECT_EQ(p.levels, std::vector<int>(decoded.begin(), decoded.end())) << r.name;
        EXPECT_GE(p.max_level_prefix, r.min_prefix) << r.name;
        if (!r.high) { EXPECT_LE(p.max_level_prefix, 15) << r.name; }
        // Overflow is reported twice, by a negative status and by a log message, and both must
        // agree with the row. The bits are still complete and parseable in that case.
        EXPECT_EQ(status < 0, r.overflow) << r.name;
        EXPECT_EQ(!f.log.empty(), r.overflow) << r.name;
        // rfind with start position 0 can match only at the beginning, so this is a "starts with"
        // test.
        if (r.overflow && !f.log.empty()) { EXPECT_EQ(f.log[0].rfind("OVERFLOW levelcode=", 0), 0u) << f.log[0]; }
    }
}

// Every level the clip allows is codable in any state of the level coder:
// the first-met level of a full block at the limit, after every possible
// suffixLength growth.
TEST(CavlcResidual, LimitIsSafeInEveryState) {
    // The levels here are not clipped by the test: they sit exactly at the limit, and a negative
    // status would mean that the limit is too generous for some state.
    const int limit = cavlc_level_limit(66);
    for (int first = 1; first <= 64; first *= 2)
        for (int sign : {1, -1}) {
            encoder_fixture f(66);
            std::vector<int32_t> levels(16, 0);
            // The pattern mixes signs among neighbouring positions. Negative levels need checking
            // as well, since -2063 takes levelCode 4125, the very last one available at
            // suffixLength 1.
            for (int i = 0; i < 16; i++) levels[i] = (i % 3 == 0 ? sign : -sign) * limit;
            // With 16 coefficients and fewer than three trailing ones, suffixLength starts at 1,
            // and the large levels then raise it step by step to 6. A first value of 1 is sent as
            // a trailing one, so 2063 itself becomes the first coded level and takes the reduction
            // by 2; a 2 makes it meet suffixLength 1 without that reduction.
            levels[15] = first;  // met first: sets suffixLength
            ASSERT_GE(cavlc_write_residual(f.h.get(), f.sl, &f.bs, 0, levels.data(), 16, false), 0) << first;
            const auto bytes = f.bytes();
            bit_reader br(bytes);
            const auto p = cavlc_parse::read_block(br, 0, 16, false);
            ASSERT_EQ(p.error, "");
            EXPECT_EQ(p.levels, std::vector<int>(levels.begin(), levels.end()));
        }
}

// ---------------------------------------------------------------- macroblocks

// Neighbour state of a macroblock in the caches, as mb_cache_load leaves it.
void clear_caches(vorq_mb *mb) {
    // Order matters: everything is zeroed, then the markers for absent neighbours are spread over
    // the whole grids (0x80 for counts, -1 for modes, -2 for references). The last loop resets the
    // macroblock's own 24 counts, which must not look absent.
    memset(&mb->cache, 0, sizeof mb->cache);
    memset(mb->cache.non_zero_count, 0x80, sizeof mb->cache.non_zero_count);
    memset(mb->cache.intra4x4_pred_mode, -1, sizeof mb->cache.intra4x4_pred_mode);
    memset(mb->cache.ref, -2, sizeof mb->cache.ref);
    memset(&mb->levels, 0, sizeof mb->levels);
    for (int i = 0; i < 24; i++) mb->cache.non_zero_count[scan8[i]] = 0;
}

// Parser environment from the caches (absent neighbours are 0x80 / -1).
mb_env env_of(const vorq_encoder *h, const vorq_slice *sl) {
    // Takes a snapshot by value of what a decoder would know before the macroblock: slice
    // parameters and the edge of the caches. Later changes to the caches do not reach the parser.
    mb_env e;
    const vorq_mb &mb = sl->mb;
    e.slice_type = sl->sh.slice_type;
    e.num_ref_idx_active[0] = sl->sh.num_ref_idx_l0_active;
    e.num_ref_idx_active[1] = sl->sh.num_ref_idx_l1_active;
    e.transform_8x8_mode = h->pps.transform_8x8_mode;
    e.direct_8x8_inference = h->sps.direct8x8_inference;
    // The same condition as the tests use for the writer, so both sides agree on whether prefixes
    // above 15 are legal.
    e.long_escape = h->sps.profile_idc >= 100;
    auto nz = [&](int i) { const int v = mb.cache.non_zero_count[i]; return v == 0x80 ? -1 : v; };
    // The encoder's modes go beyond the nine of the standard, so the neighbours are folded to the
    // values a decoder would have stored. Otherwise the predicted mode would differ on the two
    // sides.
    auto mode = [&](int i) { const int v = mb.cache.intra4x4_pred_mode[i]; return v < 0 ? -1 : cavlc_fold_intra4x4_mode(v); };
    // The caches are grids 8 cells wide: subtracting 1 gives the column to the left, subtracting 8
    // the row above. Adding 8 * k walks down the left edge and adding k walks along the top.
    for (int k = 0; k < 4; k++) {
        e.left_nz[k] = nz(scan8[0] - 1 + 8 * k);
        e.top_nz[k] = nz(scan8[0] - 8 + k);
        e.left_mode[k] = mode(scan8[0] - 1 + 8 * k);
        e.top_mode[k] = mode(scan8[0] - 8 + k);
    }
    // Each chroma plane has its own 2 x 2 group in the count grid, starting at scan8[16] and
    // scan8[20], with its own left and top edge.
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 2; k++) {
            e.left_nz_c[p][k] = nz(scan8[16 + 4 * p] - 1 + 8 * k);
            e.top_nz_c[p][k] = nz(scan8[16 + 4 * p] - 8 + k);
        }
    return e;
}

struct mb_case {
    // More than a label: fill_mb forces all references to 0 when the name starts with "zero refs".
    const char *name;
    int slice_type;
    int type;
    int partition;
    int sub[4];
    int refs[2];       // active references per list
    int cbp_luma, cbp_chroma;
    int transform_8x8;
    int pps_8x8;
    // The mb_type value expected in the stream, or -1 when check_mb shall not compare it.
    int expect_mb_type;
};

// Lists used by block 4j + k's partition for the decided class.
int lists_of(const vorq_mb &mb, int blk) {
    // Returns a mask: bit 0 for list 0, bit 1 for list 1, 3 for both. The rows follow the order of
    // the classes from MB_B_L0_L0 to MB_B_BI_BI, and the columns are the first and second
    // partition.
    static const uint8_t b_lists[9][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}};
    if (mb.type == MB_P_L0 || mb.type == MB_P_8x8) return 1;
    if (mb.type == MB_B_8x8) {
        const int s = mb.sub_partition[blk >> 2];
        // Sub-macroblock values come in groups of four shapes per prediction, so 0-3, 4-7 and 8-11
        // give masks 1, 2 and 3. Direct would give 4 by this formula, and it sends neither
        // reference nor vector, so it is handled apart.
        return s == SUB_DIRECT_8x8 ? 0 : (s >> 2) + 1;
    }
    if (mb.type >= MB_B_L0_L0 && mb.type <= MB_B_BI_BI) {
        const int x = cavlc_parse::blk_x(blk), y = cavlc_parse::blk_y(blk);
        // x and y count 4x4 blocks, so 2 is the middle of the macroblock. A 16x16 partition has no
        // second half and stays in column 0.
        const int second = mb.partition == PART_16x8 ? y >= 2 : mb.partition == PART_8x16 ? x >= 2 : 0;
        return b_lists[mb.type - MB_B_L0_L0][second];
    }
    // Intra and direct macroblocks end up here: no list is used, so no references or vectors are
    // expected.
    return 0;
}

// Fills the caches and levels of a random macroblock of case c.
void fill_mb(vorq_encoder *h, vorq_slice *sl, const mb_case &c, std::mt19937 &rng) {
    // Starts from clean caches, so nothing of the previous iteration leaks in. Own counts are left
    // at 0 for set_own_counts, which needs the levels drawn at the end.
    vorq_mb *mb = &sl->mb;
    clear_caches(mb);
    std::uniform_int_distribution<int> d(0, 1 << 30);
    sl->sh.slice_type = c.slice_type;
    sl->sh.num_ref_idx_l0_active = c.refs[0];
    sl->sh.num_ref_idx_l1_active = c.refs[1];
    h->pps.transform_8x8_mode = c.pps_8x8;
    h->sps.direct8x8_inference = 1;
    mb->type = c.type;
    mb->partition = c.partition;
    for (int j = 0; j < 4; j++) mb->sub_partition[j] = c.sub[j];
    mb->cbp_luma = c.cbp_luma;
    mb->cbp_chroma = c.cbp_chroma;
    mb->transform_8x8 = c.transform_8x8;
    // Callers that want to test a transform the stream cannot signal have to reset this after the
    // call.
    mb->transform_8x8_allowed = 1;
    mb->qp = d(rng) % 52;
    mb->last_qp = d(rng) % 52;
    mb->i16x16_mode = d(rng) % 7;
    mb->chroma_mode = d(rng) % 7;

    // Neighbours: present or absent at random, with random counts and modes.
    const bool left = d(rng) & 1, top = d(rng) & 1;
    // Presence is drawn once per side, so a whole edge is there or absent, as at a picture or
    // slice border. Absent cells keep the markers from clear_caches.
    for (int k = 0; k < 4; k++) {
        if (left) mb->cache.non_zero_count[scan8[0] - 1 + 8 * k] = (uint8_t)(d(rng) % 17);
        if (top) mb->cache.non_zero_count[scan8[0] - 8 + k] = (uint8_t)(d(rng) % 17);
        if (left) mb->cache.intra4x4_pred_mode[scan8[0] - 1 + 8 * k] = (int8_t)(d(rng) % 12);
        if (top) mb->cache.intra4x4_pred_mode[scan8[0] - 8 + k] = (int8_t)(d(rng) % 12);
    }
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 2; k++) {
            // Chroma AC blocks have 15 coefficients, so their counts stop at 15, while luma counts
            // go up to 16.
            if (left) mb->cache.non_zero_count[scan8[16 + 4 * p] - 1 + 8 * k] = (uint8_t)(d(rng) % 16);
            if (top) mb->cache.non_zero_count[scan8[16 + 4 * p] - 8 + k] = (uint8_t)(d(rng) % 16);
        }
    // Intra modes of the macroblock's own blocks.
    for (int i = 0; i < 16; i++) {
        const int m = d(rng) % 12;
        // With 8x8 prediction one mode covers four 4x4 blocks: the first block of each group
        // writes all four cells and the other three are skipped, so they cannot overwrite it.
        if (c.type == MB_I8x8 && (i & 3)) continue;
        for (int k = 0; k < (c.type == MB_I8x8 ? 4 : 1); k++) mb->cache.intra4x4_pred_mode[scan8[i + k]] = (int8_t)m;
    }
    // Inter neighbours and the macroblock's refs and vectors, one per partition.
    for (int l = 0; l < 2; l++) {
        // Cells of the 8-wide grid around the macroblock: 3 is above left, 4 to 7 the row above, 8
        // above right, and 11, 19, 27 and 35 the left column.
        for (int n : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35}) {
            // The two corner cells are filled only if both edges exist; the others follow the edge
            // they belong to.
            if (!(n == 3 || n == 8 ? left && top : n < 8 ? top : left)) continue;
            // Gives -1, 0 or 1. Here -1 is a neighbour that exists but does not use this list, as
            // distinct from the -2 of an absent one; vector prediction has to cope with both.
            mb->cache.ref[l][n] = (int8_t)(d(rng) % 3 - 1);
            mb->cache.mv[l][n][0] = (int16_t)(d(rng) % 200 - 100);
            mb->cache.mv[l][n][1] = (int16_t)(d(rng) % 200 - 100);
        }
        for (int blk = 0; blk < 16; blk++) {
            const int i = scan8[blk];
            // A block that does not use the list gets reference -1, and its vector stays at the
            // zero from clear_caches.
            if (!(lists_of(*mb, blk) >> l & 1)) {
                mb->cache.ref[l][i] = -1;
                continue;
            }
            // One ref per 8x8 (and per partition), one vector per smallest block.
            const int first8 = scan8[blk & ~3];
            // Cases named "zero refs ..." keep every ref at 0.
            const int r = strncmp(c.name, "zero refs", 9) == 0 ? 0 : d(rng) % c.refs[l];
            // Blocks are visited in coding order, so the first of each 8x8 is already set when the
            // other three copy its reference. The value drawn for those three is discarded.
            mb->cache.ref[l][i] = (blk & 3) ? mb->cache.ref[l][first8] : (int8_t)r;
            // Every 4x4 block gets its own vector, even inside a larger partition. expected_mvds
            // takes a partition's vector from its first block.
            mb->cache.mv[l][i][0] = (int16_t)(d(rng) % 4000 - 2000);
            mb->cache.mv[l][i][1] = (int16_t)(d(rng) % 4000 - 2000);
        }
        // Partitions share one ref.
        if (c.type == MB_P_L0 || (c.type >= MB_B_L0_L0 && c.type <= MB_B_BI_BI)) {
            for (int blk = 0; blk < 16; blk++) {
                const int x = cavlc_parse::blk_x(blk), y = cavlc_parse::blk_y(blk);
                // Finds the partition's first block: 8 begins the lower half of 16x8 and 4 the
                // right half of 8x16. This is needed because the 8x8 quarters of one partition
                // drew separate references above. An owner maps to itself, so it keeps its value
                // while the others are overwritten.
                const int owner = c.partition == PART_16x16 ? 0 : c.partition == PART_16x8 ? (y >= 2 ? 8 : 0)
                                                                                         : (x >= 2 ? 4 : 0);
                mb->cache.ref[l][scan8[blk]] = mb->cache.ref[l][scan8[owner]];
            }
        }
    }

    // Levels.
    block_case lc{"", 0, 16, 2063, 0.4};
    for (int i = 0; i < 24; i++) {
        // Chroma AC blocks and the luma blocks of I16x16 carry 15 coefficients, since their DC
        // travels in a separate block. The sixteenth position stays 0.
        lc.count = i >= 16 || c.type == MB_I16x16 ? 15 : 16;
        auto v = random_levels(rng, lc);
        std::copy(v.begin(), v.end(), mb->levels.levels4x4[i]);
    }
    // The 8x8 levels are filled in addition to the 4x4 ones, whatever the transform. The
    // macroblock's settings decide which set is coded.
    lc.count = 64;
    for (int j = 0; j < 4; j++) {
        auto v = random_levels(rng, lc);
        std::copy(v.begin(), v.end(), mb->levels.levels8x8[j]);
    }
    lc.count = 16;
    auto dc = random_levels(rng, lc);
    std::copy(dc.begin(), dc.end(), mb->levels.dc_luma);
    lc.count = 4;
    for (int p = 0; p < 2; p++) {
        auto v = random_levels(rng, lc);
        std::copy(v.begin(), v.end(), mb->levels.dc_chroma[p]);
    }
}

// The vector differences in stream order, from the caches and the predictor.
std::vector<std::array<int, 2>> expected_mvds(vorq_encoder *h, vorq_slice *sl) {
    // Works out independently of the writer which partitions send a vector and in what order; only
    // the prediction itself comes from mb_predict_mv. It has to run on the filled caches, as the
    // predictor reads neighbouring cells.
    const vorq_mb &mb = sl->mb;
    std::vector<std::array<int, 2>> out;
    // w is the partition width in 4x4 blocks, which the predictor takes along with the list and
    // the first block.
    auto add = [&](int l, int blk, int w) {
        int16_t p[2];
        mb_predict_mv(&sl->mb, l, blk, w, p);
        const int16_t *v = mb.cache.mv[l][scan8[blk]];
        out.push_back({v[0] - p[0], v[1] - p[1]});
    };
    if (mb.type == MB_P_8x8 || mb.type == MB_B_8x8) {
        // All differences of list 0 come before those of list 1, and within a list the
        // sub-macroblocks go in order. Direct sub-macroblocks use no list and are skipped.
        for (int l = 0; l < 2; l++)
            for (int j = 0; j < 4; j++) {
                if (!(lists_of(mb, 4 * j) >> l & 1)) continue;
                const int shape = mb.sub_partition[j] & 3;  // 0 4x4, 1 8x4, 2 4x8, 3 8x8
                if (shape == 3) add(l, 4 * j, 2);
                // The two 8x4 parts lie one above the other and begin at blocks 0 and 2 of the
                // group. The 4x8 parts in the next case lie side by side and begin at 0 and 1,
                // with width 1.
                if (shape == 1) { add(l, 4 * j, 2); add(l, 4 * j + 2, 2); }
                if (shape == 2) { add(l, 4 * j, 1); add(l, 4 * j + 1, 1); }
                if (shape == 0) for (int k = 0; k < 4; k++) add(l, 4 * j + k, 1);
            }
    } else if (mb.type == MB_P_L0 || (mb.type >= MB_B_L0_L0 && mb.type <= MB_B_BI_BI)) {
        // The second partition begins at block 8 for 16x8 and at block 4 for 8x16. The width is 2
        // for 8x16 and 4 for the two shapes that span the macroblock.
        const int second = mb.partition == PART_16x8 ? 8 : 4, w = mb.partition == PART_8x16 ? 2 : 4;
        for (int l = 0; l < 2; l++) {
            if (lists_of(mb, 0) >> l & 1) add(l, 0, w);
            if (mb.partition != PART_16x16 && lists_of(mb, second) >> l & 1) add(l, second, w);
        }
    }
    return out;
}

std::vector<int> expected_refs(const vorq_encoder *h, const vorq_slice *sl, int l) {
    const vorq_mb &mb = sl->mb;
    std::vector<int> out;
    const int n = l ? sl->sh.num_ref_idx_l1_active : sl->sh.num_ref_idx_l0_active;
    // With a single active reference the index can only be 0, so the stream carries none.
    if (n <= 1) return out;
    auto ref = [&](int blk) { return (int)mb.cache.ref[l][scan8[blk]]; };
    if (mb.type == MB_P_8x8) {
        // When all four references are 0, the macroblock goes out as mb_type 4, which implies
        // them, and no index follows. One non-zero reference is enough to send all four.
        if (ref(0) || ref(4) || ref(8) || ref(12))
            for (int j = 0; j < 4; j++) out.push_back(ref(4 * j));
    } else if (mb.type == MB_B_8x8) {
        for (int j = 0; j < 4; j++)
            if (lists_of(mb, 4 * j) >> l & 1) out.push_back(ref(4 * j));
    } else if (mb.type == MB_P_L0 || (mb.type >= MB_B_L0_L0 && mb.type <= MB_B_BI_BI)) {
        const int second = mb.partition == PART_16x8 ? 8 : 4;
        if (lists_of(mb, 0) >> l & 1) out.push_back(ref(0));
        if (mb.partition != PART_16x16 && lists_of(mb, second) >> l & 1) out.push_back(ref(second));
    }
    return out;
}

std::vector<int> as_vec(const int32_t *v, int n) { return std::vector<int>(v, v + n); }

// Writes the macroblock, parses it back and compares every syntax element.
void check_mb(encoder_fixture &f, const mb_case &c, int iter) {
    vorq_encoder *h = f.h.get();
    vorq_slice *sl = f.sl;
    const vorq_mb &mb = sl->mb;
    // Also taken ahead of time: the expected vectors and references, so that they rest on the
    // caches as the test filled them.
    const mb_env env = env_of(h, sl);  // before writing: the 8x8 path rewrites counts
    const auto mvds = expected_mvds(h, sl);
    const std::vector<int> refs[2] = {expected_refs(h, sl, 0), expected_refs(h, sl, 1)};
    const vorq_frame_stats before = sl->stats;
    // The counting form runs first, on the same state as the writer. It must leave the header and
    // texture statistics alone, or a mode decision that tries several sizes would spoil the
    // frame's totals.
    const int counted = cavlc_size_macroblock(h, sl);
    EXPECT_EQ(sl->stats.header_bits, before.header_bits);
    EXPECT_EQ(sl->stats.intra_texture_bits + sl->stats.inter_texture_bits,
              before.intra_texture_bits + before.inter_texture_bits);
    f.restart();
    cavlc_write_macroblock(h, sl, &f.bs);
    EXPECT_EQ(counted, bits_position(&f.bs)) << c.name << ": the counting form disagrees";
    const auto bytes = f.bytes();
    bit_reader br(bytes);
    const mb_result r = cavlc_parse::parse_mb(br, env);
    const std::string where = std::string(c.name) + " iteration " + std::to_string(iter);
    ASSERT_EQ(r.error, "") << where;
    EXPECT_EQ(br.pos, (size_t)bits_position(&f.bs)) << where << ": lengths differ";
    // Every written bit must be booked exactly once, as header or texture. The difference to the
    // earlier copy is used because statistics accumulate over all macroblocks of a fixture.
    EXPECT_EQ(sl->stats.header_bits + sl->stats.intra_texture_bits + sl->stats.inter_texture_bits -
                  before.header_bits - before.intra_texture_bits - before.inter_texture_bits,
              bits_position(&f.bs))
        << where;
    if (c.expect_mb_type >= 0) { EXPECT_EQ(r.mb_type, c.expect_mb_type) << where; }

    const bool intra = mb_is_intra(c.type);
    if (c.type == MB_I4x4 || c.type == MB_I8x8) {
        EXPECT_EQ(r.transform_8x8, c.type == MB_I8x8) << where;
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(r.intra_modes[i], cavlc_fold_intra4x4_mode(mb.cache.intra4x4_pred_mode[scan8[i]]))
                << where << " block " << i;
    }
    // Encoder modes are compared after folding, since the DC variants for absent neighbours share
    // one code in the stream.
    if (c.type == MB_I16x16) { EXPECT_EQ(r.intra_modes[0], cavlc_fold_intra16x16_mode(mb.i16x16_mode)) << where; }
    if (intra) { EXPECT_EQ(r.chroma_mode, cavlc_fold_chroma_mode(mb.chroma_mode)) << where; }
    for (int l = 0; l < 2; l++) EXPECT_EQ(r.ref_idx[l], refs[l]) << where << " list " << l;
    EXPECT_EQ(r.mvd, mvds) << where;
    // sub_mb_type codes (Tables 7-17, 7-18) by internal sub-macroblock value.
    static const int p_sub[4] = {3, 1, 2, 0};
    static const int b_sub[13] = {10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0};
    for (int j = 0; j < 4 && (c.type == MB_P_8x8 || c.type == MB_B_8x8); j++)
        EXPECT_EQ(r.sub_mb_type[j], c.type == MB_P_8x8 ? p_sub[c.sub[j]] : b_sub[c.sub[j]]) << where;
    // Chroma takes the values 0 to 2 and is stored above the four luma bits.
    EXPECT_EQ(r.cbp, c.cbp_chroma * 16 + c.cbp_luma) << where;
    // The transform flag of an inter macroblock appears only when luma is coded and the PPS
    // enables it; without the PPS the decoder assumes 0.
    if (!intra && c.cbp_luma) { EXPECT_EQ(r.transform_8x8, c.pps_8x8 ? c.transform_8x8 : 0) << where; }

    // An I16x16 macroblock sends its luma DC block even with both patterns 0, so it always carries
    // mb_qp_delta. Other types send it only when something is coded.
    const bool coded = c.type == MB_I16x16 || c.cbp_luma || c.cbp_chroma;
    ASSERT_EQ(r.has_qp_delta, coded) << where;
    // QP wraps modulo 52: going from 0 to 51 is sent as -1, and (0 - 1 + 52) % 52 = 51. Adding 52
    // keeps the left operand of % from being negative.
    if (coded) { EXPECT_EQ((mb.last_qp + r.qp_delta + 52) % 52, mb.qp) << where; }
    if (c.type == MB_I16x16) { EXPECT_EQ(r.dc_luma, as_vec(mb.levels.dc_luma, 16)) << where; }
    for (int j = 0; j < 4; j++) {
        // Quarters whose pattern bit is clear still hold random levels in the macroblock, but the
        // stream does not carry them, so there is nothing to compare.
        if (!(c.cbp_luma >> j & 1)) continue;
        if (r.transform_8x8) {
            EXPECT_EQ(r.luma8x8[j], as_vec(mb.levels.levels8x8[j], 64)) << where << " 8x8 " << j;
            // The context keeps the real per-4x4 counts for later nC.
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(mb.cache.non_zero_count[scan8[4 * j + k]], r.total_coeff[4 * j + k]) << where;
        } else {
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(r.luma4x4[4 * j + k], as_vec(mb.levels.levels4x4[4 * j + k], c.type == MB_I16x16 ? 15 : 16))
                    << where << " block " << 4 * j + k;
        }
    }
    if (c.cbp_chroma) {
        for (int p = 0; p < 2; p++) EXPECT_EQ(r.dc_chroma[p], as_vec(mb.levels.dc_chroma[p], 4)) << where;
    }
    // Chroma pattern 1 stands for DC alone, 2 for DC and AC.
    if (c.cbp_chroma == 2) {
        for (int i = 0; i < 8; i++) EXPECT_EQ(r.ac_chroma[i], as_vec(mb.levels.levels4x4[16 + i], 15)) << where;
    }
}

// Non-zero counts of the macroblock's own blocks as the coder leaves them
// (the nC of later blocks in the macroblock depends on them).
void set_own_counts(vorq_encoder *h, vorq_slice *sl) {
    // Has to follow fill_mb and any later change of levels, and come before the writer runs. Wrong
    // counts would give the writer a different nC than the parser derives, and the stream would
    // not parse.
    vorq_mb *mb = &sl->mb;
    for (int i = 0; i < 24; i++) {
        const int n = i >= 16 || mb->type == MB_I16x16 ? 15 : 16;
        int nz = 0;
        for (int k = 0; k < n; k++) nz += mb->levels.levels4x4[i][k] != 0;
        // An uncoded quarter counts as 0 whatever its levels are, because the decoder sees no
        // coefficients there. Block 9 belongs to quarter 9 >> 2 = 2 and so depends on bit 2.
        if (i < 16 && !(mb->cbp_luma >> (i >> 2) & 1)) nz = 0;
        if (i >= 16 && mb->cbp_chroma != 2) nz = 0;
        if (i < 16 && mb->transform_8x8) {
            nz = 0;
            // For the 8x8 transform this is a flag of 0 or 1 for the whole 64 coefficients,
            // repeated in all four cells. The writer replaces it with the true count of each 4x4
            // part, which check_mb verifies.
            for (int k = 0; k < 64; k++) nz |= mb->levels.levels8x8[i >> 2][k] != 0;
            if (!(mb->cbp_luma >> (i >> 2) & 1)) nz = 0;
        }
        mb->cache.non_zero_count[scan8[i]] = (uint8_t)nz;
    }
}

TEST(CavlcMacroblock, RoundTrip) {
    const int P = SLICE_TYPE_P, B = SLICE_TYPE_B, I = SLICE_TYPE_I;
    static const mb_case cases[] = {
        // name, slice, class, partition, subs, refs, cbp luma/chroma, 8x8, pps 8x8, mb_type
        {"I4x4", I, MB_I4x4, 0, {}, {1, 1}, 15, 2, 0, 0, 0},
        {"I4x4 pps 8x8", I, MB_I4x4, 0, {}, {1, 1}, 5, 1, 0, 1, 0},
        {"I8x8", I, MB_I8x8, 0, {}, {1, 1}, 15, 2, 1, 1, 0},
        {"I8x8 in P", P, MB_I8x8, 0, {}, {3, 1}, 9, 0, 1, 1, 5},
        {"I16x16 no AC", I, MB_I16x16, 0, {}, {1, 1}, 0, 0, 0, 0, -1},
        {"I16x16 AC", I, MB_I16x16, 0, {}, {1, 1}, 15, 2, 0, 1, -1},
        {"I16x16 in B", B, MB_I16x16, 0, {}, {2, 2}, 15, 1, 0, 0, -1},
        {"I4x4 in B", B, MB_I4x4, 0, {}, {2, 2}, 0, 0, 0, 0, 23},
        {"P 16x16 one ref", P, MB_P_L0, PART_16x16, {}, {1, 1}, 3, 0, 0, 0, 0},
        {"P 16x16 two refs", P, MB_P_L0, PART_16x16, {}, {2, 1}, 0, 1, 0, 0, 0},
        {"P 16x8 five refs", P, MB_P_L0, PART_16x8, {}, {5, 1}, 12, 2, 0, 0, 1},
        {"P 8x16 8x8 transform", P, MB_P_L0, PART_8x16, {}, {3, 1}, 6, 0, 1, 1, 2},
        {"P 16x16 no luma, 8x8 allowed", P, MB_P_L0, PART_16x16, {}, {1, 1}, 0, 2, 0, 1, 0},
        {"P 8x8 mixed", P, MB_P_8x8, PART_8x8, {SUB_L0_8x8, SUB_L0_8x4, SUB_L0_4x8, SUB_L0_4x4}, {4, 1}, 15, 2, 0, 0, -1},
        {"P 8x8 one ref", P, MB_P_8x8, PART_8x8, {SUB_L0_4x4, SUB_L0_4x4, SUB_L0_8x8, SUB_L0_8x4}, {1, 1}, 1, 0, 0, 0, 4},
        {"zero refs P 8x8", P, MB_P_8x8, PART_8x8, {SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8}, {6, 1}, 15, 0, 1, 1, 4},
        {"B direct", B, MB_B_DIRECT, PART_16x16, {}, {2, 2}, 15, 2, 0, 0, 0},
        {"B L0 16x16", B, MB_B_L0_L0, PART_16x16, {}, {2, 2}, 1, 1, 0, 0, 1},
        {"B L1 16x16", B, MB_B_L1_L1, PART_16x16, {}, {1, 3}, 0, 0, 0, 0, 2},
        {"B Bi 16x16", B, MB_B_BI_BI, PART_16x16, {}, {2, 2}, 8, 2, 1, 1, 3},
        {"B L0_Bi 16x8", B, MB_B_L0_BI, PART_16x8, {}, {3, 2}, 15, 0, 0, 0, 12},
        {"B L1_L0 8x16", B, MB_B_L1_L0, PART_8x16, {}, {2, 2}, 2, 2, 0, 0, 11},
        {"B Bi_L1 8x16", B, MB_B_BI_L1, PART_8x16, {}, {1, 2}, 4, 1, 0, 0, 19},
        {"B L1_Bi 16x8", B, MB_B_L1_BI, PART_16x8, {}, {2, 1}, 0, 0, 0, 0, 14},
        {"B 8x8", B, MB_B_8x8, PART_8x8, {SUB_DIRECT_8x8, SUB_L1_4x4, SUB_BI_8x4, SUB_L0_4x8}, {3, 2}, 15, 2, 0, 0, 22},
        {"B 8x8 other shapes", B, MB_B_8x8, PART_8x8, {SUB_L1_8x4, SUB_L1_4x8, SUB_BI_4x8, SUB_BI_4x4}, {2, 3}, 3, 0, 0, 0, 22},
        {"B 8x8 list 0 shapes", B, MB_B_8x8, PART_8x8, {SUB_L0_8x4, SUB_L1_8x8, SUB_L0_4x4, SUB_BI_8x8}, {4, 1}, 0, 2, 0, 0, 22},
        {"B 8x8 all 8x8", B, MB_B_8x8, PART_8x8, {SUB_L0_8x8, SUB_L1_8x8, SUB_BI_8x8, SUB_DIRECT_8x8}, {2, 2}, 11, 1, 1, 1, 22},
    };
    // One generator runs through both profiles and all cases, so adding or reordering cases
    // changes the random data of those that follow.
    std::mt19937 rng(99);
    for (int profile : {77, 100}) {
        encoder_fixture f(profile);
        for (const mb_case &c : cases)
            for (int iter = 0; iter < 40; iter++) {
                fill_mb(f.h.get(), f.sl, c, rng);
                set_own_counts(f.h.get(), f.sl);
                check_mb(f, c, iter);
                // A failed ASSERT in check_mb returns from that helper alone. Without this test
                // the loop would go on and flood the output with follow-up failures.
                if (::testing::Test::HasFatalFailure()) return;
            }
        EXPECT_TRUE(f.log.empty());
    }
}

// Every B class and partition against Table 7-14 in the standard's order.
TEST(CavlcMacroblock, BTypesFollowTable) {
    // mb_type 4..21: (partition 0 pred, partition 1 pred) by name, 16x8 then 8x16.
    static const char *const table[] = {"L0_L0", "L1_L1", "L0_L1", "L1_L0", "L0_BI", "L1_BI", "BI_L0", "BI_L1", "BI_BI"};
    static const char *const classes[] = {"L0_L0", "L0_L1", "L0_BI", "L1_L0", "L1_L1", "L1_BI", "BI_L0", "BI_L1", "BI_BI"};
    encoder_fixture f;
    std::mt19937 rng(21);
    for (int k = 0; k < 9; k++)
        for (int part : {PART_16x16, PART_16x8, PART_8x16}) {
            int expect = -1;
            if (part == PART_16x16) {
                // Both halves of a 16x16 block share one prediction, so only L0_L0, L1_L1 and
                // BI_BI remain, with types 1, 2 and 3.
                if (k == 0) expect = 1;
                if (k == 4) expect = 2;
                if (k == 8) expect = 3;
                if (expect < 0) continue;  // 16x16 has one prediction only
            } else {
                // L0_BI is entry 4 of the table, so 16x8 expects 4 + 2 * 4 = 12 and 8x16 expects
                // 13.
                for (int t = 0; t < 9; t++)
                    if (!strcmp(table[t], classes[k])) expect = 4 + 2 * t + (part == PART_8x16);
            }
            // mb_case stores just the character pointer, so this string must live as long as c
            // does.
            const std::string name = std::string("B ") + classes[k] + (part == PART_16x16 ? " 16x16" : part == PART_16x8 ? " 16x8" : " 8x16");
            mb_case c{name.c_str(), SLICE_TYPE_B, MB_B_L0_L0 + k, part, {}, {2, 3}, 5, 1, 0, 0, expect};
            for (int iter = 0; iter < 4; iter++) {
                fill_mb(f.h.get(), f.sl, c, rng);
                set_own_counts(f.h.get(), f.sl);
                check_mb(f, c, iter);
            }
        }
}

// The mb_type carries the I16x16 prediction and patterns: check the sum.
TEST(CavlcMacroblock, Intra16x16MbType) {
    encoder_fixture f;
    std::mt19937 rng(5);
    for (int chroma = 0; chroma < 3; chroma++)
        for (int luma : {0, 15})
            for (int mode = 0; mode < 7; mode++) {
                // A P slice is used so that the offset of 5 for intra types is part of the check.
                // Own counts are not set, as only the first element of the macroblock is read
                // back.
                mb_case c{"I16", SLICE_TYPE_P, MB_I16x16, 0, {}, {1, 1}, luma, chroma, 0, 0, -1};
                fill_mb(f.h.get(), f.sl, c, rng);
                // Replaces the random mode from fill_mb, so that each of the seven modes is
                // covered with each pattern.
                f.sl->mb.i16x16_mode = mode;
                f.restart();
                cavlc_write_macroblock(f.h.get(), f.sl, &f.bs);
                const auto bytes = f.bytes();
                bit_reader br(bytes);
                // Sum of the P slice offset 5, the base 1, the mode, 4 per chroma step and 12 for
                // coded luma. Modes 4 to 6 are DC variants and count as 2. Mode 5 with chroma 2
                // and luma 15 gives 5 + 1 + 2 + 8 + 12 = 28.
                EXPECT_EQ((int)br.ue(), 5 + 1 + (mode > 3 ? 2 : mode) + 4 * chroma + (luma ? 12 : 0));
            }
}

TEST(CavlcMacroblock, PcmWritesAlignedSamples) {
    encoder_fixture f;
    uint8_t planes[3][16 * 20];
    for (int i = 0; i < 3; i++) {
        // The values change from sample to sample and between planes. With a stride of 20 against
        // a width of 16, a writer that mixed up stride and width, or two planes, would fail the
        // comparison.
        for (int k = 0; k < 16 * 20; k++) planes[i][k] = (uint8_t)(k * 7 + i * 31);
        f.sl->mb.pic.fenc[i] = planes[i];
        f.sl->mb.pic.stride[i] = 20;
    }
    for (int st : {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B}) {
        f.sl->sh.slice_type = st;
        f.sl->mb.type = MB_IPCM;
        f.restart();
        // Three bits put the writer off a byte boundary, so alignment zeros are needed before the
        // samples. The parser skips the same three bits below.
        bits_put(&f.bs, 3, 5);  // start mid-byte
        cavlc_write_macroblock(f.h.get(), f.sl, &f.bs);
        const auto bytes = f.bytes();
        bit_reader br(bytes);
        br.u(3);
        mb_env env;
        env.slice_type = st;
        const mb_result r = cavlc_parse::parse_mb(br, env);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.mb_type, st == SLICE_TYPE_I ? 25 : st == SLICE_TYPE_P ? 30 : 48);
        // 256 luma samples plus 64 for each chroma plane. It is asserted because the loops below
        // index the vector up to that size.
        ASSERT_EQ(r.pcm_samples.size(), 384u);
        int n = 0;
        for (int i = 0; i < 3; i++) {
            const int size = i ? 8 : 16;
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++) EXPECT_EQ(r.pcm_samples[n++], planes[i][y * 20 + x]);
        }
        // The samples are whole bytes after the alignment, so the macroblock must also end on a
        // byte boundary.
        EXPECT_EQ(bits_position(&f.bs) % 8, 0);
    }
}

// mb_qp_delta stays in -26..25 and lands the decoder on the macroblock's QP.
TEST(CavlcMacroblock, QpDeltaWraps) {
    encoder_fixture f;
    std::mt19937 rng(8);
    mb_case c{"I16", SLICE_TYPE_I, MB_I16x16, 0, {}, {1, 1}, 0, 0, 0, 0, -1};
    // Raw differences of 51, -51 and 26 lie outside the range and must wrap to -1, 1 and -26,
    // while -26 is just allowed. The pairs (25, 51) and (10, 36) both have a raw difference of 26.
    for (auto [last, qp] : {std::pair{0, 51}, {51, 0}, {26, 0}, {25, 51}, {10, 36}, {30, 30}}) {
        fill_mb(f.h.get(), f.sl, c, rng);
        // fill_mb draws random QPs, so both are set after it and before check_mb.
        f.sl->mb.last_qp = last;
        f.sl->mb.qp = qp;
        // Both QPs are packed into the iteration number to identify the pair in messages: 51 to 0
        // shows as 5100.
        check_mb(f, c, last * 100 + qp);
    }
}

TEST(CavlcMacroblock, UnsupportedSliceWritesNothing) {
    encoder_fixture f;
    // SP slices are outside what the writer handles. It must leave the stream untouched and report
    // once, so the position is compared with 0 and the log with one entry.
    f.sl->sh.slice_type = SLICE_TYPE_SP;
    f.sl->mb.type = MB_I16x16;
    cavlc_write_macroblock(f.h.get(), f.sl, &f.bs);
    EXPECT_EQ(bits_position(&f.bs), 0);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0], "internal error or slice unsupported\n");
}

// An overflowing level inside a macroblock (caller did not clip) still gives
// a decodable macroblock.
TEST(CavlcMacroblock, UnclippedLevelStaysDecodable) {
    encoder_fixture f(77);
    std::mt19937 rng(3);
    mb_case c{"I4x4", SLICE_TYPE_I, MB_I4x4, 0, {}, {1, 1}, 15, 0, 0, 0, 0};
    fill_mb(f.h.get(), f.sl, c, rng);
    // Placed between filling and counting: the counts must already include this coefficient, which
    // may have been 0 before. Luma pattern 15 makes sure that block 5 is coded.
    f.sl->mb.levels.levels4x4[5][0] = 9000;
    set_own_counts(f.h.get(), f.sl);
    const mb_env env = env_of(f.h.get(), f.sl);
    cavlc_write_macroblock(f.h.get(), f.sl, &f.bs);
    const auto bytes = f.bytes();
    bit_reader br(bytes);
    const mb_result r = cavlc_parse::parse_mb(br, env);
    ASSERT_EQ(r.error, "");
    // The exact value is left open, because the largest codable level depends on the suffixLength
    // reached by the random levels coded before it. At least 2063 fits in each state.
    EXPECT_GT(r.luma4x4[5][0], 2000);
    EXPECT_FALSE(f.log.empty());
}

// An 8x8 transform the stream cannot signal (partitions below 8x8) is
// reported, and the macroblock is still written as the decoder will read it.
TEST(CavlcMacroblock, UnsignalledTransformStaysDecodable) {
    encoder_fixture f(100);
    std::mt19937 rng(4);
    mb_case c{"P 8x8", SLICE_TYPE_P, MB_P_8x8, PART_8x8, {SUB_L0_4x4, SUB_L0_8x8, SUB_L0_8x8, SUB_L0_8x8}, {1, 1}, 15, 0, 1, 1, -1};
    fill_mb(f.h.get(), f.sl, c, rng);
    // Reset after fill_mb, which sets it to 1. The macroblock still asks for the 8x8 transform,
    // while its first quarter has 4x4 partitions.
    f.sl->mb.transform_8x8_allowed = 0;
    set_own_counts(f.h.get(), f.sl);
    mb_env env = env_of(f.h.get(), f.sl);
    env.transform_8x8_mode = true;
    cavlc_write_macroblock(f.h.get(), f.sl, &f.bs);
    const auto bytes = f.bytes();
    bit_reader br(bytes);
    const mb_result r = cavlc_parse::parse_mb(br, env);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(br.pos, (size_t)bits_position(&f.bs));
    // The partitions below 8x8 keep the flag out of the stream, so the decoder assumes the 4x4
    // transform. Matching lengths show that the residual was written in that form too.
    EXPECT_EQ(r.transform_8x8, 0);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find("8x8 transform"), std::string::npos);
}

}  // namespace

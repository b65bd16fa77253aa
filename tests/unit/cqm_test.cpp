// Matrix file reading and the quantisation tables derived from the lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>

#include "tests/unit/bitstream_fixtures.h"

namespace {

// Puts the given text into a temporary file that exists as long as the object does, so the object
// has to outlive the call that reads path. The destructor unlinks by name, and a copied object
// would unlink the same file a second time.
struct matrix_file {
    std::string path;
    explicit matrix_file(const std::string &content) {
        char tmpl[] = "/tmp/vorq_cqm_test_XXXXXX";
        int fd = mkstemp(tmpl);
        // Taken after mkstemp, which writes the unique name over the X characters in tmpl. Taken
        // earlier, it would still hold the bare template.
        path = tmpl;
        if (fd >= 0) {
            // The length comes from content.size(), so NUL bytes inside the text reach the file
            // instead of ending it.
            EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
            close(fd);
        }
    }
    ~matrix_file() { unlink(path.c_str()); }
};

// The separator goes before each number but the first, so nothing trails the last one: numbers(3,
// 5) gives "5 6 7".
std::string numbers(int n, int first, int step = 1, const char *sep = " ") {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? sep : "") + std::to_string(first + i * step);
    return s;
}

// Expected counterpart of numbers() with the same arguments. Values have to stay within 255 or the
// cast wraps them; raster(64, 192) ends exactly at 255.
std::vector<uint8_t> raster(int n, int first, int step = 1) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; i++) v.push_back((uint8_t)(first + i * step));
    return v;
}

std::vector<uint8_t> copy(const uint8_t *p, int n) { return std::vector<uint8_t>(p, p + n); }
// 16 is the neutral weight: factors are scaled by weight / 16, so a flat list leaves the
// standard's values as they are.
std::vector<uint8_t> flat(int n) { return std::vector<uint8_t>((size_t)n, 16); }

}  // namespace

TEST(CqmFile, ListsAndMessages) {
    // One input text with its expected outcome. Rows of note: a keyword met before the 16th number
    // ends the list early, and 4294967312 is 2^32 + 16, which would pass as 16 if it were cut to
    // 32 bits.
    struct row {
        const char *name;
        std::string content;
        int result;
        // Compared whole and in order, including the closing line feed of each text. An empty
        // vector demands a silent parse.
        std::vector<std::string> messages;
        // Expected lists: 4iy, 4ic, 4py, 4pc, 8iy, 8py (empty: flat).
        std::vector<uint8_t> lists[6] = {};
    } rows[] = {
        {"only_intra_luma", "INTRA4X4_LUMA =\n" + numbers(16, 1) + "\n", 0, {}, {raster(16, 1)}},
        {"all_six_with_commas",
         "INTRA4X4_LUMA\n" + numbers(16, 1, 1, ",") + "\nINTRA4X4_CHROMA\n" + numbers(16, 21, 1, ", ") +
             "\nINTER4X4_LUMA\n" + numbers(16, 41) + "\nINTER4X4_CHROMA\n" + numbers(16, 61, 1, "\t") +
             "\nINTRA8X8_LUMA\n" + numbers(64, 100) + "\nINTER8X8_LUMA\n" + numbers(64, 192) + "\n",
         0,
         {},
         {raster(16, 1), raster(16, 21), raster(16, 41), raster(16, 61), raster(64, 100), raster(64, 192)}},
        {"zero_first_means_default", "INTER8X8_LUMA 0\nINTRA4X4_CHROMA = 0, 99\n", 0, {},
         {{}, copy(cqm_jvt4i, 16), {}, {}, {}, copy(cqm_jvt8p, 64)}},
        {"chroma_u_serves_v_ignored",
         "INTRA4X4_CHROMAU\n" + numbers(16, 30) + "\nINTRA4X4_CHROMAV\n" + numbers(16, 90) + "\n", 0, {},
         {{}, raster(16, 30)}},
        {"seventeen_takes_sixteen", "INTRA4X4_LUMA " + numbers(17, 5) + "\n", 0, {}, {raster(16, 5)}},
        {"commented_keyword_hidden", "#INTRA4X4_LUMA " + numbers(16, 5) + "\nINTER4X4_LUMA # note 3\n" +
                                         numbers(16, 7) + "\n",
         0, {}, {{}, {}, raster(16, 7)}},
        {"minus_sign_skipped", "INTRA4X4_LUMA -5 " + numbers(15, 6) + "\n", 0, {}, {raster(16, 5)}},
        {"no_final_line_feed", "INTRA4X4_LUMA " + numbers(16, 200), 0, {}, {raster(16, 200)}},
        {"fifteen_then_keyword", "INTRA4X4_LUMA " + numbers(15, 1) + "\nINTER4X4_LUMA " + numbers(16, 1) + "\n",
         -1, {"not enough coefficients in list 'INTRA4X4_LUMA'\n"}, {{}, {}, raster(16, 1)}},
        {"fifteen_at_end", "INTRA8X8_LUMA " + numbers(63, 1) + "\n", -1,
         {"not enough coefficients in list 'INTRA8X8_LUMA'\n"}},
        {"keyword_at_end", "INTER4X4_CHROMA", -1, {"not enough coefficients in list 'INTER4X4_CHROMA'\n"}},
        {"value_256", "INTRA4X4_LUMA " + numbers(5, 1) + " 256 " + numbers(10, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"}},
        {"zero_later", "INTRA4X4_LUMA 1 0 " + numbers(14, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"}},
        {"number_overflowing_int", "INTRA4X4_LUMA 99999999999999999999999 " + numbers(15, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"}},
        {"4294967312_is_not_16", "INTRA4X4_LUMA 4294967312 " + numbers(15, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"}},
        // Every list is read: both faults are named, the good list is kept.
        {"two_bad_lists",
         "INTRA4X4_LUMA 300\nINTER4X4_LUMA " + numbers(16, 3) + "\nINTER8X8_LUMA " + numbers(10, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n", "not enough coefficients in list 'INTER8X8_LUMA'\n"},
         {{}, {}, raster(16, 3)}},
    };
    for (const auto &r : rows) {
        test_encoder t;
        // Starts from a value other than 2, so the later check proves that the parser set it,
        // which it must do for failing rows too.
        t.p().cqm = 0;
        memset(t.p().cqm_4ic, 77, 16);  // a list missing from the file becomes flat
        matrix_file f(r.content);
        EXPECT_EQ(cqm_parse_file(&t.p(), f.path.c_str()), r.result) << r.name;
        EXPECT_EQ(t.p().cqm, 2) << r.name;
        EXPECT_EQ(t.log.texts(), r.messages) << r.name;
        for (auto &m : t.log.messages) EXPECT_EQ(m.first, VORQ_LOG_ERROR) << r.name;
        // The lists are compared just for rows whose expected result is 0.
        if (r.result) continue;
        // This order has to match the order of lists in the row, with the four 16-entry lists
        // ahead of the two 64-entry ones, since the loop picks the size from the index.
        const uint8_t *got[6] = {t.p().cqm_4iy, t.p().cqm_4ic, t.p().cqm_4py,
                                 t.p().cqm_4pc, t.p().cqm_8iy, t.p().cqm_8py};
        for (int i = 0; i < 6; i++) {
            const int n = i < 4 ? 16 : 64;
            const auto want = r.lists[i].empty() ? flat(n) : r.lists[i];
            EXPECT_EQ(copy(got[i], n), want) << r.name << " list " << i;
        }
    }
}

TEST(CqmFile, UnreadableFiles) {
    matrix_file empty("");
    // A missing file, a file of zero length and a directory must all end in the same message.
    for (const std::string &path : {std::string("/nonexistent/vorq.cqm"), empty.path, std::string("/tmp")}) {
        test_encoder t;
        EXPECT_EQ(cqm_parse_file(&t.p(), path.c_str()), -1) << path;
        EXPECT_EQ(t.p().cqm, 2);
        EXPECT_EQ(t.log.texts(), std::vector<std::string>{"can't open file '" + path + "'\n"});
    }
}

TEST(CqmFile, ArbitraryBytesNeverCrash) {
    // Keywords, digits, separators, comment signs and NUL bytes mixed at
    // random: whatever the result, the reader stays inside the text.
    const char *pieces[] = {"INTRA4X4_LUMA", "INTRA4X4_CHROMA", "INTER4X4_LUMA", "INTER4X4_CHROMAV", "INTRA8X8_LUMA",
                            "INTER8X8_LUMA", "INT",           "U",             "#",                " ",
                            ",",             "\n",            "\t",            "0",                "255",
                            "256",           "-",             "12",            "99999999999"};
    // The fixed seed, with plain rng() and % instead of a library distribution, gives the same
    // byte sequences on every run, so a reported iter can be reproduced.
    std::mt19937 rng(11);
    for (int iter = 0; iter < 60; iter++) {
        std::string content;
        const int n = 1 + (int)(rng() % 200);
        for (int i = 0; i < n; i++) {
            // 0 to 18 pick one of the 19 pieces, 19 adds a NUL and 20 adds a random byte.
            const unsigned k = rng() % 21;
            if (k == 20)
                content += (char)(rng() & 0xff);
            else if (k == 19)
                content += '\0';
            else
                content += pieces[k];
        }
        test_encoder t;
        matrix_file f(content);
        const int ret = cqm_parse_file(&t.p(), f.path.c_str());
        EXPECT_TRUE(ret == 0 || ret == -1);
        // Success must be silent, and failure must log at least one message.
        EXPECT_EQ(ret == 0, t.log.messages.empty()) << iter;
        // Holds after a failed parse as well. A weight is a divisor in the quantisation factors,
        // so a 0 must not remain.
        for (uint8_t v : copy(t.p().cqm_8py, 64)) EXPECT_NE(v, 0);
    }
}

namespace {

// LevelScale with flat weights (clause 8.5.9), raster order, from the
// standard's tables: m = 0 and m = 3 for 4x4, m = 3 for 8x8.
const int level_scale4_m0[16] = {160, 208, 160, 208, 208, 256, 208, 256, 160, 208, 160, 208, 208, 256, 208, 256};
// Base factors 14, 18 and 23 times the flat weight 16, chosen by whether neither, one or both of
// row and column are odd.
const int level_scale4_m3[16] = {224, 288, 224, 288, 288, 368, 288, 368, 224, 288, 224, 288, 288, 368, 288, 368};
const int level_scale8_m3[64] = {
    448, 416, 560, 416, 448, 416, 560, 416, 416, 400, 528, 400, 416, 400, 528, 400, 560, 528, 720, 528, 560, 528,
    720, 528, 416, 400, 528, 400, 416, 400, 528, 400, 448, 416, 560, 416, 448, 416, 560, 416, 416, 400, 528, 400,
    416, 400, 528, 400, 560, 528, 720, 528, 560, 528, 720, 528, 416, 400, 528, 400, 416, 400, 528, 400};

// Parameters have to be set before this call. derive() runs first because cqm_init reads the lists
// from the PPS, not from the parameters.
void init_tables(test_encoder &t) {
    t.derive();
    cqm_init(&t.h->cqm, t.h->pps.scaling_list);
}

}  // namespace

TEST(CqmTables, FlatListsMatchTheStandardScales) {
    test_encoder t;
    t.p().dct8x8 = 1;
    init_tables(t);
    const vorq_cqm_tables &c = t.h->cqm;
    const int quant_row0[8] = {13107, 8066, 13107, 8066, 8066, 5243, 8066, 5243};
    for (int i = 0; i < 8; i++) EXPECT_EQ(c.quant4_mf[0][0][i], quant_row0[i]) << i;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(c.dequant4_mf[k][0][i], level_scale4_m0[i]) << k << " " << i;
            EXPECT_EQ(c.dequant4_mf[k][3][i], level_scale4_m3[i]) << k << " " << i;
        }
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 64; i++) EXPECT_EQ(c.dequant8_mf[k][3][i], level_scale8_m3[i]) << k << " " << i;

    // The unquant tables are indexed by the full QP, the quant ones by QP % 6. The 4x4 numerator
    // is 2^(23 + QP / 6), so QP 51 uses the factors of remainder 3 and 2^31.
    EXPECT_EQ(c.unquant4_mf[0][0][0], 640);  // 2^23 / 13107
    // QP 51: 2^31 over the 4x4 class-2 factor, 2^32 over the 8x8 class-0 one.
    EXPECT_EQ(c.unquant4_mf[0][51][5], 588835);  // 2^31 / 3647
    EXPECT_EQ(c.unquant8_mf[0][51][0], 458766);  // 2^32 / 9362
    // Quantising then reconstructing is the identity up to the rounding.
    for (int q = 0; q < 52; q++)
        for (int i = 0; i < 64; i++) {
            // The reconstruction factor is the power of two divided by the quantisation factor,
            // rounded down. The product may thus fall short by less than one quantisation factor:
            // 9362 * 458766 is 4294967292, 4 below 2^32. That size needs 64-bit arithmetic.
            const int64_t one = (int64_t)c.quant8_mf[1][q % 6][i] * c.unquant8_mf[1][q][i];
            EXPECT_LE(one, (int64_t)1 << (q / 6 + 24));
            EXPECT_GT(one + c.quant8_mf[1][q % 6][i], (int64_t)1 << (q / 6 + 24));
        }
}

TEST(CqmTables, ExtremeWeightsStayInRange) {
    // Weight 1 gives the largest quantisation factors, 255 the largest
    // dequantisation ones and the largest reconstruction factors at QP 51.
    for (int w : {1, 255}) {
        test_encoder t;
        t.p().cqm = 2;
        t.p().dct8x8 = 1;
        for (uint8_t *l : {t.p().cqm_4iy, t.p().cqm_4ic, t.p().cqm_4py, t.p().cqm_4pc}) memset(l, w, 16);
        for (uint8_t *l : {t.p().cqm_8iy, t.p().cqm_8py}) memset(l, w, 64);
        init_tables(t);
        const vorq_cqm_tables &c = t.h->cqm;
        // Multiplies before dividing, and truncates: weight 1 gives 149792, weight 255 gives 587.
        EXPECT_EQ(c.quant8_mf[0][3][0], 9362 * 16 / w) << w;
        // Entry 18 is row 2, column 2, the position where the m = 3 table above reaches its peak
        // of 720.
        EXPECT_EQ(c.dequant8_mf[1][5][18], 58 * w) << w;
        EXPECT_EQ(c.unquant8_mf[0][51][0], (int)(((int64_t)1 << 32) / (9362 * 16 / w))) << w;
        // Literal results beside the formula: 2^32 / 149792 and 2^32 / 587, both rounded down.
        EXPECT_EQ(c.unquant8_mf[0][51][0], w == 1 ? 28672 : 7316809) << w;
        EXPECT_EQ(c.unquant4_mf[3][51][5], (int)(((int64_t)1 << 31) / (3647 * 16 / w))) << w;
        // A factor that overflowed to a negative number or was divided down to 0 would fail here,
        // at any QP.
        for (int q = 0; q < 52; q++)
            for (int i = 0; i < 64; i++) ASSERT_GT(c.unquant8_mf[1][q][i], 0) << w << " " << q << " " << i;
    }
}

TEST(CqmTables, FollowThePpsLists) {
    // JVT lists, and a custom one with a 0 entry that the PPS replaced.
    test_encoder t;
    t.p().cqm = 1;
    t.p().dct8x8 = 1;
    init_tables(t);
    for (int i = 0; i < 16; i++) {
        // Counts the odd coordinates: bit 0 of i is the column's parity, bit 2 the row's. Entry 4
        // gives 1 and factor 14, entry 5 gives 2 and factor 18.
        const int j = (i & 1) + ((i >> 2) & 1);
        const int d4[3] = {11, 14, 18};
        // Table index 1 follows the inter list and index 2 the intra one, so the order here is not
        // that of the file test's array.
        EXPECT_EQ(t.h->cqm.dequant4_mf[1][1][i], d4[j] * cqm_jvt4p[i]) << i;
        EXPECT_EQ(t.h->cqm.dequant4_mf[2][1][i], d4[j] * cqm_jvt4i[i]) << i;
    }
    // 42 is the last weight of the default intra 8x8 list, and the division truncates to 4353.
    EXPECT_EQ(t.h->cqm.quant8_mf[0][0][63], 11428 * 16 / 42);

    test_encoder u;
    u.p().cqm = 2;
    // The zero sits at entry 3 while the check below reads entry 0, which shows that the whole
    // list is replaced by the default, not just the bad entry.
    u.p().cqm_4pc[3] = 0;
    init_tables(u);
    EXPECT_EQ(u.h->cqm.dequant4_mf[3][0][0], 10 * cqm_jvt4p[0]);
    // The other inter list stays flat, so the replacement is confined to the list holding the
    // zero.
    EXPECT_EQ(u.h->cqm.dequant4_mf[1][0][0], 10 * 16);
}

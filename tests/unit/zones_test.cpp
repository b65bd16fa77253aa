// Zones: the text parser, the checks shared with the library's zone_list,
// and the lookup rate control uses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "encoder/zones.h"
#include "tests/unit/bitstream_fixtures.h"

namespace {

// The outcome of one parse, copied out of the library's memory: the return value, the zones and
// the logged texts. It stays valid after the encoder and the parsed array are gone, so a test can
// compare several results side by side.
struct parsed {
    int count;
    std::vector<vorq_zone> zones;
    std::vector<std::string> messages;
};

// Each call builds its own encoder, so messages holds just the lines that this text caused.
parsed parse(const char *text) {
    test_encoder t;
    vorq_zone *z = nullptr;
    parsed r;
    r.count = zones_parse(t.h.get(), text, &z);
    // The copy must come before the array is released below.
    if (r.count > 0) r.zones.assign(z, z + r.count);
    if (r.count <= 0) {
        EXPECT_EQ(z, nullptr) << text;
    }
    vorq_free(z);
    r.messages = t.log.texts();
    return r;
}

}  // namespace

TEST(Zones, ParsesQpAndBitrateItems) {
    const parsed r = parse("0,99,q=20/100,199,b=0.5");
    // An assertion that stops the test, because the indexing below needs two elements.
    ASSERT_EQ(r.count, 2);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.zones[0].start, 0);
    EXPECT_EQ(r.zones[0].end, 99);
    EXPECT_TRUE(r.zones[0].force_qp);
    EXPECT_EQ(r.zones[0].qp, 20);
    EXPECT_EQ(r.zones[1].start, 100);
    EXPECT_EQ(r.zones[1].end, 199);
    EXPECT_FALSE(r.zones[1].force_qp);
    EXPECT_FLOAT_EQ(r.zones[1].bitrate_factor, 0.5f);

    // Blanks are accepted around numbers and separators. Since the end is inclusive, 5,5 is a zone
    // of one picture.
    const parsed spaced = parse(" 5 , 5 ,q= 51 / 6,7,b=2e0 ");
    ASSERT_EQ(spaced.count, 2);
    EXPECT_EQ(spaced.zones[0].qp, 51);
    EXPECT_FLOAT_EQ(spaced.zones[1].bitrate_factor, 2);
    // Null or empty text means no zones and gives 0, unlike the -1 for malformed text.
    EXPECT_EQ(parse(nullptr).count, 0);
    EXPECT_EQ(parse("").count, 0);
}

TEST(Zones, RefusesBadText) {
    struct row {
        const char *text;
        std::vector<std::string> messages;
    };
    // Syntax faults quote the item, while readable values out of range are named by field. Ends
    // are inclusive, so 0,10 and 10,20 collide at picture 10; the overlap message names the later
    // item of the text first.
    const row rows[] = {
        {"garbage", {"invalid zone: \"garbage\"\n"}},
        {"0,10,x=3", {"invalid zone: \"0,10,x=3\"\n"}},
        {"0,10", {"invalid zone: \"0,10\"\n"}},
        {"0,10,q=", {"invalid zone: \"0,10,q=\"\n"}},
        {"0,10,q=20x", {"invalid zone: \"0,10,q=20x\"\n"}},
        {"0,10,q=2.5", {"invalid zone: \"0,10,q=2.5\"\n"}},
        {"0,10,b=", {"invalid zone: \"0,10,b=\"\n"}},
        {"0,10,b=1,5", {"invalid zone: \"0,10,b=1,5\"\n"}},
        {"0,99999999999,q=20", {"invalid zone: \"0,99999999999,q=20\"\n"}},
        {"0,10,q=20/", {"invalid zone: \"\"\n"}},
        {"/0,10,q=20", {"invalid zone: \"\"\n"}},
        // Every bad item is named, not only the first.
        {"a/0,1,q=2/b", {"invalid zone: \"a\"\n", "invalid zone: \"b\"\n"}},
        {"0,10,q=-5", {"invalid zone: qp=-5\n"}},
        {"0,10,q=99", {"invalid zone: qp=99\n"}},
        {"0,10,b=nan", {"invalid zone: bitrate_factor=nan\n"}},
        {"0,10,b=inf", {"invalid zone: bitrate_factor=inf\n"}},
        {"0,10,b=1e39", {"invalid zone: bitrate_factor=inf\n"}},  // beyond float
        {"0,10,b=0", {"invalid zone: bitrate_factor=0.000000\n"}},
        {"0,10,b=-1", {"invalid zone: bitrate_factor=-1.000000\n"}},
        {"-1,10,q=20", {"invalid zone: start=-1 end=10\n"}},
        {"10,9,q=20", {"invalid zone: start=10 end=9\n"}},
        {"0,10,q=20/10,20,b=2", {"invalid zones: 10,20 overlaps 0,10\n"}},
        {"50,60,q=20/0,100,b=2", {"invalid zones: 0,100 overlaps 50,60\n"}},
    };
    for (const row &r : rows) {
        const parsed got = parse(r.text);
        EXPECT_EQ(got.count, -1) << r.text;
        EXPECT_EQ(got.messages, r.messages) << r.text;
    }
}

TEST(Zones, CallerTextIsOnlyRead) {
    // A string literal lives in read-only memory: any write into it crashes.
    static const char text[] = "0,10,q=20/bad/11,12,b=2";
    // The bad item sits between two good ones, so the text is split at both slashes on a failing
    // parse.
    EXPECT_EQ(parse(text).count, -1);
    EXPECT_STREQ(text, "0,10,q=20/bad/11,12,b=2");
}

TEST(Zones, InitFromListOrText) {
    test_encoder t;
    // QP 30 for pictures 0 to 9, then a bitrate factor of 1.5 for 10 to 19: adjacent, but not
    // overlapping.
    vorq_zone list[2] = {{0, 9, 1, 30, 0}, {10, 19, 0, 0, 1.5f}};
    t.p().zone_list = list;
    t.p().zone_count = 2;
    t.p().zones = "garbage";  // the list wins
    vorq_zone *z = nullptr;
    ASSERT_EQ(zones_init(t.h.get(), &t.p(), &z), 2);
    // The result is a separate array that the caller frees; the list itself is on the stack.
    EXPECT_NE(z, list);
    EXPECT_EQ(z[1].end, 19);
    // Both ends belong to a zone: 9 still finds the first, 10 the second, and 20 is past both.
    EXPECT_EQ(zones_find(z, 2, 0), &z[0]);
    EXPECT_EQ(zones_find(z, 2, 9), &z[0]);
    EXPECT_EQ(zones_find(z, 2, 10), &z[1]);
    EXPECT_EQ(zones_find(z, 2, 20), nullptr);
    vorq_free(z);

    list[1].bitrate_factor = NAN;
    EXPECT_EQ(zones_init(t.h.get(), &t.p(), &z), -1);
    // z still held the pointer freed above, so null here shows that a failing call overwrites it.
    EXPECT_EQ(z, nullptr);
    // This is the encoder's whole log, so the first call reported nothing about the ignored
    // "garbage".
    EXPECT_EQ(t.log.texts(), std::vector<std::string>{"invalid zone: bitrate_factor=nan\n"});

    // A zone starting after the last picture is kept, with a warning.
    test_encoder u;
    u.p().zones = "0,4,q=10/50,60,b=2";
    // Pictures count from 0, so 20 of them end at 19.
    u.p().frame_total = 20;
    ASSERT_EQ(zones_init(u.h.get(), &u.p(), &z), 2);
    vorq_free(z);
    ASSERT_EQ(u.log.messages.size(), 1u);
    EXPECT_EQ(u.log.messages[0].first, VORQ_LOG_WARNING);
    EXPECT_EQ(u.log.messages[0].second, "zone 50,60 starts after the last picture (19) and never applies\n");

    // A count without a list, or a negative count, is the caller's fault.
    for (int count : {3, -1}) {
        // A fresh encoder per count keeps the message count to one call.
        test_encoder bad;
        bad.p().zone_count = count;
        EXPECT_EQ(zones_init(bad.h.get(), &bad.p(), &z), -1) << count;
        EXPECT_EQ(bad.log.messages.size(), 1u) << count;
    }

    test_encoder none;
    // With neither list nor text the result is 0, not an error.
    EXPECT_EQ(zones_init(none.h.get(), &none.p(), &z), 0);
    EXPECT_EQ(z, nullptr);
}

// Writes the seed corpus of the fuzz targets: small valid inputs of each
// format and a few near misses, one directory per target under argv[1].
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/avi_fixture.h"

namespace {

// Set once by main before the first put, which builds every path from it.
std::string root;

// The mkdir results are ignored because the directories usually exist already, and a second run
// simply overwrites the files. Only the last component of root is created, so its parent must
// exist. A file that cannot be opened is reported and the rest are still written.
void put(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes) {
    mkdir(root.c_str(), 0755);
    const std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (!f) {
        perror(name.c_str());
        return;
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void put(const std::string &target, const std::string &name, const std::string &text) {
    put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Each frame gets w * h * 3 / 2 sample bytes whatever the header says: 48 for 8x4, and 6 for the
// 2x2 picture tagged C444. Adding k makes successive frames differ, so a reader returning the
// wrong one is noticed.
std::string y4m(const std::string &header, int w, int h, int frames, const std::string &frame_line = "FRAME") {
    std::string s = header + "\n";
    for (int k = 0; k < frames; k++) {
        s += frame_line + "\n";
        for (int i = 0; i < w * h * 3 / 2; i++) s += (char)(i * 13 + k);
    }
    return s;
}

// Values count up from first and start over after 40 entries: list(64, 6) runs from 6 to 45, then
// from 6 to 29.
std::string list(int n, int first) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::to_string(first + i % 40);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds <corpus directory>\n");
        return 2;
    }
    root = argv[1];

    put("y4m", "plain", y4m("YUV4MPEG2 W8 H4 F25:1", 8, 4, 2));
    put("y4m", "tags", y4m("YUV4MPEG2 W4 H2 F30000:1001 It A10:11 C420mpeg2 XYSCSS=420", 4, 2, 3, "FRAME Ixyz"));
    // The header line and the frame line take 30 bytes, so the cut leaves 170 of the picture's 384
    // sample bytes.
    put("y4m", "short", y4m("YUV4MPEG2 W16 H16 F25:1", 16, 16, 1).substr(0, 200));
    put("y4m", "c444", y4m("YUV4MPEG2 W2 H2 C444", 2, 2, 1));

    using avi_fixture::avi_options;
    using avi_fixture::make_avi;
    // Every call starts from fresh options for two 4x2 frames, and tweak runs last so that it can
    // override any of them.
    auto avi = [](auto tweak) {
        avi_options o;
        o.width = 4;
        o.height = 2;
        o.frames = 2;
        tweak(o);
        return make_avi(o).bytes;
    };
    put("avi", "yv12", avi([](avi_options &) {}));
    put("avi", "i420_absolute_index", avi([](avi_options &o) { o.compression = "I420"; o.idx1_absolute = true; }));
    put("avi", "no_index_rec", avi([](avi_options &o) { o.idx1 = false; o.rec_lists = true; }));
    put("avi", "audio_first_drops", avi([](avi_options &o) {
            o.audio_first = true;
            o.frames = 3;
            o.empty_frames = {1};
            o.odd_junk = true;
        }));
    // The size fields are zero here, and the same 4x2 size is given only through rect.
    put("avi", "rect_size", avi([](avi_options &o) {
            o.width = 0;
            o.height = 0;
            o.rect[2] = 4;
            o.rect[3] = 2;
        }));

    put("cqm", "full",
        "# JM-style matrix file\nINTRA4X4_LUMA = " + list(16, 6) + "\nINTRA4X4_CHROMAU = " + list(16, 7) +
            "\nINTER4X4_LUMA = " + list(16, 8) + "\nINTER4X4_CHROMAV = " + list(16, 9) +
            "\nINTRA8X8_LUMA = " + list(64, 6) + "\nINTER8X8_LUMA = " + list(64, 9) + "\n");
    put("cqm", "defaults", "INTRA4X4_LUMA = 0\nINTER8X8_LUMA = 0,\n");
    // Three values where a 4x4 list has sixteen, followed by a complete list.
    put("cqm", "short", "INTRA4X4_LUMA = 1,2,3\nINTER4X4_LUMA = " + list(16, 1) + "\n");

    put("zones", "two", "0,99,q=20/100,199,b=0.5");
    put("zones", "one", "10,20,b=2");
    put("zones", "spaced", " 0 , 9 , q= 51 / 10,19,b=1e-3 ");
    // This and the next two are near misses: an unknown key, ranges sharing frames 5 to 10, and
    // numbers outside any sensible range.
    put("zones", "bad", "0,1,x=3");
    put("zones", "overlap", "0,10,q=20/5,15,b=2");
    put("zones", "out_of_range", "0,10,q=99/-1,3,b=nan");

    // The reader of the target codes 32x16 pictures at 25 fps with one B.
    const std::string options = "#options: 32x16 fps=25/1 cabac=1 ref=1 bframes=1 b_pyramid=0 keyint=250 "
                                "rc=abr bitrate=100 ratetol=1.0 rceq='blurCplx^(1-qComp)' qcomp=0.60\n";
    // Lines are in coding order, so input 2 precedes the B picture, input 1. The three macroblock
    // counts of each line add up to 2, the number in a 32x16 picture, which fuzz_stats checks as
    // an upper limit.
    const std::string records =
        "in:0 out:0 type:I q:20.00 itex:1000 ptex:0 mv:0 misc:50 imb:2 pmb:0 smb:0;\n"
        "in:2 out:1 type:P q:22.00 itex:10 ptex:200 mv:20 misc:30 imb:0 pmb:1 smb:1;\n"
        "in:1 out:2 type:b q:24.50 itex:0 ptex:80 mv:12 misc:20 imb:0 pmb:1 smb:1;\n";
    put("stats", "three_frames", options + records);
    put("stats", "one_line", options + "in:0 out:0 type:I q:51.00 itex:0 ptex:0 mv:0 misc:0 imb:0 pmb:0 smb:0;");
    put("stats", "options_only", options);
    // Dropping 20 characters removes the three macroblock counts and the line end, so the last
    // record stops after misc:20.
    put("stats", "truncated", options + records.substr(0, records.size() - 20));
    put("stats", "no_fps", "#options: 32x16 bframes=1 keyint=250 qp=26\n" + records);
    put("stats", "empty", "");

    put("eval", "default", "blurCplx^(1-qComp)");
    put("eval", "spaced", "blurCplx ^ (1 - qComp)");
    put("eval", "all_names", "iTex+pTex+tex+mv+iCount+pCount+sCount+isI+isP+isB+qComp+avgIITex+avgPITex+avgPPTex+"
                             "avgBPTex+avgTex+blurCplx");
    put("eval", "functions", "sinh(1)+cosh(1)+tanh(1)+sin(1)+cos(1)+tan(1)+exp(1)+log(2)+squish(1)+gauss(1)+"
                             "abs(-1)+max(1,2)+min(1,2)+gt(1,2)+lt(1,2)+eq(1,1)+qp2bits(2)");
    put("eval", "nested", "((tex^0.5)*(1-isB)+(mv/2))^(1-qComp)");
    // Differs from the known name blurCplx only in the case of one letter.
    put("eval", "typo", "blurcplx^(1-qComp)");
    put("eval", "broken", ")(*");
    return 0;
}

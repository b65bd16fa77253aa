// Command-line parser: every option into its field, the help text, the
// messages of refused command lines, and how input and output are chosen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "frontend/options.h"
#include "tests/unit/frontend_util.h"

namespace {

// The help text with the library defaults, written out independently of the
// parser's format string.
const char kHelp[] = R"HELP(vorq core:44
Syntax: vorq [options] -o outfile infile [widthxheight]

Infile can be raw YUV 4:2:0 (in which case resolution is required),
  or AVI or Avisynth if compiled with AVIS support (yes).
Outfile type is selected by filename:
 .264 -> Raw bytestream
 .mkv -> Matroska
 .mp4 -> MP4 if compiled with GPAC support (no)

Options:

  -h, --help                  Print this help

Frame-type options:

  -I, --keyint <integer>      Maximum GOP size [250]
  -i, --min-keyint <integer>  Minimum GOP size [25]
      --scenecut <integer>    How aggressively to insert extra I-frames [40]
  -b, --bframes <integer>     Number of B-frames between I and P [0]
      --no-b-adapt            Disable adaptive B-frame decision
      --b-bias <integer>      Influences how often B-frames are used [0]
      --b-pyramid             Keep some B-frames as references

      --no-cabac              Disable CABAC
  -r, --ref <integer>         Number of reference frames [1]
      --nf                    Disable loop filter
  -f, --filter <alpha:beta>   Loop filter AlphaC0 and Beta parameters [0:0]

Ratecontrol:

  -q, --qp <integer>          Set QP (0=lossless) [26]
  -B, --bitrate <integer>     Set bitrate
      --crf <integer>         Quality-based VBR (nominal QP)
      --qpmin <integer>       Set min QP [10]
      --qpmax <integer>       Set max QP [51]
      --qpstep <integer>      Set max QP step [4]
      --ratetol <float>       Allowed variance of average bitrate [1.0]
      --vbv-maxrate <integer> Max local bitrate [0]
      --vbv-bufsize <integer> Size of VBV buffer [0]
      --vbv-init <float>      Initial VBV buffer occupancy [0.9]

      --ipratio <float>       QP factor between I and P [1.40]
      --pbratio <float>       QP factor between P and B [1.30]
      --chroma-qp-offset <integer>  QP difference between chroma and luma [0]

  -p, --pass <1|2|3>          Enable multipass ratecontrol:
                                  - 1: First pass, creates stats file
                                  - 2: Last pass, does not overwrite stats file
                                  - 3: Nth pass, overwrites stats file
      --stats <string>        Filename for 2 pass stats ["vorq_2pass.log"]
      --rceq <string>         Ratecontrol equation ["blurCplx^(1-qComp)"]
      --qcomp <float>         QP curve compression: 0.0 => CBR, 1.0 => CQP [0.60]
      --cplxblur <float>      Reduce fluctuations in QP (before curve compression) [20.0]
      --qblur <float>         Reduce fluctuations in QP (after curve compression) [0.5]

      --zones <zone0>/<zone1>/...
                              Tweak the bitrate of some regions of the video
                              Each zone is of the form
                                  <start frame>,<end frame>,<option>
                                  where <option> is either
                                      q=<integer> (force QP)
                                  or  b=<float> (bitrate multiplier)

Analysis:

  -A, --analyse <string>      Partitions to consider ["p8x8,b8x8,i8x8,i4x4"]
                                  - p8x8, p4x4, b8x8, i8x8, i4x4
                                  - none, all
                                  (p4x4 requires p8x8. i8x8 requires --8x8dct.)
      --direct <string>       Direct MV prediction mode ["temporal"]
                                  - none, spatial, temporal
  -w, --weightb               Weighted prediction for B-frames
      --me <string>           Integer pixel motion estimation method ["hex"]
                                  - dia: diamond search, radius 1 (fast)
                                  - hex: hexagonal search, radius 2
                                  - umh: uneven multi-hexagon search
                                  - esa: exhaustive search (slow)
      --merange <integer>     Maximum motion vector search range [16]
  -m, --subme <integer>       Subpixel motion estimation and partition
                                  decision quality: 1=fast, 6=best. [5]
      --b-rdo                 RD based mode decision for B-frames. Requires subme 6.
      --mixed-refs            Decide references on a per partition basis
      --no-chroma-me          Ignore chroma in motion estimation
      --bime                  Jointly optimize both MVs in B-frames
  -8, --8x8dct                Adaptive spatial transform size
  -t, --trellis <integer>     Trellis RD quantization. Requires CABAC. [0]
                                  - 0: disabled
                                  - 1: enabled only on the final encode of a MB
                                  - 2: enabled on all mode decisions
      --no-fast-pskip         Disables early SKIP detection on P-frames
      --nr <integer>          Noise reduction [0]

      --cqm <string>          Preset quant matrices ["flat"]
                                  - jvt, flat
      --cqmfile <string>      Read quant matrices from a JM-compatible file
                                  Overrides any other --cqm* options.
      --cqm4 <list>           Set all 4x4 quant matrices
                                  Takes a comma-separated list of 16 integers.
      --cqm8 <list>           Set all 8x8 quant matrices
                                  Takes a comma-separated list of 64 integers.
      --cqm4i, --cqm4p, --cqm8i, --cqm8p
                              Set both luma and chroma quant matrices
      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc
                              Set individual quant matrices

Video Usability Info (Annex E):
The VUI settings are not used by the encoder but are merely suggestions to
the playback equipment. See doc/vui.txt for details. Use at your own risk.

      --sar width:height      Specify Sample Aspect Ratio
      --overscan <string>     Specify crop overscan setting ["undef"]
                                  - undef, show, crop
      --videoformat <string>  Specify video format ["undef"]
                                  - component, pal, ntsc, secam, mac, undef
      --fullrange <string>    Specify full range samples setting ["off"]
                                  - off, on
      --colorprim <string>    Specify color primaries ["undef"]
                                  - undef, bt709, bt470m, bt470bg
                                    smpte170m, smpte240m, film
      --transfer <string>     Specify transfer characteristics ["undef"]
                                  - undef, bt709, bt470m, bt470bg, linear,
                                    log100, log316, smpte170m, smpte240m
      --colormatrix <string>  Specify color matrix setting ["undef"]
                                  - undef, bt709, fcc, bt470bg
                                    smpte170m, smpte240m, GBR, YCgCo
      --chromaloc <integer>   Specify chroma sample location (0 to 5) [0]

Input/Output:

      --level <string>        Specify level (as defined by Annex A)
      --fps <float|rational>  Specify framerate
      --seek <integer>        First frame to encode
      --frames <integer>      Maximum number of frames to encode
  -o, --output                Specify output file

      --threads <integer>     Parallel encoding (uses slices)
      --slices <integer>      Slices per picture [as many as threads]
      --no-asm                Disable all CPU optimizations
      --no-psnr               Disable PSNR computation
      --quiet                 Quiet Mode
  -v, --verbose               Print stats for each frame
      --progress              Show a progress indicator while encoding
      --visualize             Show MB types overlayed on the encoded video
      --aud                   Use access unit delimiters

)HELP";

// Runs the parser in this process with standard error captured.
struct parse_result {
    int ret = 0;
    std::string err;
};

// The parameter record points into args: it must outlive the checks.
parse_result parse_words(arg_list &args, vorq_params *p, cli_options *o, const std::string &scratch) {
    const std::string err_path = scratch + "/.parse_stderr";
    fflush(stderr);
    const int saved = dup(2);
    FILE *f = fopen(err_path.c_str(), "w");
    dup2(fileno(f), 2);
    parse_result r;
    r.ret = parse_command_line(o, args.argc(), args.argv(), p);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    r.err = read_text(err_path);
    return r;
}

std::string number_list(int n, int first = 1) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

bool list_is(const uint8_t *list, int n, int first) {
    for (int i = 0; i < n; i++)
        if (list[i] != first + i) return false;
    return true;
}

bool list_flat(const uint8_t *list, int n) {
    for (int i = 0; i < n; i++)
        if (list[i] != 16) return false;
    return true;
}

using check_fn = std::function<bool(const vorq_params &, const cli_options &)>;
struct option_row {
    const char *words;
    check_fn check;
};

#define ROW(words, expr) {words, [](const vorq_params &p, const cli_options &o) { return (bool)(expr); }}

const option_row kOptionRows[] = {
    ROW("-B 800", p.bitrate == 800 && p.use_bitrate == 1),
    ROW("--bitrate=900", p.bitrate == 900 && p.use_bitrate == 1),
    ROW("-b 3", p.bframes == 3),
    ROW("--bframes 2 --no-b-adapt", p.bframes == 2 && p.b_adapt == 0),
    ROW("--b-bias -20", p.b_bias == -20),
    ROW("--b-pyramid", p.b_pyramid == 1),
    ROW("--min-keyint 300", p.keyint_min == 300 && p.keyint == 300),
    ROW("--min-keyint 25 --keyint 10", p.keyint_min == 10 && p.keyint == 10),
    ROW("-i 5 -I 60", p.keyint_min == 5 && p.keyint == 60),
    ROW("--scenecut -1", p.scenecut == -1),
    ROW("--nf", p.deblock == 0),
    ROW("-f -2,1", p.deblock_alpha == -2 && p.deblock_beta == 1),
    ROW("--filter 2", p.deblock_alpha == 2 && p.deblock_beta == 2),
    ROW("--filter 1:-3", p.deblock_alpha == 1 && p.deblock_beta == -3),
    ROW("--no-cabac", p.cabac == 0),
    ROW("-q 30", p.qp == 30),
    ROW("-q30", p.qp == 30),
    ROW("--qpmin 5 --qpmax 40 --qpstep 2", p.qpmin == 5 && p.qpmax == 40 && p.qpstep == 2),
    ROW("--crf 22", p.crf == 22),
    ROW("-r 4", p.ref == 4),
    ROW("--no-asm", p.cpu == 0),
    ROW("--sar 16:11", p.sar_width == 16 && p.sar_height == 11),
    ROW("--sar 4/3", p.sar_width == 4 && p.sar_height == 3),
    ROW("--fps 29.97", p.fps_num == 29970 && p.fps_den == 1000),
    ROW("--fps 30000/1001", p.fps_num == 30000 && p.fps_den == 1001),
    ROW("--frames 30", p.frame_total == 30),
    ROW("--seek 10", o.seek == 10),
    ROW("-A all", p.inter == ~0u),
    ROW("--analyse i4x4,p4x4", p.inter == 0x21 && p.intra == (VORQ_ANALYSE_I4x4 | VORQ_ANALYSE_I8x8)),
    ROW("--analyse p8x8,b8x8,i8x8", p.inter == 0x112),
    ROW("-A none", p.inter == 0),
    ROW("--direct spatial", p.direct == 1),
    ROW("--direct none", p.direct == 0),
    ROW("-w", p.weightb == 1),
    ROW("--me umh", p.me == 2),
    ROW("--me esa", p.me == 3),
    ROW("--merange 24", p.me_range == 24),
    ROW("-m 6", p.subme == 6),
    ROW("--b-rdo --mixed-refs --no-chroma-me --bime", p.brdo && p.mixed_ref && !p.chroma_me && p.bime),
    ROW("-8", p.dct8x8 == 1),
    ROW("-t 2", p.trellis == 2),
    ROW("--no-fast-pskip", p.fast_pskip == 0),
    ROW("--level 4.1", p.level_idc == 41),
    ROW("--level 41", p.level_idc == 41),
    ROW("--level 5", p.level_idc == 50),
    ROW("--ratetol inf", p.ratetol == 1e9f),
    ROW("--ratetol infinity", p.ratetol == 1e9f),
    ROW("--ratetol 2.5", p.ratetol == 2.5f),
    ROW("--vbv-maxrate 1000 --vbv-bufsize 2000 --vbv-init 0.5",
        p.vbv_maxrate == 1000 && p.vbv_bufsize == 2000 && p.vbv_init == 0.5f),
    ROW("--ipratio 1.2 --pbratio 1.1", p.ip_ratio == 1.2f && p.pb_ratio == 1.1f),
    ROW("--chroma-qp-offset -2", p.chroma_qp_offset == -2),
    ROW("-p 1", p.stat_write == 1 && p.stat_read == 0),
    ROW("--pass 2", p.stat_write == 0 && p.stat_read == 1),
    ROW("--pass 3", p.stat_write == 1 && p.stat_read == 1),
    ROW("--stats s.log", !strcmp(p.stat_out, "s.log") && !strcmp(p.stat_in, "s.log")),
    ROW("--rceq blurCplx", !strcmp(p.rceq, "blurCplx")),
    ROW("--qcomp 0.7 --qblur 0.3 --cplxblur 10", p.qcomp == 0.7f && p.qblur == 0.3f && p.cplxblur == 10.0f),
    ROW("--zones 0,10,q=20", p.zones && !strcmp(p.zones, "0,10,q=20")),
    ROW("--threads 3", p.threads == 3),
    ROW("--slices 5 --threads 2", p.slices == 5 && p.threads == 2),
    ROW("--threads 2", p.slices == 0),  // validation gives the slice count then
    ROW("--no-psnr", p.psnr == 0),
    ROW("--quiet", p.log_level == VORQ_LOG_ERROR),
    ROW("-v", p.log_level == VORQ_LOG_DEBUG),
    ROW("--verb", p.log_level == VORQ_LOG_DEBUG),  // unambiguous prefix
    ROW("--progress", o.progress == 1),
    ROW("--visualize", p.visualize == 0),
    ROW("--aud", p.aud == 1),
    ROW("--nr 100", p.nr == 100),
    ROW("--cqm jvt", p.cqm == 1),
    ROW("--cqm jvt --cqm flat", p.cqm == 0),
    ROW("--cqmfile m.txt", p.cqmfile && !strcmp(p.cqmfile, "m.txt")),
    ROW("--cqm4 $L16", p.cqm == 2 && list_is(p.cqm_4iy, 16, 1) && list_is(p.cqm_4ic, 16, 1) &&
                           list_is(p.cqm_4py, 16, 1) && list_is(p.cqm_4pc, 16, 1) && list_flat(p.cqm_8iy, 64)),
    ROW("--cqm4i $L16", p.cqm == 2 && list_is(p.cqm_4iy, 16, 1) && list_is(p.cqm_4ic, 16, 1) &&
                            list_flat(p.cqm_4py, 16) && list_flat(p.cqm_4pc, 16)),
    ROW("--cqm4iy $L16", list_is(p.cqm_4iy, 16, 1) && list_flat(p.cqm_4ic, 16)),
    ROW("--cqm4ic $L16", list_is(p.cqm_4ic, 16, 1) && list_flat(p.cqm_4iy, 16)),
    ROW("--cqm4p $L16", p.cqm == 2 && list_is(p.cqm_4py, 16, 1) && list_is(p.cqm_4pc, 16, 1) &&
                            list_flat(p.cqm_4iy, 16)),
    ROW("--cqm4py $L16", list_is(p.cqm_4py, 16, 1) && list_flat(p.cqm_4pc, 16)),
    ROW("--cqm4pc $L16", list_is(p.cqm_4pc, 16, 1) && list_flat(p.cqm_4py, 16)),
    ROW("--cqm8 $L64,99", p.cqm == 2 && list_is(p.cqm_8iy, 64, 1) && list_is(p.cqm_8py, 64, 1)),
    ROW("--cqm8i $L64", list_is(p.cqm_8iy, 64, 1) && list_flat(p.cqm_8py, 64)),
    ROW("--cqm8p $L64", list_is(p.cqm_8py, 64, 1) && list_flat(p.cqm_8iy, 64)),
    ROW("--overscan crop", p.overscan == 2),
    ROW("--videoformat ntsc", p.videoformat == 2),
    ROW("--fullrange on", p.fullrange == 1),
    ROW("--colorprim bt709", p.colorprim == 1),
    ROW("--colorprim film", p.colorprim == 8),
    ROW("--transfer log316", p.transfer == 10),
    ROW("--colormatrix YCgCo", p.colormatrix == 8),
    ROW("--colormatrix GBR", p.colormatrix == 0),
    ROW("--chromaloc 5", p.chromaloc == 5),
    ROW("-x", o.skip_probe == 1),
    ROW("-vw8 -q20", p.log_level == VORQ_LOG_DEBUG && p.weightb && p.dct8x8 && p.qp == 20),
};

}  // namespace

// Every option word reaches its field; the input has a size word, so nothing
// but the option itself varies.
TEST(CommandLine, OptionsReachTheirFields) {
    scratch_dir d;
    write_file(d / "in.yuv", std::vector<uint8_t>(384, 128));
    const std::map<std::string, std::string> vars = {{"$L16", number_list(16)}, {"$L64", number_list(64)}};
    for (const option_row &r : kOptionRows) {
        std::vector<std::string> words = split_words(r.words, vars);
        for (std::string w : {"-o", "/dev/null", "", "16x16"}) words.push_back(w.empty() ? d / "in.yuv" : w);
        vorq_params p;
        vorq_param_default(&p);
        cli_options o;
        arg_list args(words);
        const parse_result res = parse_words(args, &p, &o, d.path);
        EXPECT_EQ(res.ret, 0) << r.words << "\n" << res.err;
        if (res.ret == 0) {
            EXPECT_TRUE(r.check(p, o)) << r.words;
            EXPECT_EQ(p.width, 16) << r.words;
        }
        cli_close(&o);
    }
}

TEST(CommandLine, HelpTextWithDefaults) {
    scratch_dir d;
    vorq_params p;
    vorq_param_default(&p);
    EXPECT_EQ(help_text(&p), kHelp);
    // -h after other options still shows the defaults, and stops the run.
    for (const char *words : {"-h", "--qp 40 --bframes 3 --direct spatial --me esa --colorprim bt709 --help"}) {
        const cli_result r = run_vorq(split_words(words), d.path);
        EXPECT_EQ(r.status, 255) << words;
        EXPECT_EQ(r.err, kHelp) << words;
        EXPECT_EQ(r.out, "") << words;
    }
    // Values outside the name tables are shown as ???.
    p.direct = 7;
    p.colorprim = 3;
    const std::string text = help_text(&p);
    EXPECT_NE(text.find("Direct MV prediction mode [\"???\"]"), std::string::npos);
    EXPECT_NE(text.find("Specify color primaries [\"\"]"), std::string::npos);
}

// A --qp beside a bit rate or a rate factor is dropped: the user is told.
TEST(CommandLine, QpBesideARateModeIsReported) {
    scratch_dir d;
    write_file(d / "in_16x16.yuv", std::vector<uint8_t>(384 * 2, 128));
    const struct {
        const char *words;
        const char *warning;  // "" for none
    } rows[] = {
        {"--qp 20 -B 300", "vorq [warning]: --qp 20 is ignored: the bit rate (-B) chooses the QPs\n"},
        {"--crf 26 -q 20", "vorq [warning]: --qp 20 is ignored: the rate factor (--crf) chooses the QPs\n"},
        {"-B 300", ""},
        {"--qp 20", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.words);
        const cli_result res =
            run_vorq(split_words(std::string(r.words) + " -o $D/o.264 $D/in_16x16.yuv", {{"$D", d.path}}), d.path);
        EXPECT_EQ(res.status, 0) << res.err;
        if (*r.warning) {
            EXPECT_NE(res.err.find(r.warning), std::string::npos) << res.err;
        } else {
            EXPECT_EQ(res.err.find("is ignored"), std::string::npos) << res.err;
        }
    }
}

// Refused command lines and settings: the message (or the help text), exit
// status 255 and nothing encoded.
TEST(CommandLine, RefusalsAndTheirMessages) {
    scratch_dir d;
    write_file(d / "in_16x16.yuv", std::vector<uint8_t>(384 * 2, 128));
    write_file(d / "in.yuv", std::vector<uint8_t>(384, 128));
    std::filesystem::create_directories(d / "sub");
    std::filesystem::create_directories(d / "sub_16x16");
    write_file(d / "sub_16x16/in.yuv", std::vector<uint8_t>(384, 128));
    const std::map<std::string, std::string> vars = {{"$D", d.path}, {"$L15", number_list(15)},
                                                     {"$L64Z", number_list(63) + ",0"}};
    const std::string usage = "Syntax: vorq [options] -o outfile infile [widthxheight]  (vorq --help lists the options)\n";
    struct row {
        const char *words;
        std::string message;  // the whole of standard error
    };
    const row rows[] = {
        {"-o $D/o.mp4 $D/in_16x16.yuv", "not compiled with MP4 output support\n"},
        {"-o $D/O.MP4 $D/in_16x16.yuv", "not compiled with MP4 output support\n"},
        {"--fps abc -o $D/o.264 $D/in_16x16.yuv", "bad fps `abc'\n"},
        {"--colorprim BT709 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --colorprim BT709\n"},
        {"--direct=fast -o $D/o.264 $D/in_16x16.yuv", "bad argument: --direct fast\n"},
        {"--me square -o $D/o.264 $D/in_16x16.yuv", "bad argument: --me square\n"},
        {"--cqm4i $L15 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --cqm4i " + number_list(15) + "\n"},
        {"--cqm8 $L64Z -o $D/o.264 $D/in_16x16.yuv", "bad argument: --cqm8 " + number_list(63) + ",0\n"},
        {"--chromaloc 6 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --chromaloc 6\n"},
        {"--cqm foo -o $D/o.264 $D/in_16x16.yuv", "bad CQM preset `foo'\n"},
        // Rate-control values no mode can use.
        {"--pass 0 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --pass 0\n"},
        {"--pass 4 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --pass 4\n"},
        {"-B 0 -o $D/o.264 $D/in_16x16.yuv", "bad argument: -B 0\n"},
        {"--bitrate -300 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --bitrate -300\n"},
        {"--crf 52 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --crf 52\n"},
        {"--crf -1 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --crf -1\n"},
        {"--crf 0 -o $D/o.264 $D/in_16x16.yuv", "bad argument: --crf 0\n"},
        {"--ratetol infx -o $D/o.264 $D/in_16x16.yuv", "bad argument: --ratetol infx\n"},
        {"--qcomp fast -o $D/o.264 $D/in_16x16.yuv", "bad argument: --qcomp fast\n"},
        {"--vbv-init 0.5x -o $D/o.264 $D/in_16x16.yuv", "bad argument: --vbv-init 0.5x\n"},
        {"-n -o $D/o.264 $D/in_16x16.yuv", "unknown option (n)\n"},
        {"-C -o $D/o.264 $D/in_16x16.yuv", "unknown option (C)\n"},
        {"-c -o $D/o.264 $D/in_16x16.yuv", "unknown option (c)\n"},
        // A long option is named as it was written, never as a NUL byte.
        {"--nosuch -o $D/o.264 $D/in_16x16.yuv", "unknown option (--nosuch)\n"},
        {"--aud=1 -o $D/o.264 $D/in_16x16.yuv", "unknown option (--aud=1)\n"},
        {"--b -o $D/o.264 $D/in_16x16.yuv", "unknown option (--b)\n"},  // ambiguous
        // Options after the input are read as options; the help text is
        // only for -h, an incomplete command line says what it lacks.
        {"-o $D/o.264 $D/in_16x16.yuv --qp", "unknown option (--qp)\n"},
        {"-o $D/o.264 --qp", "unknown option (--qp)\n"},
        {"-o $D/o.264 -q", "unknown option (q)\n"},
        {"-o $D/o.264", "no input file given\n" + usage},
        {"$D/in_16x16.yuv", "no output file given (-o outfile)\n" + usage},
        {"", "no output file given (-o outfile)\nno input file given\n" + usage},
        {"-o $D/o.264 $D/in.yuv",  // no size anywhere
         "raw input '$D/in.yuv' needs the picture size: give widthxheight after it or in its name\n" + usage},
        {"-x -o $D/o.264 $D/in_16x16.yuv",  // -x: the name is not scanned
         "raw input '$D/in_16x16.yuv' needs the picture size: give widthxheight after it or in its name\n" + usage},
        {"-o $D/o.264 $D/in.yuv 16x16 extra", "unexpected argument `extra' after the picture size\n" + usage},
        {"-o $D/o.264 $D/in.yuv 16x16x", "bad picture size `16x16x' (expected widthxheight, e.g. 352x288)\n"},
        {"-o $D/o.264 $D/in.yuv other.yuv", "bad picture size `other.yuv' (expected widthxheight, e.g. 352x288)\n"},
        {"-o $D/o.264 $D/missing_16x16.yuv", "could not open input file '$D/missing_16x16.yuv'\n"},
        {"--quiet -o $D/nodir/o.264 $D/in.yuv 16x16", "cannot open output file `$D/nodir/o.264': No such file or directory\n"},
        {"-o $D/o.264 $D/in.yuv 20000x16", "invalid width x height (20000x16)\n"},
        {"-o $D/o.264 $D/in.yuv 16x16385", "invalid width x height (16x16385)\n"},
        {"-x -o $D/o.264 $D/in.yuv 99999999999x16", "invalid width x height (2147483647x16)\n"},
        {"-o $D/o.264 $D/clip_16400x16.yuv", "invalid width x height (16400x16)\n"},
        // Frame rates that are not positive or do not fit.
        {"--fps 0 -o $D/o.264 $D/in.yuv 16x16", "bad fps `0'\n"},
        {"--fps -25 -o $D/o.264 $D/in.yuv 16x16", "bad fps `-25'\n"},
        {"--fps 0/1 -o $D/o.264 $D/in.yuv 16x16", "bad fps `0/1'\n"},
        {"--fps 25/0 -o $D/o.264 $D/in.yuv 16x16", "bad fps `25/0'\n"},
        {"--fps 25/-1 -o $D/o.264 $D/in.yuv 16x16", "bad fps `25/-1'\n"},
        {"--fps 2147483648/1 -o $D/o.264 $D/in.yuv 16x16", "bad fps `2147483648/1'\n"},
        {"--fps 1e300 -o $D/o.264 $D/in.yuv 16x16", "bad fps `1e300'\n"},
        {"--fps nan -o $D/o.264 $D/in.yuv 16x16", "bad fps `nan'\n"},
        // Numbers must be whole and in range: nothing is taken as 0 or cut
        // at the first odd character.
        {"-q abc -o $D/o.264 $D/in.yuv 16x16", "bad argument: -q abc\n"},
        {"-q= -o $D/o.264 $D/in.yuv 16x16", "bad argument: -q =\n"},
        {"--qp= -o $D/o.264 $D/in.yuv 16x16", "bad argument: --qp \n"},
        {"-q -1 -o $D/o.264 $D/in.yuv 16x16", "bad argument: -q -1\n"},
        {"-q 52 -o $D/o.264 $D/in.yuv 16x16", "bad argument: -q 52\n"},
        {"--qp 12abc -o $D/o.264 $D/in.yuv 16x16", "bad argument: --qp 12abc\n"},
        {"--seek abc -o $D/o.264 $D/in.yuv 16x16", "bad argument: --seek abc\n"},
        {"--frames 2x -o $D/o.264 $D/in.yuv 16x16", "bad argument: --frames 2x\n"},
        {"--ref 0 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --ref 0\n"},
        {"--bframes 17 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --bframes 17\n"},
        {"--filter 1:x -o $D/o.264 $D/in.yuv 16x16", "bad argument: --filter 1:x\n"},
        {"--filter 7 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --filter 7\n"},
        {"--sar 5 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --sar 5\n"},
        {"--pass 0 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --pass 0\n"},
        {"--ipratio 1.4x -o $D/o.264 $D/in.yuv 16x16", "bad argument: --ipratio 1.4x\n"},
        {"--qcomp nan -o $D/o.264 $D/in.yuv 16x16", "bad argument: --qcomp nan\n"},
        {"--vbv-init -1 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --vbv-init -1\n"},
        {"--level 1e300 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --level 1e300\n"},
        {"--level 4.1.1 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --level 4.1.1\n"},
        {"--fps 25abc -o $D/o.264 $D/in.yuv 16x16", "bad fps `25abc'\n"},
        {"--fps 30000/1001x -o $D/o.264 $D/in.yuv 16x16", "bad fps `30000/1001x'\n"},
        // Numbers beyond int are refused, not wrapped.
        {"--qp 4294967322 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --qp 4294967322\n"},
        {"--keyint 2147483648 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --keyint 2147483648\n"},
        {"--seek -1 -o $D/o.264 $D/in.yuv 16x16", "bad argument: --seek -1\n"},
        // Input that is not a readable picture source.
        {"--seek 1 -o $D/o.264 $D/in.yuv 16x16", "cannot seek to frame 1: the input has 1 frames\n"},
        {"--seek 5 -o $D/o.264 $D/in.yuv 16x16", "cannot seek to frame 5: the input has 1 frames\n"},
        {"-o $D/o.264 $D/sub 16x16", "yuv [error]: cannot read '$D/sub': it is a directory\n"
                                     "could not open input file '$D/sub'\n"},
        {"-o $D/o.264 $D/sub_16x16/in.yuv",  // the size comes from the base name only
         "raw input '$D/sub_16x16/in.yuv' needs the picture size: give widthxheight after it or in its name\n" + usage},
        // Refused by the encoder after parsing.
        {"--level 14 -o $D/o.264 $D/in.yuv 16x16", "vorq [error]: invalid level_idc: 14\nvorq_encoder_open failed\n"},
        {"-o $D/o.264 $D/in.yuv 34x33",
         "vorq [error]: width or height not divisible by 2 (34x33)\nvorq_encoder_open failed\n"},
    };
    for (const row &r : rows) {
        const cli_result res = run_vorq(split_words(r.words, vars), d.path);
        std::string expect = r.message;
        for (size_t pos; (pos = expect.find("$D")) != std::string::npos;) expect.replace(pos, 2, d.path);
        EXPECT_EQ(res.status, 255) << r.words;
        if (expect.rfind("could not open", 0) == 0) {
            // The reader says why first.
            EXPECT_NE(res.err.find(expect), std::string::npos) << r.words << "\n" << res.err;
        } else {
            EXPECT_EQ(res.err, expect) << r.words;
        }
    }
}

// Where the size, the reader and the writer come from.
TEST(CommandLine, InputAndOutputSelection) {
    scratch_dir d;
    for (const char *name : {"foo_352x288.yuv", "in.yuv", "x.avi", "in_16x16.yuv"})
        write_file(d / name, std::vector<uint8_t>(384, 128));
    const std::map<std::string, std::string> vars = {{"$D", d.path}};
    struct row {
        const char *words;
        int width, height;
        const cli_input_ops *reader;
        const cli_output_ops *writer;
        const char *err;  // the whole of standard error
        const char *env = nullptr;
    };
    const row rows[] = {
        {"-o $D/o.264 $D/foo_352x288.yuv", 352, 288, &yuv_reader, &bytestream_writer,
         "vorq [info]: file name gives 352x288\n"},
        {"--quiet -o $D/o.264 $D/foo_352x288.yuv", 352, 288, &yuv_reader, &bytestream_writer, ""},
        {"-o $D/o.264 $D/in.yuv 720x576", 720, 576, &yuv_reader, &bytestream_writer, ""},
        {"-o $D/o.264 $D/foo_352x288.yuv 64x32", 64, 32, &yuv_reader, &bytestream_writer, ""},
        {"-x -o $D/o.264 $D/x.avi 32x16", 32, 16, &yuv_reader, &bytestream_writer, ""},
        {"-o $D/o.mkv $D/in_16x16.yuv", 16, 16, &yuv_reader, &mkv_output, "vorq [info]: file name gives 16x16\n"},
        {"-o $D/O.MKV $D/in.yuv 16x16", 16, 16, &yuv_reader, &mkv_output, ""},
        {"-o - $D/in.yuv 16x16", 16, 16, &yuv_reader, &bytestream_writer, ""},
        // The last -o wins, and "-" is always the byte stream.
        {"-o $D/o.mkv -o - $D/in.yuv 16x16", 16, 16, &yuv_reader, &bytestream_writer, ""},
        {"-o - -o $D/o.mkv $D/in.yuv 16x16", 16, 16, &yuv_reader, &mkv_output, ""},
        // Options may follow the input, with or without the variable that
        // once was needed for that.
        {"$D/in.yuv -o $D/o.264 32x32", 32, 32, &yuv_reader, &bytestream_writer, "",
         "POSIXLY_INCORRECT_GETOPT"},
        {"$D/in.yuv 32x32 -o $D/o.264 --qp 20", 32, 32, &yuv_reader, &bytestream_writer, ""},
        {"-o $D/o.264 -- $D/in.yuv 32x32", 32, 32, &yuv_reader, &bytestream_writer, ""},
        {"--visualize -o $D/o.264 $D/in.yuv 16x16", 16, 16, &yuv_reader, &bytestream_writer,
         "not compiled with visualization support\n"},
    };
    for (const row &r : rows) {
        if (r.env) setenv(r.env, "1", 1);
        vorq_params p;
        vorq_param_default(&p);
        cli_options o;
        arg_list args(split_words(r.words, vars));
        const parse_result res = parse_words(args, &p, &o, d.path);
        if (r.env) unsetenv(r.env);
        EXPECT_EQ(res.ret, 0) << r.words << "\n" << res.err;
        EXPECT_EQ(res.err, r.err) << r.words;
        EXPECT_EQ(p.width, r.width) << r.words;
        EXPECT_EQ(p.height, r.height) << r.words;
        EXPECT_EQ(o.input_ops, r.reader) << r.words;
        EXPECT_EQ(o.output_ops, r.writer) << r.words;
        // The output is opened only once the encoder has accepted the
        // settings; the parser chooses it.
        EXPECT_EQ(o.output, nullptr) << r.words;
        EXPECT_NE(o.output_name, nullptr) << r.words;
        EXPECT_NE(o.input, nullptr) << r.words;
        cli_close(&o);
    }
}

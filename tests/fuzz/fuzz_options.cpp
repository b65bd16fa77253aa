// Command-line parser on fuzzed argument vectors built from the real option
// names (long, abbreviated, with "=value", clustered short letters) and
// fuzzed or typical values; a parse that succeeds runs the encode loop on
// tiny fixture inputs. Everything happens in a private working directory:
// fuzzed names are made relative (no leading '/', no ".."), so whatever the
// parser opens or creates stays inside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/driver.h"
#include "frontend/options.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/unit/avi_fixture.h"

namespace {

const char *const long_names[] = {
    "help", "bitrate", "bframes", "no-b-adapt", "b-bias", "b-pyramid", "min-keyint", "keyint", "scenecut",
    "nf", "filter", "no-cabac", "qp", "qpmin", "qpmax", "qpstep", "crf", "ref", "no-asm", "sar", "fps",
    "frames", "seek", "output", "analyse", "direct", "weightb", "me", "merange", "subme", "b-rdo",
    "mixed-refs", "no-chroma-me", "bime", "8x8dct", "trellis", "no-fast-pskip", "level", "ratetol",
    "vbv-maxrate", "vbv-bufsize", "vbv-init", "ipratio", "pbratio", "chroma-qp-offset", "pass", "stats",
    "rceq", "qcomp", "qblur", "cplxblur", "zones", "threads", "no-psnr", "quiet", "verbose", "progress",
    "visualize", "aud", "nr", "cqm", "cqmfile", "cqm4", "cqm4i", "cqm4iy", "cqm4ic", "cqm4p", "cqm4py",
    "cqm4pc", "cqm8", "cqm8i", "cqm8p", "overscan", "videoformat", "fullrange", "colorprim", "transfer",
    "colormatrix", "chromaloc", "unknown-option", "slices",
};
const char short_letters[] = "hiIbrcxBqfoAmptvw8z";

std::string cqm_list(int n, int value) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(value + i);
    return s;
}

const std::vector<std::string> &typical_values() {
    static const std::vector<std::string> v = {
        "0", "1", "-1", "3", "16", "51", "52", "250", "2147483647", "2147483648", "-2147483649",
        "99999999999999999999", "", " ", "abc", "1e400", "nan", "inf", "-inf", "0.5", "4.1", "41", "1b", "6",
        "25/1", "30000/1001", "0/0", "1/0", "-1/1", "2147483648/1", "29.97", "1e-9", "0.0001",
        "16x16", "32x16", "0x0", "1x1", "16384x16384", "16385x2", "-16x16", "32x", "x16", "4294967312x16",
        "1:1", "4:3", "0:1", "1/0", "65536:1", "2147483647:1", "-3:4", ":", "/",
        "none", "all", "i4x4,p8x8", "p4x4", "b8x8,i8x8", "spatial", "temporal", "dia", "hex", "umh", "esa",
        "flat", "jvt", "undef", "show", "crop", "pal", "on", "off", "bt709", "film", "YCgCo", "GBR", "5",
        "0,0,99,q=20", "0,10,b=0.5", "10,0,q=1", "0,1,q=52/2,3,b=2", "0,1,b=-1", "0,1,x=3", "/", "//",
        "0,1,q=1/", "4294967295,4294967295,q=4294967295", "blurCplx^(1-qComp)", "(", "1/0", "qComp*",
        cqm_list(16, 1), cqm_list(16, 240), cqm_list(15, 1), cqm_list(64, 1), cqm_list(64, 200), "0,1,2",
        "256," + cqm_list(15, 1), "-1," + cqm_list(15, 1), cqm_list(16, 1) + ",",
        "in.y4m", "in.avi", "clip_32x16.yuv", "raw.yuv", "in.avs", "missing.y4m", "-", "out.264", "out.mkv",
        "OUT.MKV", "out.mp4", "matrix.cfg", "stats.log", "in.y4m.avi", ".avi", "x.AVI", "dir",
    };
    return v;
}

// Names stay inside the working directory.
std::string relative(std::string s) {
    if (!s.empty() && s[0] == '/') s[0] = '_';
    for (size_t i; (i = s.find("..")) != std::string::npos;) s[i + 1] = '_';
    return s;
}

std::string value(FuzzedDataProvider &fdp) {
    if (fdp.ConsumeBool()) {
        const auto &v = typical_values();
        return v[fdp.ConsumeIntegralInRange<size_t>(0, v.size() - 1)];
    }
    return relative(fdp.ConsumeRandomLengthString(40));
}

std::string word(FuzzedDataProvider &fdp) {
    const char *name = long_names[fdp.ConsumeIntegralInRange<size_t>(0, std::size(long_names) - 1)];
    switch (fdp.ConsumeIntegralInRange(0, 7)) {
    case 0: return std::string("--") + name;
    case 1: return std::string("--") + name + "=" + value(fdp);
    case 2: {  // an abbreviation, unique or ambiguous
        const std::string n = name;
        return "--" + n.substr(0, fdp.ConsumeIntegralInRange<size_t>(1, n.size()));
    }
    case 3: {  // clustered short letters, the last one possibly with its argument attached
        std::string s = "-";
        for (int k = fdp.ConsumeIntegralInRange(1, 3); k > 0; k--)
            s += short_letters[fdp.ConsumeIntegralInRange<size_t>(0, sizeof(short_letters) - 2)];
        if (fdp.ConsumeBool()) s += value(fdp);
        return s;
    }
    case 4: return "--";
    default: return value(fdp);
    }
}

void write_bytes(const char *name, const std::vector<uint8_t> &b) {
    FILE *f = fopen(name, "wb");
    if (!f) abort();
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// The fixtures are rewritten before every run: an earlier run may have
// chosen one of them as its output.
void write_fixtures() {
    const int w = 32, h = 16, frames = 3;
    std::vector<uint8_t> raw((size_t)w * h * 3 / 2 * frames);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = (uint8_t)(i * 7 + (i >> 5));
    write_bytes("clip_32x16.yuv", raw);
    write_bytes("raw.yuv", raw);
    std::string y4m = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> y(y4m.begin(), y4m.end());
    for (int k = 0; k < frames; k++) {
        const char frame[] = "FRAME\n";
        y.insert(y.end(), frame, frame + 6);
        y.insert(y.end(), raw.begin() + (ptrdiff_t)k * w * h * 3 / 2, raw.begin() + (ptrdiff_t)(k + 1) * w * h * 3 / 2);
    }
    write_bytes("in.y4m", y);
    avi_fixture::avi_options o;
    write_bytes("in.avi", avi_fixture::make_avi(o).bytes);
    std::string cqm = "INTRA4X4_LUMA = " + cqm_list(16, 6) + "\nINTER8X8_LUMA = " + cqm_list(64, 9) + "\n";
    write_bytes("matrix.cfg", std::vector<uint8_t>(cqm.begin(), cqm.end()));
}

const fuzz::work_dir &scratch() {
    static const fuzz::work_dir dir(true);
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
    write_fixtures();
    if (fdp.ConsumeBool()) setenv("POSIXLY_INCORRECT_GETOPT", "1", 1);
    else unsetenv("POSIXLY_INCORRECT_GETOPT");

    // Most command lines name an output and one of the fixtures, so that
    // the options are seen by a parse that can succeed.
    const int frame = fdp.ConsumeIntegral<uint8_t>();
    std::vector<std::string> words = {"vorq"};
    if (frame & 1) {
        static const char *const outputs[] = {"out.264", "out.mkv", "-", "out.MKV"};
        words.push_back("-o");
        words.push_back(outputs[(frame >> 2) & 3]);
    }
    for (int n = fdp.ConsumeIntegralInRange(0, 24); n > 0 && fdp.remaining_bytes(); n--) words.push_back(word(fdp));
    if (frame & 2) {
        static const char *const inputs[][2] = {{"in.y4m", nullptr},         {"in.avi", nullptr},
                                                {"clip_32x16.yuv", nullptr}, {"raw.yuv", "32x16"},
                                                {"-", nullptr},              {"raw.yuv", "16x16"},
                                                {"in.y4m", "16x16"},         {"-", "32x16"}};
        const auto &in = inputs[(frame >> 4) & 7];
        words.push_back(in[0]);
        if (in[1]) words.push_back(in[1]);
    }
    std::vector<char *> argv;
    for (std::string &s : words) argv.push_back(s.data());
    argv.push_back(nullptr);

    vorq_params param;
    vorq_param_default(&param);
    param.log_callback = fuzz::quiet_log;
    cli_options opt;
    if (parse_command_line(&opt, (int)words.size(), argv.data(), &param) == 0) {
        // Success means ready: the input open, the output chosen (it is
        // opened once the encoder accepts the settings).
        if (!opt.input || opt.output || !opt.output_name || !opt.input_ops || !opt.output_ops) abort();
        if (param.width <= 0 || param.height <= 0 || param.width > VORQ_MAX_DIMENSION ||
            param.height > VORQ_MAX_DIMENSION)
            abort();
        // Only the fixtures' sizes are worth encoding; a larger claimed size
        // cannot be read from them anyway.
        if ((int64_t)param.width * param.height <= 64 * 64) {
            param.log_callback = fuzz::quiet_log;
            if (param.frame_total <= 0 || param.frame_total > 3) param.frame_total = 3;
            encode_loop(&param, &opt);  // closes input and output
        } else {
            cli_close(&opt);
        }
    } else if (opt.input || opt.output) {
        abort();  // a refusal leaves nothing open
    }
    unsetenv("POSIXLY_INCORRECT_GETOPT");
    scratch().clear();
    return 0;
}

// Command-line parser: options into the parameter record, output and input
// selection, and the help text.
#include "frontend/options.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common.h"

namespace {

// Enumeration names by stored value (the H.264 Annex E codes for the VUI
// ones). An empty name is a reserved code.
const char *const direct_names[] = {"none", "spatial", "temporal"};
// The position of a name is the code stored in p->me, so "umh" is stored as 2. Reordering the
// entries changes the stored value as well as the word that help_text prints for it.
const char *const me_names[] = {"dia", "hex", "umh", "esa"};
const char *const overscan_names[] = {"undef", "show", "crop"};
const char *const videoformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef"};
const char *const fullrange_names[] = {"off", "on"};
// Placeholders must keep their place, because the index is the stored code: "bt470m" is 4 only
// because an entry stands at 3. Removing that entry would shift bt470m and the names after it down
// by one.
const char *const colorprim_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                       "smpte240m", "film"};
const char *const transfer_names[] = {"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m",
                                      "smpte240m", "linear", "log100", "log316"};
// Code 0 has a name of its own here, unlike in the two tables before. Case matters, since index_of
// compares with strcmp: "GBR" is found and "gbr" is not.
const char *const colormatrix_names[] = {"GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m",
                                         "smpte240m", "YCgCo"};

template <int N>
const char *name_of(const char *const (&names)[N], int value) {
    return value >= 0 && value < N ? names[value] : "???";
}

// The inverse of name_of: a linear search for an exact, case-sensitive match, whose index is the
// code to store. -1 tells name_option that the argument is not in the table.
template <int N>
int index_of(const char *const (&names)[N], const char *arg) {
    for (int i = 0; i < N; i++)
        if (!strcmp(names[i], arg)) return i;
    return -1;
}

// A colon after a letter means that the option takes an argument. read_options puts a "-" in front
// of this string before handing it to getopt_long. A letter listed here still needs its own case
// in apply_option, or it ends in the default branch as an unknown option.
const char short_options[] = "hi:I:b:r:cxB:q:f:o:A:m:p:t:vw8";

// The codes start at 256, above the character values, so a long-only option can't collide with a
// short letter, with the '?' of getopt_long or with the 1 it returns for a non-option word. All of
// them go through the same switch in apply_option.
enum {
    OPT_NO_B_ADAPT = 256, OPT_B_BIAS, OPT_B_PYRAMID, OPT_SCENECUT, OPT_NF, OPT_NO_CABAC, OPT_QPMIN,
    OPT_QPMAX, OPT_QPSTEP, OPT_CRF, OPT_NO_ASM, OPT_SAR, OPT_FPS, OPT_FRAMES, OPT_SEEK, OPT_DIRECT,
    OPT_ME, OPT_MERANGE, OPT_BRDO, OPT_MIXED_REFS, OPT_NO_CHROMA_ME, OPT_BIME, OPT_NO_FAST_PSKIP,
    OPT_LEVEL, OPT_RATETOL, OPT_VBV_MAXRATE, OPT_VBV_BUFSIZE, OPT_VBV_INIT, OPT_IPRATIO, OPT_PBRATIO,
    OPT_CHROMA_QP_OFFSET, OPT_STATS, OPT_RCEQ, OPT_QCOMP, OPT_QBLUR, OPT_CPLXBLUR, OPT_ZONES,
    OPT_THREADS, OPT_SLICES, OPT_NO_PSNR, OPT_QUIET, OPT_PROGRESS, OPT_VISUALIZE, OPT_AUD, OPT_NR, OPT_CQM,
    OPT_CQMFILE, OPT_CQM4, OPT_CQM4I, OPT_CQM4IY, OPT_CQM4IC, OPT_CQM4P, OPT_CQM4PY, OPT_CQM4PC,
    OPT_CQM8, OPT_CQM8I, OPT_CQM8P, OPT_OVERSCAN, OPT_VIDEOFORMAT, OPT_FULLRANGE, OPT_COLORPRIM,
    OPT_TRANSFER, OPT_COLORMATRIX, OPT_CHROMALOC,
};

// A long option with a short twin carries the letter as its value, so that "--bitrate" and "-B"
// reach one case of apply_option. An entry marked no_argument arrives there with a null arg, so
// its case must not read it. The zero entry at the end stops both getopt_long and the loop in
// long_word_names.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"bitrate", required_argument, nullptr, 'B'},
    {"bframes", required_argument, nullptr, 'b'},
    {"no-b-adapt", no_argument, nullptr, OPT_NO_B_ADAPT},
    {"b-bias", required_argument, nullptr, OPT_B_BIAS},
    {"b-pyramid", no_argument, nullptr, OPT_B_PYRAMID},
    {"min-keyint", required_argument, nullptr, 'i'},
    {"keyint", required_argument, nullptr, 'I'},
    {"scenecut", required_argument, nullptr, OPT_SCENECUT},
    {"nf", no_argument, nullptr, OPT_NF},
    {"filter", required_argument, nullptr, 'f'},
    {"no-cabac", no_argument, nullptr, OPT_NO_CABAC},
    {"qp", required_argument, nullptr, 'q'},
    {"qpmin", required_argument, nullptr, OPT_QPMIN},
    {"qpmax", required_argument, nullptr, OPT_QPMAX},
    {"qpstep", required_argument, nullptr, OPT_QPSTEP},
    {"crf", required_argument, nullptr, OPT_CRF},
    {"ref", required_argument, nullptr, 'r'},
    {"no-asm", no_argument, nullptr, OPT_NO_ASM},
    {"sar", required_argument, nullptr, OPT_SAR},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"frames", required_argument, nullptr, OPT_FRAMES},
    {"seek", required_argument, nullptr, OPT_SEEK},
    {"output", required_argument, nullptr, 'o'},
    {"analyse", required_argument, nullptr, 'A'},
    {"direct", required_argument, nullptr, OPT_DIRECT},
    {"weightb", no_argument, nullptr, 'w'},
    {"me", required_argument, nullptr, OPT_ME},
    {"merange", required_argument, nullptr, OPT_MERANGE},
    {"subme", required_argument, nullptr, 'm'},
    {"b-rdo", no_argument, nullptr, OPT_BRDO},
    {"mixed-refs", no_argument, nullptr, OPT_MIXED_REFS},
    {"no-chroma-me", no_argument, nullptr, OPT_NO_CHROMA_ME},
    {"bime", no_argument, nullptr, OPT_BIME},
    {"8x8dct", no_argument, nullptr, '8'},
    {"trellis", required_argument, nullptr, 't'},
    {"no-fast-pskip", no_argument, nullptr, OPT_NO_FAST_PSKIP},
    {"level", required_argument, nullptr, OPT_LEVEL},
    {"ratetol", required_argument, nullptr, OPT_RATETOL},
    {"vbv-maxrate", required_argument, nullptr, OPT_VBV_MAXRATE},
    {"vbv-bufsize", required_argument, nullptr, OPT_VBV_BUFSIZE},
    {"vbv-init", required_argument, nullptr, OPT_VBV_INIT},
    {"ipratio", required_argument, nullptr, OPT_IPRATIO},
    {"pbratio", required_argument, nullptr, OPT_PBRATIO},
    {"chroma-qp-offset", required_argument, nullptr, OPT_CHROMA_QP_OFFSET},
    {"pass", required_argument, nullptr, 'p'},
    {"stats", required_argument, nullptr, OPT_STATS},
    {"rceq", required_argument, nullptr, OPT_RCEQ},
    {"qcomp", required_argument, nullptr, OPT_QCOMP},
    {"qblur", required_argument, nullptr, OPT_QBLUR},
    {"cplxblur", required_argument, nullptr, OPT_CPLXBLUR},
    {"zones", required_argument, nullptr, OPT_ZONES},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"slices", required_argument, nullptr, OPT_SLICES},
    {"no-psnr", no_argument, nullptr, OPT_NO_PSNR},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"verbose", no_argument, nullptr, 'v'},
    {"progress", no_argument, nullptr, OPT_PROGRESS},
    {"visualize", no_argument, nullptr, OPT_VISUALIZE},
    {"aud", no_argument, nullptr, OPT_AUD},
    {"nr", required_argument, nullptr, OPT_NR},
    {"cqm", required_argument, nullptr, OPT_CQM},
    {"cqmfile", required_argument, nullptr, OPT_CQMFILE},
    {"cqm4", required_argument, nullptr, OPT_CQM4},
    {"cqm4i", required_argument, nullptr, OPT_CQM4I},
    {"cqm4iy", required_argument, nullptr, OPT_CQM4IY},
    {"cqm4ic", required_argument, nullptr, OPT_CQM4IC},
    {"cqm4p", required_argument, nullptr, OPT_CQM4P},
    {"cqm4py", required_argument, nullptr, OPT_CQM4PY},
    {"cqm4pc", required_argument, nullptr, OPT_CQM4PC},
    {"cqm8", required_argument, nullptr, OPT_CQM8},
    {"cqm8i", required_argument, nullptr, OPT_CQM8I},
    {"cqm8p", required_argument, nullptr, OPT_CQM8P},
    {"overscan", required_argument, nullptr, OPT_OVERSCAN},
    {"videoformat", required_argument, nullptr, OPT_VIDEOFORMAT},
    {"fullrange", required_argument, nullptr, OPT_FULLRANGE},
    {"colorprim", required_argument, nullptr, OPT_COLORPRIM},
    {"transfer", required_argument, nullptr, OPT_TRANSFER},
    {"colormatrix", required_argument, nullptr, OPT_COLORMATRIX},
    {"chromaloc", required_argument, nullptr, OPT_CHROMALOC},
    {nullptr, 0, nullptr, 0},
};

// The conversions are filled by position from the argument list in help_text: a default added or
// moved here must be added or moved there too, with the matching type, or the output is undefined.
// A literal percent sign would have to be doubled. The defaults of --analyse and --cqm are plain
// text here and don't follow the parameter record.
const char help_format[] =
    "vorq core:%d%s\n"
    "Syntax: vorq [options] -o outfile infile [widthxheight]\n"
    "\n"
    "Infile can be raw YUV 4:2:0 (in which case resolution is required),\n"
    "  or AVI or Avisynth if compiled with AVIS support (%s).\n"
    "Outfile type is selected by filename:\n"
    " .264 -> Raw bytestream\n"
    " .mkv -> Matroska\n"
    " .mp4 -> MP4 if compiled with GPAC support (%s)\n"
    "\n"
    "Options:\n"
    "\n"
    "  -h, --help                  Print this help\n"
    "\n"
    "Frame-type options:\n"
    "\n"
    "  -I, --keyint <integer>      Maximum GOP size [%d]\n"
    "  -i, --min-keyint <integer>  Minimum GOP size [%d]\n"
    "      --scenecut <integer>    How aggressively to insert extra I-frames [%d]\n"
    "  -b, --bframes <integer>     Number of B-frames between I and P [%d]\n"
    "      --no-b-adapt            Disable adaptive B-frame decision\n"
    "      --b-bias <integer>      Influences how often B-frames are used [%d]\n"
    "      --b-pyramid             Keep some B-frames as references\n"
    "\n"
    "      --no-cabac              Disable CABAC\n"
    "  -r, --ref <integer>         Number of reference frames [%d]\n"
    "      --nf                    Disable loop filter\n"
    "  -f, --filter <alpha:beta>   Loop filter AlphaC0 and Beta parameters [%d:%d]\n"
    "\n"
    "Ratecontrol:\n"
    "\n"
    "  -q, --qp <integer>          Set QP (0=lossless) [%d]\n"
    "  -B, --bitrate <integer>     Set bitrate\n"
    "      --crf <integer>         Quality-based VBR (nominal QP)\n"
    "      --qpmin <integer>       Set min QP [%d]\n"
    "      --qpmax <integer>       Set max QP [%d]\n"
    "      --qpstep <integer>      Set max QP step [%d]\n"
    "      --ratetol <float>       Allowed variance of average bitrate [%.1f]\n"
    "      --vbv-maxrate <integer> Max local bitrate [%d]\n"
    "      --vbv-bufsize <integer> Size of VBV buffer [%d]\n"
    "      --vbv-init <float>      Initial VBV buffer occupancy [%.1f]\n"
    "\n"
    "      --ipratio <float>       QP factor between I and P [%.2f]\n"
    "      --pbratio <float>       QP factor between P and B [%.2f]\n"
    "      --chroma-qp-offset <integer>  QP difference between chroma and luma [%d]\n"
    "\n"
    "  -p, --pass <1|2|3>          Enable multipass ratecontrol:\n"
    "                                  - 1: First pass, creates stats file\n"
    "                                  - 2: Last pass, does not overwrite stats file\n"
    "                                  - 3: Nth pass, overwrites stats file\n"
    "      --stats <string>        Filename for 2 pass stats [\"%s\"]\n"
    "      --rceq <string>         Ratecontrol equation [\"%s\"]\n"
    "      --qcomp <float>         QP curve compression: 0.0 => CBR, 1.0 => CQP [%.2f]\n"
    "      --cplxblur <float>      Reduce fluctuations in QP (before curve compression) [%.1f]\n"
    "      --qblur <float>         Reduce fluctuations in QP (after curve compression) [%.1f]\n"
    "\n"
    "      --zones <zone0>/<zone1>/...\n"
    "                              Tweak the bitrate of some regions of the video\n"
    "                              Each zone is of the form\n"
    "                                  <start frame>,<end frame>,<option>\n"
    "                                  where <option> is either\n"
    "                                      q=<integer> (force QP)\n"
    "                                  or  b=<float> (bitrate multiplier)\n"
    "\n"
    "Analysis:\n"
    "\n"
    "  -A, --analyse <string>      Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]\n"
    "                                  - p8x8, p4x4, b8x8, i8x8, i4x4\n"
    "                                  - none, all\n"
    "                                  (p4x4 requires p8x8. i8x8 requires --8x8dct.)\n"
    "      --direct <string>       Direct MV prediction mode [\"%s\"]\n"
    "                                  - none, spatial, temporal\n"
    "  -w, --weightb               Weighted prediction for B-frames\n"
    "      --me <string>           Integer pixel motion estimation method [\"%s\"]\n"
    "                                  - dia: diamond search, radius 1 (fast)\n"
    "                                  - hex: hexagonal search, radius 2\n"
    "                                  - umh: uneven multi-hexagon search\n"
    "                                  - esa: exhaustive search (slow)\n"
    "      --merange <integer>     Maximum motion vector search range [%d]\n"
    "  -m, --subme <integer>       Subpixel motion estimation and partition\n"
    "                                  decision quality: 1=fast, 6=best. [%d]\n"
    "      --b-rdo                 RD based mode decision for B-frames. Requires subme 6.\n"
    "      --mixed-refs            Decide references on a per partition basis\n"
    "      --no-chroma-me          Ignore chroma in motion estimation\n"
    "      --bime                  Jointly optimize both MVs in B-frames\n"
    "  -8, --8x8dct                Adaptive spatial transform size\n"
    "  -t, --trellis <integer>     Trellis RD quantization. Requires CABAC. [%d]\n"
    "                                  - 0: disabled\n"
    "                                  - 1: enabled only on the final encode of a MB\n"
    "                                  - 2: enabled on all mode decisions\n"
    "      --no-fast-pskip         Disables early SKIP detection on P-frames\n"
    "      --nr <integer>          Noise reduction [%d]\n"
    "\n"
    "      --cqm <string>          Preset quant matrices [\"flat\"]\n"
    "                                  - jvt, flat\n"
    "      --cqmfile <string>      Read quant matrices from a JM-compatible file\n"
    "                                  Overrides any other --cqm* options.\n"
    "      --cqm4 <list>           Set all 4x4 quant matrices\n"
    "                                  Takes a comma-separated list of 16 integers.\n"
    "      --cqm8 <list>           Set all 8x8 quant matrices\n"
    "                                  Takes a comma-separated list of 64 integers.\n"
    "      --cqm4i, --cqm4p, --cqm8i, --cqm8p\n"
    "                              Set both luma and chroma quant matrices\n"
    "      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc\n"
    "                              Set individual quant matrices\n"
    "\n"
    "Video Usability Info (Annex E):\n"
    "The VUI settings are not used by the encoder but are merely suggestions to\n"
    "the playback equipment. See doc/vui.txt for details. Use at your own risk.\n"
    "\n"
    "      --sar width:height      Specify Sample Aspect Ratio\n"
    "      --overscan <string>     Specify crop overscan setting [\"%s\"]\n"
    "                                  - undef, show, crop\n"
    "      --videoformat <string>  Specify video format [\"%s\"]\n"
    "                                  - component, pal, ntsc, secam, mac, undef\n"
    "      --fullrange <string>    Specify full range samples setting [\"%s\"]\n"
    "                                  - off, on\n"
    "      --colorprim <string>    Specify color primaries [\"%s\"]\n"
    "                                  - undef, bt709, bt470m, bt470bg\n"
    "                                    smpte170m, smpte240m, film\n"
    "      --transfer <string>     Specify transfer characteristics [\"%s\"]\n"
    "                                  - undef, bt709, bt470m, bt470bg, linear,\n"
    "                                    log100, log316, smpte170m, smpte240m\n"
    "      --colormatrix <string>  Specify color matrix setting [\"%s\"]\n"
    "                                  - undef, bt709, fcc, bt470bg\n"
    "                                    smpte170m, smpte240m, GBR, YCgCo\n"
    "      --chromaloc <integer>   Specify chroma sample location (0 to 5) [%d]\n"
    "\n"
    "Input/Output:\n"
    "\n"
    "      --level <string>        Specify level (as defined by Annex A)\n"
    "      --fps <float|rational>  Specify framerate\n"
    "      --seek <integer>        First frame to encode\n"
    "      --frames <integer>      Maximum number of frames to encode\n"
    "  -o, --output                Specify output file\n"
    "\n"
    "      --threads <integer>     Parallel encoding (uses slices)\n"
    "      --slices <integer>      Slices per picture [as many as threads]\n"
    "      --no-asm                Disable all CPU optimizations\n"
    "      --no-psnr               Disable PSNR computation\n"
    "      --quiet                 Quiet Mode\n"
    "  -v, --verbose               Print stats for each frame\n"
    "      --progress              Show a progress indicator while encoding\n"
    "      --visualize             Show MB types overlayed on the encoded video\n"
    "      --aud                   Use access unit delimiters\n"
    "\n";

// Formats in two passes: the first measures the text, the second writes it into a string of just
// that length. There is thus no fixed buffer that a longer help text could outgrow.
std::string format(const char *fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    // The first vsnprintf consumes args, so the second pass needs its own copy, made before either
    // one runs.
    va_copy(again, args);
    // With a null buffer and size 0, vsnprintf writes nothing and returns the length without the
    // terminator, or a negative number on an error, which ends as an empty string below.
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    // The size passed includes the terminator. It lands on the string's own closing zero, so the
    // contents stay n characters long.
    if (n > 0) vsnprintf(s.data(), (size_t)n + 1, fmt, again);
    // Reached on the error path too, as each va_copy needs its va_end.
    va_end(again);
    return s;
}

// A float option's value: a double that does not fit a float saturates
// instead of being undefined (only reachable through the ranges below).
float to_float(double v) {
    // The comparison is strict, so FLT_MAX itself takes the cast and stays finite. Several ranges
    // in apply_option use it as their upper limit.
    if (v > FLT_MAX) return INFINITY;
    if (v < -FLT_MAX) return -INFINITY;
    return (float)v;
}

// One "%u" of scanf: blanks, an optional sign, at least one digit. The
// value saturates far beyond any picture size so that nothing wraps.
bool scan_unsigned(const char **p, long long *value) {
    // The scan runs on a copy: *p and *value change only on success, so a caller whose scan failed
    // still has its old position and number.
    const char *s = *p;
    while (isspace((unsigned char)*s)) s++;
    bool negative = false;
    // A minus sign is accepted here and leads to a negative value, which valid_dimension refuses
    // later. Reading it as an unsigned number would turn it into a huge size instead.
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (!isdigit((unsigned char)*s)) return false;
    long long v = 0;
    // Once v is above 1000000000000 further digits are skipped over but not added. The last step
    // that still multiplies gives at most 10000000000009, which long long holds easily.
    for (; isdigit((unsigned char)*s); s++) v = v > 1000000000000LL ? v : v * 10 + (*s - '0');
    *value = negative ? -v : v;
    *p = s;
    return true;
}

// "%ux%u": returns how many of the two numbers were read.
int scan_size(const char *s, long long *width, long long *height) {
    // The width may already be stored when the result is 1, so the numbers count as a size only
    // when 2 is returned. "352" gives 1, "x288" gives 0 and "352x288" gives 2.
    if (!scan_unsigned(&s, width)) return 0;
    // Only a lowercase x separates the numbers. The increment also steps over a terminating zero,
    // but the function then returns without reading s again.
    if (*s++ != 'x') return 1;
    return scan_unsigned(&s, height) ? 2 : 1;
}

// Zero passes, since it can still mean that the size isn't known yet. resolve_input refuses it
// later: for raw input before the file is opened, for the other readers once opening has had its
// chance to fill in the size.
bool valid_dimension(long long v) { return v >= 0 && v <= VORQ_MAX_DIMENSION; }

// scan_unsigned can return values far beyond int. Clamping them keeps the number in the error
// message huge or negative, as typed, where a plain cast could show a harmless-looking size.
int saturate_int(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v; }

// Returns -1 itself, so that callers can report and fail in one statement.
int invalid_size(long long width, long long height) {
    fprintf(stderr, "invalid width x height (%dx%d)\n", saturate_int(width), saturate_int(height));
    return -1;
}

// The length test comes first, because name + n - k would point before the string when the name is
// shorter than the suffix.
bool ends_with_nocase(const char *name, const char *suffix) {
    const size_t n = strlen(name), k = strlen(suffix);
    return n >= k && !strcasecmp(name + n - k, suffix);
}

// A rate as "n/d" or as a real; both terms must be positive ints.
bool parse_fps(const char *arg, int *num, int *den) {
    const char *p = arg;
    long long n, d;
    // "%d/%d" first, with the same number syntax as scanf's %d.
    errno = 0;
    char *end;
    // strtoll stops at the first character that isn't a digit. For "30000/1001" that is the slash,
    // and the fraction branch takes over; for "29.97" it is the point, and the number is read
    // again as a real below.
    n = strtoll(p, &end, 10);
    if (end != p && *end == '/') {
        const char *q = end + 1;
        // The range result of the numerator must be saved before errno is cleared for the
        // denominator, or an overflow in the first number would be lost.
        const bool n_range = errno != ERANGE;
        errno = 0;
        d = strtoll(q, &end, 10);
        // Only a complete fraction is decided here. Something like "25/x" drops through to strtod,
        // which reads 25, stops at the slash and so refuses the argument as well.
        if (end != q && !*end) {
            if (!n_range || errno == ERANGE || n <= 0 || n > INT_MAX || d <= 0 || d > INT_MAX) return false;
            *num = (int)n;
            *den = (int)d;
            return true;
        }
    }
    const double v = strtod(arg, &end);
    if (end == arg || *end) return false;
    // A real rate is kept in thousandths, rounded to the nearest: "29.97" becomes 29970/1000 and
    // "25" becomes 25000/1000. A rate such as 30000/1001 is exact only when written as a fraction.
    const double scaled = std::floor(v * 1000 + 0.5);
    // Also refuses NaN, which fails every comparison.
    if (!(scaled >= 1 && scaled <= INT_MAX)) return false;
    *num = (int)scaled;
    *den = 1000;
    return true;
}

// A list of n integers in 1..255 separated by commas; more are ignored.
bool parse_cqm_list(const char *arg, uint8_t *list, int n) {
    const char *p = arg;
    // Entries are stored as they are read, so a list refused midway leaves the earlier ones
    // changed. The caller then gives up the whole command line, so the mixture isn't used by a
    // successful parse.
    for (int i = 0; i < n; i++) {
        errno = 0;
        char *end;
        const long v = strtol(p, &end, 10);
        // Zero is outside the range, as is an empty item: in "16,,16" strtol finds no digits after
        // the first comma and leaves end at p.
        if (end == p || errno == ERANGE || v < 1 || v > 255) return false;
        list[i] = (uint8_t)v;
        // The comma is required only between items. With n = 16 it is checked after items 0 to 14,
        // and whatever follows the last one isn't looked at.
        if (i < n - 1) {
            if (*end != ',') return false;
            p = end + 1;
        }
    }
    return true;
}

// What one parse carries between its steps: the records being filled, the command line itself (for
// naming an option in messages) and the values that must survive the opening of the input.
struct parse_state {
    cli_options *opt;
    vorq_params *param;
    int argc;
    char **argv;
    // The command line outranks a reader that fills these from the file.
    bool fps_given = false, sar_given = false;
    // Remembered because the conflict with -B or --crf can only be judged after the last option;
    // read_options warns about it at the end.
    bool qp_given = false;
    // Copies of what --fps and --sar stored in the parameter record, put back by
    // apply_given_rate_and_aspect. They mean something only when the matching flag above is set.
    int fps_num = 0, fps_den = 0, sar_width = 0, sar_height = 0;
};

// "bad argument: <option> <argument>". The option is the word before the
// argument when it stood on its own, else the word that carried it, cut
// before the argument.
int bad_argument(const parse_state &st, const char *arg) {
    std::string option;
    // The pointers are compared, not the texts: optarg points into argv, so equality proves that
    // the argument was a word of its own. For "--qp 99" the option is then the word before it.
    // This depends on optind still being as getopt_long left it.
    if (optind >= 2 && optind - 1 < st.argc && st.argv[optind - 1] == arg) {
        option = st.argv[optind - 2];
    } else if (optind >= 1 && optind - 1 < st.argc) {
        const char *word = st.argv[optind - 1];
        const size_t len = strlen(word);
        // For "--qp=99" the argument starts at offset 5 and the '=' before it is cut as well,
        // leaving "--qp". For "-q99" the offset is 2 and the result is "-q". If arg isn't inside
        // the word, the whole word is shown.
        size_t cut = arg >= word && arg <= word + len ? (size_t)(arg - word) : len;
        if (cut > 0 && word[cut - 1] == '=') cut--;
        option.assign(word, cut);
    }
    fprintf(stderr, "bad argument: %s %s\n", option.c_str(), arg);
    return -1;
}

// Whether word (a "--name" or "--name=value" word) names a long option
// whose value is val: the option reader's optopt for a long option that
// lacks or has a surplus argument.
bool long_word_names(const char *word, int val) {
    // The caller has already checked for the leading "--", so skipping two characters stays inside
    // the word.
    const char *name = word + 2;
    // Only the part before '=' is compared, and as a prefix, because getopt_long accepts
    // unambiguous abbreviations: "--bitr" has to be recognised as the option whose value is 'B'.
    const size_t len = strcspn(name, "=");
    if (!len) return false;
    for (const struct option *o = long_options; o->name; o++)
        if (o->val == val && !strncmp(o->name, name, len)) return true;
    return false;
}

// The option reader reports the letter of a short option, the value of a
// long one that lacks or has a surplus argument, and 0 for an unknown or
// ambiguous long name. A long option is shown as the word that was given, a
// short one as its letter. A letter of the short string without an option
// of its own (c) is itself.
void unknown_option(const parse_state &st, int c) {
    // A c other than '?' is a letter that getopt_long accepted but apply_option has no case for.
    // With '?', the culprit is in optopt.
    const int shown = c != '?' ? c : optopt;
    const char *word = optind >= 1 && optind - 1 < st.argc ? st.argv[optind - 1] : nullptr;
    // The word before optind isn't always the culprit. In "--quiet -zv" optind still stands on the
    // cluster while z is refused, so this word is "--quiet". It is shown only if optopt is 0 or
    // the word really names the reported option; otherwise the letter is printed.
    if (c == '?' && word && !strncmp(word, "--", 2) && word[2] && (shown == 0 || long_word_names(word, shown))) {
        fprintf(stderr, "unknown option (%s)\n", word);
        return;
    }
    // Codes of long-only options start at 256 and aren't printable, so they get the message
    // without a name.
    if (shown > ' ' && shown < 127) fprintf(stderr, "unknown option (%c)\n", shown);
    else fprintf(stderr, "unknown option\n");
}

// Only the choice: the file is opened once the input and the settings have
// proved good (cli_open_output), so that a refused command line never
// touches an existing file.
int select_output(parse_state &st, const char *name) {
    cli_options *opt = st.opt;
    if (!*name) {
        fprintf(stderr, "empty output file name (-o outfile, or -o - for standard output)\n");
        return -1;
    }
    if (ends_with_nocase(name, ".mp4")) {
        fprintf(stderr, "not compiled with MP4 output support\n");
        return -1;
    }
    // The last -o wins.
    opt->output_ops = strcmp(name, "-") && ends_with_nocase(name, ".mkv") ? &mkv_output : &bytestream_writer;
    // The name isn't copied: it points into argv, which must therefore live as long as opt is in
    // use.
    opt->output_name = name;
    return 0;
}

// An integer option: the whole argument, within lo..hi, or a bad argument.
int int_option(const parse_state &st, const char *arg, long long lo, long long hi, int *field) {
    // parse_int_arg writes the field only on success, so a refused argument leaves the previous
    // value in place.
    return parse_int_arg(arg, lo, hi, field) ? 0 : bad_argument(st, arg);
}

int real_option(const parse_state &st, const char *arg, double lo, double hi, float *field) {
    double v;
    // Parsed as a double and checked against the range before it is narrowed, so that the limits
    // apply to the number as typed.
    if (!parse_real_arg(arg, lo, hi, &v)) return bad_argument(st, arg);
    *field = to_float(v);
    return 0;
}

// Stores the index of the word in its table, which is the code for the parameter record: "--me
// umh" stores 2. The field is untouched when the word is unknown.
template <int N>
int name_option(const parse_state &st, const char *arg, const char *const (&names)[N], int *field) {
    const int v = index_of(names, arg);
    if (v < 0) return bad_argument(st, arg);
    *field = v;
    return 0;
}

// Reads the same text once for each target, so that "--cqm4" fills four matrices from a single
// list. The targets are arrays of the parameter record with room for at least n entries.
int cqm_option(const parse_state &st, const char *arg, int n, std::initializer_list<uint8_t *> lists) {
    for (uint8_t *list : lists)
        if (!parse_cqm_list(arg, list, n)) return bad_argument(st, arg);
    // Set only after the lists have been read. --cqm writes 0 or 1 to the same field, so the later
    // of the two kinds of option on the command line decides.
    st.param->cqm = 2;
    return 0;
}

// Printed after messages about an incomplete or overlong command line, in place of the full help.
void usage_hint() {
    fprintf(stderr, "Syntax: vorq [options] -o outfile infile [widthxheight]  (vorq --help lists the options)\n");
}

// Whether the output name leads to the file st describes (the same device
// and inode, so also through links and other names). "-" is standard
// output, which counts as the regular file it is redirected to.
bool output_leads_to(const char *name, const struct stat &st) {
    struct stat out;
    // A terminal or a pipe on standard output isn't a regular file and so never matches here.
    if (!strcmp(name, "-") ? fstat(1, &out) || !S_ISREG(out.st_mode) : stat(name, &out) != 0)
        return false;  // not a file, or it does not exist yet
    // An inode number is unique only within its device, so both have to agree.
    return out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Whether name (an output) is the file the input reads. Standard input
// counts as the file it is redirected from.
bool is_input_file(const cli_options *opt, const char *name) {
    // Before resolve_input has set input_name the answer is always no, so calls belong after the
    // input has been opened.
    if (!name || !opt->input_name) return false;
    struct stat in;
    // Both calls return nonzero on failure. An input that can't be examined counts as a different
    // file.
    if (strcmp(opt->input_name, "-") ? stat(opt->input_name, &in) : fstat(0, &in)) return false;
    return output_leads_to(name, in);
}

// Where a name leads, for names of files that may not exist yet: the real
// path of its directory and its last word.
std::string place_of(const char *name) {
    const char *slash = strrchr(name, '/');
    // "out.264" has the directory "." and "/out.264" has "/"; without the second case the
    // directory would be an empty string, which realpath refuses.
    const std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
    char *real = realpath(dir.c_str(), nullptr);
    // If the directory can't be resolved the name stands for itself, so two identical spellings
    // still compare equal.
    if (!real) return name;
    const std::string place = std::string(real) + "/" + (slash ? slash + 1 : name);
    // realpath allocates the result when its second argument is null, and the caller has to free
    // it.
    free(real);
    return place;
}

// Whether two names lead to one file: the same device and inode when both
// exist, else the same place.
bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    // The comparison by place is needed when at least one file is missing, for example when both
    // are new: "a.log" and "./a.log" have no inodes yet, but both resolve to the same directory
    // and last word.
    if (!stat(a, &sa) && !stat(b, &sb)) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return place_of(a) == place_of(b);
}

// Whether name (an output) is the matrix file the encoder reads at open.
// Standard output appended to it would spoil it for every later run.
bool is_matrix_file(const vorq_params *p, const char *name) {
    struct stat st;
    // The file is examined with stat under its own name, even for "-", because output_leads_to
    // would take that word as standard output. Without a matrix file nothing can match.
    return name && p->cqmfile && *p->cqmfile && !stat(p->cqmfile, &st) && output_leads_to(name, st);
}

// A first pass renames its statistics over the name it was given when it
// ends: that name must be neither a file the run reads nor the stream.
int check_statistics_name(const cli_options *opt, const vorq_params *p) {
    // Only a pass that writes statistics can overwrite anything, so a pure second pass needs no
    // check.
    if (!p->stat_write || !p->stat_out || !*p->stat_out) return 0;
    // (A statistics file named "-" is a file of that name, not standard output.)
    if (strcmp(p->stat_out, "-") && is_matrix_file(p, p->stat_out)) {
        fprintf(stderr, "statistics file `%s' is the matrix file: refusing to overwrite it\n", p->stat_out);
        return -1;
    }
    if (strcmp(p->stat_out, "-") && is_input_file(opt, p->stat_out)) {
        fprintf(stderr, "statistics file `%s' is the input file: refusing to overwrite it\n", p->stat_out);
        return -1;
    }
    struct stat st;
    // With a named output both names are compared as places, since neither file may exist yet.
    // With "-" the question is turned round: the statistics file is examined first and standard
    // output is matched against it, so a missing statistics file can't be the same.
    const bool same = !opt->output_name ? false
                      : strcmp(opt->output_name, "-") ? same_file(p->stat_out, opt->output_name)
                                                      : !stat(p->stat_out, &st) && output_leads_to("-", st);
    if (same) {
        fprintf(stderr, "statistics file `%s' is the output file: give them different names\n", p->stat_out);
        return -1;
    }
    return 0;
}

// Goes to standard error, as standard output may be carrying the encoded stream.
void print_help(const vorq_params *defaults) {
    const std::string text = help_text(defaults);
    fputs(text.c_str(), stderr);
}

// Handles one result of getopt_long, storing it in the parameter record or in opt. Returns 0 to go
// on, or -1 to end the parse, with the message already printed. It has to run before the next
// getopt_long call, since its error messages read optind and optopt.
int apply_option(parse_state &st, int c, const char *arg, const vorq_params *defaults) {
    vorq_params *p = st.param;
    cli_options *opt = st.opt;
    int v;
    switch (c) {
    case 'h':
        print_help(defaults);
        // Help ends the parse with the same -1 as an error, so nothing is opened or encoded after
        // it.
        return -1;
    case 'B':
        if (int_option(st, arg, 1, INT_MAX, &p->bitrate)) return -1;
        // Set only once the number is accepted. It also makes read_options warn about a --qp given
        // beside it.
        p->use_bitrate = 1;
        return 0;
    case 'b': return int_option(st, arg, 0, 16, &p->bframes);
    case OPT_NO_B_ADAPT: p->b_adapt = 0; return 0;
    case OPT_B_BIAS: return int_option(st, arg, -90, 100, &p->b_bias);
    case OPT_B_PYRAMID: p->b_pyramid = 1; return 0;
    case 'i':
        if (int_option(st, arg, 1, INT_MAX, &p->keyint_min)) return -1;
        // -i and -I keep keyint_min at or below keyint by moving the other value, so the later
        // option wins. With keyint at 250, "-i 300" raises keyint to 300; a following "-I 100"
        // then lowers both to 100.
        if (p->keyint < p->keyint_min) p->keyint = p->keyint_min;
        return 0;
    case 'I':
        if (int_option(st, arg, 1, INT_MAX, &p->keyint)) return -1;
        if (p->keyint < p->keyint_min) p->keyint_min = p->keyint;
        return 0;
    case OPT_SCENECUT: return int_option(st, arg, INT_MIN, INT_MAX, &p->scenecut);
    case OPT_NF: p->deblock = 0; return 0;
    case 'f': {
        // alpha, or alpha:beta (alpha,beta), each within the offsets' range.
        int alpha, beta;
        const char *sep = strchr(arg, ':');
        if (!sep) sep = strchr(arg, ',');
        // parse_int_arg refuses trailing text, so the part before the separator needs a string of
        // its own. "-2" sets both offsets to -2, and "1:-1" sets alpha to 1 and beta to -1.
        const std::string first = sep ? std::string(arg, sep) : std::string(arg);
        if (!parse_int_arg(first.c_str(), -6, 6, &alpha)) return bad_argument(st, arg);
        if (!sep) beta = alpha;
        else if (!parse_int_arg(sep + 1, -6, 6, &beta)) return bad_argument(st, arg);
        // Both fields are written together after both numbers have passed, so a bad beta doesn't
        // leave a new alpha behind.
        p->deblock_alpha = alpha;
        p->deblock_beta = beta;
        return 0;
    }
    case OPT_NO_CABAC: p->cabac = 0; return 0;
    case 'q':
        st.qp_given = true;
        return int_option(st, arg, 0, 51, &p->qp);
    case OPT_QPMIN: return int_option(st, arg, 0, 51, &p->qpmin);
    case OPT_QPMAX: return int_option(st, arg, 0, 51, &p->qpmax);
    case OPT_QPSTEP: return int_option(st, arg, 0, 51, &p->qpstep);
    // 0 would silently leave the rate factor off and code constant QP.
    case OPT_CRF: return int_option(st, arg, 1, 51, &p->crf);
    case 'r': return int_option(st, arg, 1, 16, &p->ref);
    case OPT_NO_ASM: p->cpu = 0; return 0;
    case OPT_SAR: {
        const char *sep = strchr(arg, ':');
        if (!sep) sep = strchr(arg, '/');
        int w, h;
        if (!sep) return bad_argument(st, arg);
        const std::string first(arg, sep);
        if (!parse_int_arg(first.c_str(), 0, INT_MAX, &w) || !parse_int_arg(sep + 1, 0, INT_MAX, &h))
            return bad_argument(st, arg);
        p->sar_width = w;
        p->sar_height = h;
        // The values are also kept in st, because open_input receives the same parameter record
        // later and may replace them with those of the file.
        st.sar_given = true;
        st.sar_width = w;
        st.sar_height = h;
        return 0;
    }
    case OPT_FPS:
        if (!parse_fps(arg, &p->fps_num, &p->fps_den)) {
            fprintf(stderr, "bad fps `%s'\n", arg);
            return -1;
        }
        // Kept apart for the same reason as the aspect: the input is opened after the options and
        // may set its own rate.
        st.fps_given = true;
        st.fps_num = p->fps_num;
        st.fps_den = p->fps_den;
        return 0;
    case OPT_FRAMES: return int_option(st, arg, 0, INT_MAX, &p->frame_total);
    case OPT_SEEK:
        // A negative first picture has no meaning for any reader.
        if (!parse_int_arg(arg, 0, INT_MAX, &v)) return bad_argument(st, arg);
        opt->seek = v;
        return 0;
    case 'o': return select_output(st, arg);
    case 'A':
        // Starting from zero makes each -A replace the previous one instead of adding to it.
        p->inter = 0;
        if (strstr(arg, "none")) p->inter = 0;
        // The words are searched for anywhere in the text, so the separator doesn't matter. "all"
        // sets every bit, and the names below can only add: "none,i4x4" ends with just the i4x4
        // bit.
        if (strstr(arg, "all")) p->inter = ~0u;
        if (strstr(arg, "i4x4")) p->inter |= VORQ_ANALYSE_I4x4;
        if (strstr(arg, "i8x8")) p->inter |= VORQ_ANALYSE_I8x8;
        if (strstr(arg, "p8x8")) p->inter |= VORQ_ANALYSE_PSUB16x16;
        if (strstr(arg, "p4x4")) p->inter |= VORQ_ANALYSE_PSUB8x8;
        if (strstr(arg, "b8x8")) p->inter |= VORQ_ANALYSE_BSUB16x16;
        return 0;
    case OPT_DIRECT: return name_option(st, arg, direct_names, &p->direct);
    case 'w': p->weightb = 1; return 0;
    case OPT_ME: return name_option(st, arg, me_names, &p->me);
    case OPT_MERANGE: return int_option(st, arg, 1, INT_MAX, &p->me_range);
    case 'm': return int_option(st, arg, 1, 6, &p->subme);
    case OPT_BRDO: p->brdo = 1; return 0;
    case OPT_MIXED_REFS: p->mixed_ref = 1; return 0;
    case OPT_NO_CHROMA_ME: p->chroma_me = 0; return 0;
    case OPT_BIME: p->bime = 1; return 0;
    case '8': p->dct8x8 = 1; return 0;
    case 't': return int_option(st, arg, 0, 2, &p->trellis);
    case OPT_NO_FAST_PSKIP: p->fast_pskip = 0; return 0;
    case OPT_LEVEL: {
        // "4.1" and "41" both name level 41; which levels exist is the
        // encoder's to say.
        double real;
        if (!parse_real_arg(arg, 0, 1000, &real)) return bad_argument(st, arg);
        // Below 6 the number is read as major.minor: "4.1" gives 41 and "4" gives 40. Rounding is
        // needed because most such fractions aren't exact in binary, and truncating a product just
        // under the whole number would give the level below.
        if (real < 6) {
            p->level_idc = (int)std::floor(real * 10 + 0.5);
            return 0;
        }
        // From 6 upwards the argument must be a whole number and is stored as it is, so "41" gives
        // 41 while "6.5" is refused.
        return int_option(st, arg, 6, 1000, &p->level_idc);
    }
    case OPT_RATETOL:
        // parse_real_arg refuses infinities, so the words have to be caught before it. They are
        // stored as 1e9, which is also the upper limit for a number.
        if (!strcasecmp(arg, "inf") || !strcasecmp(arg, "infinity")) {
            p->ratetol = 1e9f;
            return 0;
        }
        // FLT_MIN is the smallest normal positive float, so the lower limit keeps out zero and
        // negative values while allowing a tiny tolerance.
        return real_option(st, arg, FLT_MIN, 1e9, &p->ratetol);
    case OPT_VBV_MAXRATE: return int_option(st, arg, 0, INT_MAX, &p->vbv_maxrate);
    case OPT_VBV_BUFSIZE: return int_option(st, arg, 0, INT_MAX, &p->vbv_bufsize);
    case OPT_VBV_INIT: return real_option(st, arg, 0, FLT_MAX, &p->vbv_init);
    case OPT_IPRATIO: return real_option(st, arg, FLT_MIN, FLT_MAX, &p->ip_ratio);
    case OPT_PBRATIO: return real_option(st, arg, FLT_MIN, FLT_MAX, &p->pb_ratio);
    case OPT_CHROMA_QP_OFFSET: return int_option(st, arg, -12, 12, &p->chroma_qp_offset);
    case 'p':
        if (!parse_int_arg(arg, 1, 3, &v)) return bad_argument(st, arg);
        if (v == 1) p->stat_write = 1;
        else if (v == 2) p->stat_read = 1;
        else if (v > 2) p->stat_write = p->stat_read = 1;
        return 0;
    // One string serves for reading and for writing. Like the other text options it is stored as a
    // pointer into argv, which must outlive the use of the parameter record.
    case OPT_STATS: p->stat_out = p->stat_in = arg; return 0;
    case OPT_RCEQ: p->rceq = arg; return 0;
    case OPT_QCOMP: return real_option(st, arg, 0, 1, &p->qcomp);
    case OPT_QBLUR: return real_option(st, arg, 0, FLT_MAX, &p->qblur);
    case OPT_CPLXBLUR: return real_option(st, arg, 0, FLT_MAX, &p->cplxblur);
    case OPT_ZONES: p->zones = arg; return 0;
    case OPT_THREADS: return int_option(st, arg, 1, INT_MAX, &p->threads);
    // 0: one slice per thread.
    case OPT_SLICES: return int_option(st, arg, 0, INT_MAX, &p->slices);
    case OPT_NO_PSNR: p->psnr = 0; return 0;
    // Quiet hides the summary, the information and the warnings, never the
    // reason why the encoder refuses to run.
    case OPT_QUIET: p->log_level = VORQ_LOG_ERROR; return 0;
    case 'v': p->log_level = VORQ_LOG_DEBUG; return 0;
    case OPT_PROGRESS: opt->progress = 1; return 0;
    case OPT_VISUALIZE:
        fprintf(stderr, "not compiled with visualization support\n");
        // Returning 0 lets the run go on: the option has no effect beyond its message, unlike an
        // .mp4 output name, which stops the parse.
        return 0;
    case OPT_AUD: p->aud = 1; return 0;
    case OPT_NR: return int_option(st, arg, 0, 65536, &p->nr);
    case OPT_CQM:
        // Found as part of the text, and "flat" is tested first, so it wins if both words occur.
        if (strstr(arg, "flat")) p->cqm = 0;
        else if (strstr(arg, "jvt")) p->cqm = 1;
        else {
            fprintf(stderr, "bad CQM preset `%s'\n", arg);
            return -1;
        }
        return 0;
    case OPT_CQMFILE: p->cqmfile = arg; return 0;
    case OPT_CQM4: return cqm_option(st, arg, 16, {p->cqm_4iy, p->cqm_4ic, p->cqm_4py, p->cqm_4pc});
    case OPT_CQM4I: return cqm_option(st, arg, 16, {p->cqm_4iy, p->cqm_4ic});
    case OPT_CQM4IY: return cqm_option(st, arg, 16, {p->cqm_4iy});
    case OPT_CQM4IC: return cqm_option(st, arg, 16, {p->cqm_4ic});
    case OPT_CQM4P: return cqm_option(st, arg, 16, {p->cqm_4py, p->cqm_4pc});
    case OPT_CQM4PY: return cqm_option(st, arg, 16, {p->cqm_4py});
    case OPT_CQM4PC: return cqm_option(st, arg, 16, {p->cqm_4pc});
    case OPT_CQM8: return cqm_option(st, arg, 64, {p->cqm_8iy, p->cqm_8py});
    case OPT_CQM8I: return cqm_option(st, arg, 64, {p->cqm_8iy});
    case OPT_CQM8P: return cqm_option(st, arg, 64, {p->cqm_8py});
    case OPT_OVERSCAN: return name_option(st, arg, overscan_names, &p->overscan);
    case OPT_VIDEOFORMAT: return name_option(st, arg, videoformat_names, &p->videoformat);
    case OPT_FULLRANGE: return name_option(st, arg, fullrange_names, &p->fullrange);
    case OPT_COLORPRIM: return name_option(st, arg, colorprim_names, &p->colorprim);
    case OPT_TRANSFER: return name_option(st, arg, transfer_names, &p->transfer);
    case OPT_COLORMATRIX: return name_option(st, arg, colormatrix_names, &p->colormatrix);
    case OPT_CHROMALOC:
        if (!parse_int_arg(arg, 0, 5, &v)) return bad_argument(st, arg);
        p->chromaloc = v;
        return 0;
    // Makes choose_reader pick the raw reader whatever the name says, and also turns off the
    // search for a size in the file name.
    case 'x': opt->skip_probe = 1; return 0;
    default:
        // '?' (unknown, ambiguous, missing or surplus argument) and the
        // letter c, which the short string lists but no option uses.
        unknown_option(st, c);
        return -1;
    }
}

// The frame rate and aspect of the command line, once the input had its say.
void apply_given_rate_and_aspect(const parse_state &st) {
    // Runs after open_input so that the command line has the last word. A value that wasn't given
    // is left as the reader or the defaults set it.
    if (st.fps_given) {
        st.param->fps_num = st.fps_num;
        st.param->fps_den = st.fps_den;
    }
    if (st.sar_given) {
        st.param->sar_width = st.sar_width;
        st.param->sar_height = st.sar_height;
    }
}

// Input kind, picture size and opening, after the last option. words are
// the non-option words in order.
int resolve_input(parse_state &st, const std::vector<char *> &words, const vorq_params *defaults) {
    cli_options *opt = st.opt;
    vorq_params *p = st.param;
    // The help text is for -h; an incomplete command line says what it
    // lacks.
    if (words.empty() || !opt->output_name) {
        // Both tests are repeated so that one run reports everything that is missing.
        if (!opt->output_name) fprintf(stderr, "no output file given (-o outfile)\n");
        if (words.empty()) fprintf(stderr, "no input file given\n");
        usage_hint();
        return -1;
    }
    const char *name = words[0];
    const bool size_word = words.size() > 1;
    if (words.size() > 2) {
        fprintf(stderr, "unexpected argument `%s' after the picture size\n", words[2]);
        usage_hint();
        return -1;
    }

    if (size_word) {
        // long long keeps an oversized number intact up to the range check; writing straight into
        // the int fields would already have cut it.
        long long w = p->width, h = p->height;
        const char *text = words[1];
        const int n = scan_size(text, &w, &h);
        // The whole word is the size: "352x288", nothing before or after.
        const char *rest = text;
        long long dummy;
        if (n == 2) {
            // Scans the text a second time only to find where the size ends. The increment steps
            // over the x, and rest must then stand on the terminator, so "352x288abc" is refused.
            scan_unsigned(&rest, &dummy);
            rest++;
            scan_unsigned(&rest, &dummy);
        }
        // The digit test refuses a leading blank or sign, which scan_unsigned alone would accept.
        if (n != 2 || *rest || !isdigit((unsigned char)text[0])) {
            fprintf(stderr, "bad picture size `%s' (expected widthxheight, e.g. 352x288)\n", text);
            return -1;
        }
        // The fields of p are written only after both numbers have passed.
        if (!valid_dimension(w) || !valid_dimension(h)) return invalid_size(w, h);
        p->width = (int)w;
        p->height = (int)h;
    }

    const cli_input_ops *reader = choose_reader(name, size_word, opt->skip_probe);

    if (reader == &yuv_reader && !size_word && !opt->skip_probe) {
        // The size from the file's own name, not from its directories.
        const char *base = strrchr(name, '/');
        base = base ? base + 1 : name;
        for (const char *s = base; *s; s++) {
            long long w, h;
            // Tries each digit as the start of a size and takes the first that works. In
            // "clip2_352x288.yuv" the 2 is followed by '_' and fails, then the 3 starts 352x288.
            // Beginning at the leftmost digit keeps the width whole, as starting one further would
            // give 52x288.
            if (!isdigit((unsigned char)*s) || scan_size(s, &w, &h) != 2) continue;
            if (!valid_dimension(w) || !valid_dimension(h)) return invalid_size(w, h);
            p->width = (int)w;
            p->height = (int)h;
            if (p->log_level >= VORQ_LOG_INFO)
                fprintf(stderr, "vorq [info]: file name gives %dx%d\n", p->width, p->height);
            break;
        }
    }

    // Checked before opening, because a raw file has no header from which a size could come.
    if (reader == &yuv_reader && (p->width == 0 || p->height == 0)) {
        fprintf(stderr, "raw input '%s' needs the picture size: give widthxheight after it or in its name\n", name);
        usage_hint();
        return -1;
    }

    // Stored before the file is opened, so that cli_close finds the matching close_input as soon
    // as a handle exists.
    opt->input_ops = reader;
    void *handle = nullptr;
    if (reader->open_input(name, &handle, p)) {
        fprintf(stderr, "could not open input file '%s'\n", name);
        return -1;
    }
    // Set only after a successful open. From here on a failure must still close the input, which
    // parse_command_line does by calling cli_close.
    opt->input = handle;
    opt->input_name = name;
    // The collision checks stand here because they need input_name, and they must come before the
    // output is opened, as opening it for writing could destroy the very file being read.
    if (is_input_file(opt, opt->output_name)) {
        if (!strcmp(opt->output_name, "-"))
            fprintf(stderr, "standard output is the input file: refusing to write into it\n");
        else
            fprintf(stderr, "output file `%s' is the input file: refusing to overwrite it\n", opt->output_name);
        return -1;
    }
    if (is_matrix_file(p, opt->output_name)) {
        if (!strcmp(opt->output_name, "-"))
            fprintf(stderr, "standard output is the matrix file: refusing to write into it\n");
        else
            fprintf(stderr, "output file `%s' is the matrix file: refusing to overwrite it\n", opt->output_name);
        return -1;
    }
    if (check_statistics_name(opt, p)) return -1;
    apply_given_rate_and_aspect(st);
    // The size is checked again because open_input had access to p and may have set it. This is
    // also where a size still missing after opening is refused.
    if (p->width <= 0 || p->height <= 0 || p->width > VORQ_MAX_DIMENSION || p->height > VORQ_MAX_DIMENSION)
        return invalid_size(p->width, p->height);
    return 0;
}

}  // namespace

// Strict replacement for atoi: the whole text must be one decimal number within lo..hi. *out is
// written only on success. Leading blanks and a sign are accepted, as strtoll skips them, while
// "0x10" is refused at the x.
bool parse_int_arg(const char *text, long long lo, long long hi, int *out) {
    if (!text) return false;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char *end;
    const long long v = strtoll(text, &end, 10);
    // No digits, trailing text ("12abc"), or beyond long long.
    if (end == text || *end || errno == ERANGE) return false;
    // The int limits are tested beside the caller's range so that the cast can't change the value,
    // even if a wider range is passed.
    if (v < lo || v > hi || v < INT_MIN || v > INT_MAX) return false;
    *out = (int)v;
    return true;
}

// The counterpart of parse_int_arg for reals, with the same rule that *out changes only on
// success. The range includes both ends.
bool parse_real_arg(const char *text, double lo, double hi, double *out) {
    if (!text) return false;
    errno = 0;
    char *end;
    const double v = strtod(text, &end);
    // NaN fails both comparisons; infinities and overflow are refused.
    if (end == text || *end || errno == ERANGE || !std::isfinite(v) || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

const cli_input_ops *choose_reader(const char *name, bool size_given, bool skip_probe) {
    // Comes before the tests on the name, so skip_probe treats even "clip.avi" as raw video.
    if (skip_probe) return &yuv_reader;
    // AVI by the first four characters of the text from the last '.' (a
    // leading '.' does not count), YUV4MPEG2 by extension or on standard
    // input without a size.
    const char *dot = name[0] ? strrchr(name + 1, '.') : nullptr;
    if (dot && (!strncasecmp(dot, ".avi", 4) || !strncasecmp(dot, ".avs", 4))) return &avi_reader;
    // On standard input the size decides: "-" alone is read as YUV4MPEG2, which carries its own
    // size, while "-" followed by "352x288" is raw.
    if (ends_with_nocase(name, ".y4m") || (!strcmp(name, "-") && !size_given)) return &y4m_reader;
    return &yuv_reader;
}

// The arguments follow the conversions of help_format in number, order and type, so the two must
// be changed together. Null strings are replaced, because passing null to %s is undefined.
std::string help_text(const vorq_params *d) {
    return format(help_format, VORQ_BUILD, VORQ_VERSION, "yes", "no", d->keyint, d->keyint_min, d->scenecut,
                  d->bframes, d->b_bias, d->ref, d->deblock_alpha, d->deblock_beta, d->qp, d->qpmin, d->qpmax,
                  d->qpstep, d->ratetol, d->vbv_maxrate, d->vbv_bufsize, d->vbv_init, d->ip_ratio, d->pb_ratio,
                  d->chroma_qp_offset, d->stat_out ? d->stat_out : "", d->rceq ? d->rceq : "", d->qcomp,
                  d->cplxblur, d->qblur, name_of(direct_names, d->direct), name_of(me_names, d->me),
                  d->me_range, d->subme, d->trellis, d->nr, name_of(overscan_names, d->overscan),
                  name_of(videoformat_names, d->videoformat), name_of(fullrange_names, d->fullrange),
                  name_of(colorprim_names, d->colorprim), name_of(transfer_names, d->transfer),
                  name_of(colormatrix_names, d->colormatrix), d->chromaloc);
}

// Closes whatever is open and may be called on a partly filled record, provided it was zeroed
// first as parse_command_line does. Only a failure on the output side is reported, as -1.
int cli_close(cli_options *opt) {
    int ret = 0;
    if (opt->input) {
        opt->input_ops->close_input(opt->input);
        // Cleared so that a second call doesn't close the same handle again.
        opt->input = nullptr;
    }
    // Any one of the three fields means that there is output left to deal with; after a parse that
    // never got as far as the output, none is set and the result is 0.
    if (opt->output || opt->output_temp || opt->output_created) ret = cli_finish_output(opt, false) ? -1 : 0;
    return ret;
}

namespace {

// Reads every option of the command line in st into st.param and st.opt, and
// collects the other words in order. Options may stand anywhere, before or
// after the input name and the size, as GNU command lines take them; "--"
// ends the options. The non-option words are collected in order, whatever
// POSIXLY_CORRECT says. Returns 0, or -1 after a message.
int read_options(parse_state &st, const vorq_params *defaults, std::vector<char *> *words) {
    // The leading "-" makes GNU getopt_long return non-option words in place, as code 1, instead
    // of reordering argv. bad_argument relies on this order when it looks for an option in the
    // word before its argument.
    const std::string shorts = std::string("-") + short_options;
    // Silences the messages of getopt_long itself, since unknown_option prints its own.
    opterr = 0;
    optind = 0;  // full re-initialisation: every parse starts afresh
    for (;;) {
        const int c = getopt_long(st.argc, st.argv, shorts.c_str(), long_options, nullptr);
        if (c == -1) break;
        if (c == 1) {
            // With code 1, optarg is the non-option word. The vector holds pointers into argv, not
            // copies.
            words->push_back(optarg);
            continue;
        }
        if (apply_option(st, c, optarg, defaults)) return -1;
    }
    // Getopt stops at "--" and leaves optind on the word after it; what follows is taken as plain
    // words even if it starts with a dash.
    for (int k = optind; k < st.argc; k++) words->push_back(st.argv[k]);

    // The bit rate or the rate factor chooses every QP: a --qp beside them
    // would be dropped without a word.
    const vorq_params *param = st.param;
    // Judged after the loop because -B or --crf may come after --qp. The parse still succeeds.
    if (st.qp_given && (param->use_bitrate || param->crf > 0))
        fprintf(stderr, "vorq [warning]: --qp %d is ignored: %s chooses the QPs\n", param->qp,
                param->use_bitrate ? "the bit rate (-B)" : "the rate factor (--crf)");
    return 0;
}

}  // namespace

// On success the input is open and the output only chosen, and the caller ends with cli_close. On
// failure everything opened here is closed again, but param may keep the options read up to the
// error.
int parse_command_line(cli_options *opt, int argc, char **argv, vorq_params *param) {
    // The help text shows the defaults, whatever options come before -h.
    const vorq_params defaults = *param;
    // The null pointers left by this are what cli_close and the checks on output_name rely on, so
    // it has to come before any option is read.
    memset(opt, 0, sizeof(*opt));
    opt->input_ops = &yuv_reader;
    opt->output_ops = &bytestream_writer;

    parse_state st;
    st.opt = opt;
    st.param = param;
    st.argc = argc;
    st.argv = argv;

    std::vector<char *> words;
    // The input is looked at only when all options have been accepted, since the picture size, the
    // probing and the file checks depend on them. The result of cli_close is ignored, as the parse
    // has failed anyway.
    if (read_options(st, &defaults, &words) || resolve_input(st, words, &defaults)) {
        cli_close(opt);
        return -1;
    }
    return 0;
}

// Reads encoder settings alone, with the same option table. argv[0] is skipped, since getopt_long
// starts at index 1, so the caller must supply a word there.
int parse_encoder_options(int argc, char **argv, vorq_params *param) {
    const vorq_params defaults = *param;
    // A local record to receive the options that aren't encoder settings, such as -o or --seek; it
    // ends with the call. Reading options opens no file, so there is nothing to close on any
    // return.
    cli_options opt;
    memset(&opt, 0, sizeof(opt));
    opt.input_ops = &yuv_reader;
    opt.output_ops = &bytestream_writer;

    parse_state st;
    st.opt = &opt;
    st.param = param;
    st.argc = argc;
    st.argv = argv;

    std::vector<char *> words;
    if (read_options(st, &defaults, &words)) return -1;
    // No input or size is expected here, so a stray word is an error and the first one is named.
    if (!words.empty()) {
        fprintf(stderr, "unexpected argument `%s' among the options\n", words[0]);
        return -1;
    }
    // Without an input whose own rate or aspect they would outrank.
    apply_given_rate_and_aspect(st);
    return 0;
}

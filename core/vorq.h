/* vorq: H.264/AVC encoder library, public C interface. */
#ifndef VORQ_H
#define VORQ_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORQ_BUILD 44
#define VORQ_VERSION ""

/* CPU capability flags. SSSE3 and AVX2 are our own additions beyond the
 * historical set; detection maps the compiler's CPUID support onto them. */
#define VORQ_CPU_MMX     0x0001
#define VORQ_CPU_MMXEXT  0x0002
#define VORQ_CPU_SSE     0x0004
#define VORQ_CPU_SSE2    0x0008
#define VORQ_CPU_3DNOW   0x0010
#define VORQ_CPU_ALTIVEC 0x0040
#define VORQ_CPU_SSSE3   0x0080
#define VORQ_CPU_AVX2    0x0100

/* Analysis partition flags */
#define VORQ_ANALYSE_I4x4       0x0001
#define VORQ_ANALYSE_I8x8       0x0002
#define VORQ_ANALYSE_PSUB16x16  0x0010 /* P 8x8 sub-partitions */
#define VORQ_ANALYSE_PSUB8x8    0x0020 /* P 4x4 sub-partitions */
#define VORQ_ANALYSE_BSUB16x16  0x0100 /* B 8x8 */

/* Colour spaces */
#define VORQ_CSP_MASK  0x00ff
#define VORQ_CSP_NONE  0x0000
#define VORQ_CSP_I420  0x0001
#define VORQ_CSP_I422  0x0002
#define VORQ_CSP_I444  0x0003
#define VORQ_CSP_YV12  0x0004
#define VORQ_CSP_YUYV  0x0005
#define VORQ_CSP_RGB   0x0006
#define VORQ_CSP_BGR   0x0007
#define VORQ_CSP_BGRA  0x0008
#define VORQ_CSP_VFLIP 0x1000

/* Picture types */
#define VORQ_TYPE_AUTO 0
#define VORQ_TYPE_IDR  1
#define VORQ_TYPE_I    2
#define VORQ_TYPE_P    3
#define VORQ_TYPE_BREF 4
#define VORQ_TYPE_B    5
#define VORQ_TYPE_IS_B(t) ((t) == VORQ_TYPE_B || (t) == VORQ_TYPE_BREF)

/* Log levels */
#define VORQ_LOG_NONE    (-1)
#define VORQ_LOG_ERROR   0
#define VORQ_LOG_WARNING 1
#define VORQ_LOG_INFO    2
#define VORQ_LOG_DEBUG   3

/* Direct prediction modes */
#define VORQ_DIRECT_PRED_NONE     0
#define VORQ_DIRECT_PRED_SPATIAL  1
#define VORQ_DIRECT_PRED_TEMPORAL 2

/* Motion search methods */
#define VORQ_ME_DIA 0
#define VORQ_ME_HEX 1
#define VORQ_ME_UMH 2
#define VORQ_ME_ESA 3

typedef struct vorq_zone {
    int start;          /* first picture */
    int end;            /* last picture, inclusive */
    int force_qp;
    int qp;
    float bitrate_factor;
} vorq_zone;

typedef struct vorq_params {
    /* top level */
    unsigned int cpu;
    int threads;        /* threads coding the slices of a picture */
    int slices;         /* slices per picture; 0: as many as threads */
    int width;
    int height;
    int csp;
    int level_idc;
    int frame_total;

    /* VUI */
    int sar_height;
    int sar_width;
    int overscan;       /* 0 undef, 1 show, 2 crop */
    int videoformat;
    int fullrange;
    int colorprim;
    int transfer;
    int colormatrix;
    int chromaloc;

    /* frame rate and frame types */
    int fps_num;
    int fps_den;
    int ref;
    int keyint;
    int keyint_min;
    int scenecut;
    int bframes;
    int b_adapt;
    int b_bias;
    int b_pyramid;
    int deblock;
    int deblock_alpha;
    int deblock_beta;
    int cabac;
    int cabac_init_idc;

    /* quantisation matrices */
    int cqm;            /* 0 flat, 1 JVT, 2 custom */
    const char *cqmfile;
    uint8_t cqm_4iy[16];
    uint8_t cqm_4ic[16];
    uint8_t cqm_4py[16];
    uint8_t cqm_4pc[16];
    uint8_t cqm_8iy[64];
    uint8_t cqm_8py[64];

    /* logging */
    void (*log_callback)(void *priv, int level, const char *fmt, va_list args);
    void *log_private;
    int log_level;
    int visualize;

    /* analysis */
    unsigned int intra;
    unsigned int inter;
    int dct8x8;
    int weightb;
    int direct;
    int chroma_qp_offset;
    int me;
    int me_range;
    int mv_range;
    int subme;
    int bime;
    int chroma_me;
    int brdo;
    int mixed_ref;
    int trellis;
    int fast_pskip;
    int nr;
    int psnr;

    /* rate control */
    int qp;
    int qpmin;
    int qpmax;
    int qpstep;
    int use_bitrate;
    int bitrate;
    int crf;
    float ratetol;
    int vbv_maxrate;
    int vbv_bufsize;
    float vbv_init;
    float ip_ratio;
    float pb_ratio;
    int stat_write;
    const char *stat_out;
    int stat_read;
    const char *stat_in;
    const char *rceq;
    float qcomp;
    float qblur;
    float cplxblur;
    vorq_zone *zone_list;
    int zone_count;
    const char *zones;
    int abr_start_qp;

    /* stream structure */
    int aud;
    int repeat_headers;
} vorq_params;

typedef struct vorq_image {
    int csp;
    int plane_count;
    int stride[4];
    uint8_t *plane[4];
} vorq_image;

typedef struct vorq_picture {
    int type;
    int qp_plus1;
    int64_t pts;
    vorq_image img;
} vorq_picture;

typedef struct vorq_nal {
    int ref_idc;
    int type;
    int payload_size;
    uint8_t *payload;
} vorq_nal;

typedef struct vorq_encoder vorq_encoder;

/* Every entry point checks its pointers: a NULL where a record is needed
 * is reported through vorq_log and answered with the call's error value
 * (NULL, -1, or nothing done). No C++ exception leaves the library: an
 * allocation that fails inside open, encode, close or input_complete is
 * logged and answered the same way; after such a failed encode, close the
 * encoder. */

/* Parameters */
void vorq_param_default(vorq_params *param);
/* Renders the settings on one line; free the result with vorq_free. */
char *vorq_param_to_string(const vorq_params *param, int with_geometry);

/* Pictures. Returns 0, or -1 (with a message) for an invalid colour space,
 * an invalid size or a failed allocation. */
int vorq_picture_alloc(vorq_picture *pic, int csp, int width, int height);
void vorq_picture_clean(vorq_picture *pic);

/* Encoder */
vorq_encoder *vorq_encoder_open(const vorq_params *param);
/* Codes at most one picture. pic_in may be NULL to drain delayed pictures.
 * The NAL units stay valid until the next call. When units are returned and
 * pic_out is not NULL, it receives the coded picture's type, QP + 1 and pts
 * and, as an I420 image, plane pointers and strides into the encoder's
 * reconstruction of that picture (deblocked as a decoder filters it), also
 * valid only until the next call; the conformance tests compare it with what
 * decoders produce. Returns 0, or -1 when the
 * encoder could not produce a correct picture (out of memory). */
int vorq_encoder_encode(vorq_encoder *h, vorq_nal **nal, int *nal_count,
                        vorq_picture *pic_in, vorq_picture *pic_out);
/* Frees the encoder (NULL: nothing). Returns 0, or -1 when a first pass
 * could not write its statistics: a write failed during the pass (whether
 * or not it went on to code its whole input), or the finished file of a
 * complete pass could not be put in place (a full disk, say). The reason is
 * logged and an earlier file is left as it was. */
int vorq_encoder_close(vorq_encoder *h);
/* Tells the encoder, before vorq_encoder_close, whether the run coded its
 * whole input: only the caller knows where an input without a known length
 * was meant to end. 0: it stopped short (an interrupt, a read or write
 * failure); a pass writing statistics then keeps any earlier statistics
 * file instead of replacing it. 1: the input ended, or as many pictures as
 * wanted were coded, even if fewer than frame_total (which was then only a
 * cap). Without a call, a pass that coded fewer than frame_total pictures
 * counts as stopped short. */
void vorq_encoder_input_complete(vorq_encoder *h, int complete);
/* The file the encoder is writing under a name of its own until
 * vorq_encoder_close puts it in place (a first pass's statistics), or NULL.
 * A caller that must end at once, without closing the encoder (a second stop
 * signal), may unlink() it so that nothing half-written is left behind. The
 * text stays valid until vorq_encoder_close. */
const char *vorq_encoder_temp_file(const vorq_encoder *h);
/* The validated copy of the parameters the encoder runs with. */
const vorq_params *vorq_encoder_params(const vorq_encoder *h);

/* Escapes one NAL unit into dst. *size holds the room available on entry and
 * the bytes written on return. Returns the bytes written, or minus the size
 * needed when dst is too small (nothing is then written past *size); a NULL
 * dst only asks for that size. A NULL size or nal writes nothing and
 * returns 0. */
int vorq_nal_encode(void *dst, int *size, int annexb, const vorq_nal *nal);

/* Logging through the encoder's callback (h may be NULL: default sink). */
void vorq_log(const vorq_encoder *h, int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void vorq_log_default(void *priv, int level, const char *fmt, va_list args);

/* Services */
void *vorq_malloc(size_t size);
void vorq_free(void *p);
char *vorq_slurp_file(const char *filename);
unsigned int vorq_cpu_detect(void);
int64_t vorq_mdate(void);

#ifdef __cplusplus
}
#endif

#endif

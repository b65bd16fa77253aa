// One rate-quality point of openh264's encoder on a raw I420 clip, for the
// BD-rate measurement (tools/bd_measure.py):
//
//   vorq_openh264_point CLIP.yuv WIDTH HEIGHT QP CABAC(0|1) [high]
//
// encodes every picture at constant QP (rate control off, the QP range pinned)
// on one thread, one slice, one reference, without pre-processing, at the
// default (lowest) complexity or, with "high", the highest; decodes the stream
// with openh264's decoder and prints
//
//   bytes=N frames=N psnr_y=X cpu_seconds=S
//
// psnr_y is the mean per-picture luma PSNR of the decoded pictures against
// the source; cpu_seconds covers the encoding alone.
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double plane_psnr(const uint8_t *a, int as, const uint8_t *b, int bs, int w, int h) {
    int64_t sse = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[(size_t)y * as + x] - b[(size_t)y * bs + x];
            sse += d * d;
        }
    if (sse == 0) return 100.0;
    return std::fmin(100.0, 10.0 * std::log10(255.0 * 255.0 * w * h / (double)sse));
}

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s CLIP.yuv WIDTH HEIGHT QP CABAC(0|1) [high]\n", argv[0]);
        return 2;
    }
    const int w = atoi(argv[2]), h = atoi(argv[3]), qp = atoi(argv[4]), cabac = atoi(argv[5]) != 0;
    const bool high = argc > 6 && !strcmp(argv[6], "high");
    if (w <= 0 || h <= 0 || (w | h) & 1 || qp < 0 || qp > 51) {
        fprintf(stderr, "openh264_point: bad size or QP\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    const size_t luma = (size_t)w * h, pic = luma * 3 / 2;
    std::vector<uint8_t> yuv;
    {
        std::vector<uint8_t> buf(pic);
        while (fread(buf.data(), 1, pic, f) == pic) yuv.insert(yuv.end(), buf.begin(), buf.end());
    }
    fclose(f);
    const int frames = (int)(yuv.size() / pic);
    if (!frames) {
        fprintf(stderr, "openh264_point: no whole picture in %s\n", argv[1]);
        return 1;
    }
    auto plane = [&](int i, int c) {
        const uint8_t *p = yuv.data() + (size_t)i * pic;
        return c == 0 ? p : p + luma + (c - 1) * (luma / 4);
    };

    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return 1;
    SEncParamExt p;
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iComplexityMode = high ? HIGH_COMPLEXITY : LOW_COMPLEXITY;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.fMaxFrameRate = 30.0f;
    p.iRCMode = RC_OFF_MODE;
    p.iTargetBitrate = 50000000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iMinQp = qp;
    p.iMaxQp = qp;
    p.bEnableFrameSkip = false;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 250;
    p.iNumRefFrame = 1;
    p.iEntropyCodingModeFlag = cabac;
    p.iMultipleThreadIdc = 1;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = 30.0f;
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    p.sSpatialLayers[0].iDLayerQp = qp;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (cabac) p.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
    int trace = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    bool ok = enc->InitializeExt(&p) == 0;
    if (ok) {
        int format = videoFormatI420;
        enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    }
    std::vector<uint8_t> stream;
    const double t0 = cpu_now();
    for (int i = 0; ok && i < frames; i++) {
        SSourcePicture sp;
        memset(&sp, 0, sizeof(sp));
        sp.iColorFormat = videoFormatI420;
        sp.iPicWidth = w;
        sp.iPicHeight = h;
        sp.uiTimeStamp = (long long)i * 1000 / 30;
        for (int k = 0; k < 3; k++) {
            sp.pData[k] = const_cast<uint8_t *>(plane(i, k));
            sp.iStride[k] = k ? w / 2 : w;
        }
        SFrameBSInfo info;
        memset(&info, 0, sizeof(info));
        if (enc->EncodeFrame(&sp, &info) != cmResultSuccess) {
            ok = false;
            break;
        }
        if (info.eFrameType == videoFrameTypeSkip) continue;
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo &layer = info.sLayerInfo[l];
            int size = 0;
            for (int n = 0; n < layer.iNalCount; n++) size += layer.pNalLengthInByte[n];
            stream.insert(stream.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
    }
    const double cpu = cpu_now() - t0;
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    if (!ok) {
        fprintf(stderr, "openh264_point: encoding failed\n");
        return 1;
    }

    ISVCDecoder *dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return 1;
    SDecodingParam dp;
    memset(&dp, 0, sizeof(dp));
    dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    if (dec->Initialize(&dp) != 0) return 1;
    int decoded = 0;
    double psnr_sum = 0;
    auto take = [&](const SBufferInfo &b, uint8_t *const *planes) {
        if (b.iBufferStatus != 1 || decoded >= frames) return;
        psnr_sum += plane_psnr(planes[0], b.UsrData.sSystemBuffer.iStride[0], plane(decoded, 0), w, w, h);
        decoded++;
    };
    size_t start = 0;
    while (start < stream.size()) {
        size_t next = start + 4;
        while (next + 4 <= stream.size() &&
               !(stream[next] == 0 && stream[next + 1] == 0 && stream[next + 2] == 0 && stream[next + 3] == 1))
            next++;
        if (next + 4 > stream.size()) next = stream.size();
        uint8_t *planes[3] = {};
        SBufferInfo b;
        memset(&b, 0, sizeof(b));
        dec->DecodeFrameNoDelay(stream.data() + start, (int)(next - start), planes, &b);
        take(b, planes);
        start = next;
    }
    int left = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
    for (; left > 0; left--) {
        uint8_t *planes[3] = {};
        SBufferInfo b;
        memset(&b, 0, sizeof(b));
        dec->FlushFrame(planes, &b);
        take(b, planes);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    if (decoded != frames) {
        fprintf(stderr, "openh264_point: decoded %d of %d pictures\n", decoded, frames);
        return 1;
    }
    printf("bytes=%zu frames=%d psnr_y=%.4f cpu_seconds=%.4f\n", stream.size(), frames, psnr_sum / frames, cpu);
    return 0;
}

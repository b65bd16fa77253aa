/*
 * Drives the openh264 library in both directions: one function codes consecutive I420 pictures at
 * a fixed QP, the other decodes the resulting stream and sums its luma PSNR against the same
 * source. Both find source samples through plane(), so yuv must hold all the pictures back to back
 * with even dimensions. Decoded pictures are paired with source pictures purely by counting, so
 * the measurement depends on output order matching source order. Each function creates, sets up
 * and destroys its own codec object, and nothing is kept between calls.
 */
#include "tools/openh264_peer.h"

#include <cstring>

#include "tools/psnr.h"

namespace {

size_t picture_size(int width, int height) { return (size_t)width * height * 3 / 2; }

// Start of plane c (0 luma, 1 U, 2 V) of picture i. For 16x16 pictures, luma is 256 bytes and a
// picture 384, so plane 2 of picture 1 starts at 384 + 256 + 64 = 704.
const uint8_t *plane(const uint8_t *yuv, int width, int height, int i, int c) {
    const size_t luma = (size_t)width * height;
    const uint8_t *p = yuv + (size_t)i * picture_size(width, height);
    return c == 0 ? p : p + luma + (c - 1) * (luma / 4);
}

}  // namespace

// When a picture fails midway, the pictures coded before it remain in *stream and in *bytes, so
// the outputs count only if the result is true.
bool openh264_encode(const openh264_settings &s, const uint8_t *yuv, int frames, std::vector<uint8_t> *stream,
                     int64_t *bytes) {
    *bytes = 0;
    ISVCEncoder *enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return false;
    SEncParamExt p;
    // Fills the whole structure first; the assignments below then override single fields, so they
    // must come after this call.
    enc->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iComplexityMode = s.complexity;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iPicWidth = s.width;
    p.iPicHeight = s.height;
    p.fMaxFrameRate = (float)s.fps;
    p.iRCMode = RC_OFF_MODE;
    p.iTargetBitrate = 50000000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iMinQp = s.qp;
    p.iMaxQp = s.qp;
    p.bEnableFrameSkip = false;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 250;
    p.iNumRefFrame = 1;
    p.iEntropyCodingModeFlag = s.cabac;
    p.iMultipleThreadIdc = 1;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = s.scene_change_detect;
    p.sSpatialLayers[0].iVideoWidth = s.width;
    p.sSpatialLayers[0].iVideoHeight = s.height;
    p.sSpatialLayers[0].fFrameRate = (float)s.fps;
    p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    p.sSpatialLayers[0].iDLayerQp = s.qp;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // H.264 Baseline profile has no CABAC, so Main is requested when it is on.
    if (s.cabac) p.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
    int trace = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    bool ok = enc->InitializeExt(&p) == 0;
    if (ok) {
        int format = videoFormatI420;
        enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    }
    for (int i = 0; ok && i < frames; i++) {
        SSourcePicture pic;
        memset(&pic, 0, sizeof(pic));
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = s.width;
        pic.iPicHeight = s.height;
        // Milliseconds, which needs a nonzero fps. Multiplying before dividing keeps rounding from
        // adding up: at 30 fps, pictures 1, 2 and 3 get 33, 66 and 100.
        pic.uiTimeStamp = (long long)i * 1000 / s.fps;
        for (int k = 0; k < 3; k++) {
            pic.pData[k] = const_cast<uint8_t *>(plane(yuv, s.width, s.height, i, k));
            pic.iStride[k] = k ? s.width / 2 : s.width;
        }
        SFrameBSInfo info;
        memset(&info, 0, sizeof(info));
        if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
            ok = false;
            break;
        }
        // A skipped picture adds no bytes and does not count as a failure.
        if (info.eFrameType == videoFrameTypeSkip) continue;
        *bytes += info.iFrameSizeInBytes;
        if (stream) {
            for (int l = 0; l < info.iLayerNum; l++) {
                const SLayerBSInfo &layer = info.sLayerInfo[l];
                int size = 0;
                // The NAL units of a layer lie one after another in pBsBuf, so the sum of their
                // lengths is the number of bytes to copy.
                for (int n = 0; n < layer.iNalCount; n++) size += layer.pNalLengthInByte[n];
                stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + size);
            }
        }
    }
    // Failures above leave the loop rather than the function, so the encoder is released on every
    // path from here.
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
    return ok;
}

int openh264_luma_psnr(const std::vector<uint8_t> &stream, const uint8_t *yuv, int width, int height, int frames,
                       double *psnr_sum) {
    *psnr_sum = 0;
    ISVCDecoder *dec = nullptr;
    if (WelsCreateDecoder(&dec) != 0 || !dec) return -1;
    SDecodingParam dp;
    memset(&dp, 0, sizeof(dp));
    dp.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    int trace = WELS_LOG_QUIET;
    dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    if (dec->Initialize(&dp) != 0) {
        WelsDestroyDecoder(dec);
        return -1;
    }
    int pictures = 0;
    // Counts a picture only if the decoder reports one ready, it has the source's size and fewer
    // than frames were measured. The decoder's stride is passed separately because its rows may be
    // padded beyond width.
    auto take = [&](const SBufferInfo &b, uint8_t *const *planes) {
        if (b.iBufferStatus != 1 || pictures >= frames) return;
        if (b.UsrData.sSystemBuffer.iWidth != width || b.UsrData.sSystemBuffer.iHeight != height) return;
        *psnr_sum += plane_psnr(planes[0], b.UsrData.sSystemBuffer.iStride[0], plane(yuv, width, height, pictures, 0),
                                width, width, height);
        pictures++;
    };
    // One NAL unit at a time, cut at the 4-byte start codes.
    size_t start = 0;
    while (start < stream.size()) {
        // Starting 4 bytes on steps over the start code at start itself, so the search finds the
        // following one. With start codes at 0 and 20, the first piece is bytes 0 to 19. When none
        // follows, the piece runs to the end of the stream.
        size_t next = start + 4;
        while (next + 4 <= stream.size() &&
               !(stream[next] == 0 && stream[next + 1] == 0 && stream[next + 2] == 0 && stream[next + 3] == 1))
            next++;
        if (next + 4 > stream.size()) next = stream.size();
        uint8_t *planes[3] = {};
        SBufferInfo b;
        // Cleared before each call so that a status left by an earlier picture cannot be counted
        // again.
        memset(&b, 0, sizeof(b));
        dec->DecodeFrameNoDelay(stream.data() + start, (int)(next - start), planes, &b);
        take(b, planes);
        start = next;
    }
    int left = 0;
    // Pictures the decoder still holds after the last NAL unit are drained one per FlushFrame call
    // and measured like the others.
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
    return pictures;
}

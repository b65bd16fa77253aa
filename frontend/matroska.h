// A small single-track Matroska (EBML) muxer for one video track.
//
// Elements are assembled in memory and reach the file when their top-level
// parent is flushed; a cluster is written whole (and flushed) when it is
// closed. Until close the segment has an unknown size, so the file is
// playable to its last cluster even if the process dies. On a regular file,
// close appends Cues (one per key frame) and writes the segment size, a
// SeekHead and the duration into room kept for them, so that players can
// seek; a pipe keeps the unknown size and gets neither.
#pragma once

#include <cstddef>
#include <cstdint>

struct mkv_writer;

// Opens the file for writing. Null (with nothing left allocated) on failure.
mkv_writer *mkv_writer_create(const char *filename);

// Writes the EBML header, the segment start, Info and Tracks. Once only.
// default_duration is in nanoseconds (0: not written), timescale in
// nanoseconds per timecode unit (must be positive).
int mkv_write_header(mkv_writer *w, const char *writing_app, const char *codec_id,
                     const void *codec_private, size_t codec_private_size,
                     int64_t default_duration, int64_t timescale,
                     uint64_t pixel_width, uint64_t pixel_height,
                     uint64_t display_width, uint64_t display_height);

// A frame: start, any number of data pieces, then its timestamp (nanoseconds,
// not negative) and key flag. Starting the next frame or closing writes it.
int mkv_start_frame(mkv_writer *w);
int mkv_add_frame_data(mkv_writer *w, const void *data, size_t size);
int mkv_set_frame_flags(mkv_writer *w, int64_t timestamp, int keyframe);

// Writes the pending frame and cluster, patches the duration, closes the file
// and frees the writer (always, even on failure). -1 if anything written since
// creation failed, including the final flush of the file.
int mkv_close(mkv_writer *w);

// The multipass statistics file. Text: a first line "#options: %s\n" with
// the settings of the pass that wrote it (vorq_param_to_string with
// geometry), then one record per coded picture in coding order:
//   "in:%d out:%d type:%c q:%.2f itex:%d ptex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d;\n"
// A ";" ends a record; line ends and other white space between records and
// fields do not matter to the reader.
//
// Writing goes to a temporary file of a name unique to the process and the
// writer, beside the final one, and renames it over the final name only
// after a complete pass whose every write, flush and close succeeded; any
// other outcome deletes the temporary file and leaves an earlier file of the
// final name untouched.
#pragma once

#include <cstdio>

#include "core/common.h"

// One picture's record, as written and as read back.
struct rc_stats_record {
    int in;             // input (display) number, from 0
    int out;            // position in coding order, from 0
    char type;          // 'I' IDR picture, 'i' other I, 'P', 'B' reference B, 'b' other B
    double qp;          // the picture QP (two decimals in the file)
    int64_t itex_bits;  // intra texture bits
    int64_t ptex_bits;  // inter texture bits
    int64_t mv_bits;    // header bits: types, modes, references, vector differences
    int64_t misc_bits;  // everything else the slice loop counts
    int i_count;        // intra, inter and skipped macroblocks
    int p_count;
    int s_count;
};

// The record letter of a picture: idr_or_ref means "IDR" for an I picture
// and "kept as reference" for a B picture (ignored for P).
char rc_stats_type_letter(int slice_type, bool idr_or_ref);
// The slice type of a record letter (SLICE_TYPE_I/P/B) and, in *kept_as_ref,
// 1 for 'I' and 'B'. Returns -1 for any other letter.
int rc_stats_slice_type(char letter, int *kept_as_ref);

struct rc_stats_writer {
    FILE *f;            // null: no file open
    char *final_name;   // vorq_malloc copies
    char *temp_name;
    int records;        // records written so far
    int failed;         // a write failed: the pass will not replace the file
};

// Creates the temporary file for `path` and writes the options line (line
// ends inside `options` become spaces). Refuses a path that exists and is
// not a regular file (a device such as /dev/null, a directory, a pipe): the
// rename would replace it. Returns 0, or -1 with a message at error level
// ("ratecontrol_init: can't open stats file\n" and the reason) and *w
// cleared. *w must be zeroed before the first open.
int rc_stats_writer_open(vorq_encoder *h, rc_stats_writer *w, const char *path, const char *options);

// Appends one record. Returns 0, or -1 after the first write failure (logged
// once, at error level); the pass then goes on, but finishing it will not
// replace the final file.
int rc_stats_writer_put(vorq_encoder *h, rc_stats_writer *w, const rc_stats_record *r);

// Ends the pass. With `complete` (rate control's judgement that the pass
// coded its whole input), at least one record, and no failed write, flush or
// close, the temporary file is renamed over the final name: returns 0.
// Otherwise the temporary file is deleted, the final file left as it was,
// and the reason logged: a failure at error level and -1; an incomplete or
// empty pass at warning level and 0 (nothing went wrong, there is just no
// new file). Does nothing (0) when no file is open. Frees the names.
int rc_stats_writer_finish(vorq_encoder *h, rc_stats_writer *w, bool complete);

// Deletes the temporary file without a message (encoder open failed after
// the writer was opened). Frees the names.
void rc_stats_writer_abort(rc_stats_writer *w);

// Reads the statistics of an earlier pass for a pass with settings p and
// validates them:
// - the file must be a readable regular file, not empty, and start with a
//   complete "#options:" line whose size and frame rate equal p's and whose
//   "bframes=" equals p->bframes (errors); a different keyint or a B-pyramid
//   that this pass lacks are warned about, as is a lossless first pass read
//   by a bit-rate pass;
// - every record complete and well formed, numbers within their types'
//   range, a known type letter, a finite QP within 0..51, no negative bit or
//   macroblock count, macroblock counts not above the picture's;
// - records in coding order (out = 0, 1, 2, ...), and the input numbers a
//   permutation of 0 .. count - 1 (none outside, none twice, none missing);
// - nothing but white space after the last ";";
// - the picture count against p->frame_total (when > 0): more pictures in
//   this pass than recorded + bframes is an error, fewer is a warning.
// Returns the record count n > 0 with *records a new array of n records
// indexed by input number (vorq_malloc; free with vorq_free), or -1 with
// messages at error level and *records null.
int rc_stats_read(vorq_encoder *h, const char *path, const vorq_params *p, rc_stats_record **records);

// The same for a text already in memory (size bytes, no terminator needed).
int rc_stats_parse(vorq_encoder *h, const char *text, size_t size, const vorq_params *p,
                   rc_stats_record **records);

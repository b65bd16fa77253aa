// The rate equation: a small recursive-descent evaluator of formulas with
// decimal numbers, caller-named constants, + - * / ^, parentheses, built-in
// functions and caller functions of one or two arguments. It evaluates while
// it reads (no tree is built), on a value stack of 100 entries, so the text
// is parsed again at every call.
//
// Grammar, loosest first: sums (+ -, left-associative), products (* /),
// powers (^, left-associative: 2^3^2 is 64), signed operands (a sign binds
// tighter than ^: -2^2 is 4), and primaries: a number (strtod), the first
// constant name that is a prefix of the text, or a call "name(a)" or
// "name(a,b)". Built-ins, tried in this order (first prefix match wins):
// sinh cosh tanh sin cos tan exp log squish gauss abs max min gt lt eq;
// then the caller's one-argument, then its two-argument functions. White
// space between tokens is skipped.
//
// Faults are reported through vorq_log at error level, each as one message
// ("Parser: missing )\n", "Parser: unknown function in \"%s\"\n", "stack
// underflow in the parser\n", ...), and evaluation goes on where that is
// meaningful. Faults that make any result meaningless stop it and make the
// result NaN: more than EVAL_STACK_SIZE - 1 pending values (a sum nested
// deeper than the stack) and nesting deeper than EVAL_MAX_DEPTH (which would
// otherwise exhaust the machine stack). Text left over after the formula is
// a fault too ("Parser: unexpected text in \"%s\"\n"), with a NaN result. A
// caller that must not act on a faulty formula checks the message count.
#pragma once

#include "core/common.h"

#define EVAL_STACK_SIZE 100
// Parentheses and call arguments nested deeper than this are refused.
#define EVAL_MAX_DEPTH 100
// Evaluation stops (NaN) at the fault that makes this many.
#define EVAL_MAX_FAULTS 8

typedef double (*eval_func1)(void *opaque, double a);
typedef double (*eval_func2)(void *opaque, double a, double b);

// Evaluates `formula`. const_names, func1_names and func2_names are arrays
// ended by a null entry, parallel to const_values, func1 and func2; each of
// the three pairs may be null. `opaque` is passed to every caller function.
// Messages go to h's log (h may be null: the default sink). When `messages`
// is not null it receives the number of faults reported (0: the formula is
// well formed).
// Returns the value; after a fault that stopped the evaluation, NaN;
// otherwise, after a fault, whatever the stack then yields (0 when it is
// empty).
double evaluate_expression(vorq_encoder *h, const char *formula, const double *const_values,
                           const char *const *const_names, const eval_func1 *func1, const char *const *func1_names,
                           const eval_func2 *func2, const char *const *func2_names, void *opaque,
                           int *messages = nullptr);

// The rate equation's variables, in the order of rceq_names: the evaluator
// takes the first name that is a prefix of the text, so the order is part of
// the interface.
enum {
    RCEQ_ITEX,       // "iTex": intra texture bits x qscale
    RCEQ_PTEX,       // "pTex": inter texture bits x qscale
    RCEQ_TEX,        // "tex": (intra + inter texture bits) x qscale
    RCEQ_MV,         // "mv": motion/header bits x qscale
    RCEQ_ICOUNT,     // "iCount": intra macroblocks / macroblocks per picture
    RCEQ_PCOUNT,     // "pCount": inter macroblocks / macroblocks per picture
    RCEQ_SCOUNT,     // "sCount": skipped macroblocks / macroblocks per picture
    RCEQ_ISI,        // "isI": 1 for an I picture, else 0
    RCEQ_ISP,        // "isP"
    RCEQ_ISB,        // "isB"
    RCEQ_QCOMP,      // "qComp": the qcomp setting
    RCEQ_AVGIITEX,   // "avgIITex": mean intra texture complexity of I pictures
    RCEQ_AVGPITEX,   // "avgPITex": ... intra texture of P pictures
    RCEQ_AVGPPTEX,   // "avgPPTex": ... inter texture of P pictures
    RCEQ_AVGBPTEX,   // "avgBPTex": ... inter texture of B pictures
    RCEQ_AVGTEX,     // "avgTex": ... all texture of pictures of this type
    RCEQ_BLURCPLX,   // "blurCplx": the picture's blurred complexity
    RCEQ_VAR_COUNT,
};
extern const char *const rceq_names[RCEQ_VAR_COUNT + 1];      // null-ended
// The one function offered to rate equations.
extern const char *const rceq_func_names[2];                  // {"qp2bits", null}

// Runs the rate equation with the values of one picture (RCEQ_VAR_COUNT
// entries in rceq_names order) and qp2bits (qscale -> predicted bits of the
// picture, called with `opaque`).
// Returns 0 and stores the value in *result when it is usable: finite and
// greater than 0, and the formula is well formed. Otherwise returns -1 and
// leaves *result untouched; the caller keeps its previous qscale, as for a
// picture without bits. Formula faults are logged (h may be null); a
// formula that passed rceq_validate reports none, because what the parser
// reads does not depend on the values.
int rceq_eval(vorq_encoder *h, const char *rceq, const double *values, eval_func1 qp2bits, void *opaque,
              double *result);

// Values of a typical picture for rceq_validate: a P picture with the given
// complexity (texture bits at qscale 1), 10% intra, 80% inter and 10%
// skipped macroblocks, motion bits a tenth of the texture. The averages over
// earlier pictures exist only in a pass that read statistics; otherwise they
// are NaN, as they are when one-pass rate control evaluates the equation.
void rceq_sample_values(double *values, double qcomp, double complexity, bool have_averages);

// Checked once at encoder open: refuses (-1, with messages naming the
// equation) a formula with any parser fault, or one whose value for the
// given picture is not finite or not greater than 0. Returns 0 when usable.
int rceq_validate(vorq_encoder *h, const char *rceq, const double *values, eval_func1 qp2bits, void *opaque);

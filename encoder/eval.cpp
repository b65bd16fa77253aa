// The rate-equation evaluator: recursive descent, evaluated while read.
#include "encoder/eval.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

// Computes a formula's value while reading it from left to right, and puts that to use for rate
// equations. Each precedence level is a function that calls the next tighter one: evaluate, term,
// factor, power, primary. Parentheses in power and call arguments in primary come back to evaluate
// through nested. They all share one parser, whose cursor s only moves forward and whose stack
// holds operands until their operator is applied; without a fault, each level leaves exactly one
// new value there. rceq_eval and rceq_validate run the same evaluator over the same names, so both
// accept the same syntax.
const char *const rceq_names[RCEQ_VAR_COUNT + 1] = {
    "iTex",     "pTex",     "tex",      "mv",       "iCount",   "pCount", "sCount",   "isI",      "isP",
    "isB",      "qComp",    "avgIITex", "avgPITex", "avgPPTex", "avgBPTex", "avgTex", "blurCplx", nullptr,
};
const char *const rceq_func_names[2] = {"qp2bits", nullptr};

namespace {

// State of a single evaluation, zeroed by evaluate_expression, so nothing carries over to the next
// call.
struct parser {
    vorq_encoder *h;
    double stack[EVAL_STACK_SIZE];
    // Number of values held, which is also the index of the next free slot.
    int stack_index;
    const char *s;
    const double *const_values;
    const char *const *const_names;
    const eval_func1 *func1;
    const char *const *func1_names;
    const eval_func2 *func2;
    const char *const *func2_names;
    void *opaque;
    int depth;
    int messages;
    bool stopped;  // a fault that leaves no meaningful result
};

// Counts and logs one fault. Parsing goes on unless this is the EVAL_MAX_FAULTS-th, so callers
// must leave the parser in a state that can continue.
void fault(parser *p, const char *fmt, const char *text = nullptr) {
    // Each fault can name the rest of the text: a long formula full of
    // faults would print it again and again. Past a few, stop.
    if (++p->messages >= EVAL_MAX_FAULTS) p->stopped = true;
    // The formula's text is passed only as an argument, never as the format, so a % in it is
    // printed as it stands.
    if (text)
        vorq_log(p->h, VORQ_LOG_ERROR, fmt, text);
    else
        vorq_log(p->h, VORQ_LOG_ERROR, fmt, "");
}

void push(parser *p, double d) {
    // The last slot stays unused: with 99 values held, 99 + 1 >= 100 refuses the next. Nesting can
    // reach this before EVAL_MAX_DEPTH, since each level of "1+1*1^(" keeps three operands waiting
    // and 33 levels fill the stack.
    if (p->stack_index + 1 >= EVAL_STACK_SIZE) {
        // Dropping the value would give a wrong result: stop instead.
        if (!p->stopped) fault(p, "stack overflow in the parser\n");
        p->stopped = true;
        return;
    }
    p->stack[p->stack_index++] = d;
}

// An empty stack yields 0, so an operator whose operand failed to parse can still finish. "1+"
// logs the missing operand and the underflow, then computes 0 + 1.
double pop(parser *p) {
    if (p->stack_index <= 0) {
        if (!p->stopped) fault(p, "stack underflow in the parser\n");
        return 0;
    }
    return p->stack[--p->stack_index];
}

// The C locale's white space, without a locale lookup per character.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void skip_space(parser *p) {
    while (is_space(*p->s)) p->s++;
}

// The length of name when it is a prefix of text, else -1. The pass-2
// planning evaluates the equation for every picture at every step of its
// search, so the name lookup is written out rather than strlen + strncmp.
ptrdiff_t prefix_length(const char *name, const char *text) {
    ptrdiff_t i = 0;
    // A text shorter than the name fails at its terminator, so neither string is read past its
    // end.
    for (; name[i]; i++)
        if (text[i] != name[i]) return -1;
    return i;
}

bool prefix(const char *name, const char *text) { return prefix_length(name, text) >= 0; }

void evaluate(parser *p);

// Evaluates a nested expression (inside parentheses or as a call argument),
// refusing nesting that would exhaust the machine stack.
void nested(parser *p) {
    // Depth is raised before the test and lowered on both paths, so it stays balanced: 100 open
    // levels pass and the 101st is refused.
    if (++p->depth > EVAL_MAX_DEPTH) {
        if (!p->stopped) fault(p, "Parser: formula nested too deeply\n");
        p->stopped = true;
    } else {
        evaluate(p);
    }
    p->depth--;
}

void primary(parser *p) {
    skip_space(p);
    char *next;
    // Numbers are tried before names, and strtod also accepts words such as "inf" and "nan", so a
    // constant or function whose name starts like that would be read as a number.
    const double d = strtod(p->s, &next);
    if (next != p->s) {
        push(p, d);
        p->s = next;
        return;
    }
    // Constants come before functions, so a constant whose name begins a function's name would
    // hide that function.
    if (p->const_names)
        for (int i = 0; p->const_names[i]; i++) {
            const ptrdiff_t n = prefix_length(p->const_names[i], p->s);
            if (n >= 0) {
                push(p, p->const_values[i]);
                p->s += n;
                return;
            }
        }

    // Kept because the cursor moves past the arguments before the function is looked up; the
    // messages below quote from here too.
    const char *name = p->s;
    const char *open = strchr(p->s, '(');
    if (!open) {
        fault(p, "Parser: missing ( in \"%s\"\n", p->s);
        return;
    }
    p->s = open + 1;
    nested(p);
    if (p->stopped) return;
    const double a = pop(p);
    // Stays 0 when there is no second argument, so max(-3) gives 0. One-argument functions
    // evaluate a second argument but ignore it.
    double b = 0;
    skip_space(p);
    if (*p->s == ',') {
        p->s++;
        nested(p);
        if (p->stopped) return;
        b = pop(p);
        skip_space(p);
    }
    if (*p->s != ')') {
        fault(p, "Parser: missing ) in \"%s\"\n", name);
        return;
    }
    p->s++;

    double r;
    // The hyperbolic names must be tested before the shorter ones: "sin" is a prefix of "sinh(1)"
    // and would take the call.
    if (prefix("sinh", name)) r = sinh(a);
    else if (prefix("cosh", name)) r = cosh(a);
    else if (prefix("tanh", name)) r = tanh(a);
    else if (prefix("sin", name)) r = sin(a);
    else if (prefix("cos", name)) r = cos(a);
    else if (prefix("tan", name)) r = tan(a);
    else if (prefix("exp", name)) r = exp(a);
    else if (prefix("log", name)) r = log(a);
    else if (prefix("squish", name)) r = 1 / (1 + exp(4.0 * a));
    else if (prefix("gauss", name)) r = exp(-0.5 * a * a) / sqrt(6.283185307179586);
    else if (prefix("abs", name)) r = fabs(a);
    else if (prefix("max", name)) r = a > b ? a : b;
    else if (prefix("min", name)) r = a < b ? a : b;
    else if (prefix("gt", name)) r = a > b ? 1 : 0;
    else if (prefix("lt", name)) r = a > b ? 0 : 1;
    else if (prefix("eq", name)) r = a == b ? 1 : 0;
    else {
        // A name in both caller lists gets the two-argument function applied
        // to the one-argument result.
        bool found = false;
        r = a;
        if (p->func1_names)
            for (int i = 0; p->func1_names[i]; i++)
                if (prefix(p->func1_names[i], name)) {
                    r = p->func1[i](p->opaque, r);
                    found = true;
                    break;
                }
        if (p->func2_names)
            for (int i = 0; p->func2_names[i]; i++)
                if (prefix(p->func2_names[i], name)) {
                    r = p->func2[i](p->opaque, r, b);
                    found = true;
                    break;
                }
        if (!found) {
            fault(p, "Parser: unknown function in \"%s\"\n", name);
            return;
        }
    }
    push(p, r);
}

void power(parser *p) {
    skip_space(p);
    if (*p->s == '+') p->s++;
    skip_space(p);
    // The sign is consumed here, which lets an operand after an operator carry its own, as in 2^-1
    // or 3*-2.
    const bool neg = *p->s == '-';
    if (neg) p->s++;
    skip_space(p);
    if (*p->s == '(') {
        p->s++;
        nested(p);
        if (p->stopped) return;
        skip_space(p);
        if (*p->s != ')')
            fault(p, "Parser: missing )\n");
        else
            p->s++;
    } else {
        primary(p);
        if (p->stopped) return;
    }
    // Applied once the operand is complete, so -(1+2) negates the whole sum. Popping first means
    // this push cannot overflow.
    if (neg) push(p, -pop(p));
}

void factor(parser *p) {
    power(p);
    for (;;) {
        if (p->stopped) return;
        skip_space(p);
        if (*p->s != '^') return;
        p->s++;
        power(p);
        if (p->stopped) return;
        // The exponent was pushed last and comes off first: for 2^3, e is 3 and b is 2. term and
        // evaluate rely on the same order for / and -.
        const double e = pop(p);
        const double b = pop(p);
        push(p, pow(b, e));
    }
}

void term(parser *p) {
    factor(p);
    for (;;) {
        if (p->stopped) return;
        skip_space(p);
        const char c = *p->s;
        if (c != '*' && c != '/') return;
        p->s++;
        factor(p);
        if (p->stopped) return;
        const double r = pop(p);
        const double l = pop(p);
        // Division multiplies by the reciprocal, which can differ from l / r in the last bits. A
        // zero divisor raises no fault here; the infinity or NaN shows up in the result.
        push(p, c == '*' ? l * r : l * (1 / r));
    }
}

void evaluate(parser *p) {
    term(p);
    for (;;) {
        if (p->stopped) return;
        skip_space(p);
        const char c = *p->s;
        if (c != '+' && c != '-') return;
        p->s++;
        term(p);
        if (p->stopped) return;
        const double r = pop(p);
        const double l = pop(p);
        push(p, c == '+' ? l + r : l - r);
    }
}

}  // namespace

double evaluate_expression(vorq_encoder *h, const char *formula, const double *const_values,
                           const char *const *const_names, const eval_func1 *func1, const char *const *func1_names,
                           const eval_func2 *func2, const char *const *func2_names, void *opaque, int *messages) {
    parser p{};
    p.h = h;
    p.s = formula ? formula : "";
    p.const_values = const_values;
    // Names are dropped when their values or functions are null, so a match never indexes a null
    // array.
    p.const_names = const_values ? const_names : nullptr;
    p.func1 = func1;
    p.func1_names = func1 ? func1_names : nullptr;
    p.func2 = func2;
    p.func2_names = func2 ? func2_names : nullptr;
    p.opaque = opaque;
    evaluate(&p);
    double result = NAN;
    if (!p.stopped) {
        skip_space(&p);
        // Catches what no level could consume, such as the 3 in "2 3" or an unmatched closing
        // parenthesis.
        if (*p.s) {
            fault(&p, "Parser: unexpected text in \"%s\"\n", p.s);
        } else {
            result = pop(&p);
        }
    }
    // Written after the final pop, because an underflow there counts as a fault as well.
    if (messages) *messages = p.messages;
    return result;
}

int rceq_eval(vorq_encoder *h, const char *rceq, const double *values, eval_func1 qp2bits, void *opaque,
              double *result) {
    const eval_func1 funcs[1] = {qp2bits};
    int messages = 0;
    // Values pair with rceq_names by index. Without qp2bits its name is not offered, and a formula
    // calling it fails as an unknown function.
    const double r = evaluate_expression(h, rceq, values, rceq_names, qp2bits ? funcs : nullptr, rceq_func_names,
                                         nullptr, nullptr, opaque, &messages);
    // A value of 0 or below would become a qscale of 0 or a division by 0
    // in the rate accounting: it is no more usable than NaN.
    if (messages || !std::isfinite(r) || r <= 0) return -1;
    *result = r;
    return 0;
}

void rceq_sample_values(double *values, double qcomp, double complexity, bool have_averages) {
    // Clearing first leaves isI and isB at 0, so only isP marks the picture type.
    for (int i = 0; i < RCEQ_VAR_COUNT; i++) values[i] = 0;
    values[RCEQ_ITEX] = 0.1 * complexity;
    values[RCEQ_PTEX] = 0.9 * complexity;
    values[RCEQ_TEX] = complexity;
    values[RCEQ_MV] = 0.1 * complexity;
    values[RCEQ_ICOUNT] = 0.1;
    values[RCEQ_PCOUNT] = 0.8;
    values[RCEQ_SCOUNT] = 0.1;
    values[RCEQ_ISP] = 1;
    values[RCEQ_QCOMP] = qcomp;
    // NaN carries through ordinary arithmetic, so an equation that multiplies by an average fails
    // validation when no statistics were read. With them, a complexity of 1000 gives avgIITex 2000
    // and avgPITex 100.
    values[RCEQ_AVGIITEX] = have_averages ? 2 * complexity : NAN;
    values[RCEQ_AVGPITEX] = have_averages ? 0.1 * complexity : NAN;
    values[RCEQ_AVGPPTEX] = have_averages ? 0.9 * complexity : NAN;
    values[RCEQ_AVGBPTEX] = have_averages ? 0.5 * complexity : NAN;
    values[RCEQ_AVGTEX] = have_averages ? complexity : NAN;
    values[RCEQ_BLURCPLX] = complexity;
}

int rceq_validate(vorq_encoder *h, const char *rceq, const double *values, eval_func1 qp2bits, void *opaque) {
    const eval_func1 funcs[1] = {qp2bits};
    int messages = 0;
    const double r = evaluate_expression(h, rceq, values, rceq_names, qp2bits ? funcs : nullptr, rceq_func_names,
                                         nullptr, nullptr, opaque, &messages);
    // Faults are tested before the value, since a faulty formula can still yield a plausible
    // number.
    if (messages) {
        vorq_log(h, VORQ_LOG_ERROR, "invalid rate equation \"%s\"\n", rceq ? rceq : "");
        return -1;
    }
    // The same usability test as in rceq_eval, but logged, because here the syntax is fine and
    // only the value is unusable.
    if (!std::isfinite(r) || r <= 0) {
        vorq_log(h, VORQ_LOG_ERROR,
                 "rate equation \"%s\" gives %g for a typical picture; it must give a finite value above 0\n",
                 rceq ? rceq : "", r);
        return -1;
    }
    return 0;
}

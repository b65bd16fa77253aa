// The rate-equation evaluator: values, messages, and the refusals that keep
// a broken equation out of rate control.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "encoder/eval.h"
#include "tests/unit/bitstream_fixtures.h"

namespace {

const char *const names[] = {"blurCplx", "qComp", "x", "xy", nullptr};
const double values[] = {4, 0.5, 3, 100};

double twice(void *, double a) { return 2 * a; }
double plus(void *, double a, double b) { return a + b; }
double opaque_value(void *o, double) { return *(double *)o; }

struct result {
    double value;
    std::vector<std::string> messages;
};

result run(const std::string &formula, void *opaque = nullptr) {
    test_encoder t;
    const eval_func1 f1[] = {twice, opaque_value};
    const char *const f1_names[] = {"twice", "opaque", nullptr};
    const eval_func2 f2[] = {plus};
    const char *const f2_names[] = {"plus", nullptr};
    int messages = -1;
    const double v = evaluate_expression(t.h.get(), formula.c_str(), values, names, f1, f1_names, f2, f2_names,
                                         opaque, &messages);
    result r{v, t.log.texts()};
    EXPECT_EQ(messages, (int)r.messages.size()) << formula;
    for (auto &m : t.log.messages) EXPECT_EQ(m.first, VORQ_LOG_ERROR) << formula;
    return r;
}

}  // namespace

TEST(Eval, ValuesOfWellFormedFormulas) {
    struct row {
        const char *formula;
        double value;
    };
    const row rows[] = {
        {"blurCplx^(1-qComp)", 2},
        {"blurCplx ^ (1 - qComp)", 2},  // white space between tokens is skipped
        {"\tblurCplx^ (1-qComp)\n", 2},
        {"2-3-4", -5},
        {"8/2/2", 2},
        {"2^3^2", 64},
        {"-2^2", 4},
        {"+3", 3},
        {"2*-3", -6},
        {"1.5e1+.5", 15.5},
        {"sinh(0)", 0},
        {"cosh(0)", 1},
        {"tanh(0)", 0},
        {"sin(0)+cos(0)+tan(0)", 1},
        {"exp(0)+log(1)", 1},
        {"squish(0)", 0.5},
        {"gauss(0)", 1 / sqrt(6.283185307179586)},
        {"abs(-7)", 7},
        {"max(3)", 3},
        {"min(3)", 0},
        {"max(2,5)", 5},
        {"min(2,5)", 2},
        {"lt(1,1)", 1},
        {"gt(1,1)", 0},
        {"eq(1,1)", 1},
        {"lt(2,1)", 0},
        {"gt(2,1)", 1},
        {"eq(1,2)", 0},
        {"x", 3},
        {"twice(x)", 6},
        {"plus(x,1)", 4},
        {"twice(plus(1,2))", 6},
        {"((((((1))))))", 1},
        {"1/0", INFINITY},  // a value, not a parser fault: the rate equation refuses it
    };
    for (const row &r : rows) {
        const result got = run(r.formula);
        EXPECT_EQ(got.messages, std::vector<std::string>{}) << r.formula;
        EXPECT_DOUBLE_EQ(got.value, r.value) << r.formula;
    }
    double o = 42;
    EXPECT_EQ(run("opaque(0)", &o).value, 42);
}

TEST(Eval, FaultsAndTheirMessages) {
    struct row {
        const char *formula;
        double value;  // NaN: the evaluation stopped or text was left
        std::vector<std::string> messages;
    };
    const row rows[] = {
        {"(1+2", 3, {"Parser: missing )\n"}},
        {"", 0, {"Parser: missing ( in \"\"\n", "stack underflow in the parser\n"}},
        {"nosuch(1)", 0, {"Parser: unknown function in \"nosuch(1)\"\n", "stack underflow in the parser\n"}},
        // A typo in a name: not a constant, no "(" after it.
        {"blurcplx", NAN, {"Parser: missing ( in \"blurcplx\"\n", "Parser: unexpected text in \"blurcplx\"\n"}},
        {"blurcplx^(1-qComp)", 0,
         {"Parser: unknown function in \"blurcplx^(1-qComp)\"\n", "stack underflow in the parser\n"}},
        {"max(1,2", 0, {"Parser: missing ) in \"max(1,2\"\n", "stack underflow in the parser\n"}},
        {"1+2)", NAN, {"Parser: unexpected text in \")\"\n"}},
        {"1 2", NAN, {"Parser: unexpected text in \"2\"\n"}},
        // The first name that is a prefix wins: "x", and "y" is left over.
        {"xy", NAN, {"Parser: unexpected text in \"y\"\n"}},
    };
    for (const row &r : rows) {
        const result got = run(r.formula);
        EXPECT_EQ(got.messages, r.messages) << r.formula;
        if (std::isnan(r.value))
            EXPECT_TRUE(std::isnan(got.value)) << r.formula << " gave " << got.value;
        else
            EXPECT_DOUBLE_EQ(got.value, r.value) << r.formula;
    }
}

TEST(Eval, ManyFaultsStopTheEvaluation) {
    // Every unknown call is a fault naming the rest of the text: 25,000 of
    // them would print gigabytes. The evaluation stops at the eighth.
    std::string s;
    for (int i = 0; i < 25000; i++) s += "q(1)+";
    const result got = run(s);
    EXPECT_EQ((int)got.messages.size(), EVAL_MAX_FAULTS);
    EXPECT_TRUE(std::isnan(got.value));
}

TEST(Eval, DeepFormulasAreRefusedNotMiscomputed) {
    // 98 pending "1+" fit the stack; one more pending value does not, and
    // the sum is reported instead of coming out short.
    auto nested_sum = [](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "1+(";
        s += "1";
        s += std::string((size_t)n, ')');
        return s;
    };
    const result fits = run(nested_sum(98));
    EXPECT_EQ(fits.messages, std::vector<std::string>{});
    EXPECT_EQ(fits.value, 99);
    const result over = run(nested_sum(99));
    EXPECT_EQ(over.messages, std::vector<std::string>{"stack overflow in the parser\n"});
    EXPECT_TRUE(std::isnan(over.value));

    // Nesting without pending values is bounded too: 100,000 "(" would
    // otherwise exhaust the machine stack.
    for (int n : {EVAL_MAX_DEPTH, EVAL_MAX_DEPTH + 1, 100000}) {
        const std::string s = std::string((size_t)n, '(') + "2" + std::string((size_t)n, ')');
        const result got = run(s);
        if (n <= EVAL_MAX_DEPTH) {
            EXPECT_EQ(got.messages, std::vector<std::string>{}) << n;
            EXPECT_EQ(got.value, 2) << n;
        } else {
            EXPECT_EQ(got.messages, std::vector<std::string>{"Parser: formula nested too deeply\n"}) << n;
            EXPECT_TRUE(std::isnan(got.value)) << n;
        }
    }
    const result calls = run(std::string(100000, 'a') + std::string(100000, '('));
    EXPECT_EQ(calls.messages, std::vector<std::string>{"Parser: formula nested too deeply\n"});
}

TEST(RateEquation, ValidationAtOpen) {
    double v[RCEQ_VAR_COUNT];
    rceq_sample_values(v, 0.6, 1000, false);
    struct row {
        const char *rceq;
        bool ok;
    };
    const row rows[] = {
        {"blurCplx^(1-qComp)", true},
        {"blurCplx ^ (1-qComp)", true},
        {"(tex+mv)^(1-qComp)*pCount", true},
        {"qp2bits(1)", true},
        {"blurcplx^(1-qComp)", false},  // typo: the unknown-function path gives 0
        {"", false},
        {")(*", false},
        {"blurCplx-blurCplx", false},   // 0
        {"-blurCplx", false},           // negative
        {"1/0", false},                 // inf
        {"log(-1)", false},             // NaN
        {"avgTex", false},              // no averages in one pass: NaN
        {"isI", false},                 // 0 for the sample P picture
        {"1+", false},
    };
    for (const row &r : rows) {
        test_encoder t;
        const int ret = rceq_validate(t.h.get(), r.rceq, v, [](void *, double q) { return 1000 / q; }, nullptr);
        EXPECT_EQ(ret, r.ok ? 0 : -1) << r.rceq;
        if (r.ok) {
            EXPECT_TRUE(t.log.messages.empty()) << r.rceq;
        } else {
            ASSERT_FALSE(t.log.messages.empty()) << r.rceq;
            // The last message names the refused equation.
            EXPECT_NE(t.log.messages.back().second.find(std::string("\"") + r.rceq + "\""), std::string::npos)
                << t.log.messages.back().second;
        }
    }
    double with_avg[RCEQ_VAR_COUNT];
    rceq_sample_values(with_avg, 0.6, 1000, true);
    test_encoder t;
    EXPECT_EQ(rceq_validate(t.h.get(), "avgTex", with_avg, nullptr, nullptr), 0);
}

TEST(RateEquation, RunTimeResults) {
    double v[RCEQ_VAR_COUNT];
    rceq_sample_values(v, 0.5, 16, false);
    test_encoder t;
    double r = -1;
    EXPECT_EQ(rceq_eval(t.h.get(), "blurCplx^(1-qComp)", v, nullptr, nullptr, &r), 0);
    EXPECT_DOUBLE_EQ(r, 4);
    // 0, negative and non-finite values leave the caller's value alone.
    for (const char *eq : {"blurCplx-16", "0-blurCplx", "1/(blurCplx-16)", "log(0-1)"}) {
        double keep = 7;
        EXPECT_EQ(rceq_eval(t.h.get(), eq, v, nullptr, nullptr, &keep), -1) << eq;
        EXPECT_EQ(keep, 7) << eq;
    }
    EXPECT_TRUE(t.log.messages.empty());
    // qp2bits receives the caller's opaque pointer.
    double seen = 0;
    auto f = [](void *o, double q) {
        *(double *)o = q;
        return 5.0;
    };
    EXPECT_EQ(rceq_eval(t.h.get(), "qp2bits(2.5)", v, f, &seen, &r), 0);
    EXPECT_EQ(seen, 2.5);
    EXPECT_EQ(r, 5);
}

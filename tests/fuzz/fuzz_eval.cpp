// Rate equations of arbitrary text through the evaluator, with the rate
// control's names and its one function. What the parser reads must not
// depend on the values (the equation is checked once, at open, and then
// trusted for every picture): two value sets must report the same number
// of faults, and an equation that passes the check must evaluate without
// a fault for any picture.
#include <cmath>
#include <string>

#include "encoder/eval.h"
#include "tests/fuzz/fuzz_quiet_encoder.h"

namespace {

double bits_at(void *opaque, double q) { return *(const double *)opaque / (q > 0.1 ? q : 0.1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string formula((const char *)data, size);
    vorq_encoder *h = fuzz::quiet_encoder();
    double a[RCEQ_VAR_COUNT], b[RCEQ_VAR_COUNT];
    rceq_sample_values(a, 0.6, 1000, true);
    rceq_sample_values(b, 0.0, 1e-9, false);
    b[RCEQ_ISP] = 0;
    b[RCEQ_ISB] = 1;
    double bits_a = 5000, bits_b = 0;
    const eval_func1 f[1] = {bits_at};
    int ma = -1, mb = -1;
    const double va = evaluate_expression(h, formula.c_str(), a, rceq_names, f, rceq_func_names, nullptr, nullptr,
                                          &bits_a, &ma);
    const double vb = evaluate_expression(h, formula.c_str(), b, rceq_names, f, rceq_func_names, nullptr, nullptr,
                                          &bits_b, &mb);
    if (ma != mb || ma < 0) abort();
    // Same text, same values: the same result, bit for bit.
    int again = -1;
    const double va2 = evaluate_expression(h, formula.c_str(), a, rceq_names, f, rceq_func_names, nullptr, nullptr,
                                           &bits_a, &again);
    if (again != ma || !(va2 == va || (std::isnan(va2) && std::isnan(va)))) abort();

    const int valid = rceq_validate(h, formula.c_str(), a, bits_at, &bits_a);
    if (valid == 0 && (ma || !std::isfinite(va) || va <= 0)) abort();
    double r = -1;
    const int ok = rceq_eval(h, formula.c_str(), b, bits_at, &bits_b, &r);
    if (ok == 0 && (mb || !std::isfinite(r) || r <= 0 || r != vb)) abort();
    if (ok != 0 && r != -1) abort();
    return 0;
}

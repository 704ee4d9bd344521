/*
 * Keeps only running sums of products, so rows can be added without storing them, and solves the
 * two-by-two normal equations from those sums on request.
 */
#include "vision/ShearRegression.h"

#include <algorithm>
#include <cmath>

namespace Orvane::Quillane {

void CShearRegression::Add(double motion, double change, double shear) {
    const double v = motion, c = change, s = shear;
    vv_ += v * v;
    vc_ += v * c;
    cc_ += c * c;
    vs_ += v * s;
    cs_ += c * s;
    ss_ += s * s;
    ++rows_;
}

bool CShearRegression::Solve(int32_t minRows, Fit* fit) const {
    const double det = vv_ * cc_ - vc_ * vc_;
    // Scaling by vv_ * cc_ makes the test independent of units; three rows keep rows_ - 2
    // positive.
    if (rows_ < std::max(minRows, 3) || !(det > 1e-12 * vv_ * cc_)) return false;
    const double a = (cc_ * vs_ - vc_ * cs_) / det, b = (vv_ * cs_ - vc_ * vs_) / det;
    const double residual = std::max(ss_ - a * vs_ - b * cs_, 0.0) / (rows_ - 2);
    fit->motion = a;
    fit->change = b;
    fit->changeError = std::sqrt(residual * vv_ / det);
    return true;
}

}  // namespace Orvane::Quillane

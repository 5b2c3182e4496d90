/*
 * Fits a polynomial by least squares with Eigen's column-pivoting QR, and evaluates it and its
 * derivative by Horner's rule. Coefficients run from the lowest power up. A fit that fails returns
 * an empty polynomial, which evaluates to 0 everywhere, so callers need empty() to tell the two
 * apart.
 */
#include "Polynomial.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace kelvane_spectra {

Polynomial Polynomial::fit(const std::vector<double>& x, const std::vector<double>& y, int order)
{
    // Surplus entries of the longer vector are ignored. An order of 3 has four coefficients and so
    // needs at least four points.
    const auto n = static_cast<Eigen::Index>(std::min(x.size(), y.size()));
    if (order < 0 || n <= order)
        return {};
    // Fit in u = x / scale, so that the columns of the design matrix stay of the same size
    // (pixel³ reaches 10^10 on a long line), then scale the coefficients back.
    double scale = 0;
    for (Eigen::Index i = 0; i < n; ++i)
        scale = std::max(scale, std::abs(x[static_cast<std::size_t>(i)]));
    if (scale == 0)
        scale = 1;
    Eigen::MatrixXd a(n, order + 1);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = x[static_cast<std::size_t>(i)] / scale;
        double power = 1;
        for (int k = 0; k <= order; ++k) {
            a(i, k) = power;
            power *= u;
        }
        b(i) = y[static_cast<std::size_t>(i)];
    }
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
    // With x = 5, 5, 5 and order 1 both columns are all ones, the rank is 1, and no single line
    // fits best.
    if (qr.rank() < order + 1)
        return {};
    const Eigen::VectorXd solution = qr.solve(b);
    std::vector<double> c(static_cast<std::size_t>(order) + 1);
    double factor = 1;
    for (int k = 0; k <= order; ++k) {
        // Since u^k = x^k / scale^k, coefficient k is divided by scale^k: with a scale of 2000, a
        // fitted 400 for k = 1 becomes 0.2.
        c[static_cast<std::size_t>(k)] = solution(k) / factor;
        factor *= scale;
    }
    return Polynomial(std::move(c));
}

double Polynomial::operator()(double x) const
{
    double y = 0;
    for (auto it = c_.rbegin(); it != c_.rend(); ++it)
        y = y * x + *it;
    return y;
}

double Polynomial::slope(double x) const
{
    double y = 0;
    // The test comes before the decrement, so k runs from the highest power down to 1 and an empty
    // polynomial skips the loop. For 1 + 2x + 3x² at x = 2, y goes 6, then 6·2 + 2 = 14.
    for (std::size_t k = c_.size(); k-- > 1;)
        y = y * x + static_cast<double>(k) * c_[k];
    return y;
}

} // namespace kelvane_spectra

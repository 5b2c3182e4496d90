// A polynomial in one variable, y = c0 + c1·x + c2·x² + ..., and its least-squares fit.
// Used for the pixel-to-wavelength axis and for the detector's nonlinearity correction.
#pragma once

#include <vector>

namespace kelvane_spectra {

class Polynomial {
public:
    Polynomial() = default;
    explicit Polynomial(std::vector<double> coefficients) : c_(std::move(coefficients)) {}

    // Least-squares fit of the given order to the points (x[i], y[i]). Needs more points
    // than the order; returns an empty polynomial when there are not enough or the
    // points do not determine one (all x equal).
    static Polynomial fit(const std::vector<double>& x, const std::vector<double>& y, int order);

    double operator()(double x) const;
    // The first derivative at x.
    double slope(double x) const;
    const std::vector<double>& coefficients() const { return c_; }
    bool empty() const { return c_.empty(); }
    int order() const { return static_cast<int>(c_.size()) - 1; }

private:
    std::vector<double> c_;  // c_[k] multiplies x^k
};

} // namespace kelvane_spectra

// The tone fit (see ToneAnalysis.h).
#include "ToneAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>

namespace kovasim {

namespace {

constexpr double kFullScale = 8388608.0;  // 2^23

// y[n] ≈ a·cos(w·n) + b·sin(w·n) + c for w fixed: the linear least-squares solution.
struct Linear {
  double a = 0, b = 0, c = 0;
};

// Solves the symmetric system m·x = v (size k ≤ 4) by Gaussian elimination with pivoting.
template <size_t K>
bool solve(std::array<std::array<double, K>, K> m, std::array<double, K> v,
           std::array<double, K>* x) {
  for (size_t col = 0; col < K; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < K; ++r)
      if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
    if (m[pivot][col] == 0) return false;
    std::swap(m[col], m[pivot]);
    std::swap(v[col], v[pivot]);
    for (size_t r = col + 1; r < K; ++r) {
      const double f = m[r][col] / m[col][col];
      for (size_t k = col; k < K; ++k) m[r][k] -= f * m[col][k];
      v[r] -= f * v[col];
    }
  }
  for (size_t col = K; col-- > 0;) {
    double s = v[col];
    for (size_t k = col + 1; k < K; ++k) s -= m[col][k] * (*x)[k];
    (*x)[col] = s / m[col][col];
  }
  return true;
}

// One Gauss-Newton step on (a, b, c, w) from `w`; the linear part is solved exactly each time.
template <class Source>
bool refine(const Source& samples, size_t n, double* w, Linear* fit) {
  std::array<std::array<double, 4>, 4> m{};
  std::array<double, 4> v{};
  auto y = samples.reader();
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i);
    const double co = std::cos(*w * t), si = std::sin(*w * t);
    const double model = fit->a * co + fit->b * si + fit->c;
    const std::array<double, 4> d = {co, si, 1.0, t * (fit->b * co - fit->a * si)};
    const double r = double(y.next()) - model;
    for (size_t p = 0; p < 4; ++p) {
      v[p] += d[p] * r;
      for (size_t q = 0; q < 4; ++q) m[p][q] += d[p] * d[q];
    }
  }
  std::array<double, 4> step{};
  if (!solve(m, v, &step)) return false;
  fit->a += step[0];
  fit->b += step[1];
  fit->c += step[2];
  *w += step[3];
  return true;
}

template <class Source>
bool linear_fit(const Source& samples, size_t n, double w, Linear* fit) {
  std::array<std::array<double, 3>, 3> m{};
  std::array<double, 3> v{};
  auto y = samples.reader();
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i);
    const std::array<double, 3> d = {std::cos(w * t), std::sin(w * t), 1.0};
    const double yi = double(y.next());
    for (size_t p = 0; p < 3; ++p) {
      v[p] += d[p] * yi;
      for (size_t q = 0; q < 3; ++q) m[p][q] += d[p] * d[q];
    }
  }
  std::array<double, 3> x{};
  if (!solve(m, v, &x)) return false;
  *fit = {x[0], x[1], x[2]};
  return true;
}

// The frequency from the slope of the phase against `w0` over blocks of the signal: good to a
// small fraction of a hertz before the least-squares refinement.
template <class Source>
double phase_slope(const Source& samples, size_t n, double w0, size_t block) {
  std::vector<double> phases;
  double previous = 0;
  auto y = samples.reader();
  for (size_t start = 0; start + block <= n; start += block) {
    std::complex<double> z = 0;
    for (size_t i = start; i < start + block; ++i)
      z += double(y.next()) * std::polar(1.0, -w0 * double(i));
    double p = std::arg(z);
    if (!phases.empty()) {
      while (p - previous > std::numbers::pi) p -= 2 * std::numbers::pi;
      while (p - previous < -std::numbers::pi) p += 2 * std::numbers::pi;
    }
    phases.push_back(p);
    previous = p;
  }
  if (phases.size() < 2) return w0;
  // Least-squares line through (block index, phase).
  const double k = double(phases.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    sx += double(i);
    sy += phases[i];
    sxx += double(i) * double(i);
    sxy += double(i) * phases[i];
  }
  const double slope = (k * sxy - sx * sy) / (k * sxx - sx * sx);
  return w0 + slope / double(block);
}

// The fit over the samples `source` reads from the first loud one, `first` of the recording,
// to `end`, one past the last loud one.
template <class Source>
ToneFit fit_loud(const Source& y, size_t first, size_t end, double rate_hz, double expected_hz) {
  ToneFit result;
  if (first == end || rate_hz <= 0 || expected_hz <= 0) return result;
  const size_t n = end - first;
  if (double(n) < rate_hz / 10) return result;
  result.first = first;
  result.length = n;

  // Blocks of about ten periods: the phase moves less than a turn between blocks as long as
  // the tone is within a tenth of its frequency of the one expected.
  const double w_expected = 2 * std::numbers::pi * expected_hz / rate_hz;
  const size_t block = std::max<size_t>(16, size_t(10 * rate_hz / expected_hz));
  double w = phase_slope(y, n, w_expected, block);
  Linear fit;
  if (!linear_fit(y, n, w, &fit)) return result;
  for (int i = 0; i < 3; ++i)
    if (!refine(y, n, &w, &fit)) return result;
  const double amplitude = std::hypot(fit.a, fit.b);
  result.frequency_hz = w * rate_hz / (2 * std::numbers::pi);
  // The sine must carry most of what came back, near the frequency sent.
  double power = 0;
  {
    auto r = y.reader();
    for (size_t i = 0; i < n; ++i) {
      const double yi = double(r.next());
      power += (yi - fit.c) * (yi - fit.c);
    }
  }
  power /= double(n);
  if (amplitude * amplitude / 2 < power / 2 ||
      std::abs(result.frequency_hz - expected_hz) > expected_hz / 10)
    return result;
  result.found = true;
  result.level_dbfs = 20 * std::log10(amplitude / kFullScale);
  auto r = y.reader();
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i);
    const double model = fit.a * std::cos(w * t) + fit.b * std::sin(w * t) + fit.c;
    result.glitches += std::abs(double(r.next()) - model) > kGlitchSteps;
  }
  return result;
}

// Plain samples in memory.
struct VectorSource {
  const int32_t* first;
  struct Reader {
    const int32_t* at;
    int32_t next() { return *at++; }
  };
  Reader reader() const { return {first}; }
};

// A compact record, decoded afresh for each pass from a reader left at the first sample.
struct RecordSource {
  SampleRecord::Reader start;
  SampleRecord::Reader reader() const { return start; }
};

}  // namespace

ToneFit fit_tone(const std::vector<int32_t>& samples, double rate_hz, double expected_hz) {
  const auto loud = [](int32_t s) { return s != 0; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {};
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  return fit_loud(VectorSource{&*first}, size_t(first - samples.begin()),
                  size_t(last - samples.begin()), rate_hz, expected_hz);
}

ToneFit fit_tone(const SampleRecord& samples, double rate_hz, double expected_hz) {
  return fit_loud(RecordSource{samples.read_from(samples.first_loud())}, samples.first_loud(),
                  samples.end_loud(), rate_hz, expected_hz);
}

ToneFit fit_tone(const SampleRecord& samples, size_t begin, size_t end, double rate_hz,
                 double expected_hz) {
  end = std::min(end, samples.size());
  if (begin >= end) return {};
  // One pass finds the loud part of the range and keeps a reader at its start.
  SampleRecord::Reader at = samples.read_from(begin);
  std::optional<SampleRecord::Reader> loud_start;
  size_t first = end, last = end;
  for (size_t i = begin; i < end; ++i) {
    const SampleRecord::Reader before = at;
    if (at.next() == 0) continue;
    if (!loud_start) {
      loud_start.emplace(before);
      first = i;
    }
    last = i + 1;
  }
  if (!loud_start) return {};
  return fit_loud(RecordSource{*loud_start}, first - begin, last - begin, rate_hz, expected_hz);
}

}  // namespace kovasim

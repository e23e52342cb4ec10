// The sensor-velocity estimate: a deterministic consensus search for the
// static majority on a subsample, a gated refit on the subsample that settles
// the residual noise, then two gated least-squares passes over every valid
// point. The acceleration term is fitted with the same accumulators and kept
// only when the frame shows it (a Wald test), because a sensor that sweeps
// azimuth in time turns an unmodelled acceleration into a lateral bias,
// while a term fitted on every frame adds noise at constant speed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "motion/motion.h"
#include "motion/small_matrix.h"

namespace halvex::motion {

// The valid points with a direction, as structure-of-arrays floats: unit
// direction, radial velocity, time since the reference time (s). Sized to
// the largest frame seen; `count` are in use.
struct MotionWorkspace::Buffers {
  std::vector<float> dx, dy, dz, vr, t;
  std::vector<std::int32_t> time_ns;  // the points' own times, until the reference is known
  std::vector<std::uint32_t> sample;  // indices of the subsample
  std::vector<float> scratch;         // residual magnitudes for medians
  std::size_t count = 0;

  void reserve(std::size_t n) {
    if (dx.size() >= n) return;
    for (auto* v : {&dx, &dy, &dz, &vr, &t}) v->resize(n);
    time_ns.resize(n);
  }
};

MotionWorkspace::MotionWorkspace() : buffers_(std::make_unique<Buffers>()) {}
MotionWorkspace::~MotionWorkspace() = default;
MotionWorkspace::MotionWorkspace(MotionWorkspace&&) noexcept = default;
MotionWorkspace& MotionWorkspace::operator=(MotionWorkspace&&) noexcept = default;

namespace {

constexpr std::size_t kSampleSize = 2048;  // points of the subsample
constexpr std::size_t kScoreSize = 512;    // of those, points that score a candidate
// Candidates of the consensus search: with half the points static, the
// chance that none of them is drawn from three static points is 4e-8.
constexpr int kCandidates = 128;
constexpr int kSampleRounds = 6;
constexpr double kMadToSigma = 1.4826;      // median absolute deviation to standard deviation (normal noise)
constexpr double kMinRange = 1e-3;          // m: closer than this a point has no usable direction
constexpr double kMaxCandidateSpeed = 1e3;  // m/s: a candidate beyond is a badly conditioned triple
constexpr double kNsToS = 1e-9;
// Fewer of the points than this agreeing on one velocity is no static world.
constexpr double kMinConsensusShare = 0.1;
constexpr double kHugeVariance = 1e12;  // (m/s)²: a component the frame does not see at all

// A fixed sequence (SplitMix64): the same frame always draws the same triples.
class Draw {
 public:
  std::size_t below(std::size_t n) noexcept {
    state_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>((z ^ (z >> 31)) % n);
  }

 private:
  std::uint64_t state_ = 0x243f6a8885a308d3ull;
};

// v(t) = v + a·t, t seconds from the reference time.
struct Model {
  Vector3 v{};
  Vector3 a{};
};

// Sums of the normal equations of r = v_r + d·v + t·d·a over gated points:
// d·dᵀ weighted by 1, t and t² (upper triangles: xx xy xz yy yz zz), d·v_r
// and t·d·v_r, Σ v_r² and the count.
struct Normal {
  std::array<double, 6> m0{}, m1{}, m2{};
  std::array<double, 3> b0{}, b1{};
  double vv = 0;
  double n = 0;
};

SymMatrix<3> full3(const std::array<double, 6>& u) { return {u[0], u[1], u[2], u[1], u[3], u[4], u[2], u[4], u[5]}; }

// One gated pass: points whose residual under `model` is within `gate`.
template <typename Index>
Normal accumulate(const MotionWorkspace::Buffers& b, std::size_t n, Index index, const Model& model, double gate) {
  Normal s;
  const float* dx = b.dx.data();
  const float* dy = b.dy.data();
  const float* dz = b.dz.data();
  const float* vr = b.vr.data();
  const float* tt = b.t.data();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = index(k);
    const double x = dx[i], y = dy[i], z = dz[i], v = vr[i], t = tt[i];
    const double r =
        v + x * (model.v[0] + model.a[0] * t) + y * (model.v[1] + model.a[1] * t) + z * (model.v[2] + model.a[2] * t);
    if (!(std::fabs(r) <= gate)) continue;
    const double xx = x * x, xy = x * y, xz = x * z, yy = y * y, yz = y * z, zz = z * z;
    const double tt2 = t * t;
    s.m0[0] += xx, s.m0[1] += xy, s.m0[2] += xz, s.m0[3] += yy, s.m0[4] += yz, s.m0[5] += zz;
    s.m1[0] += t * xx, s.m1[1] += t * xy, s.m1[2] += t * xz, s.m1[3] += t * yy, s.m1[4] += t * yz, s.m1[5] += t * zz;
    s.m2[0] += tt2 * xx, s.m2[1] += tt2 * xy, s.m2[2] += tt2 * xz;
    s.m2[3] += tt2 * yy, s.m2[4] += tt2 * yz, s.m2[5] += tt2 * zz;
    s.b0[0] += x * v, s.b0[1] += y * v, s.b0[2] += z * v;
    s.b1[0] += t * x * v, s.b1[1] += t * y * v, s.b1[2] += t * z * v;
    s.vv += v * v;
    s.n += 1;
  }
  return s;
}

// A solved fit: parameters, their covariance, the residual variance.
struct Fit {
  Model model;
  bool accelerating = false;
  Matrix3 velocity_covariance{};
  Matrix3 acceleration_covariance{};
  double variance = 0;  // of the residuals, (m/s)²
  double wald = 0;      // aᵀ·Cov(a)⁻¹·a when accelerating
  bool ok = false;
};

double residual_variance(const Normal& s, const std::array<double, 6>& beta, const SymMatrix<6>& a, std::size_t p) {
  // Σ (v_r + xᵀβ)² = Σ v_r² + 2·βᵀ·Σ x·v_r + βᵀ·A·β
  const std::array<double, 6> xv{s.b0[0], s.b0[1], s.b0[2], s.b1[0], s.b1[1], s.b1[2]};
  double ss = s.vv;
  for (std::size_t i = 0; i < p; ++i) {
    ss += 2 * beta[i] * xv[i];
    for (std::size_t j = 0; j < p; ++j) ss += beta[i] * a[i * 6 + j] * beta[j];
  }
  const double dof = s.n - static_cast<double>(p);
  return dof > 0 ? std::max(ss, 0.0) / dof : 0.0;
}

// Constant velocity. Solved in the eigenbasis of Σ d·dᵀ, so that a
// direction the points do not see gets no velocity and a huge variance
// instead of an arbitrary number.
Fit solve_constant(const Normal& s) {
  Fit fit;
  if (s.n < 3) return fit;
  const SymMatrix<3> a = full3(s.m0);
  const Eigen3 e = symmetric_eigen(a);
  const double floor = std::max(e.values[2], 0.0) * 1e-12;
  std::array<double, 6> beta{};
  std::array<bool, 3> seen{};
  for (std::size_t k = 0; k < 3; ++k) {
    seen[k] = e.values[k] > floor && e.values[k] > 0;
    if (!seen[k]) continue;
    const auto& u = e.vectors[k];
    const double proj = -(u[0] * s.b0[0] + u[1] * s.b0[1] + u[2] * s.b0[2]);
    for (std::size_t i = 0; i < 3; ++i) beta[i] += u[i] * proj / e.values[k];
  }
  SymMatrix<6> a6{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) a6[i * 6 + j] = a[i * 3 + j];
  }
  fit.variance = residual_variance(s, beta, a6, 3);
  // Cov = σ²·Σ u·uᵀ/λ over the seen directions, huge along the others.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& u = e.vectors[k];
    const double scale = seen[k] ? fit.variance / e.values[k] : kHugeVariance;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) fit.velocity_covariance[i * 3 + j] += u[i] * u[j] * scale;
    }
  }
  fit.model.v = {beta[0], beta[1], beta[2]};
  fit.ok = true;
  return fit;
}

// Velocity and acceleration; fails (ok false) when the system is singular.
Fit solve_accelerating(const Normal& s) {
  Fit fit;
  if (s.n < 6) return fit;
  const SymMatrix<3> m0 = full3(s.m0), m1 = full3(s.m1), m2 = full3(s.m2);
  SymMatrix<6> a{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      a[i * 6 + j] = m0[i * 3 + j];
      a[i * 6 + j + 3] = m1[i * 3 + j];
      a[(i + 3) * 6 + j] = m1[i * 3 + j];
      a[(i + 3) * 6 + j + 3] = m2[i * 3 + j];
    }
  }
  SymMatrix<6> inverse{};
  if (!invert_spd<6>(a, inverse, 1e-10)) return fit;
  const std::array<double, 6> rhs{-s.b0[0], -s.b0[1], -s.b0[2], -s.b1[0], -s.b1[1], -s.b1[2]};
  std::array<double, 6> beta{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) beta[i] += inverse[i * 6 + j] * rhs[j];
  }
  fit.variance = residual_variance(s, beta, a, 6);
  SymMatrix<3> caa{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      fit.velocity_covariance[i * 3 + j] = fit.variance * inverse[i * 6 + j];
      caa[i * 3 + j] = fit.variance * inverse[(i + 3) * 6 + j + 3];
    }
  }
  fit.acceleration_covariance = caa;
  SymMatrix<3> caa_inverse{};
  if (fit.variance > 0 && invert_spd<3>(caa, caa_inverse)) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) fit.wald += beta[i + 3] * caa_inverse[i * 3 + j] * beta[j + 3];
    }
  } else {
    fit.wald = std::numeric_limits<double>::infinity();  // noise-free: any acceleration is real
  }
  fit.model.v = {beta[0], beta[1], beta[2]};
  fit.model.a = {beta[3], beta[4], beta[5]};
  fit.accelerating = true;
  fit.ok = true;
  return fit;
}

// The fit the options and the frame call for. Auto keeps the acceleration
// when it is significant and changes the velocity within the scan by more
// than the noise floor (a noise-free frame makes any float rounding
// "significant").
Fit solve(const Normal& s, const EstimateOptions& options, double scan_seconds) {
  if (options.acceleration != AccelerationModel::Never) {
    Fit accelerating = solve_accelerating(s);
    const Vector3& a = accelerating.model.a;
    const bool matters = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * scan_seconds > options.noise_floor;
    if (accelerating.ok && (options.acceleration == AccelerationModel::Always ||
                            (accelerating.wald > options.acceleration_significance && matters))) {
      return accelerating;
    }
  }
  return solve_constant(s);
}

double residual(const MotionWorkspace::Buffers& b, std::size_t i, const Model& m) {
  const double t = b.t[i];
  return b.vr[i] + b.dx[i] * (m.v[0] + m.a[0] * t) + b.dy[i] * (m.v[1] + m.a[1] * t) + b.dz[i] * (m.v[2] + m.a[2] * t);
}

// The median of the first `n` scratch values (reordered).
double median(std::vector<float>& scratch, std::size_t n) {
  if (n == 0) return 0;
  auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(scratch.begin(), mid, scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return *mid;
}

// Robust residual scale over the subsample: median |r| of the points within
// `gate` (all when gate is infinite).
double sample_sigma(MotionWorkspace::Buffers& b, const Model& m, double gate) {
  std::size_t n = 0;
  for (const std::uint32_t i : b.sample) {
    const double r = std::fabs(residual(b, i, m));
    if (r <= gate) b.scratch[n++] = static_cast<float>(r);
  }
  return kMadToSigma * median(b.scratch, n);
}

// The candidate velocity through three points (d_k·v = -v_r,k), if the
// three directions span space well enough.
bool through_three(const MotionWorkspace::Buffers& b, std::size_t i, std::size_t j, std::size_t k, Vector3& v) {
  const double a[3][3] = {{b.dx[i], b.dy[i], b.dz[i]}, {b.dx[j], b.dy[j], b.dz[j]}, {b.dx[k], b.dy[k], b.dz[k]}};
  const double r[3] = {-b.vr[i], -b.vr[j], -b.vr[k]};
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  if (!(std::fabs(det) > 1e-9)) return false;
  for (int c = 0; c < 3; ++c) {  // Cramer's rule, column c replaced by r
    double m[3][3];
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) m[row][col] = col == c ? r[row] : a[row][col];
    }
    v[c] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
           det;
  }
  return std::fabs(v[0]) < kMaxCandidateSpeed && std::fabs(v[1]) < kMaxCandidateSpeed &&
         std::fabs(v[2]) < kMaxCandidateSpeed;
}

// The consensus search: of the candidates through random triples of the
// subsample, the one with the lowest truncated squared residual over the
// scoring points (MSAC), refitted on the points it explains.
struct Consensus {
  Model model;
  double share = 0;  // of the subsample within the threshold of the model
};

Consensus find_static_majority(const MotionWorkspace::Buffers& b, double threshold) {
  const std::size_t m = b.sample.size();
  const std::size_t scoring = std::min(kScoreSize, m);
  const double tau2 = threshold * threshold;
  Draw draw;
  Model best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int c = 0; c < kCandidates; ++c) {
    const std::size_t i = draw.below(m), j = draw.below(m), k = draw.below(m);
    Model candidate;
    if (i == j || j == k || i == k) continue;
    if (!through_three(b, b.sample[i], b.sample[j], b.sample[k], candidate.v)) continue;
    double cost = 0;
    for (std::size_t s = 0; s < scoring && cost < best_cost; ++s) {
      const double r = residual(b, b.sample[s * m / scoring], candidate);
      cost += std::min(r * r, tau2);
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = candidate;
    }
  }
  // No usable triple (too few points, or every direction alike): start from
  // the plain least squares of the subsample.
  const double gate =
      best_cost < std::numeric_limits<double>::infinity() ? threshold : std::numeric_limits<double>::infinity();
  const Normal s = accumulate(
      b, m, [&](std::size_t k) { return b.sample[k]; }, best, gate);
  const Fit fit = solve_constant(s);
  Consensus out{fit.ok ? fit.model : best};
  std::size_t agree = 0;
  for (const std::uint32_t i : b.sample) agree += std::fabs(residual(b, i, out.model)) <= threshold;
  out.share = static_cast<double>(agree) / static_cast<double>(m);
  return out;
}

Status check_options(const EstimateOptions& o) {
  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0; };
  struct Check {
    const char* name;
    double value;
    bool ok;
    const char* rule;
  };
  const Check checks[] = {
      {"acceleration_significance", o.acceleration_significance, non_negative(o.acceleration_significance),
       "a finite number >= 0"},
      {"max_velocity_sigma", o.max_velocity_sigma, positive(o.max_velocity_sigma), "a finite number > 0"},
      {"min_direction_spread", o.min_direction_spread, non_negative(o.min_direction_spread), "a finite number >= 0"},
      {"consensus_threshold", o.consensus_threshold, positive(o.consensus_threshold), "a finite number > 0"},
      {"static_sigmas", o.static_sigmas, positive(o.static_sigmas), "a finite number > 0"},
      {"noise_floor", o.noise_floor, non_negative(o.noise_floor), "a finite number >= 0"},
  };
  for (const Check& c : checks) {
    if (!c.ok) return Error::format("option {} must be {}, not {}", c.name, c.rule, c.value);
  }
  if (o.acceleration != AccelerationModel::Auto && o.acceleration != AccelerationModel::Never &&
      o.acceleration != AccelerationModel::Always) {
    return Error::format("option acceleration has no value {}", static_cast<int>(o.acceleration));
  }
  return success();
}

// The least certain direction of the covariance and its standard deviation.
std::pair<Vector3, double> weakest(const Matrix3& covariance) {
  const Eigen3 e = symmetric_eigen(covariance);
  return {e.vectors[2], std::sqrt(std::max(e.values[2], 0.0))};
}

}  // namespace

Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options, MotionWorkspace& workspace) {
  if (Status checked = check_options(options); !checked) return std::move(checked).error();
  if (!points.layout().fits()) {
    return Error::format("the point layout puts a field outside the record's {} bytes", points.layout().stride);
  }
  if (points.empty()) return Error("the frame has no points");

  // Gather the valid points with a direction.
  MotionWorkspace::Buffers& b = workspace.buffers();
  b.reserve(points.size());
  std::size_t valid = 0;
  std::size_t n = 0;
  std::int32_t t_min = std::numeric_limits<std::int32_t>::max();
  std::int32_t t_max = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!points.valid(i)) continue;
    const float x = points.x(i), y = points.y(i), z = points.z(i), v = points.radial_velocity(i);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(v)) {
      const char* field = !std::isfinite(x)   ? "x"
                          : !std::isfinite(y) ? "y"
                          : !std::isfinite(z) ? "z"
                                              : "radial velocity";
      return Error::format("valid point {} has a non-finite {}", i, field);
    }
    ++valid;
    const double range = std::sqrt(double{x} * x + double{y} * y + double{z} * z);
    if (range < kMinRange) continue;
    const std::int32_t t = points.time_ns(i);
    t_min = std::min(t_min, t);
    t_max = std::max(t_max, t);
    b.dx[n] = static_cast<float>(x / range);
    b.dy[n] = static_cast<float>(y / range);
    b.dz[n] = static_cast<float>(z / range);
    b.vr[n] = v;
    b.time_ns[n] = t;
    ++n;
  }
  if (valid == 0) return Error::format("none of the frame's {} points is valid", points.size());
  b.count = n;

  MotionEstimate out;
  out.frame_time_ns = frame_time_ns;
  out.valid_count = valid;
  out.reference_offset_ns = options.reference_offset_ns
                                ? *options.reference_offset_ns
                                : (n > 0 ? std::int64_t{t_min} + (std::int64_t{t_max} - t_min) / 2 : 0);
  if (n < 3) {  // nothing to fit
    out.covariance = {std::numeric_limits<double>::infinity(), 0, 0, 0,
                      std::numeric_limits<double>::infinity(), 0, 0, 0,
                      std::numeric_limits<double>::infinity()};
    out.degeneracy = Degeneracy::TooFewPoints;
    out.weak_direction = {1, 0, 0};
    return out;
  }
  const double scan_seconds = static_cast<double>(std::int64_t{t_max} - t_min) * kNsToS;
  for (std::size_t i = 0; i < n; ++i) {
    b.t[i] = static_cast<float>(static_cast<double>(b.time_ns[i] - out.reference_offset_ns) * kNsToS);
  }

  // The subsample: evenly spread over the scan, so that it sees every part
  // of the sweep (and its time span).
  const std::size_t m = std::min(kSampleSize, n);
  b.sample.resize(m);
  for (std::size_t k = 0; k < m; ++k) b.sample[k] = static_cast<std::uint32_t>(k * n / m);
  if (b.scratch.size() < m) b.scratch.resize(m);

  const Consensus consensus = find_static_majority(b, options.consensus_threshold);
  Model model = consensus.model;
  double sigma = sample_sigma(b, model, std::numeric_limits<double>::infinity());
  for (int round = 0; round < kSampleRounds; ++round) {
    const double gate = options.static_sigmas * std::max(sigma, options.noise_floor);
    const Normal s = accumulate(
        b, m, [&](std::size_t k) { return b.sample[k]; }, model, gate);
    const Fit fit = solve(s, options, scan_seconds);
    if (!fit.ok) break;
    model = fit.model;
    sigma = sample_sigma(b, model, gate);
  }

  // Every point, twice: the first pass settles the model and the noise on
  // all the data, the second gives the estimate and its uncertainty.
  Fit fit;
  Normal s;
  for (int pass = 0; pass < 2; ++pass) {
    const double gate = options.static_sigmas * std::max(sigma, options.noise_floor);
    s = accumulate(
        b, n, [](std::size_t k) { return k; }, model, gate);
    const Fit next = solve(s, options, scan_seconds);
    if (!next.ok) break;
    fit = next;
    model = fit.model;
    sigma = std::sqrt(fit.variance);
  }
  if (!fit.ok) {  // fewer than three points agree on anything
    fit = solve_constant(accumulate(
        b, n, [](std::size_t k) { return k; }, model, std::numeric_limits<double>::infinity()));
    s.n = 0;
  }

  out.velocity = fit.model.v;
  out.covariance = fit.velocity_covariance;
  if (fit.accelerating) {
    out.acceleration = fit.model.a;
    out.acceleration_covariance = fit.acceleration_covariance;
  }
  out.static_count = static_cast<std::size_t>(s.n);
  out.residual_rms = std::sqrt(fit.variance);

  const auto [direction, sigma_max] = weakest(out.covariance);
  out.weak_direction = direction;
  const double spread = s.n > 0 ? symmetric_eigen(full3(s.m0)).values[0] / s.n : 0.0;
  if (valid < options.min_valid_points || n < 3) {
    out.degeneracy = Degeneracy::TooFewPoints;
  } else if (consensus.share < kMinConsensusShare || out.static_count * 10 < n) {
    out.degeneracy = Degeneracy::NoConsensus;
  } else if (!(sigma_max <= options.max_velocity_sigma) || spread < options.min_direction_spread) {
    out.degeneracy = Degeneracy::WeakGeometry;
  }
  return out;
}

Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options) {
  MotionWorkspace workspace;
  return estimate_motion(points, frame_time_ns, options, workspace);
}

}  // namespace halvex::motion

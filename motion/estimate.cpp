// The sensor-velocity estimate: a deterministic consensus search for the
// static majority on a subsample, gated refits on the subsample that settle
// the residual noise and whether the velocity changes within the scan, then
// one gated least-squares pass over every valid point. The acceleration term
// is kept only when the frame shows it (a Wald test), because a sensor that
// sweeps azimuth in time turns an unmodelled acceleration into a lateral
// bias, while a term fitted on every frame adds noise at constant speed.
//
// Every fit is a Gauss-Newton step from the current model: the sums are of
// residuals, which are small, so single-precision lanes (summed into doubles
// every few hundred points) lose nothing that matters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "motion/frame_information.h"
#include "motion/motion.h"
#include "motion/moving_rule.h"
#include "motion/small_matrix.h"

namespace halvex::motion {

// Points as structure-of-arrays floats: unit direction, radial velocity,
// time since the reference time (s). Sized to the largest frame seen.
struct Columns {
  std::vector<float> dx, dy, dz, vr, t;

  void reserve(std::size_t n) {
    if (dx.size() >= n) return;
    for (auto* v : {&dx, &dy, &dz, &vr, &t}) v->resize(n);
  }
};

struct MotionWorkspace::Buffers {
  Columns all;                        // the valid points with a direction
  std::size_t count = 0;              // of them
  std::vector<float> range;           // their range
  std::vector<std::uint32_t> index;   // their index in the frame
  std::vector<std::int32_t> time_ns;  // their own times, until the reference is known
  Columns sample;                     // an even subsample of them
  Columns score;                      // the part of the subsample that scores candidates
  std::vector<float> scratch;         // residual magnitudes for a median
};

MotionWorkspace::MotionWorkspace() : buffers_(std::make_unique<Buffers>()) {}
MotionWorkspace::~MotionWorkspace() = default;
MotionWorkspace::MotionWorkspace(MotionWorkspace&&) noexcept = default;
MotionWorkspace& MotionWorkspace::operator=(MotionWorkspace&&) noexcept = default;

namespace {

constexpr std::size_t kSampleSize = 2048;  // points of the subsample
constexpr std::size_t kScoreSize = 256;    // of those, points that score a candidate
// Candidates of the consensus search, at most: with half the points
// static, the chance that none of them is drawn from three static points
// is 4e-8. Fewer when the best consensus so far is larger (see
// find_static_majority).
constexpr int kCandidates = 128;
constexpr int kMinCandidates = 16;
constexpr int kSampleRounds = 4;
constexpr double kMadToSigma = 1.4826;      // median absolute deviation to standard deviation (normal noise)
constexpr double kMaxCandidateSpeed = 1e3;  // m/s: a candidate beyond is a badly conditioned triple
constexpr double kNsToS = 1e-9;
// Fewer of the subsample than this agreeing on one velocity is no static world.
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

// Sums over the gated points of the residuals r = v_r + d·v + t·d·a of the
// model they were taken at: d·dᵀ weighted by 1, t and t² (upper triangles:
// xx xy xz yy yz zz), d·r and t·d·r, Σ r² and the count.
struct Normal {
  std::array<double, 6> m0{}, m1{}, m2{};
  std::array<double, 3> g0{}, g1{};
  double rr = 0;
  double n = 0;
};

SymMatrix<3> full3(const std::array<double, 6>& u) { return {u[0], u[1], u[2], u[1], u[3], u[4], u[2], u[4], u[5]}; }

// Four points at a time in the compiler's generic vectors (one SSE register
// each); a comparison gives -1 in a lane where it holds.
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kFlushPoints = 512;  // lanes summed into doubles this often

Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Floats splat(double value) {
  const auto f = static_cast<float>(value);
  return Floats{f, f, f, f};
}

template <bool kAccelerating>
struct Lanes {
  static constexpr std::size_t kSums = kAccelerating ? 26 : 11;
  Floats s[kSums] = {};

  [[gnu::always_inline]] void add(Floats x, Floats y, Floats z, Floats r, Floats t, Floats w) {
    const Floats wx = w * x, wy = w * y, wz = w * z;
    const Floats p[6] = {wx * x, wx * y, wx * z, wy * y, wy * z, wz * z};
    const Floats g[3] = {wx * r, wy * r, wz * r};
    for (int k = 0; k < 6; ++k) s[k] += p[k];
    for (int k = 0; k < 3; ++k) s[6 + k] += g[k];
    s[9] += w * r * r;
    s[10] += w;
    if constexpr (kAccelerating) {
      const Floats t2 = t * t;
      for (int k = 0; k < 6; ++k) s[11 + k] += t * p[k];
      for (int k = 0; k < 6; ++k) s[17 + k] += t2 * p[k];
      for (int k = 0; k < 3; ++k) s[23 + k] += t * g[k];
    }
  }

  void flush(Normal& out) {
    auto total = [](const Floats& v) { return double{v[0]} + double{v[1]} + double{v[2]} + double{v[3]}; };
    for (int k = 0; k < 6; ++k) out.m0[k] += total(s[k]);
    for (int k = 0; k < 3; ++k) out.g0[k] += total(s[6 + k]);
    out.rr += total(s[9]);
    out.n += total(s[10]);
    if constexpr (kAccelerating) {
      for (int k = 0; k < 6; ++k) out.m1[k] += total(s[11 + k]);
      for (int k = 0; k < 6; ++k) out.m2[k] += total(s[17 + k]);
      for (int k = 0; k < 3; ++k) out.g1[k] += total(s[23 + k]);
    }
    for (Floats& v : s) v = Floats{};
  }
};

// One gated pass over `n` points: those whose residual under `model` is
// within `gate`. Without `kAccelerating` only the constant-velocity sums.
template <bool kAccelerating>
Normal accumulate(const Columns& c, std::size_t n, const Model& model, double gate) {
  const Floats vx = splat(model.v[0]), vy = splat(model.v[1]), vz = splat(model.v[2]);
  const Floats ax = splat(model.a[0]), ay = splat(model.a[1]), az = splat(model.a[2]);
  const Floats g = splat(gate);
  const Floats one = splat(1.0);
  Normal out;
  Lanes<kAccelerating> lanes;
  auto block = [&](const float* x_, const float* y_, const float* z_, const float* v_, const float* t_, Floats live)
      __attribute__((always_inline)) {
    const Floats x = load(x_), y = load(y_), z = load(z_), t = load(t_);
    Floats r = load(v_) + x * vx + y * vy + z * vz;
    if constexpr (kAccelerating) r += t * (x * ax + y * ay + z * az);
    const Ints inside = (r <= g) & (r >= -g);
    const Floats w = reinterpret_cast<Floats>(inside & reinterpret_cast<Ints>(live));
    lanes.add(x, y, z, r, t, w);
  };
  const std::size_t whole = n - n % kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    block(&c.dx[i], &c.dy[i], &c.dz[i], &c.vr[i], &c.t[i], one);
    if ((i + kLanes) % kFlushPoints == 0) lanes.flush(out);
  }
  if (whole < n) {  // the last points, padded with lanes that count for nothing
    float tail[5][kLanes] = {};
    Floats live{};
    for (std::size_t k = 0; k < n - whole; ++k) {
      tail[0][k] = c.dx[whole + k], tail[1][k] = c.dy[whole + k], tail[2][k] = c.dz[whole + k];
      tail[3][k] = c.vr[whole + k], tail[4][k] = c.t[whole + k];
      live[k] = 1.0f;
    }
    block(tail[0], tail[1], tail[2], tail[3], tail[4], live);
  }
  lanes.flush(out);
  return out;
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

// Σ (r + xᵀδ)² = Σ r² + 2·δᵀ·Σ x·r + δᵀ·A·δ over p parameters.
double residual_variance(double rr, double n, const double* g, const double* a, const double* delta, std::size_t p) {
  double ss = rr;
  for (std::size_t i = 0; i < p; ++i) {
    ss += 2 * delta[i] * g[i];
    for (std::size_t j = 0; j < p; ++j) ss += delta[i] * a[i * p + j] * delta[j];
  }
  const double dof = n - static_cast<double>(p);
  return dof > 0 ? std::max(ss, 0.0) / dof : 0.0;
}

// Constant velocity, from sums taken at `at` (whose acceleration is dropped).
// Solved in the eigenbasis of Σ d·dᵀ, so that a direction the points do not
// see gets no velocity and a huge variance instead of an arbitrary number.
Fit solve_constant(const Normal& s, const Model& at) {
  Fit fit;
  if (s.n < 3) return fit;
  // The residuals without the model's acceleration: r - t·d·a.
  const SymMatrix<3> m1 = full3(s.m1), m2 = full3(s.m2);
  std::array<double, 3> g = s.g0;
  double rr = s.rr;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      g[i] -= m1[i * 3 + j] * at.a[j];
      rr += at.a[i] * m2[i * 3 + j] * at.a[j];
    }
    rr -= 2 * at.a[i] * s.g1[i];
  }
  const SymMatrix<3> a = full3(s.m0);
  const Eigen3 e = symmetric_eigen(a);
  const double floor = std::max(e.values[2], 0.0) * 1e-12;
  std::array<double, 3> delta{};
  std::array<bool, 3> seen{};
  for (std::size_t k = 0; k < 3; ++k) {
    seen[k] = e.values[k] > floor && e.values[k] > 0;
    if (!seen[k]) continue;
    const auto& u = e.vectors[k];
    const double proj = -(u[0] * g[0] + u[1] * g[1] + u[2] * g[2]);
    for (std::size_t i = 0; i < 3; ++i) delta[i] += u[i] * proj / e.values[k];
  }
  fit.variance = residual_variance(rr, s.n, g.data(), a.data(), delta.data(), 3);
  // Cov = σ²·Σ u·uᵀ/λ over the seen directions, huge along the others.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& u = e.vectors[k];
    const double scale = seen[k] ? fit.variance / e.values[k] : kHugeVariance;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) fit.velocity_covariance[i * 3 + j] += u[i] * u[j] * scale;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) fit.model.v[i] = at.v[i] + delta[i];
  fit.ok = true;
  return fit;
}

// Velocity and acceleration; fails (ok false) when the system is singular.
Fit solve_accelerating(const Normal& s, const Model& at) {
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
  const std::array<double, 6> g{s.g0[0], s.g0[1], s.g0[2], s.g1[0], s.g1[1], s.g1[2]};
  std::array<double, 6> delta{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) delta[i] -= inverse[i * 6 + j] * g[j];
  }
  fit.variance = residual_variance(s.rr, s.n, g.data(), a.data(), delta.data(), 6);
  SymMatrix<3> caa{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      fit.velocity_covariance[i * 3 + j] = fit.variance * inverse[i * 6 + j];
      caa[i * 3 + j] = fit.variance * inverse[(i + 3) * 6 + j + 3];
    }
  }
  fit.acceleration_covariance = caa;
  for (std::size_t i = 0; i < 3; ++i) {
    fit.model.v[i] = at.v[i] + delta[i];
    fit.model.a[i] = at.a[i] + delta[i + 3];
  }
  SymMatrix<3> caa_inverse{};
  if (fit.variance > 0 && invert_spd<3>(caa, caa_inverse)) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) fit.wald += fit.model.a[i] * caa_inverse[i * 3 + j] * fit.model.a[j];
    }
  } else {
    fit.wald = std::numeric_limits<double>::infinity();  // noise-free: any acceleration is real
  }
  fit.accelerating = true;
  fit.ok = true;
  return fit;
}

// The fit the options and the frame call for. Auto keeps the acceleration
// when it is significant and changes the velocity within the scan by more
// than the noise floor (a noise-free frame makes any float rounding
// "significant").
Fit solve(const Normal& s, const Model& at, bool with_acceleration, const EstimateOptions& options,
          double scan_seconds) {
  if (with_acceleration) {
    Fit accelerating = solve_accelerating(s, at);
    const Vector3& a = accelerating.model.a;
    const bool matters = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) * scan_seconds > options.noise_floor;
    if (accelerating.ok && (options.acceleration == AccelerationModel::Always ||
                            (accelerating.wald > options.acceleration_significance && matters))) {
      return accelerating;
    }
  }
  return solve_constant(s, at);
}

double residual(const Columns& c, std::size_t i, const Model& m) {
  const double t = c.t[i];
  return c.vr[i] + c.dx[i] * (m.v[0] + m.a[0] * t) + c.dy[i] * (m.v[1] + m.a[1] * t) + c.dz[i] * (m.v[2] + m.a[2] * t);
}

// Robust residual scale of the first `m` sample points: the median |r|.
double median_sigma(const Columns& c, std::size_t m, const Model& model, std::vector<float>& scratch) {
  if (m == 0) return 0;
  for (std::size_t i = 0; i < m; ++i) scratch[i] = static_cast<float>(std::fabs(residual(c, i, model)));
  auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(m / 2);
  std::nth_element(scratch.begin(), mid, scratch.begin() + static_cast<std::ptrdiff_t>(m));
  return kMadToSigma * *mid;
}

// The candidate velocity through three points (d_k·v = -v_r,k), if the
// three directions span space well enough.
bool through_three(const Columns& c, std::size_t i, std::size_t j, std::size_t k, Vector3& v) {
  const double a[3][3] = {{c.dx[i], c.dy[i], c.dz[i]}, {c.dx[j], c.dy[j], c.dz[j]}, {c.dx[k], c.dy[k], c.dz[k]}};
  const double r[3] = {-c.vr[i], -c.vr[j], -c.vr[k]};
  auto det3 = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double det = det3(a);
  if (!(std::fabs(det) > 1e-9)) return false;
  for (int col = 0; col < 3; ++col) {  // Cramer's rule: column `col` replaced by r
    double m[3][3];
    for (int row = 0; row < 3; ++row) {
      for (int q = 0; q < 3; ++q) m[row][q] = q == col ? r[row] : a[row][q];
    }
    v[col] = det3(m) / det;
  }
  return std::fabs(v[0]) < kMaxCandidateSpeed && std::fabs(v[1]) < kMaxCandidateSpeed &&
         std::fabs(v[2]) < kMaxCandidateSpeed;
}

struct Consensus {
  Model model;
  double share = 0;  // of the subsample within the threshold of the model
};

// The consensus search: of the candidates through random triples of the
// subsample, the one with the lowest truncated squared residual over the
// scoring points (MSAC), refitted on the points it explains.
Consensus find_static_majority(const Columns& c, std::size_t m, double threshold, Columns& score) {
  // The scoring points, contiguous and padded to whole lanes with points
  // whose residual is always the threshold (they add the same to every cost).
  const std::size_t scoring = std::min(kScoreSize, m);
  const std::size_t padded = (scoring + kLanes - 1) / kLanes * kLanes;
  score.reserve(padded);
  for (std::size_t s = 0; s < padded; ++s) {
    const std::size_t i = s < scoring ? s * m / scoring : 0;
    score.dx[s] = s < scoring ? c.dx[i] : 0.0f, score.dy[s] = s < scoring ? c.dy[i] : 0.0f;
    score.dz[s] = s < scoring ? c.dz[i] : 0.0f, score.t[s] = 0.0f;
    score.vr[s] = s < scoring ? c.vr[i] : static_cast<float>(threshold);
  }
  const Floats tau2 = splat(threshold * threshold);
  auto cost_of = [&](const Vector3& v, float give_up) {
    const Floats vx = splat(v[0]), vy = splat(v[1]), vz = splat(v[2]);
    Floats sum{};
    for (std::size_t s = 0; s < padded; s += kLanes) {
      const Floats r = load(&score.vr[s]) + load(&score.dx[s]) * vx + load(&score.dy[s]) * vy + load(&score.dz[s]) * vz;
      const Floats r2 = r * r;
      sum += r2 < tau2 ? r2 : tau2;
      if (s % 64 == 0 && sum[0] + sum[1] + sum[2] + sum[3] >= give_up) break;
    }
    return sum[0] + sum[1] + sum[2] + sum[3];
  };

  // Candidates until the chance that every triple so far held a point off
  // the best consensus is below 1e-9, at most kCandidates.
  Draw draw;
  Model best;
  float best_cost = std::numeric_limits<float>::infinity();
  int needed = kCandidates;
  for (int k = 0; k < needed; ++k) {
    const std::size_t i = draw.below(m), j = draw.below(m), l = draw.below(m);
    Model candidate;
    if (i == j || j == l || i == l || !through_three(c, i, j, l, candidate.v)) continue;
    const float cost = cost_of(candidate.v, best_cost);
    if (!(cost < best_cost)) continue;
    best_cost = cost;
    best = candidate;
    std::size_t agree = 0;
    for (std::size_t s = 0; s < scoring; ++s) agree += std::fabs(residual(score, s, candidate)) <= threshold;
    const double w = static_cast<double>(agree) / static_cast<double>(scoring);
    const double miss = 1 - w * w * w;
    if (miss <= 0) {
      needed = std::min(needed, k + 1);
    } else if (miss < 1) {
      needed = std::min(needed, std::max(kMinCandidates, static_cast<int>(std::ceil(std::log(1e-9) / std::log(miss)))));
    }
  }
  // No usable triple (too few points, or every direction alike): start from
  // the plain least squares of the subsample.
  const double gate =
      best_cost < std::numeric_limits<float>::infinity() ? threshold : std::numeric_limits<double>::infinity();
  const Fit fit = solve_constant(accumulate<false>(c, m, best, gate), best);
  Consensus out{fit.ok ? fit.model : best};
  std::size_t agree = 0;
  for (std::size_t i = 0; i < m; ++i) agree += std::fabs(residual(c, i, out.model)) <= threshold;
  out.share = static_cast<double>(agree) / static_cast<double>(m);
  return out;
}

}  // namespace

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

namespace {

// The least certain direction of the covariance and its standard deviation.
std::pair<Vector3, double> weakest(const Matrix3& covariance) {
  const Eigen3 e = symmetric_eigen(covariance);
  return {e.vectors[2], std::sqrt(std::max(e.values[2], 0.0))};
}

}  // namespace

namespace detail {

Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options, MotionWorkspace& workspace,
                                       FrameInformation* information) {
  if (information != nullptr) *information = {};
  if (Status checked = check_options(options); !checked) return std::move(checked).error();
  if (!points.layout().fits()) {
    return Error::format("the point layout puts a field outside the record's {} bytes", points.layout().stride);
  }
  if (points.empty()) return Error("the frame has no points");

  // Gather the valid points with a direction.
  MotionWorkspace::Buffers& b = workspace.buffers();
  Columns& all = b.all;
  all.reserve(points.size());
  if (b.time_ns.size() < points.size()) {
    b.time_ns.resize(points.size());
    b.range.resize(points.size());
    b.index.resize(points.size());
  }
  std::size_t valid = 0;
  std::size_t n = 0;
  std::int32_t t_min = std::numeric_limits<std::int32_t>::max();
  std::int32_t t_max = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < points.size(); ++i) {
    __builtin_prefetch(points.record(std::min(i + detail::kPrefetchAhead, points.size() - 1)));
    if (!points.valid(i)) continue;
    const float x = points.x(i), y = points.y(i), z = points.z(i), v = points.radial_velocity(i);
    ++valid;
    const float range = std::sqrt(x * x + y * y + z * z);
    if (!detail::usable(range, v)) {  // a NaN or an infinity lands here too
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(v)) {
        const char* field = !std::isfinite(x)   ? "x"
                            : !std::isfinite(y) ? "y"
                            : !std::isfinite(z) ? "z"
                                                : "radial velocity";
        return Error::format("valid point {} has a non-finite {}", i, field);
      }
      continue;
    }
    const float inverse = 1.0f / range;
    const std::int32_t t = points.time_ns(i);
    t_min = std::min(t_min, t);
    t_max = std::max(t_max, t);
    all.dx[n] = x * inverse;
    all.dy[n] = y * inverse;
    all.dz[n] = z * inverse;
    all.vr[n] = v;
    b.time_ns[n] = t;
    b.range[n] = range;
    b.index[n] = static_cast<std::uint32_t>(i);
    ++n;
  }
  b.count = n;
  if (valid == 0) return Error::format("none of the frame's {} points is valid", points.size());

  MotionEstimate out;
  out.frame_time_ns = frame_time_ns;
  out.valid_count = valid;
  out.reference_offset_ns = options.reference_offset_ns
                                ? *options.reference_offset_ns
                                : (n > 0 ? std::int64_t{t_min} + (std::int64_t{t_max} - t_min) / 2 : 0);
  if (n < 3) {  // nothing to fit
    constexpr double kInf = std::numeric_limits<double>::infinity();
    out.covariance = {kInf, 0, 0, 0, kInf, 0, 0, 0, kInf};
    out.degeneracy = Degeneracy::TooFewPoints;
    out.weak_direction = {1, 0, 0};
    return out;
  }
  const double scan_seconds = static_cast<double>(std::int64_t{t_max} - t_min) * kNsToS;
  for (std::size_t i = 0; i < n; ++i) {
    all.t[i] = static_cast<float>(static_cast<double>(b.time_ns[i] - out.reference_offset_ns) * kNsToS);
  }

  // The subsample: evenly spread over the scan, so that it sees every part
  // of the sweep (and its time span).
  const std::size_t m = std::min(kSampleSize, n);
  b.sample.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = k * n / m;
    b.sample.dx[k] = all.dx[i], b.sample.dy[k] = all.dy[i], b.sample.dz[k] = all.dz[i];
    b.sample.vr[k] = all.vr[i], b.sample.t[k] = all.t[i];
  }
  if (b.scratch.size() < m) b.scratch.resize(m);

  const Consensus consensus = find_static_majority(b.sample, m, options.consensus_threshold, b.score);
  Model model = consensus.model;
  double sigma = median_sigma(b.sample, m, model, b.scratch);
  const bool may_accelerate = options.acceleration != AccelerationModel::Never;
  for (int round = 0; round < kSampleRounds; ++round) {
    const double gate = options.static_sigmas * std::max(sigma, options.noise_floor);
    const Normal s =
        may_accelerate ? accumulate<true>(b.sample, m, model, gate) : accumulate<false>(b.sample, m, model, gate);
    const Fit fit = solve(s, model, may_accelerate, options, scan_seconds);
    if (!fit.ok) break;
    model = fit.model;
    sigma = std::sqrt(fit.variance);
  }

  // Every point once, gated by the subsample's model and noise. The
  // acceleration is decided again on all of them: the subsample alone sees
  // a moderate one only faintly.
  // The tracker needs the acceleration sums whatever this frame decides.
  const double gate = options.static_sigmas * std::max(sigma, options.noise_floor);
  const bool full_sums = may_accelerate || information != nullptr;
  Normal s = full_sums ? accumulate<true>(all, n, model, gate) : accumulate<false>(all, n, model, gate);
  Fit fit = solve(s, model, may_accelerate, options, scan_seconds);
  if (fit.ok && information != nullptr) {
    // Σ J·Jᵀ/σ² and Σ J·(J·θ − r)/σ² at θ = the model the sums were taken
    // at: the least-squares information about (v, a) at the reference time,
    // exact for a linear model whatever point it was taken at.
    const double variance = std::max(fit.variance, options.noise_floor * options.noise_floor);
    const SymMatrix<3> m0 = full3(s.m0), m1 = full3(s.m1), m2 = full3(s.m2);
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        information->matrix[i * 6 + j] = m0[i * 3 + j] / variance;
        information->matrix[i * 6 + j + 3] = m1[i * 3 + j] / variance;
        information->matrix[(i + 3) * 6 + j] = m1[i * 3 + j] / variance;
        information->matrix[(i + 3) * 6 + j + 3] = m2[i * 3 + j] / variance;
      }
    }
    const std::array<double, 6> theta{model.v[0], model.v[1], model.v[2], model.a[0], model.a[1], model.a[2]};
    const std::array<double, 6> g{s.g0[0], s.g0[1], s.g0[2], s.g1[0], s.g1[1], s.g1[2]};
    for (std::size_t i = 0; i < 6; ++i) {
      double sum = -g[i] / variance;
      for (std::size_t j = 0; j < 6; ++j) sum += information->matrix[i * 6 + j] * theta[j];
      information->vector[i] = sum;
    }
    information->variance = variance;
    information->ok = true;
  }
  if (!fit.ok) {  // fewer than three points agree on anything
    model.a = {};
    s = accumulate<false>(all, n, model, std::numeric_limits<double>::infinity());
    fit = solve_constant(s, model);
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

  // Sums of extreme (if usable) values can still leave nothing finite:
  // then there is no answer, and it says so.
  bool finite = std::isfinite(out.residual_rms);
  for (double x : out.velocity) finite = finite && std::isfinite(x);
  for (double x : out.covariance) finite = finite && std::isfinite(x);
  if (out.acceleration) {
    for (double x : *out.acceleration) finite = finite && std::isfinite(x);
  }
  if (!finite) {
    if (information != nullptr) *information = {};
    out.velocity = {};
    out.covariance = {kHugeVariance, 0, 0, 0, kHugeVariance, 0, 0, 0, kHugeVariance};
    out.acceleration.reset();
    out.acceleration_covariance = {};
    out.residual_rms = 0;
    out.static_count = 0;
    out.degeneracy = Degeneracy::NoConsensus;
    return out;
  }

  const auto [direction, sigma_max] = weakest(out.covariance);
  out.weak_direction = direction;
  const double spread = s.n > 0 ? symmetric_eigen(full3(s.m0)).values[0] / s.n : 0.0;
  if (valid < options.min_valid_points) {
    out.degeneracy = Degeneracy::TooFewPoints;
  } else if (consensus.share < kMinConsensusShare || out.static_count * 10 < n) {
    out.degeneracy = Degeneracy::NoConsensus;
  } else if (!(sigma_max <= options.max_velocity_sigma) || spread < options.min_direction_spread) {
    out.degeneracy = Degeneracy::WeakGeometry;
  }
  return out;
}

}  // namespace detail

Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options, MotionWorkspace& workspace) {
  return detail::estimate_motion(points, frame_time_ns, options, workspace, nullptr);
}

Result<MotionEstimate> estimate_motion(const PointView& points, std::int64_t frame_time_ns,
                                       const EstimateOptions& options) {
  MotionWorkspace workspace;
  return estimate_motion(points, frame_time_ns, options, workspace);
}

Result<MarkedEstimate> estimate_and_mark(const PointView& points, std::int64_t frame_time_ns, std::span<bool> moving,
                                         MotionWorkspace& workspace, const EstimateOptions& options,
                                         const MovingOptions& moving_options) {
  if (moving.size() != points.size()) {
    return Error::format("the mask has {} entries for {} points", moving.size(), points.size());
  }
  if (Status checked = detail::check_moving_options(moving_options); !checked) return std::move(checked).error();
  auto estimate = estimate_motion(points, frame_time_ns, options, workspace);
  if (!estimate) return std::move(estimate).error();
  MarkedEstimate out{*estimate};

  // The gathered points, four at a time; the rest are not moving.
  std::fill(moving.begin(), moving.end(), false);
  const detail::MovingRule rule(out.estimate, moving_options);
  const MotionWorkspace::Buffers& b = workspace.buffers();
  const Columns& c = b.all;
  const std::size_t n = b.count;
  auto lanes = [&](const float* dx_, const float* dy_, const float* dz_, const float* vr_, const float* t_,
                   const float* range_, const std::uint32_t* index, std::size_t live) __attribute__((always_inline)) {
    const Floats dx = load(dx_), dy = load(dy_), dz = load(dz_);
    const Ints m = rule.moving(dx, dy, dz, load(range_), rule.residual(dx, dy, dz, load(vr_), load(t_)));
    for (std::size_t k = 0; k < live; ++k) {
      if (m[k] == 0) continue;
      moving[index[k]] = true;
      ++out.moving_count;
    }
  };
  const std::size_t whole = n - n % kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    lanes(&c.dx[i], &c.dy[i], &c.dz[i], &c.vr[i], &c.t[i], &b.range[i], &b.index[i], kLanes);
  }
  if (whole < n) {  // the last points, padded
    float tail[6][kLanes] = {};
    for (std::size_t k = 0; k < n - whole; ++k) {
      tail[0][k] = c.dx[whole + k], tail[1][k] = c.dy[whole + k], tail[2][k] = c.dz[whole + k];
      tail[3][k] = c.vr[whole + k], tail[4][k] = c.t[whole + k], tail[5][k] = b.range[whole + k];
    }
    lanes(tail[0], tail[1], tail[2], tail[3], tail[4], tail[5], &b.index[whole], n - whole);
  }
  return out;
}

}  // namespace halvex::motion

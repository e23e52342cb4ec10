// The velocity estimate scored against the truth of simulated drives: sign
// convention, noise-free accuracy, statistics over noisy frames with traffic,
// acceleration and turning, a large object alongside, degenerate views, bad
// input, determinism.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion/motion.h"
#include "motion/small_matrix.h"
#include "tests/motion/drive.h"
#include "tests/motion/traffic.h"

namespace halvex::motion {
namespace {

using namespace testing;

// Options with some fields changed from the defaults.
template <typename Change>
EstimateOptions options(Change change) {
  // Starts from the defaults and applies change, so a case table can state just the fields it
  // alters.
  EstimateOptions o;
  change(o);
  return o;
}

PointView view_of(const DriveFrame& f) { return PointView(std::span<const PointDataWrapper>(f.points)); }

MotionEstimate estimate(const DriveFrame& f, const EstimateOptions& options = {}) {
  // Frame time 0; EXPECT rather than ASSERT lets a failed estimate fall back to a default
  // MotionEstimate, so the caller's checks still run and report.
  auto e = estimate_motion(view_of(f), 0, options);
  EXPECT_TRUE(e.ok()) << e.error().chain();
  return e.ok() ? *e : MotionEstimate{};
}

// errᵀ·Cov⁻¹·err: about 3 for an honest covariance.
double normalized_error(const MotionEstimate& e, const V3& err) {
  SymMatrix<3> inverse{};
  // A covariance that cannot be inverted as positive definite gives infinity, which every caller's
  // bound of 25 counts as far outside.
  if (!invert_spd<3>(e.covariance, inverse)) return std::numeric_limits<double>::infinity();
  double q = 0;
  for (int i = 0; i < 3; ++i) {
    // The inverse is stored row-major, with element (i, j) at i*3 + j; the sum is the full
    // quadratic form.
    for (int j = 0; j < 3; ++j) q += err[i] * inverse[i * 3 + j] * err[j];
  }
  return q;
}

TEST(MotionEstimate, NegativeRadialVelocityIsApproachingAndTheVelocityPointsWhereTheSensorGoes) {
  struct Case {
    const char* name;
    V3 velocity;
  };
  const Case cases[] = {{"forward", {10, 0, 0}}, {"reverse", {-4, 0, 0}}, {"left", {0.5, 3, 0}}, {"up", {2, 0, 1.5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DriveFrame f = drive_frame(World{}, Ego{c.velocity}, Scan{});
    // Every static point the sensor moves towards reads negative.
    for (std::size_t i = 0; i < f.points.size(); ++i) {
      const PointDataWrapper& p = f.points[i];
      if (!p.valid()) continue;
      // along is the point's position projected on the velocity; the ±0.1 band leaves out points
      // almost across the direction of travel, whose sign is not asserted.
      const double along = p.x * c.velocity[0] + p.y * c.velocity[1] + p.z * c.velocity[2];
      if (along > 0.1) {
        ASSERT_LT(p.radial_vel, 0) << "point " << i;
      } else if (along < -0.1) {
        ASSERT_GT(p.radial_vel, 0) << "point " << i;
      }
    }
    const MotionEstimate e = estimate(f);
    // The estimate must return the given velocity with its sign, e.g. -4 along x for reverse, to
    // within 1 mm/s.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e.velocity[k], c.velocity[k], 1e-3);
  }
}

TEST(MotionEstimate, NoiseFreeDrivesAreExactToAMillimetrePerSecond) {
  struct Case {
    const char* name;
    World world;
    Ego ego;
  };
  const Case cases[] = {
      {"standing still", World{}, Ego{}},
      {"forward 20 m/s", World{}, Ego{{20, 0, 0}}},
      {"drifting and climbing", World{}, Ego{{14, -1.2, 0.4}}},
      {"reverse in traffic", traffic(0.3), Ego{{-3, 0.2, 0}}},
      {"forward 25 m/s in traffic", traffic(0.7), Ego{{25, 0.5, -0.1}}},
      {"turning in traffic", traffic(0.5), Ego{{12, 0, 0}, {}, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // drop_every 97 invalidates points 0, 97, 194 and so on: of 192 × 128 = 24576 points, (24576 +
    // 96) / 97 = 254 are dropped, leaving 24322 valid.
    const DriveFrame f = drive_frame(c.world, c.ego, Scan{.drop_every = 97});
    const MotionEstimate e = estimate(f);
    EXPECT_LT(norm(velocity_error(e, f.ego)), 1e-3);
    EXPECT_FALSE(e.degenerate()) << describe_degeneracy(e);
    // Every case has zero body-frame acceleration, the turning one included, so no acceleration
    // term may be reported.
    EXPECT_FALSE(e.acceleration.has_value());
    EXPECT_EQ(e.valid_count, f.points.size() - (f.points.size() + 96) / 97);
    // At least 99 % of the valid points on static surfaces must be kept as static.
    EXPECT_GE(e.static_count, static_cast<std::size_t>(e.valid_count * (1 - moving_share(f)) * 0.99));
    EXPECT_LT(e.residual_rms, 1e-3);
  }
}

// Noisy frames with about 30 % of the points on traffic moving in several
// directions, the sensor's velocity different in each.
TEST(MotionEstimate, NoisyTrafficStaysWithinACentimetrePerSecond) {
  constexpr int kFrames = 200;
  int within_1cm = 0;
  double worst = 0;
  V3 sum{}, sum_sq{};
  double share_sum = 0;
  int overconfident = 0;
  for (int k = 0; k < kFrames; ++k) {
    // Frame k with 0.02 m/s noise; its ego, read back through t.frame.ego, is the truth the error
    // is measured against.
    const TrafficFrame t = traffic_frame(k, 0.02);
    const MotionEstimate e = estimate(t.frame);
    const V3 err = velocity_error(e, t.frame.ego);
    share_sum += moving_share(t.frame);
    within_1cm += norm(err) <= 0.01;
    worst = std::max(worst, norm(err));
    for (int i = 0; i < 3; ++i) sum[i] += err[i], sum_sq[i] += err[i] * err[i];
    // A value of errᵀ·Cov⁻¹·err above 25 is far outside an honest covariance; at most 1 % of
    // frames (2 of 200) may reach it.
    overconfident += normalized_error(e, err) > 25;
    EXPECT_FALSE(e.degenerate()) << "frame " << k << ": " << describe_degeneracy(e);
  }
  std::printf("[ figures  ] %d frames, moving share %.3f: %.1f %% within 1 cm/s, worst %.2f mm/s\n", kFrames,
              share_sum / kFrames, 100.0 * within_1cm / kFrames, worst * 1e3);
  EXPECT_GE(share_sum / kFrames, 0.29);
  EXPECT_GE(within_1cm, kFrames * 99 / 100);
  EXPECT_LE(worst, 0.05);
  EXPECT_LE(overconfident, kFrames / 100) << "errors far outside the reported covariance";
  for (int i = 0; i < 3; ++i) {
    const double mean = sum[i] / kFrames;
    // The variance is taken as E[x²] - mean², clamped at zero against rounding; the mean error on
    // each axis must lie within three standard errors of zero, with 1e-6 of slack for a zero
    // spread.
    const double sd = std::sqrt(std::max(sum_sq[i] / kFrames - mean * mean, 0.0));
    const double standard_error = sd / std::sqrt(kFrames);
    std::printf("[ figures  ] axis %d: mean error %+.3f mm/s, sd %.3f mm/s\n", i, mean * 1e3, sd * 1e3);
    EXPECT_LE(std::fabs(mean), 3 * standard_error + 1e-6) << "axis " << i;
  }
}

// A sensor sweeping azimuth in time turns an unmodelled acceleration into a
// lateral bias; the estimate must see it and fit it. The sweep also makes
// the lateral velocity and the forward acceleration hard to tell apart, so
// at high noise the estimate must say how uncertain it is.
TEST(MotionEstimate, AccelerationAndTurningStayWithinTwoCentimetresPerSecond) {
  struct Case {
    const char* name;
    Ego ego;
  };
  const Case cases[] = {
      {"accelerating", Ego{{10, 0, 0}, {3, 0, 0}}},
      {"braking", Ego{{20, 0, 0}, {-3, 0, 0}}},
      {"accelerating and turning", Ego{{10, 0, 0}, {3, 0, 0}, 0.5}},
      {"accelerating sideways, turning right", Ego{{15, 0.5, 0}, {0.5, 3, 0}, -0.5}},
  };
  constexpr int kFrames = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double noise : {0.0, 0.005, 0.02}) {
      double worst = 0, worst_constant = 0, worst_normalized = 0;
      for (int k = 0; k < kFrames; ++k) {
        const DriveFrame f =
            drive_frame(traffic(k / double{kFrames}), c.ego, Scan{.velocity_noise = noise, .seed = 500u + k});
        const MotionEstimate e = estimate(f);
        // With default options the fit must include an acceleration in every frame, noise-free
        // ones included.
        ASSERT_TRUE(e.acceleration.has_value()) << "frame " << k;
        const V3 err = velocity_error(e, f.ego);
        worst = std::max(worst, norm(err));
        worst_normalized = std::max(worst_normalized, normalized_error(e, err));
        const MotionEstimate constant =
            estimate(f, options([](auto& o) { o.acceleration = AccelerationModel::Never; }));
        worst_constant = std::max(worst_constant, norm(velocity_error(constant, f.ego)));
        if (noise <= 0.005) {
          // The acceleration itself is checked to 0.3 m/s² only at noise up to 5 mm/s.
          EXPECT_LT(norm(*e.acceleration - c.ego.acceleration), 0.3) << "frame " << k;
        }
      }
      std::printf(
          "[ figures  ] %s, noise %.3f m/s: worst error %.2f mm/s, worst err'C^-1 err %.1f "
          "(constant-velocity fit: %.1f mm/s)\n",
          c.name, noise, worst * 1e3, worst_normalized, worst_constant * 1e3);
      if (noise <= 0.005) {
        EXPECT_LE(worst, 0.02) << "noise " << noise;
      }
      // The normalized error is checked only on noisy frames; the absolute bound above covers
      // noise up to 5 mm/s.
      if (noise > 0) {
        EXPECT_LT(worst_normalized, 25) << "noise " << noise << ": errors far outside the reported covariance";
      }
      // The case is a real test: without the acceleration term the fit is off.
      EXPECT_GT(worst_constant, 0.05) << "noise " << noise;
    }
  }
}

TEST(MotionEstimate, ALargeObjectAlongsideDoesNotPullTheEstimate) {
  for (int k = 0; k < 10; ++k) {
    const DriveFrame f =
        drive_frame(alongside(k / 10.0), Ego{{12, 0.3, 0}}, Scan{.velocity_noise = 0.02, .seed = 900u + k});
    const double share = moving_share(f);
    // alongside(k/10) puts between 42 % and 50 % of the valid points on moving objects, yet the
    // estimate must stay within 1 cm/s.
    EXPECT_GT(share, 0.42) << "frame " << k;
    EXPECT_LT(share, 0.5) << "frame " << k;
    const MotionEstimate e = estimate(f);
    EXPECT_LE(norm(velocity_error(e, f.ego)), 0.01) << "frame " << k << ", share " << share;
    EXPECT_FALSE(e.degenerate());
  }
}

// A view that cannot pin the velocity down is flagged, or its error stays
// within a few standard deviations of its own covariance.
TEST(MotionEstimate, DegenerateViewsAreFlaggedNeverConfidentlyWrong) {
  World wall_only;
  // Only the end wall remains, moved to 30 m, so every point hit lies on a single plane facing the
  // sensor.
  wall_only.walls = wall_only.ground = false;
  wall_only.end_wall_x = 30;
  struct Case {
    const char* name;
    World world;
    Ego ego;
    Scan scan;
    std::optional<Degeneracy> expected;  // none: flagged, or honest
  };
  // 5 × 8 = 40 rays give TooFewPoints; zero azimuth and elevation FOV send all 400 rays the same
  // way; one row at zero elevation puts every ray in a horizontal fan, so no radial velocity
  // carries the vertical component; both of the last two are WeakGeometry.
  const Case cases[] = {
      {"40 valid points", World{}, Ego{{10, 0, 0}}, Scan{.columns = 5, .rows = 8, .velocity_noise = 0.02},
       Degeneracy::TooFewPoints},
      {"one direction", wall_only, Ego{{10, 1, 0}},
       Scan{.columns = 20, .rows = 20, .azimuth_fov_deg = 0, .elevation_fov_deg = 0, .velocity_noise = 0.02},
       Degeneracy::WeakGeometry},
      {"wall head-on, 4 x 2 degrees", wall_only, Ego{{10, 0.5, 0.2}},
       Scan{.columns = 64, .rows = 32, .azimuth_fov_deg = 4, .elevation_fov_deg = 2, .velocity_noise = 0.02},
       std::nullopt},
      {"wall head-on, flat fan", wall_only, Ego{{10, 0.5, 0.2}},
       Scan{.columns = 192, .rows = 1, .azimuth_fov_deg = 60, .elevation_fov_deg = 0, .velocity_noise = 0.02},
       Degeneracy::WeakGeometry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      Scan scan = c.scan;
      scan.seed = seed;
      const DriveFrame f = drive_frame(c.world, c.ego, scan);
      const MotionEstimate e = estimate(f);
      if (c.expected) {
        EXPECT_EQ(e.degeneracy, *c.expected) << describe_degeneracy(e);
        EXPECT_FALSE(describe_degeneracy(e).empty());
      }
      // Any view that is not flagged, whatever its case, must keep errᵀ·Cov⁻¹·err under 25 for
      // each of the five seeds.
      if (!e.degenerate()) {
        EXPECT_LT(normalized_error(e, velocity_error(e, f.ego)), 25) << "seed " << seed;
      }
    }
  }
  // Radial velocities that no velocity explains.
  DriveFrame f = drive_frame(World{}, Ego{{10, 0, 0}}, Scan{});
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-30, 30);
  // Uniform radial velocities in ±30 m/s, drawn with a fixed seed, fit no single velocity, so the
  // estimate must report NoConsensus.
  for (PointDataWrapper& p : f.points) p.radial_vel = any(rng);
  const MotionEstimate e = estimate(f);
  EXPECT_EQ(e.degeneracy, Degeneracy::NoConsensus) << describe_degeneracy(e);
}

TEST(MotionEstimate, RefusesFramesItCannotReadWithTheCause) {
  // An 8 × 8 frame of 64 points at 5 m/s forward; each case spoils a copy and expects either an
  // error chain or a correct estimate.
  const DriveFrame good = drive_frame(World{}, Ego{{5, 0, 0}}, Scan{.columns = 8, .rows = 8});
  struct Case {
    const char* name;
    void (*spoil)(std::vector<PointDataWrapper>&);
    EstimateOptions options;
    const char* error;  // "" when the estimate succeeds
  };
  const Case cases[] = {
      {"empty", [](auto& p) { p.clear(); }, {}, "the frame has no points"},
      {"all invalid",
       [](auto& p) {
         // Drop reason 19 makes every point invalid, leaving nothing to fit.
         for (auto& q : p) q.drop_reason = 19;
       },
       {},
       "none of the frame's 64 points is valid"},
      {"NaN x",
       [](auto& p) { p[3].x = std::numeric_limits<float>::quiet_NaN(); },
       {},
       "valid point 3 has a non-finite x"},
      {"infinite y",
       [](auto& p) { p[5].y = std::numeric_limits<float>::infinity(); },
       {},
       "valid point 5 has a non-finite y"},
      {"NaN z",
       [](auto& p) { p[0].z = -std::numeric_limits<float>::quiet_NaN(); },
       {},
       "valid point 0 has a non-finite z"},
      {"NaN radial velocity",
       [](auto& p) { p[63].radial_vel = std::numeric_limits<float>::quiet_NaN(); },
       {},
       "valid point 63 has a non-finite radial velocity"},
      {"NaN in an invalid point is ignored",
       [](auto& p) {
         // Non-finite values in an invalid point are not checked.
         p[7].drop_reason = 3;
         p[7].x = p[7].radial_vel = std::numeric_limits<float>::quiet_NaN();
       },
       {},
       ""},
      {"points no sensor measures are valid but unused",
       [](auto& p) {
         // Finite but extreme values, or a point on the sensor's z axis, stay valid: they count in
         // valid_count but must not raise static_count, as checked below.
         p[7].x = 1e30f;
         p[9].radial_vel = 3e4f;
         p[11].x = p[11].y = p[11].z = 0;
       },
       {},
       ""},
      {"negative threshold", [](auto&) {}, options([](auto& o) { o.consensus_threshold = -1; }),
       "option consensus_threshold must be a finite number > 0, not -1"},
      {"NaN significance", [](auto&) {},
       options([](auto& o) { o.acceleration_significance = std::numeric_limits<double>::quiet_NaN(); }),
       "option acceleration_significance must be a finite number >= 0, not nan"},
      {"zero gate", [](auto&) {}, options([](auto& o) { o.static_sigmas = 0; }),
       "option static_sigmas must be a finite number > 0, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PointDataWrapper> points = good.points;
    c.spoil(points);
    const auto e = estimate_motion(PointView(std::span<const PointDataWrapper>(points)), 0, c.options);
    // An empty error string marks a case that must succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(e.ok()) << e.error().chain();
      const auto valid = static_cast<std::size_t>(
          std::count_if(points.begin(), points.end(), [](const PointDataWrapper& p) { return p.valid(); }));
      EXPECT_EQ(e->valid_count, valid);
      EXPECT_LT(norm(velocity_error(*e, good.ego)), 1e-3);
      const auto unusable = static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [](const auto& p) {
        // Mirrors the spoiled points: |x| above 1e5, |radial velocity| above 1e3, or x = y = 0.
        return p.valid() && (std::fabs(p.x) > 1e5f || std::fabs(p.radial_vel) > 1e3f || p.x * p.x + p.y * p.y == 0);
      }));
      EXPECT_LE(e->static_count, valid - unusable);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().chain(), c.error);
    }
  }
}

// The record of a NumPy structured array: the same fields elsewhere.
struct OtherRecord {
  // The fields come in another order and the record has another size; snr, extra and ring get no
  // offset in the layout below.
  float x, y, z, velocity, snr, extra[6];
  std::int32_t t;
  std::uint32_t index;
  std::uint16_t drop_reason, ring;
};

TEST(MotionEstimate, TheSameFrameGivesTheSameBitsWhateverTheLayoutOrWorkspace) {
  const TrafficFrame t = traffic_frame(3, 0.02);
  const TrafficFrame other = traffic_frame(4, 0.02);
  std::vector<OtherRecord> records(t.frame.points.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PointDataWrapper& p = t.frame.points[i];
    records[i] = OtherRecord{p.x, p.y, p.z, p.radial_vel, 0, {}, p.nanosecs_since_frame, 0, p.drop_reason, 0};
  }
  // Record size, then the offsets of time, x, y, z, velocity and drop reason, in the order written
  // here.
  const PointLayout layout{sizeof(OtherRecord),
                           offsetof(OtherRecord, t),
                           offsetof(OtherRecord, x),
                           offsetof(OtherRecord, y),
                           offsetof(OtherRecord, z),
                           offsetof(OtherRecord, velocity),
                           offsetof(OtherRecord, drop_reason)};
  MotionWorkspace workspace;
  // The first estimate at frame time 1e9 ns fills the workspace; estimating another frame with it
  // in between must not change a later result for this frame.
  const auto first = estimate_motion(view_of(t.frame), 1'000'000'000, {}, workspace);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(estimate_motion(view_of(other.frame), 0, {}, workspace).ok());
  const auto again = estimate_motion(view_of(t.frame), 1'000'000'000, {}, workspace);
  const auto fresh = estimate_motion(PointView(records.data(), records.size(), layout), 1'000'000'000);
  for (const auto* e : {&again, &fresh}) {
    ASSERT_TRUE(e->ok());
    // memcmp demands a bit-identical velocity and covariance, not just close ones, from both the
    // reused workspace and the other layout.
    EXPECT_EQ(std::memcmp((*e)->velocity.data(), first->velocity.data(), sizeof(Vector3)), 0);
    EXPECT_EQ(std::memcmp((*e)->covariance.data(), first->covariance.data(), sizeof(Matrix3)), 0);
    EXPECT_EQ((*e)->static_count, first->static_count);
    EXPECT_EQ((*e)->time_ns(), first->time_ns());
  }
  // The record size is 8, but the offsets run up to 20, which puts fields beyond the record, so
  // the layout is refused.
  const PointLayout outside{8, 0, 4, 8, 12, 16, 20};
  const auto refused = estimate_motion(PointView(records.data(), records.size(), outside), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the point layout puts a field outside the record's 8 bytes");
}

TEST(MotionEstimate, TheVelocityRefersToTheReportedTime) {
  // The sensor accelerates at 3 m/s², so the velocity differs with the time it refers to.
  const Ego ego{{10, 0, 0}, {3, 0, 0}};
  const DriveFrame f = drive_frame(World{}, ego, Scan{});
  std::int32_t t_min = std::numeric_limits<std::int32_t>::max(), t_max = 0;
  for (const PointDataWrapper& p : f.points) {
    t_min = std::min(t_min, p.nanosecs_since_frame);
    t_max = std::max(t_max, p.nanosecs_since_frame);
  }
  struct Case {
    std::optional<std::int64_t> reference;
    std::int64_t expected_offset;
  };
  const Case cases[] = {
      {std::nullopt, t_min + (t_max - t_min) / 2}, {0, 0}, {t_max, t_max}, {250'000'000, 250'000'000}};
  for (const Case& c : cases) {
    const auto e =
        estimate_motion(view_of(f), 5'000'000'000, options([&](auto& o) { o.reference_offset_ns = c.reference; }));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->reference_offset_ns, c.expected_offset);
    // time_ns() adds the reference offset to the frame time of 5 s.
    EXPECT_EQ(e->time_ns(), 5'000'000'000 + c.expected_offset);
    EXPECT_LT(norm(e->velocity - body_velocity(ego, c.expected_offset * 1e-9)), 1e-3);
    // velocity_at must return the true velocity at t_min, whatever reference the estimate was made
    // at.
    EXPECT_LT(norm(e->velocity_at(t_min) - body_velocity(ego, t_min * 1e-9)), 1e-3);
  }
}

}  // namespace
}  // namespace halvex::motion

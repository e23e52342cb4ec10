// The motion entry points of libhalvex.so: the same answers as the C++
// layer on a simulated drive, and a table of bad calls, each with its code
// and a text naming the cause.
#include "halvex/motion.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion/motion.h"
#include "tests/motion/drive.h"
#include "tests/motion/traffic.h"

namespace halvex {
namespace {

using motion::testing::DriveFrame;

// Checks the C motion entry points against the C++ library on the same drive frames, then runs a
// table of bad calls. to_c turns a DriveFrame's points into the C point type. The first test runs
// estimate, default options, acceleration, the moving mask, the combined estimate-and-mark and
// deskew on one traffic frame, and demands byte-equal results with the C++ calls. The second test
// builds an 8-by-8 frame and spoiled inputs once. It then drives each bad call through a shared
// context and checks the result code, the text from halvex_motion_last_error, and that the output
// motion stayed untouched.
std::vector<HalvexPoint> to_c(const DriveFrame& f) {
  std::vector<HalvexPoint> points(f.points.size());
  // Copies byte for byte from the library's point type into HalvexPoint, so it relies on both
  // types having the same size and field layout. The vector is sized from the source count, so
  // neither array is read or written past its end.
  std::memcpy(points.data(), f.points.data(), points.size() * sizeof(HalvexPoint));
  // Zeroes reserved in every copy whatever the source held, so each conversion builds the same
  // bytes. The final byte compare against a fresh to_c in the first test depends on this.
  for (HalvexPoint& p : points) p.reserved = 0;
  return points;
}

TEST(CMotion, GivesTheLibrarysAnswersOnHalvexPoints) {
  // Only the frame of the traffic scene is used; its f.ego later serves as the ground truth for
  // the velocity.
  const DriveFrame f = motion::testing::traffic_frame(5, 0.02).frame;
  const std::vector<HalvexPoint> points = to_c(f);
  const std::int64_t frame_time = 1'700'000'000'000'000'000;

  HalvexMotion m;
  // No options pointer, so the library defaults apply; the default-options call below must
  // reproduce this exact result.
  ASSERT_EQ(halvex_motion_estimate(points.data(), points.size(), frame_time, nullptr, &m), HALVEX_MOTION_OK);
  auto cpp = motion::estimate_motion(motion::PointView(std::span<const PointDataWrapper>(f.points)), frame_time);
  ASSERT_TRUE(cpp.ok());
  // Velocity and covariance must match the C++ result bit for bit, not within a tolerance, so any
  // different arithmetic in the C layer fails here.
  EXPECT_EQ(std::memcmp(m.velocity, cpp->velocity.data(), sizeof m.velocity), 0);
  EXPECT_EQ(std::memcmp(m.covariance, cpp->covariance.data(), sizeof m.covariance), 0);
  EXPECT_EQ(m.time_ns, cpp->time_ns());
  EXPECT_EQ(m.reference_offset_ns, cpp->reference_offset_ns);
  EXPECT_EQ(m.static_count, cpp->static_count);
  EXPECT_EQ(m.valid_count, cpp->valid_count);
  EXPECT_EQ(m.residual_rms, cpp->residual_rms);
  EXPECT_FALSE(m.degenerate);
  EXPECT_EQ(m.degeneracy, HALVEX_MOTION_SOUND);
  // Besides agreeing with C++, the estimate must lie within 0.01 in norm of the frame's true ego
  // velocity.
  EXPECT_LT(motion::testing::norm(motion::testing::velocity_error(*cpp, f.ego)), 0.01);

  // Options: the defaults by name, then an acceleration fitted on demand.
  HalvexMotionOptions options;
  // Defaults filled in by name must give exactly the velocity of the null-options call.
  ASSERT_EQ(halvex_motion_default_options(&options), HALVEX_MOTION_OK);
  HalvexMotion same;
  ASSERT_EQ(halvex_motion_estimate(points.data(), points.size(), frame_time, &options, &same), HALVEX_MOTION_OK);
  EXPECT_EQ(std::memcmp(same.velocity, m.velocity, sizeof m.velocity), 0);
  options.acceleration = HALVEX_MOTION_ACCELERATION_ALWAYS;
  // With the reference offset fixed at zero, the estimate is expected to be timed at the frame
  // time itself, which the time_ns check below confirms.
  options.has_reference_offset = true;
  options.reference_offset_ns = 0;
  HalvexMotion accelerating;
  ASSERT_EQ(halvex_motion_estimate(points.data(), points.size(), frame_time, &options, &accelerating),
            HALVEX_MOTION_OK);
  EXPECT_TRUE(accelerating.has_acceleration);
  EXPECT_EQ(accelerating.time_ns, frame_time);

  // Plain bool arrays are used rather than std::vector<bool>, which packs bits and has no bool* to
  // hand to the C call.
  std::unique_ptr<bool[]> moving(new bool[points.size()]);
  std::unique_ptr<bool[]> expected(new bool[points.size()]);
  std::size_t count = 0;
  ASSERT_EQ(halvex_motion_moving_mask(points.data(), points.size(), &m, nullptr, moving.get(), points.size(), &count),
            HALVEX_MOTION_OK);
  // The C++ mark_moving fills expected from the same points and motion, so the two masks can be
  // compared byte for byte.
  auto cpp_count = motion::mark_moving(motion::PointView(std::span<const PointDataWrapper>(f.points)), *cpp,
                                       std::span<bool>(expected.get(), points.size()));
  ASSERT_TRUE(cpp_count.ok());
  EXPECT_EQ(count, *cpp_count);
  // The traffic frame has movers: more than a fifth of its points must be flagged, so an all-false
  // mask cannot pass.
  EXPECT_GT(count, points.size() / 5);
  EXPECT_EQ(std::memcmp(moving.get(), expected.get(), points.size()), 0);

  // Both at once: the same motion and mask.
  std::unique_ptr<bool[]> together(new bool[points.size()]);
  HalvexMotion both;
  std::size_t both_count = 0;
  // Null motion options and null moving options, so both halves run on defaults and must equal the
  // separate estimate and mask calls above.
  ASSERT_EQ(halvex_motion_estimate_and_mark(points.data(), points.size(), frame_time, nullptr, nullptr, &both,
                                            together.get(), points.size(), &both_count),
            HALVEX_MOTION_OK);
  // The whole struct is compared, so every field the combined call writes must match the single
  // estimate.
  EXPECT_EQ(std::memcmp(&both, &m, sizeof m), 0);
  EXPECT_EQ(both_count, count);
  EXPECT_EQ(std::memcmp(together.get(), moving.get(), points.size()), 0);

  // Deskew into another array leaves the input alone; in place gives the same.
  std::vector<HalvexPoint> out(points.size());
  // A copy of the input that deskew overwrites in place.
  std::vector<HalvexPoint> in_place = points;
  // An angular velocity of 0.2 about z, applied together with the estimated motion.
  const double yaw[3] = {0, 0, 0.2};
  ASSERT_EQ(halvex_motion_deskew(points.data(), points.size(), &m, yaw, out.data(), out.size()), HALVEX_MOTION_OK);
  ASSERT_EQ(halvex_motion_deskew(in_place.data(), in_place.size(), &m, yaw, in_place.data(), in_place.size()),
            HALVEX_MOTION_OK);
  // The out-of-place and in-place runs must give the same bytes, so an in-place run that read
  // already rewritten points would fail here.
  EXPECT_EQ(std::memcmp(out.data(), in_place.data(), out.size() * sizeof(HalvexPoint)), 0);
  // The output differs from the input, so deskew did move the points.
  EXPECT_NE(std::memcmp(out.data(), points.data(), out.size() * sizeof(HalvexPoint)), 0);
  // The source array still equals a fresh conversion, so the out-of-place call left its input
  // untouched.
  EXPECT_EQ(std::memcmp(points.data(), to_c(f).data(), points.size() * sizeof(HalvexPoint)), 0);
}

TEST(CMotion, BadCallsGiveTheirCodeAndCause) {
  // An 8-by-8 scan gives 64 points, the count every case passes and the size of mask below.
  const DriveFrame f = motion::testing::drive_frame(motion::testing::World{}, motion::testing::Ego{{5, 0, 0}},
                                                    motion::testing::Scan{.columns = 8, .rows = 8});
  const std::vector<HalvexPoint> good = to_c(f);
  std::vector<HalvexPoint> invalid = good;
  // Every point gets a drop reason; the cases using this copy expect NO_VALID_POINTS.
  for (HalvexPoint& p : invalid) p.drop_reason = 19;
  std::vector<HalvexPoint> nan_point = good;
  // Only point 9 is spoiled, and the expected text names it by that index.
  nan_point[9].radial_velocity = std::numeric_limits<float>::quiet_NaN();
  HalvexMotion motion{};
  // Frame time 0 and default options. This motion feeds the mask and deskew cases, and after each
  // failing call it is checked for being unchanged.
  ASSERT_EQ(halvex_motion_estimate(good.data(), good.size(), 0, nullptr, &motion), HALVEX_MOTION_OK);
  HalvexMotion nan_motion = motion;
  nan_motion.velocity[2] = std::numeric_limits<double>::quiet_NaN();
  HalvexMotionOptions bad_model;
  halvex_motion_default_options(&bad_model);
  // 7 is not an acceleration value the options accept; the expected text quotes it back.
  bad_model.acceleration = 7;
  HalvexMotionOptions bad_gate;
  halvex_motion_default_options(&bad_gate);
  bad_gate.static_sigmas = -2;
  HalvexMovingOptions bad_sigmas;
  halvex_motion_default_moving_options(&bad_sigmas);
  bad_sigmas.sigmas = std::numeric_limits<double>::infinity();
  bool mask[64];
  std::vector<HalvexPoint> out(good.size());
  const double nan_turn[3] = {0, std::numeric_limits<double>::quiet_NaN(), 0};

  // One row of the table: the call to make, the result code it must return and the exact
  // last-error text.
  struct Case {
    const char* name;
    // A plain function pointer, so each case's lambda captures nothing and reaches the test data
    // through the context passed as void*.
    std::int32_t (*call)(const void* context);
    std::int32_t code;
    const char* text;
  };
  // Pointers to the locals above, handed to every case so that captureless lambdas can use them.
  struct Context {
    const std::vector<HalvexPoint>* good;
    const std::vector<HalvexPoint>* invalid;
    const std::vector<HalvexPoint>* nan_point;
    HalvexMotion* motion;
    const HalvexMotion* nan_motion;
    const HalvexMotionOptions* bad_model;
    const HalvexMotionOptions* bad_gate;
    const HalvexMovingOptions* bad_sigmas;
    bool* mask;
    HalvexPoint* out;
    const double* nan_turn;
  } context{&good,     &invalid,    &nan_point, &motion,    &nan_motion, &bad_model,
            &bad_gate, &bad_sigmas, mask,       out.data(), nan_turn};
  using C = const Context*;
  // Null points with count 64 give NULL_ARGUMENT, while the same null points with count 0 give
  // EMPTY_FRAME, so an empty frame is reported before a null pointer.
  const Case cases[] = {
      {"estimate without motion",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate(c->good->data(), 64, 0, nullptr, nullptr);
       },
       HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null"},
      {"estimate without points",
       [](const void* x) { return halvex_motion_estimate(nullptr, 64, 0, nullptr, static_cast<C>(x)->motion); },
       HALVEX_MOTION_ERROR_NULL_ARGUMENT, "points is null"},
      {"estimate of an empty frame",
       [](const void* x) { return halvex_motion_estimate(nullptr, 0, 0, nullptr, static_cast<C>(x)->motion); },
       HALVEX_MOTION_ERROR_EMPTY_FRAME, "the frame has no points"},
      {"estimate without valid points",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate(c->invalid->data(), 64, 0, nullptr, c->motion);
       },
       HALVEX_MOTION_ERROR_NO_VALID_POINTS, "none of the frame's 64 points is valid"},
      {"estimate with a NaN",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate(c->nan_point->data(), 64, 0, nullptr, c->motion);
       },
       HALVEX_MOTION_ERROR_NOT_FINITE, "valid point 9 has a non-finite radial velocity"},
      {"estimate with an unknown model",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate(c->good->data(), 64, 0, c->bad_model, c->motion);
       },
       HALVEX_MOTION_ERROR_BAD_OPTION, "option acceleration has no value 7"},
      {"estimate with a negative gate",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate(c->good->data(), 64, 0, c->bad_gate, c->motion);
       },
       HALVEX_MOTION_ERROR_BAD_OPTION, "option static_sigmas must be a finite number > 0, not -2"},
      {"estimate of too many points",
       [](const void* x) {
         C c = static_cast<C>(x);
         // 2^40 = 1099511627776 points against a limit of 4194304. The array holds only 64 points,
         // so the count must be rejected before any point is read.
         return halvex_motion_estimate(c->good->data(), std::size_t{1} << 40, 0, nullptr, c->motion);
       },
       HALVEX_MOTION_ERROR_TOO_MANY_POINTS, "the frame has 1099511627776 points, more than 4194304"},
      {"estimate and mark into a short mask",
       [](const void* x) {
         C c = static_cast<C>(x);
         // A mask of 60 entries for 64 points must fail, and the loop checks that the motion
         // output was not written.
         return halvex_motion_estimate_and_mark(c->good->data(), 64, 0, nullptr, nullptr, c->motion, c->mask, 60,
                                                nullptr);
       },
       HALVEX_MOTION_ERROR_LENGTH_MISMATCH, "the mask has 60 entries for 64 points"},
      {"estimate and mark with infinite sigmas",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate_and_mark(c->good->data(), 64, 0, nullptr, c->bad_sigmas, c->motion, c->mask, 64,
                                                nullptr);
       },
       HALVEX_MOTION_ERROR_BAD_OPTION, "option sigmas must be a finite number >= 0, not inf"},
      {"estimate and mark without valid points",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_estimate_and_mark(c->invalid->data(), 64, 0, nullptr, nullptr, c->motion, c->mask, 64,
                                                nullptr);
       },
       HALVEX_MOTION_ERROR_NO_VALID_POINTS, "none of the frame's 64 points is valid"},
      {"mask without motion",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_moving_mask(c->good->data(), 64, nullptr, nullptr, c->mask, 64, nullptr);
       },
       HALVEX_MOTION_ERROR_NULL_ARGUMENT, "motion is null"},
      {"mask without mask",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_moving_mask(c->good->data(), 64, c->motion, nullptr, nullptr, 64, nullptr);
       },
       HALVEX_MOTION_ERROR_NULL_ARGUMENT, "moving is null"},
      {"mask of another length",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_moving_mask(c->good->data(), 64, c->motion, nullptr, c->mask, 63, nullptr);
       },
       HALVEX_MOTION_ERROR_LENGTH_MISMATCH, "the mask has 63 entries for 64 points"},
      {"mask of a NaN motion",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_moving_mask(c->good->data(), 64, c->nan_motion, nullptr, c->mask, 64, nullptr);
       },
       HALVEX_MOTION_ERROR_NOT_FINITE, "the motion holds a non-finite velocity, acceleration or noise"},
      {"mask with infinite sigmas",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_moving_mask(c->good->data(), 64, c->motion, c->bad_sigmas, c->mask, 64, nullptr);
       },
       HALVEX_MOTION_ERROR_BAD_OPTION, "option sigmas must be a finite number >= 0, not inf"},
      {"deskew without output",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_deskew(c->good->data(), 64, c->motion, nullptr, nullptr, 64);
       },
       HALVEX_MOTION_ERROR_NULL_ARGUMENT, "out is null"},
      {"deskew into a shorter array",
       [](const void* x) {
         C c = static_cast<C>(x);
         // An output count of 65 for 64 points is rejected too, because deskew wants exactly one
         // output slot per point.
         return halvex_motion_deskew(c->good->data(), 64, c->motion, nullptr, c->out, 65);
       },
       HALVEX_MOTION_ERROR_LENGTH_MISMATCH, "the output has room for 65 points, not 64"},
      {"deskew with a NaN turn",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_deskew(c->good->data(), 64, c->motion, c->nan_turn, c->out, 64);
       },
       HALVEX_MOTION_ERROR_NOT_FINITE, "the angular velocity holds a non-finite value"},
      {"deskew of a NaN motion",
       [](const void* x) {
         C c = static_cast<C>(x);
         return halvex_motion_deskew(c->good->data(), 64, c->nan_motion, nullptr, c->out, 64);
       },
       HALVEX_MOTION_ERROR_NOT_FINITE, "the motion holds a non-finite velocity, acceleration or noise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot before each call: a failing call must leave the motion bytes as they were.
    const HalvexMotion before = motion;
    EXPECT_EQ(c.call(&context), c.code);
    EXPECT_STREQ(halvex_motion_last_error(), c.text);
    // Every returned code must have its own description, not the fallback text.
    EXPECT_STRNE(halvex_motion_error_string(c.code), "unknown result code");
    EXPECT_EQ(std::memcmp(&before, &motion, sizeof motion), 0) << "a failed call changed the motion";
  }
  // Empty frames need no mask and no deskew.
  EXPECT_EQ(halvex_motion_moving_mask(nullptr, 0, &motion, nullptr, nullptr, 0, nullptr), HALVEX_MOTION_OK);
  EXPECT_EQ(halvex_motion_deskew(nullptr, 0, &motion, nullptr, nullptr, 0), HALVEX_MOTION_OK);
  EXPECT_STREQ(halvex_motion_degeneracy_string(HALVEX_MOTION_WEAK_GEOMETRY), "weak geometry");
  // Out-of-range values fall back to fixed texts.
  EXPECT_STREQ(halvex_motion_degeneracy_string(99), "unknown degeneracy");
  EXPECT_STREQ(halvex_motion_error_string(-99), "unknown result code");
}

}  // namespace
}  // namespace halvex

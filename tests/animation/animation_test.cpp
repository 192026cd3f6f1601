// Sampling of position, rotation and scale tracks into animation nodes: the
// time steps, the admission of tracks, the handling order under the rotation
// orders, the placement of the keys for objects and cameras, and the node
// block as the writer prints it.
#include "LightAnimation.h"
#include "c4danimation.h"
#include "hostmath.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace animtest;
using hostapi::kDescPosition;
using hostapi::kDescRotation;
using hostapi::kDescScale;
using hostapi::kDescX;
using hostapi::kDescY;
using hostapi::kDescZ;
using hostapi::Vector;

namespace {

// Neutral values for a placement: zero leaves position and rotation unchanged, one leaves scale
// unchanged. The fixture's defaults use them, so a test that gives no placement gets an object at
// the origin, unturned and unscaled.
constexpr Vector kZero{0, 0, 0};
constexpr Vector kUnit{1, 1, 1};

// The sample times of a track from t0 to tL: 32-bit float steps of 1/30 s.
std::vector<float> sampleTimes(float t0, float tL) {
  std::vector<float> times;
  float t = t0;
  // The test stands after the body, so the start time is kept even when the range is empty. The
  // end time itself counts only if the sum lands on it or below.
  do {
    times.push_back(t);
    // The sum must run in float, because its rounding decides the number of samples: from 0 to 1
    // it passes 1 after 30 samples, while from 0.5 to 1.5 a 31st still fits. Computing t0 + i / 30
    // in double could give other counts.
    t = t + 0.033333335f;
  } while (tL >= t);
  return times;
}

// The value of a linear two-key track at a sample time, which the host
// rounds to whole milliseconds.
double linearValue(float t, double t0, double v0, double t1, double v1) {
  // Adding 0.5 before the floor rounds to the nearest millisecond. The third sample, about 0.06667
  // s, is therefore evaluated at 0.067 s, and a track from 0 to 10 over one second gives 0.67
  // there, not 0.6667.
  const double s = std::floor(static_cast<double>(t) * 1000.0 + 0.5) / 1000.0;
  return v0 + (v1 - v0) * (s - t0) / (t1 - t0);
}

struct Animations : ::testing::Test {
  Scene scene;
  // The reference points into the scene's document, so scene has to stay declared before it;
  // members are initialised in the order of declaration.
  memhost::MemObject &owner = scene.doc.addObject(hostapi::kObjectNull, "cube");

  // Only the tracks in the list are handed over, so a loop can go on adding tracks to the same
  // owner without those of earlier rounds taking part. The defaults stand for an unplaced object
  // under order 6.
  std::vector<std::shared_ptr<kel::FBXAnimation>> build(TrackList tracks, const char *label,
                                                        std::int32_t order = 6, Vector pos = kZero,
                                                        Vector rot = kZero, Vector scale = kUnit,
                                                        bool camera = false) {
    return buildAnimations(scene.exporter, "cube", std::move(tracks), label, order, pos, rot, scale,
                           camera);
  }
};

// ---------------------------------------------------------------- matrices

// The axes X, Y, Z of a matrix, each component rounded to a whole number.
std::array<long, 9> roundedAxes(const hostapi::Matrix &m) {
  // The cosine of a double near pi/2 is about 6e-17 and not zero. Rounding to integers removes
  // such residue and the sign of zero, so the axes can be compared exactly with a table.
  return {std::lround(m.v1.x), std::lround(m.v1.y), std::lround(m.v1.z),
          std::lround(m.v2.x), std::lround(m.v2.y), std::lround(m.v2.z),
          std::lround(m.v3.x), std::lround(m.v3.y), std::lround(m.v3.z)};
}

TEST(HostMatrices, RotationOrdersComposeTheAxisRotationsInTheirOwnOrder) {
  const double h = std::numbers::pi / 2;
  // Quarter turns carry each axis onto another axis or its opposite, which keeps the table in
  // whole numbers. With the middle angle negated, the seven orders give seven different matrices,
  // so a mixed-up order cannot pass.
  const Vector v{h, -h, h};
  const std::array<long, 9> expected[7] = {
      {-1, 0, 0, 0, 0, -1, 0, -1, 0}, // 0: Rz Rx Ry
      {0, -1, 0, 1, 0, 0, 0, 0, 1},   // 1: Rx Rz Ry
      {0, 0, 1, 0, -1, 0, 1, 0, 0},   // 2: Rx Ry Rz
      {1, 0, 0, 0, 0, -1, 0, 1, 0},   // 3: Ry Rx Rz
      {0, -1, 0, -1, 0, 0, 0, 0, -1}, // 4: Ry Rz Rx
      {0, 0, -1, 0, 1, 0, 1, 0, 0},   // 5: Rz Ry Rx
      {1, 0, 0, 0, 0, 1, 0, -1, 0},   // 6: Ry(x) Rx(y) Rz(z)
  };
  for (std::int32_t order = 0; order < 7; ++order) {
    SCOPED_TRACE(order);
    const hostapi::Matrix m = hostmath::Rotation(v, order);
    EXPECT_EQ(roundedAxes(m), expected[order]);
    EXPECT_EQ(m.off, kZero);
    EXPECT_EQ(hostmath::Rotation(kZero, order), hostapi::Matrix());
  }
  // An order outside 0 to 6 falls back to order 3, on both sides of the range. The three unequal
  // angles keep another order from giving the same matrix by chance.
  for (std::int32_t order : {-1, 7, 100})
    EXPECT_EQ(hostmath::Rotation({0.1, 0.2, 0.3}, order), hostmath::Rotation({0.1, 0.2, 0.3}, 3));
}

// The product of a matrix and its inverse must be the identity within rounding. For a matrix
// without an inverse the result is the identity by convention, and the key computation relies on
// that when a scale starts at zero.
TEST(HostMatrices, InverseUndoesAnAffineMatrixAndIsTheIdentityWhenSingular) {
  const hostapi::Matrix m = hostmath::multiply(
      hostmath::multiply(hostmath::Move({1, -2, 3}), hostmath::Rotation({0.3, -0.7, 1.1}, 4)),
      hostmath::Scale({2, 0.5, 3}));
  const hostapi::Matrix p = hostmath::multiply(hostmath::inverse(m), m);
  const auto a = hostmath::toSceneMatrix(p);
  // In the flat array of 16 elements the diagonal sits at 0, 5, 10 and 15, the indices divisible
  // by 5.
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(a[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-12) << i;

  hostapi::Matrix flat = hostmath::Scale({1, 0, 1});
  // The offset is set to show that the fallback is the plain identity: the translation of a
  // singular matrix is dropped as well, not negated.
  flat.off = {4, 5, 6};
  EXPECT_EQ(hostmath::inverse(flat), hostapi::Matrix());
  hostapi::Matrix parallel; // X and Y axes equal
  parallel.v2 = parallel.v1;
  EXPECT_EQ(hostmath::inverse(parallel), hostapi::Matrix());
  EXPECT_EQ(hostmath::inverse(hostmath::Mirror()).v3.z, -1.0);
}

// Compares localMatrix with the written-out product of move, rotation and scale over 540
// combinations. The inputs are those where leaving out a multiplication by zero or one would show:
// zero times infinity is NaN, and adding 0.0 to -0.0 turns it into 0.0.
TEST(HostMatrices, LocalMatrixIsTheFullProductBitForBit) {
  using namespace hostmath;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Vector rotations[] = {kZero, {-0.0, 0, 0}, {0, -0.0, 0}, {0, 0, 1e-300}, {0.3, -0.7, 1.1}};
  const Vector positions[] = {{1, -2, 3}, {-0.0, -0.0, -0.0}, {inf, nan, 0}};
  const Vector scales[] = {kUnit, {-0.0, 2, -3}, {inf, -inf, nan}, kZero};
  // Comparing doubles with == would accept -0.0 for 0.0 and would reject a NaN against itself.
  // Comparing the bit patterns settles both, and it also demands the same NaN.
  const auto bits = [](const hostapi::Matrix &m) {
    const auto e = toSceneMatrix(m);
    std::array<std::uint64_t, 16> b;
    for (int i = 0; i < 16; ++i)
      b[i] = std::bit_cast<std::uint64_t>(e[i]);
    return b;
  };
  // The range runs one past the valid orders at each end, so the fallback for unknown orders is
  // compared too.
  for (std::int32_t order = -1; order <= 7; ++order)
    for (const Vector &rot : rotations)
      for (const Vector &pos : positions)
        for (const Vector &scale : scales) {
          SCOPED_TRACE(::testing::Message()
                       << "order " << order << " rotation " << rot.x << " " << rot.y << " " << rot.z
                       << " position " << pos.x << " scale " << scale.x);
          EXPECT_EQ(bits(localMatrix(pos, rot, scale, order)),
                    bits(multiply(multiply(Move(pos), axisRotations(rot, order)), Scale(scale))));
        }
}

// The key of a component value as the products give it in full, which
// ComponentKeys must reproduce bit for bit.
std::array<double, 16> fullKey(hostmath::ComponentKeys::Channel channel, int component,
                               std::int32_t order, const hostapi::Matrix &P, double first,
                               double value) {
  using Channel = hostmath::ComponentKeys::Channel;
  // Builds the matrix of one component alone, with the other two at their neutral value: one for
  // scale, zero otherwise. A zero in an unused scale component would make the matrix singular.
  const auto N = [&](double x) {
    Vector v = channel == Channel::Scale ? kUnit : kZero;
    (component == 0 ? v.x : component == 1 ? v.y : v.z) = x;
    return channel == Channel::Position   ? hostmath::Move(v)
           : channel == Channel::Rotation ? hostmath::Rotation(v, order)
                                          : hostmath::Scale(v);
  };
  using hostmath::multiply;
  // The key is P * N(value) * inverse(N(first)) * inverse(P), the change since the first sample,
  // carried into the frame of P. With P the identity and a scale going from 2 to 3, it holds 3 / 2
  // = 1.5. If N(first) or P is singular, its inverse is the identity and that factor drops out.
  return hostmath::toSceneMatrixWithoutNegativeZeros(
      multiply(multiply(multiply(P, N(value)), hostmath::inverse(N(first))), hostmath::inverse(P)));
}

// Checks ComponentKeys against fullKey for each mix of channel, component, order, placement, first
// value and value, about 145,000 comparisons. Changes to how ComponentKeys saves work have to keep
// the last bit, the treatment of NaN and the absence of negative zeros.
TEST(HostMatrices, ComponentKeysAreTheFullProductsBitForBit) {
  using namespace hostmath;
  using Channel = ComponentKeys::Channel;
  const double h = std::numbers::pi / 2, inf = std::numeric_limits<double>::infinity();
  const hostapi::Matrix turned = Rotation({0.3, -0.7, 1.1}, 4);
  hostapi::Matrix sheared;
  // The Y axis leans towards X, so the axes are no longer at right angles and the inverse is not
  // simply a transpose with scaling.
  sheared.v2 = {0.5, 1, 0};
  hostapi::Matrix huge = Scale({1e60, 1, 1});
  huge.off = {0, -0.0, 3};
  // Placements as the exporter builds them (objects, cameras, mirrored, a
  // turn about one axis, singular, beyond the shortcuts' bound), one with
  // negative zeros and a shear, whose inverse keeps a unit X axis.
  const hostapi::Matrix placements[] = {
      hostapi::Matrix(),
      multiply(inverse(turned), inverse(Scale({2, 0.5, 3}))),
      multiply(multiply(Mirror(), Move({1, -2, 3})), turned),
      Mirror(),
      Rotation({0, 0.4, 0}, 5),
      sheared,
      multiply(Mirror(), Rotation({-0.0, h, 0}, 6)),
      Scale({1, 0, 1}),
      huge,
  };
  // Zeros of both signs, ones, the poles, a half turn, tiny, large and
  // non-finite values.
  const double values[] = {0,   -0.0,   1,    -1,   0.5,   h,   -h,   std::numbers::pi,
                           1.5, 1e-300, 3e38, 1e60, -1e60, inf, -inf, std::nan("")};
  const auto bits = [](const std::array<double, 16> &k) {
    std::array<std::uint64_t, 16> b;
    for (int i = 0; i < 16; ++i)
      b[i] = std::bit_cast<std::uint64_t>(k[i]);
    return b;
  };
  for (Channel channel : {Channel::Position, Channel::Rotation, Channel::Scale})
    for (int component = 0; component < 3; ++component)
      for (std::int32_t order : {0, 1, 2, 3, 4, 5, 6, -1})
        for (std::size_t p = 0; p < std::size(placements); ++p)
          for (double first : {0.0, -0.0, 1.0, 0.5, -h, 1e60, inf}) {
            SCOPED_TRACE(::testing::Message()
                         << "channel " << static_cast<int>(channel) << " component " << component
                         << " order " << order << " placement " << p << " first " << first);
            // One object serves the whole list of values, so a result kept from one value must not
            // turn up for the next. The list places -0.0 right after 0, a pair that == cannot tell
            // apart.
            ComponentKeys keys(channel, component, order, placements[p], first);
            // Each value twice, the second time from the key kept.
            for (double value : values)
              for (int again = 0; again < 2; ++again)
                ASSERT_EQ(bits(keys.key(value)),
                          bits(fullKey(channel, component, order, placements[p], first, value)))
                    << "value " << value;
          }
}

// ---------------------------------------------------------------- time steps

struct SamplingCase {
  double t0, tL;
  std::size_t keys;
  // Only the beginning of the stamps, in milliseconds from the first sample. The prefix must not
  // be longer than keys, since the test builds a range of that length from the node's stamps.
  std::vector<std::int32_t> firstStamps;
  std::int32_t lastStamp;
};

// Checks the whole node for three spans: name, folder, start, duration, stamps and one matrix per
// stamp. The expected times come from sampleTimes, so the test follows the same float steps as the
// key counts in the table.
TEST_F(Animations, PositionTrackIsSampledEvery30thOfASecondAsPureTranslations) {
  const SamplingCase cases[] = {
      {0.0, 1.0, 30, {0, 33, 66, 100}, 966},
      {0.0, 0.1, 3, {0, 33, 66}, 66},
      {0.5, 1.5, 31, {0, 33, 66}, 999},
  };
  for (const SamplingCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.t0) + " to " + std::to_string(c.tL));
    memhost::MemTrack &track =
        addTrack(owner, kDescPosition, kDescX, "Position . X", {{c.t0, 0.0}, {c.tL, 10.0}});
    auto nodes = build({&track}, "Position");
    ASSERT_EQ(nodes.size(), 1u);
    const kel::FBXAnimation &node = *nodes[0];
    EXPECT_EQ(node.name(), "Position . X");
    EXPECT_EQ(node.folder(), "cube/Position");
    EXPECT_EQ(node.startTime(), static_cast<float>(c.t0));
    // The duration is the distance between the track's first and last key, not the last stamp:
    // from 0 to 1 it is 1 s although the last sample stands at 966 ms.
    EXPECT_EQ(node.duration(), static_cast<float>(c.tL) - static_cast<float>(c.t0));
    EXPECT_FALSE(node.interpolate());

    const auto &stamps = node.timeStamps();
    // The size is asserted before the prefix is taken, because the iterators below would otherwise
    // run past the end of a short list.
    ASSERT_EQ(stamps.size(), c.keys);
    ASSERT_EQ(node.matrices().size(), c.keys);
    EXPECT_EQ(std::vector<std::int32_t>(stamps.begin(), stamps.begin() + c.firstStamps.size()),
              c.firstStamps);
    EXPECT_EQ(stamps.back(), c.lastStamp);

    const std::vector<float> times =
        sampleTimes(static_cast<float>(c.t0), static_cast<float>(c.tL));
    ASSERT_EQ(times.size(), c.keys);
    for (std::size_t i = 0; i < c.keys; ++i) {
      // The sampled value is narrowed to float before it enters the matrix, so the expectation has
      // to be narrowed as well.
      const float value = static_cast<float>(linearValue(times[i], c.t0, 0, c.tL, 10));
      EXPECT_EQ(keyText(node.matrices()[i]), moveText(value, 0, 0)) << "key " << i;
      // Stamps count from the first sample and are cut off, not rounded. The third sample is
      // stamped 66, although its value is the one at 67 ms.
      EXPECT_EQ(stamps[i], static_cast<std::int32_t>((times[i] - times[0]) * 1000.0f));
    }
  }
  EXPECT_TRUE(scene.exporter.report.warnings.empty());
}

// ---------------------------------------------------------------- admission

TEST_F(Animations, TracksThatCannotBeSampledGiveNoNodeAndTheOthersStillDo) {
  // A rejected track is either dropped silently, when it has nothing to play or is switched off,
  // or named in a warning. Each track is made by a function so that it is added only in its own
  // round.
  struct Case {
    const char *what;
    std::function<memhost::MemTrack &()> make;
    bool warned; // named in the command report
  };
  const Case cases[] = {
      {"a single key",
       [&]() -> memhost::MemTrack & {
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.0, 1.0}});
       },
       false},
      {"all keys at one time",
       [&]() -> memhost::MemTrack & {
         // Two keys are present, but the span between them is zero, so there is nothing to step
         // through.
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.5, 1.0}, {0.5, 2.0}});
       },
       false},
      {"no curve",
       [&]() -> memhost::MemTrack & {
         return addTrack(owner, kDescPosition, kDescX, "bad", {}).removeCurve();
       },
       false},
      {"parameter 904 off",
       [&]() -> memhost::MemTrack & {
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.0, 1.0}, {1.0, 2.0}})
             .setInt(hostapi::kTrackEnabled, 0);
       },
       false},
      {"parameter 904 missing",
       [&]() -> memhost::MemTrack & {
         // A track without the parameter is treated like one that has it set to 0.
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.0, 1.0}, {1.0, 2.0}})
             .removeParam(hostapi::kTrackEnabled);
       },
       false},
      {"component id 1003",
       [&]() -> memhost::MemTrack & {
         return addTrack(owner, kDescPosition, 1003, "bad", {{0.0, 1.0}, {1.0, 2.0}});
       },
       true},
      {"one level of description id",
       [&]() -> memhost::MemTrack & {
         // The id names the parameter but no component under it, so the track cannot be assigned
         // to x, y or z.
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.0, 1.0}, {1.0, 2.0}})
             .setDescId({kDescPosition});
       },
       true},
      {"keys a year apart",
       [&]() -> memhost::MemTrack & {
         // At 30 samples a second this span would need about 945 million keys. The float sum would
         // not even reach the end, since it stops growing at 1048576 s.
         return addTrack(owner, kDescPosition, kDescX, "bad", {{0.0, 1.0}, {3.15e7, 2.0}});
       },
       true},
      {"keys too late to step through",
       [&]() -> memhost::MemTrack & {
         // The span is just 60 s, but near 2,000,000 s neighbouring floats lie 0.125 s apart.
         // Adding 0.0333 rounds back to the same time, so the stepping loop would never end.
         return addTrack(owner, kDescPosition, kDescX, "bad", {{2.0e6, 1.0}, {2.0e6 + 60, 2.0}});
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the list lets the count below refer to this round alone.
    scene.exporter.report.warnings.clear();
    memhost::MemTrack &bad = c.make();
    // The sound track stands after the bad one in the list, so its node shows that a rejection
    // skips one track and does not end the loop.
    memhost::MemTrack &good = addTrack(owner, kDescPosition, kDescY, "good", {{0, 0}, {1, 1}});
    auto nodes = build({&bad, &good}, "Position");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->name(), "good");
    ASSERT_EQ(scene.exporter.report.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The wording after the track and folder names is left open.
      EXPECT_EQ(scene.exporter.report.warnings[0].rfind("track \"bad\" of \"cube/Position\"", 0),
                0u)
          << scene.exporter.report.warnings[0];
    }
  }
}

// Walks the owner's tracks as a linked list and sorts them into three lists. Four tracks must end
// up in none of them: one on another parameter, one with a single key, one switched off and one
// whose keys share a time.
TEST_F(Animations, ClassifierSortsAdmittedTracksByParameterInHostOrder) {
  memhost::MemTrack &p1 = addTrack(owner, kDescPosition, kDescX, "p1", {{0, 0}, {1, 1}});
  memhost::MemTrack &s1 = addTrack(owner, kDescScale, kDescZ, "s1", {{0, 1}, {1, 2}});
  memhost::MemTrack &r1 = addTrack(owner, kDescRotation, kDescY, "r1", {{0, 0}, {1, 1}});
  memhost::MemTrack &p2 = addTrack(owner, kDescPosition, kDescZ, "p2", {{0, 0}, {2, 1}});
  memhost::MemTrack &other = addTrack(owner, 906, kDescX, "other", {{0, 0}, {1, 1}});
  memhost::MemTrack &single = addTrack(owner, kDescPosition, kDescX, "single", {{0, 0}});
  memhost::MemTrack &off = addTrack(owner, kDescRotation, kDescX, "off", {{0, 0}, {1, 1}});
  off.setInt(hostapi::kTrackEnabled, 0);
  memhost::MemTrack &flat = addTrack(owner, kDescScale, kDescX, "flat", {{1, 0}, {1, 1}});

  TrackList scale, rotation, position;
  for (hostapi::Track *t = owner.firstTrack(); t; t = t->next())
    classifyTrack(t, scale, rotation, position);
  EXPECT_EQ(scale, TrackList{&s1});
  EXPECT_EQ(rotation, TrackList{&r1});
  // Both position tracks are kept in the order in which the host lists them. The handling order
  // under the rotation order is applied later, when nodes are built.
  EXPECT_EQ(position, (TrackList{&p1, &p2}));
  (void)other, (void)single, (void)flat;
}

// ---------------------------------------------------------------- handling order

TEST_F(Animations, RotationOrderDecidesTheOrderOfTheComponentNodes) {
  // The components come in the reverse of the matrix product, the rightmost factor first. Order 0
  // is Rz Rx Ry and gives y, x, z; order 6 is Ry(x) Rx(y) Rz(z) and gives z, y, x, where the
  // letters are components and not axes.
  const std::pair<std::int32_t, std::string> cases[] = {
      {0, "yxz"}, {1, "yzx"}, {2, "zyx"}, {3, "zxy"}, {4, "xzy"}, {5, "xyz"}, {6, "zyx"},
  };
  // Two different host sequences must give the same result, which shows that the nodes are sorted
  // and not just passed through.
  const std::string hostOrders[] = {"xyz", "zxy"};
  for (const auto &[order, expected] : cases) {
    for (const std::string &hostOrder : hostOrders) {
      SCOPED_TRACE("order " + std::to_string(order) + ", tracks " + hostOrder);
      TrackList tracks;
      for (char axis : hostOrder)
        tracks.push_back(&addTrack(owner, kDescRotation, kDescX + (axis - 'x'),
                                   std::string(1, axis), {{0, 0}, {1, 1}}));
      std::string names;
      for (const auto &node : build(tracks, "Rotation", order))
        names += node->name();
      EXPECT_EQ(names, expected);
    }
  }
}

// ---------------------------------------------------------------- keys

TEST_F(Animations, ScaleKeysAreRelativeToTheFirstSample) {
  // The keys hold the ratio to the first sample. At 33 ms the track is at 2.066, so the key is
  // 2.066 / 2 = 1.033, and the first key is 1.
  memhost::MemTrack &track = addTrack(owner, kDescScale, kDescZ, "s", {{0, 2}, {1, 4}});
  auto nodes = build({&track}, "Scale");
  ASSERT_EQ(nodes.size(), 1u);
  const std::vector<float> times = sampleTimes(0, 1);
  ASSERT_EQ(nodes[0]->matrices().size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const float s = static_cast<float>(linearValue(times[i], 0, 2, 1, 4));
    EXPECT_EQ(keyText(nodes[0]->matrices()[i]),
              keyText({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, s / 2.0, 0, 0, 0, 0, 1}))
        << "key " << i;
  }
  EXPECT_EQ(keyText(nodes[0]->matrices()[0]), moveText(0, 0, 0));
}

// A scale of 0 has no inverse, so the inverse falls back to the identity and the keys carry the
// sampled scale itself. Key 0 therefore has an empty X axis, and key 15, at 0.5 s, has a scale of
// 1.
TEST_F(Animations, SingularFirstScaleSampleGivesAbsoluteKeys) {
  memhost::MemTrack &track = addTrack(owner, kDescScale, kDescX, "s", {{0, 0}, {1, 2}});
  auto nodes = build({&track}, "Scale");
  ASSERT_EQ(nodes.size(), 1u);
  const auto &keys = nodes[0]->matrices();
  EXPECT_EQ(keyText(keys[0]), keyText({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  const float s = static_cast<float>(linearValue(sampleTimes(0, 1)[15], 0, 0, 1, 2));
  EXPECT_EQ(keyText(keys[15]), keyText({s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

TEST_F(Animations, RotationKeyOfAnUnrotatedObjectIsTheRotationItself) {
  memhost::MemTrack &track = addTrack(owner, kDescRotation, kDescZ, "r", {{0, 0}, {1, 1.5}});
  const std::vector<float> times = sampleTimes(0, 1);
  // In these three orders the z component turns about the Z axis. The other two angles are zero,
  // so the place of that turn in the product makes no difference.
  for (std::int32_t order : {0, 5, 6}) {
    SCOPED_TRACE("order " + std::to_string(order));
    auto nodes = build({&track}, "Rotation", order);
    ASSERT_EQ(nodes.size(), 1u);
    for (std::size_t i = 0; i < times.size(); ++i) {
      const double a = static_cast<float>(linearValue(times[i], 0, 0, 1, 1.5));
      const double c = std::cos(a), s = std::sin(a);
      // Rz: X = (cos, -sin, 0), Y = (sin, cos, 0).
      EXPECT_EQ(keyText(nodes[0]->matrices()[i]),
                keyText({c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}))
          << "key " << i;
    }
  }
}

// The object's scale of 2 is divided out of the movement: at 33 ms the track is at 0.33 and the
// key holds 0.165. The object's own position does not show, as a key holds just the change since
// the first sample.
TEST_F(Animations, ObjectPositionKeysAreCarriedIntoTheScaledFrame) {
  memhost::MemTrack &track = addTrack(owner, kDescPosition, kDescY, "p", {{0, 0}, {1, 10}});
  auto nodes = build({&track}, "Position", 6, {5, 6, 7}, kZero, {2, 2, 2});
  ASSERT_EQ(nodes.size(), 1u);
  const float d = static_cast<float>(linearValue(sampleTimes(0, 1)[1], 0, 0, 1, 10));
  EXPECT_EQ(keyText(nodes[0]->matrices()[1]), moveText(0, d / 2.0, 0));
}

// The camera's placement contains a mirror along Z. Mirroring a translation from both sides flips
// its z part alone, so 0.67 at the third sample becomes -0.67 for z and stays as it is for x and
// y.
TEST_F(Animations, CameraPositionKeysNegateOnlyTheZComponent) {
  const std::pair<std::int32_t, Vector> cases[] = {
      {kDescX, {1, 0, 0}}, {kDescY, {0, 1, 0}}, {kDescZ, {0, 0, -1}}};
  for (const auto &[component, direction] : cases) {
    SCOPED_TRACE(component);
    memhost::MemTrack &track = addTrack(owner, kDescPosition, component, "p", {{0, 0}, {1, 10}});
    auto nodes = build({&track}, "Camera Position", 6, {1, 2, 3}, kZero, kUnit, true);
    ASSERT_EQ(nodes.size(), 1u);
    const double d = static_cast<float>(linearValue(sampleTimes(0, 1)[2], 0, 0, 1, 10));
    EXPECT_EQ(keyText(nodes[0]->matrices()[2]),
              moveText(d * direction.x, d * direction.y, d * direction.z));
  }
}

// The mirror on both sides reverses the sense of a turn about X, so the sine terms have the
// opposite signs to those of a plain Rx. With the camera at the origin, the translation part stays
// zero.
TEST_F(Animations, CameraRotationAtTheOriginIsMirrored) {
  memhost::MemTrack &track = addTrack(owner, kDescRotation, kDescX, "r", {{0, 0}, {1, 1}});
  // Under order 5 the x component turns about the X axis.
  auto nodes = build({&track}, "Camera Rotation", 5, kZero, kZero, kUnit, true);
  ASSERT_EQ(nodes.size(), 1u);
  const std::vector<float> times = sampleTimes(0, 1);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double a = static_cast<float>(linearValue(times[i], 0, 0, 1, 1));
    const double c = std::cos(a), s = std::sin(a);
    // Mirror * Rx(a) * Mirror: Y = (0, cos, sin), Z = (0, -sin, cos).
    EXPECT_EQ(keyText(nodes[0]->matrices()[i]),
              keyText({1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1}))
        << "key " << i;
  }
}

// At the first sample N(value) and inverse(N(first)) cancel, and then P and its inverse do. This
// has to hold for objects and cameras with a full placement, here in 18 combinations, and up to
// rounding, as the inverses are not exact.
TEST_F(Animations, FirstKeyIsTheIdentityForEveryChannel) {
  const Vector pos{1, -2, 3}, rot{0.3, -0.7, 1.1}, scale{2, 0.5, 3};
  const std::int32_t channels[] = {kDescPosition, kDescRotation, kDescScale};
  for (bool camera : {false, true}) {
    for (std::int32_t channel : channels) {
      for (std::int32_t component : {kDescX, kDescY, kDescZ}) {
        SCOPED_TRACE(std::to_string(channel) + "/" + std::to_string(component) +
                     (camera ? " camera" : " object"));
        // The track starts at 0.5, which is neutral neither for position and rotation nor for
        // scale, so a key that forgot the first sample would not be the identity.
        memhost::MemTrack &track = addTrack(owner, channel, component, "t", {{0, 0.5}, {1, 2}});
        auto nodes = build({&track}, "L", 3, pos, rot, scale, camera);
        ASSERT_EQ(nodes.size(), 1u);
        const auto &k = nodes[0]->matrices()[0];
        for (int i = 0; i < 16; ++i)
          EXPECT_NEAR(k[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-12) << i;
      }
    }
  }
}

// ---------------------------------------------------------------- folder label

TEST_F(Animations, LongFolderLabelIsShortenedAtACharacterBoundaryAndReported) {
  const std::string owner1021(1021, 'a');
  memhost::MemTrack &track = addTrack(owner, kDescPosition, kDescX, "p", {{0, 0}, {1, 1}});
  // "a" x 1021, "/", then a two-byte character that would end at byte 1024.
  auto nodes = buildAnimations(scene.exporter, owner1021.c_str(), {&track}, "\xc3\xa9Position", 6,
                               kZero, kZero, kUnit, false);
  ASSERT_EQ(nodes.size(), 1u);
  // The owner and the slash take 1022 bytes, and the two-byte character would fill bytes 1023 and
  // 1024. It is dropped whole, because cutting after 1023 would leave half a character and invalid
  // UTF-8.
  EXPECT_EQ(nodes[0]->folder(), owner1021 + "/");
  ASSERT_EQ(scene.exporter.report.warnings.size(), 1u);
  EXPECT_NE(scene.exporter.report.warnings[0].find("shortened"), std::string::npos);
  EXPECT_EQ(scene.exporter.report.namesShortened, 1);
}

// ---------------------------------------------------------------- written nodes

TEST_F(Animations, ExportWritesEachNodeAsAnAnimationBlock) {
  scene.open();
  // The spans of 0.1 s and 0.05 s give three and two samples, so the two blocks differ in length
  // and a mix-up of their arrays would show.
  memhost::MemTrack &x = addTrack(owner, kDescPosition, kDescX, "Position . X", {{0, 0}, {0.1, 1}});
  memhost::MemTrack &z =
      addTrack(owner, kDescPosition, kDescZ, "Position . Z", {{0, 0}, {0.05, 2}});
  exportAnimations(scene.exporter, "cube", {&x, &z}, "Position", 6, kZero, kZero, kUnit);

  // Builds the binary form of an integer array: four marker bytes, a 32-bit count, then the values
  // in the machine's byte order. For two stamps that makes 16 bytes. The lengths are passed to
  // append explicitly because the data contains zero bytes, which would end a C string.
  auto ints = [](std::initializer_list<std::int32_t> v) {
    std::string out("\x01\x02\x03i", 4);
    const std::uint32_t n = static_cast<std::uint32_t>(v.size());
    out.append(reinterpret_cast<const char *>(&n), 4);
    for (std::int32_t i : v)
      out.append(reinterpret_cast<const char *>(&i), 4);
    return out;
  };
  // Order 6 handles z before x.
  const std::string expected = "animation \"fbx_animation\" \"Position . Z\" {\n"
                               "\"start_time\" 0,\n"
                               "\"duration\" 0.05,\n"
                               "\"timestamps\" [ " +
                               ints({0, 33}) +
                               "] ,\n"
                               "\"matrices\" [ 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ,\n"
                               "1 0 0 0 0 1 0 0 0 0 1 0 0 0 1.32 1 \n"
                               "] ,\n"
                               "\"interpolate\" off,\n"
                               "\"folder\" \"cube/Position\",\n"
                               "}\n"
                               "animation \"fbx_animation\" \"Position . X\" {\n"
                               "\"start_time\" 0,\n"
                               "\"duration\" 0.1,\n"
                               "\"timestamps\" [ " +
                               ints({0, 33, 66}) +
                               "] ,\n"
                               "\"matrices\" [ 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ,\n"
                               "1 0 0 0 0 1 0 0 0 0 1 0 0.33 0 0 1 ,\n"
                               "1 0 0 0 0 1 0 0 0 0 1 0 0.67 0 0 1 \n"
                               "] ,\n"
                               "\"interpolate\" off,\n"
                               "\"folder\" \"cube/Position\",\n"
                               "}\n";
  // The whole text is compared, so separators and line ends count too. The z key at 33 ms is 2 *
  // 0.033 / 0.05 = 1.32; the x keys are 0.33 and, at the rounded 67 ms, 0.67. The translation
  // stands in elements 12 to 14 of a matrix.
  EXPECT_EQ(scene.output(), expected);
  EXPECT_EQ(scene.exporter.report.animationNodes, 2);
}

} // namespace

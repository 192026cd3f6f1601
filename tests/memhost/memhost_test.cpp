// The in-memory host document and host services, through the host interface.
#include "hostmath.h"
#include "matrix_checks.h"
#include "memhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

using namespace memhost;
namespace ids = hostapi;

namespace {

// A quarter turn in radians. Half of it and twice it serve as track values further down, so those
// expected angles derive from this constant too.
constexpr double kQuarter = std::numbers::pi / 2;

// A cube of 8 points and 6 quadrangles under a null, with a texture tag.
struct CubeDoc {
  // The pointers below are filled in by the constructor from references that this document hands
  // out, so they are of use only while this same document lives.
  MemDocument doc;
  MemObject *null = nullptr;
  MemObject *cube = nullptr;
  MemMaterial *mat = nullptr;

  CubeDoc() {
    null = &doc.addObject(ids::kObjectNull, "Group");
    // This offset is what shows up in the cube's global matrix: the cube keeps its default
    // position, so its global offset reads (10, 0, 0).
    null->setPosition({10, 0, 0});
    cube = &null->addChild(ids::kObjectPolygon, "Cube");
    cube->setPoints({{-1, -1, -1},
                     {1, -1, -1},
                     {1, 1, -1},
                     {-1, 1, -1},
                     {-1, -1, 1},
                     {1, -1, 1},
                     {1, 1, 1},
                     {-1, 1, 1}});
    // Corner indices count from 0 into the 8 points, so 0 to 7 are valid. The validation cases
    // quote these rows in their messages: polygon 1 is 4, 5, 6, 7 and polygon 4 is 1, 2, 6, 5, so
    // reordering the rows changes the expected texts.
    cube->setPolygons(
        {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 3, 7, 4}});
    mat = &doc.addMaterial(ids::kMaterialStandard, "Mat");
    mat->setChannel(ids::kChannelColor, true).setVector(ids::kMatColor, {1, 0, 0});
    // This is tag 0 of the cube. Tags that the tests add afterwards therefore start at index 1, as
    // the paths under /tags/1 in the validation cases expect.
    cube->addTag(ids::kTagTexture, "Texture").setMaterial(mat);
  }
};

using testsupport::axesMatrix;
using testsupport::expectNear;

// The host's arithmetic is checked to the last bits.
constexpr double kExact = 1e-12;

} // namespace

TEST(MemHost, TreeReadsBackThroughTheHostInterface) {
  CubeDoc c;
  const hostapi::Document &doc = c.doc;
  // The tree must be valid before anything is read from it. The errors are formatted into the
  // failure message, so a broken fixture explains itself.
  ASSERT_TRUE(c.doc.validate().empty()) << formatErrors(c.doc.validate());

  hostapi::Object *top = doc.firstObject();
  // The ASSERT forms leave the test at once, which matters wherever the pointer is dereferenced on
  // the next lines; EXPECT would go on into a null access.
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->getName().bytes(), "Group");
  EXPECT_EQ(top->next(), nullptr);
  hostapi::Object *cube = top->down();
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->getType(), ids::kObjectPolygon);
  EXPECT_EQ(cube->pointCount(), 8);
  EXPECT_EQ(cube->polygonCount(), 6);
  // Normals exist only once setCornerNormals has been called; before that the result is null, not
  // an empty view.
  EXPECT_EQ(cube->createCornerNormals(), nullptr);
  EXPECT_NE(cube->guid(), top->guid());
  EXPECT_EQ(cube->getMg().off, (Vector{10, 0, 0}));

  hostapi::Tag *tag = cube->firstTag();
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->getType(), ids::kTagTexture);
  ASSERT_EQ(tag->material(), c.mat);
  // The fixture enabled a single channel, the colour channel, so channel 0 must read as on and
  // channel 1 as off.
  EXPECT_TRUE(tag->material()->channelEnabled(0));
  EXPECT_FALSE(tag->material()->channelEnabled(1));
  EXPECT_EQ(doc.firstMaterial(), c.mat);
}

TEST(MemHost, ParametersReadOnlyAsTheirKind) {
  MemDocument doc;
  MemDocument other;
  MemObject &o = doc.addObject(ids::kObjectPolygon, "Thing");
  MemObject &target = doc.addObject(ids::kObjectNull, "Target");
  MemObject &foreign = other.addObject(ids::kObjectNull, "Foreign");
  o.setInt(901, 2).setFloat(1008, 0.5).setVector(908, {1, 2, 3}).setString(1006, "Top");
  o.setFilename(1000, "tex/a.png").setLink(8000, &target).setLink(8001, nullptr);
  o.setLink(8002, &foreign);
  o.setGradient(1007, {{{1, 0, 0}, 0}, {{0, 0, 1}, 1}});

  // The outputs start with values that no failed read may leave behind (-1, nines, a non-null
  // link), so that the checks below can tell a reset output from an untouched one.
  std::int32_t i = -1;
  double f = -1;
  Vector v{9, 9, 9};
  hostapi::String s("x");
  hostapi::Filename fn;
  hostapi::Node *link = &o;
  const hostapi::Gradient *g = nullptr;

  EXPECT_TRUE(o.getInt(901, i));
  EXPECT_EQ(i, 2);
  EXPECT_TRUE(o.getFloat(901, f)) << "an int also reads as a float";
  EXPECT_EQ(f, 2.0);
  EXPECT_FALSE(o.getInt(1008, i)) << "a float does not read as an int";
  // The variable held 2 from the read above, so the 0 shows that a failed read overwrites its
  // output instead of leaving the old value.
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(o.getVector(1006, v));
  EXPECT_EQ(v, Vector{});
  EXPECT_TRUE(o.getString(1006, s));
  EXPECT_EQ(s.bytes(), "Top");
  EXPECT_TRUE(o.getString(ids::kNodeName, s)) << "parameter 900 is the name";
  EXPECT_EQ(s.bytes(), "Thing");
  EXPECT_TRUE(o.getFilename(1000, fn));
  EXPECT_EQ(fn.getFile().path(), "a.png");
  EXPECT_FALSE(o.getInt(12345, i));

  EXPECT_TRUE(o.getLink(8000, &doc, link));
  EXPECT_EQ(link, &target);
  // The return value only says whether the parameter exists. A caller has to test the link itself
  // for null, since an unresolved link, a null link and a link to a foreign node also return true.
  EXPECT_TRUE(o.getLink(8000, &other, link)) << "the parameter exists";
  EXPECT_EQ(link, nullptr) << "but does not resolve in another document";
  EXPECT_TRUE(o.getLink(8001, &doc, link));
  EXPECT_EQ(link, nullptr);
  EXPECT_TRUE(o.getLink(8002, &doc, link));
  EXPECT_EQ(link, nullptr) << "a node of another document does not resolve";

  ASSERT_TRUE(o.getGradient(1007, g));
  EXPECT_EQ(g->knotCount(), 2);
  EXPECT_EQ(g->knotColor(1), (Vector{0, 0, 1}));
  // Two knots have indices 0 and 1, so index 2 lies just past the end and reads as a zero colour.
  EXPECT_EQ(g->knotColor(2), Vector{});
  EXPECT_FALSE(o.getGradient(901, g));
  // The pointer still held the gradient read above; a parameter of another kind must reset it to
  // null, so that no stale gradient is used.
  EXPECT_EQ(g, nullptr);
}

TEST(MemHost, CornerNormalsSelectionsAndUvw) {
  CubeDoc c;
  EXPECT_EQ(c.cube->createCornerNormals(), nullptr);
  // Four normals for each of the 6 polygons make 24. Index 23 is 5 * 4 + 3, the last corner of the
  // last polygon, so marking it shows that the view reaches to the end.
  std::vector<Vector32> normals(24, Vector32{0, 0, 1});
  normals[23] = {1, 0, 0};
  c.cube->setCornerNormals(normals);
  auto view = c.cube->createCornerNormals();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->count(), 24);
  EXPECT_EQ(view->data()[23].x, 1.0f);

  MemTag &sel = c.cube->addTag(ids::kTagPolygonSelection, "Top");
  // The ranges are added out of order and are read back in the order they were added: segment 0 is
  // 2..9 and not 0..0.
  sel.addRange(2, 9).addRange(0, 0);
  const hostapi::Selection *s = sel.selection();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->segmentCount(), 2);
  std::int32_t a = -1, b = -1;
  // The limit here is the largest 32-bit integer, so nothing is cut and the range comes back
  // whole.
  EXPECT_TRUE(s->getRange(0, 2147483647, a, b));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 9);
  // With a limit of 3 the range 2..9 keeps the elements 2, 3 and 4, so its end reads 4, not 3 and
  // not 9.
  EXPECT_TRUE(s->getRange(0, 3, a, b));
  EXPECT_EQ(b, 4) << "a range is cut to the element limit";
  // Two segments have indices 0 and 1; asking for index 2 fails.
  EXPECT_FALSE(s->getRange(2, 2147483647, a, b));
  EXPECT_EQ(c.cube->firstTag()->selection(), nullptr) << "a texture tag has no selection";

  MemTag &uvw = c.cube->addTag(ids::kTagUVW);
  std::vector<UVWCorners> corners(6);
  corners[5].d = {0.25, 0.75, 0};
  uvw.setUVW(corners);
  UVWCorners got;
  uvw.getUVW(5, got);
  EXPECT_EQ(got.d, (Vector{0.25, 0.75, 0}));
  // The variable still holds polygon 5's corners from the read above, so the zero proves that an
  // index outside the polygons overwrites the output.
  uvw.getUVW(6, got);
  EXPECT_EQ(got.d, Vector{}) << "outside the polygons the corners read as zero";
  UVWCorners run[3];
  // A nonzero start value in the last slot makes the reset visible. The run covers polygons 4, 5
  // and 6: slot 1 is polygon 5 with its stored corners, and slot 2 is polygon 6, which does not
  // exist.
  run[2].a = {1, 1, 1};
  uvw.getUVWs(4, 3, run);
  EXPECT_EQ(run[1].d, (Vector{0.25, 0.75, 0})) << "a run reads as getUVW reads each";
  EXPECT_EQ(run[2].a, Vector{}) << "a run past the polygons reads zero there";
  // Validation accepts selection ranges that are not sorted and that reach past the last polygon,
  // as 2..9 does with 6 polygons. The 24 normals and 6 sets of corners do match the polygon count.
  EXPECT_TRUE(c.doc.validate().empty()) << formatErrors(c.doc.validate());
}

// Rotation(v, order) with quarter turns, worked out by hand from the axis
// rotations Rx, Ry, Rz and each order's product.
struct RotationCase {
  std::int32_t order;
  Vector rotation;
  // The three axes expected in the result, in the order axesMatrix takes them after the offset.
  Vector x, y, z;
};

TEST(MemHostMatrix, RotationOrders) {
  const double q = kQuarter;
  // Equal angles on all three components separate the orders, because orders 0 to 5 give six
  // different results, but they cannot show which component turns about which axis. The rows with
  // a single angle do: {q, 0, 0} leaves the y axis in place in order 6 and the x axis in place in
  // order 3.
  const RotationCase cases[] = {
      {0, {q, q, q}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      {1, {q, q, q}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      {2, {q, q, q}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
      {3, {q, q, q}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {4, {q, q, q}, {0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {5, {q, q, q}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
      // Heading, the first component, turns about the Y axis.
      {6, {q, 0, 0}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
      {3, {q, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
      // Other orders behave as order 3.
      {7, {q, q, q}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {-1, {q, q, q}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    // The cosine of a rounded quarter turn is a tiny number and not exactly 0, so the result is
    // compared within a tolerance.
    expectNear(hostmath::axisRotations(c.rotation, c.order), axesMatrix({}, c.x, c.y, c.z), kExact);
  }
  // At angle 0 the sine and cosine are exactly 0 and 1, so here the result can be compared with
  // the identity without a tolerance.
  for (std::int32_t order = 0; order <= 6; ++order)
    EXPECT_EQ(hostmath::axisRotations({0, 0, 0}, order), Matrix())
        << "zero rotation, order " << order;
}

TEST(MemHostMatrix, LocalMatrixFollowsPositionRotationScale) {
  MemDocument doc;
  MemObject &o = doc.addObject(ids::kObjectNull, "o");
  EXPECT_EQ(o.rotationOrder(), 6);
  EXPECT_EQ(o.getMl(), Matrix()) << "identity by default";
  // Move(pos) * Rotation(rot, 6) * Scale(scale): the scale stretches the
  // axes before the heading turns them.
  o.setPosition({1, 2, 3}).setRotation({kQuarter, 0, 0}).setScale({2, 3, 4});
  // The x axis becomes 2 * (0, 0, 1), the y axis 3 * (0, 1, 0) and the z axis 4 * (-1, 0, 0).
  // Scaling after the turn would give other numbers: the axis that ends up along z would be 4
  // long, not 2.
  expectNear(o.getMl(), axesMatrix({1, 2, 3}, {0, 0, 2}, {0, 3, 0}, {-4, 0, 0}), kExact);
  EXPECT_EQ(o.getAbsPos(), (Vector{1, 2, 3})) << "absolute values follow the relative ones";
  // The link between the two positions goes one way. Setting the relative position also sets the
  // absolute one, but setting the absolute position leaves the relative one as it was.
  o.setAbsPosition({7, 7, 7});
  EXPECT_EQ(o.getAbsPos(), (Vector{7, 7, 7}));
  EXPECT_EQ(o.getRelPos(), (Vector{1, 2, 3}));

  // The global matrix composes the parent chain; a cache lies in the space
  // of its generator.
  MemObject &child = o.addChild(ids::kObjectNull, "child").setPosition({1, 0, 0});
  // The child sits 1 along its parent's x axis, which is (0, 0, 2) after scale and heading, so its
  // offset is (1, 2, 3) + (0, 0, 2) = (1, 2, 5).
  expectNear(child.getMg().off, {1, 2, 5}, kExact, "child offset");
  // The cache keeps the default position, so it must land exactly where its generator is. Had it
  // been placed in the space of the generator's parent, its offset would read (1, 2, 3).
  MemObject &cache = child.makeCache(ids::kObjectPolygon, "cache");
  expectNear(cache.getMg().off, {1, 2, 5}, kExact, "cache offset");
  EXPECT_EQ(child.down(), nullptr) << "a cache is not a child";

  const Matrix m = axesMatrix({5, 6, 7}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1});
  child.setMatrix(m);
  EXPECT_EQ(child.getMl(), m) << "an explicit matrix wins over position, rotation and scale";
}

namespace {

// Three levels with a cache under the last, placed so that every product
// has rotations in it; `top` has a track on its heading.
struct Chain {
  MemDocument doc;
  MemObject *top, *middle, *bottom, *cache, *other;
  Chain() {
    top = &doc.addObject(ids::kObjectNull, "top");
    top->setPosition({10, 0, 0}).setRotation({0.3, 0, 0});
    // The first key repeats the heading set above, so evaluating at time 0 changes nothing; the
    // last check of KeptMatricesFollowEveryChange depends on this. At 0.5 s the heading becomes
    // 0.3 + 0.5 * 1.0 = 0.8.
    top->addTrack(ids::kDescRotation, ids::kDescX).addKey(0.0, 0.3).addKey(1.0, 1.3);
    middle = &top->addChild(ids::kObjectNull, "middle");
    middle->setPosition({0, 5, 0}).setRotation({0, 0.2, 0.1}).setScale({1, 2, 1});
    bottom = &middle->addChild(ids::kObjectPolygon, "bottom");
    bottom->setPosition({1, 2, 3}).setRotation({0.5, 0, 0});
    cache = &bottom->makeCache(ids::kObjectPolygon, "cache");
    cache->setPosition({0, 0, 1});
    // A second object at the top level gives wrapObjects more than one object to move under the
    // frame.
    other = &doc.addObject(ids::kObjectNull, "other");
    other->setPosition({-4, 0, 0});
  }
  // Parents come before their descendants, so walking this list backwards reads the cache before
  // the objects above it. Keep this order when adding objects.
  std::vector<MemObject *> all() const { return {top, middle, bottom, cache, other}; }
};

} // namespace

// The host keeps the matrices it computed; whatever moves an object or any
// object above it must show in the next read. Each edit is made on a
// document whose matrices have all been read and on one never read before:
// the two must read the same.
TEST(MemHostMatrix, KeptMatricesFollowEveryChange) {
  struct Case {
    const char *what;
    // The edit runs once on the warm chain and once on the cold one, so it must reach its objects
    // through the argument and keep no state between the two calls.
    std::function<void(Chain &)> edit;
  };
  const Case cases[] = {
      {"the object's own position",
       [](Chain &c) {
         c.bottom->setPosition({7, 8, 9});
       }},
      {"the object's own scale",
       [](Chain &c) {
         c.bottom->setScale({2, 2, 2});
       }},
      {"the parent's position",
       [](Chain &c) {
         c.middle->setPosition({0, -5, 1});
       }},
      {"the parent's rotation order", [](Chain &c) { c.middle->setRotationOrder(2); }},
      {"the top's rotation",
       [](Chain &c) {
         c.top->setRotation({0, 0, 1});
       }},
      {"the top's explicit matrix",
       [](Chain &c) {
         c.top->setMatrix(axesMatrix({1, 1, 1}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}));
       }},
      {"the cache's generator",
       [](Chain &c) {
         c.bottom->setRotation({0, 1, 0});
       }},
      {"a frame put around the top level",
       [](Chain &c) {
         c.doc.wrapObjects(ids::kObjectNull, "frame").setPosition({0, 0, 50});
       }},
      {"the time, with a track above",
       [](Chain &c) {
         // Setting the time comes first, because executePasses evaluates the tracks at the
         // document's current time. The top's heading goes from 0.3 to 0.8 and carries everything
         // below it along.
         c.doc.setTime(Time(0.5));
         c.doc.executePasses();
       }},
      {"a track added and evaluated",
       [](Chain &c) {
         // A single key holds its value at all times, so the evaluation moves the middle object's
         // y from 5 to 40 whatever the current time is.
         c.middle->addTrack(ids::kDescPosition, ids::kDescY).addKey(0.0, 40);
         c.doc.executePasses();
       }},
      {"a track switched off and the time changed",
       [](Chain &c) {
         // With the heading track off, the evaluation leaves the heading of 0 set by hand. Left
         // on, the track would write 0.3 + 0.75 = 1.05 over it.
         c.top->tracks()[0]->setInt(ids::kTrackEnabled, 0);
         c.top->setRotation({0, 0, 0});
         c.doc.setTime(Time(0.75));
         c.doc.executePasses();
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // A new pair for each case keeps one edit from hiding or changing the effect of the next.
    Chain warm, cold;
    for (MemObject *o : warm.all()) {
      // The results are dropped on purpose: reading is what makes the host keep the matrices, so
      // that the edit afterwards has something to make stale. The cold chain gets no such reads.
      o->getMl();
      o->getMg();
    }
    const Matrix before = warm.cache->getMg();
    k.edit(warm);
    k.edit(cold);
    const auto w = warm.all(), c = cold.all();
    // Bottom up: the deepest object asks for its stale parents itself.
    for (std::size_t i = w.size(); i-- > 0;) {
      SCOPED_TRACE(w[i]->name());
      // Both chains go through the same arithmetic on the same input, so the comparison is exact.
      // The global matrix is read first, while the local one may still be stale.
      EXPECT_EQ(w[i]->getMg(), c[i]->getMg());
      EXPECT_EQ(w[i]->getMl(), c[i]->getMl());
    }
    // Without this check an edit that had no effect would pass, since both chains would then agree
    // on the old matrices.
    EXPECT_NE(warm.cache->getMg(), before) << "the edit moves the cache";
  }

  // The global matrix is the parent's times the local one.
  Chain c;
  // The parent stands on the left of the product, and the factors are grouped from the top down:
  // ((top * middle) * bottom) * cache.
  const Matrix expected = hostmath::multiply(
      hostmath::multiply(hostmath::multiply(c.top->getMl(), c.middle->getMl()), c.bottom->getMl()),
      c.cache->getMl());
  expectNear(c.cache->getMg(), expected, kExact);
  // An evaluation that changes nothing keeps what was computed.
  c.doc.executePasses();
  // This comparison is exact, unlike the one before it, so it also depends on the host grouping
  // the product from the top down. Another grouping could differ in the last bits.
  EXPECT_EQ(c.cache->getMg(), expected);
}

// Readers on several threads at once, each from the deepest object up, so
// that they meet parents not yet kept; in a child process, so that the
// threads leave nothing behind in this one.
TEST(MemHostMatrix, ReadersOnSeveralThreadsSeeTheSameMatrices) {
  // The block runs in the child process. It passes when the child exits with code 0 and its error
  // output is exactly the line with a count of 0. Leaving through std::_Exit skips the exit
  // handlers and static destructors in the child.
  EXPECT_EXIT(
      {
        MemDocument doc;
        std::vector<MemObject *> chain;
        for (int i = 0; i < 200; ++i) {
          // The first object goes to the top level and the rest hang one under the other, so the
          // deepest global matrix is a product of 200 local ones and a reader meets many parents
          // not yet kept.
          MemObject &o = chain.empty() ? doc.addObject(ids::kObjectNull)
                                       : chain.back()->addChild(ids::kObjectNull);
          o.setPosition({1, 0, 0}).setRotation({0.01 * i, 0, 0});
          chain.push_back(&o);
        }
        std::vector<std::vector<Matrix>> seen(4, std::vector<Matrix>(chain.size()));
        std::vector<std::thread> readers;
        for (auto &mine : seen)
          readers.emplace_back([&chain, &mine] {
            // Starting at the deepest object makes the first read compute the whole chain while
            // the other readers do the same. Each thread writes only to its own result vector, so
            // the objects are the only data they share.
            for (std::size_t i = chain.size(); i-- > 0;)
              mine[i] = chain[i]->getMg();
          });
        for (std::thread &r : readers)
          r.join();
        const auto far = [](const Vector &a, const Vector &b) {
          // The tolerance is needed because the reference product below is grouped from the bottom
          // up, which rounds differently over as many as 200 factors.
          return std::abs(a.x - b.x) > 1e-9 || std::abs(a.y - b.y) > 1e-9 ||
                 std::abs(a.z - b.z) > 1e-9;
        };
        int wrong = 0;
        for (std::size_t i = 0; i < chain.size(); ++i) {
          // The reference uses only local matrices, multiplied on the left by one parent after
          // another up to the top. It does not read a global matrix, so an error in those cannot
          // enter the expected value.
          Matrix m = chain[i]->getMl();
          for (const MemObject *p = chain[i]->parent(); p; p = p->parent())
            m = hostmath::multiply(p->getMl(), m);
          for (const auto &mine : seen)
            wrong += far(mine[i].off, m.off) || far(mine[i].v1, m.v1) || far(mine[i].v2, m.v2) ||
                     far(mine[i].v3, m.v3);
        }
        std::fprintf(stderr, "%d wrong\n", wrong);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^0 wrong\n$");
}

// An object that is only moved gets its local matrix without the product;
// its bits must be the product's, signs of zeros and odd values included.
TEST(MemHostMatrix, AnObjectOnlyMovedHasTheProductsBits) {
  const double inf = std::numeric_limits<double>::infinity();
  // These are values for which a shortcut could differ from the full product: both zeros, a huge
  // number, the smallest positive double, the infinities and NaN. Infinity times 0 is NaN, for
  // instance, so a product can spread an odd position into other entries.
  const double values[] = {0.0, -0.0, 1.5, -3e300, 5e-324, inf, -inf, std::nan("")};
  MemDocument doc;
  MemObject &o = doc.addObject(ids::kObjectNull, "o");
  for (const std::int32_t order : {-1, 0, 1, 2, 3, 4, 5, 6, 7})
    for (const double x : values)
      for (const double y : values) {
        // The negated x gives z the opposite sign, so a positive zero in x comes with a negative
        // zero in z.
        const Vector pos{x, y, -x};
        // Negative zero compares equal to zero, so this still counts as no rotation, yet its sign
        // can reach the result. The order runs from -1 to 7 to take in values outside 0 to 6 as
        // well.
        o.setPosition(pos).setRotationOrder(order).setRotation({-0.0, 0, 0});
        const Matrix want = hostmath::localMatrix(pos, {-0.0, 0, 0}, {1, 1, 1}, order);
        const Matrix got = o.getMl();
        // The bytes are compared because == would not do: it treats 0.0 and -0.0 as equal, and a
        // NaN as different from itself.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << "order " << order << ", position " << x << " " << y;
      }
}

TEST(MemHostTrack, ValueIsLinearBetweenKeysAndConstantOutside) {
  MemDocument doc;
  MemTrack &t = doc.addObject(ids::kObjectNull, "o").addTrack(ids::kDescPosition, ids::kDescX, "x");
  EXPECT_EQ(t.getValue(&doc, Time(0.5)), 0.0) << "no keys";
  // The curve sorts its keys by time, so index 0 is the key at 0 s and index 2 the one at 2 s,
  // although the key at 2 s was added first.
  t.addKey(2.0, 30).addKey(0.0, 10).addKey(1.0, 20); // added out of order
  const hostapi::Curve *curve = t.curve();
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(curve->keyCount(), 3);
  EXPECT_EQ(curve->keyTime(0).get(), 0.0);
  EXPECT_EQ(curve->keyTime(2).get(), 2.0);
  struct {
    // Between keys the value is interpolated: at 0.25 s it is 10 + 0.25 * (20 - 10) = 12.5, and at
    // 1.5 s it is 20 + 0.5 * (30 - 20) = 25. The samples at -1 s and 5 s show the first and last
    // values held.
    double seconds, value;
  } samples[] = {{-1, 10}, {0, 10}, {0.25, 12.5}, {1, 20}, {1.5, 25}, {2, 30}, {5, 30}};
  for (const auto &s : samples)
    EXPECT_DOUBLE_EQ(t.getValue(&doc, Time(s.seconds)), s.value) << "at " << s.seconds;
  EXPECT_EQ(t.descIdDepth(), 2);
  EXPECT_EQ(t.descId(0), ids::kDescPosition);
  EXPECT_EQ(t.descId(1), ids::kDescX);
  // The id has two levels, 0 and 1; a level past the depth reads as 0 and is no error.
  EXPECT_EQ(t.descId(2), 0);
  std::int32_t enabled = 0;
  EXPECT_TRUE(t.getInt(ids::kTrackEnabled, enabled));
  EXPECT_EQ(enabled, 1) << "parameter 904 defaults to 1";

  // Two keys at one time: a step.
  MemTrack &step = doc.firstObject()->addTrack(ids::kDescScale, ids::kDescY);
  // Keys at the same time stay in the order they were added. The second one, with value 3, counts
  // from 1.0 s on, while the first ends the segment before it, so the value stays 1 up to that
  // moment.
  step.addKey(0.0, 1).addKey(1.0, 1).addKey(1.0, 3);
  EXPECT_EQ(step.getValue(&doc, Time(0.999)), 1.0 + 0.999 * 0);
  EXPECT_EQ(step.getValue(&doc, Time(1.0)), 3.0);
  step.removeCurve();
  EXPECT_EQ(step.curve(), nullptr);
}

// Readers mostly sample forwards; any order of reading gives the same values.
TEST(MemHostTrack, ValuesDoNotDependOnTheOrderOfReading) {
  MemDocument doc;
  MemObject &o = doc.addObject(ids::kObjectNull, "o");
  MemTrack &t = o.addTrack(ids::kDescPosition, ids::kDescX);
  // Key k lies at 0.5 * k seconds with the value k * k, which gives 21 keys from 0 to 10 s and a
  // different slope in each segment, so a value taken from the wrong segment shows.
  for (int k = 0; k <= 20; ++k)
    t.addKey(0.5 * k, k * k);
  t.addKey(3.0, -1); // a step at 3 s
  MemTrack &shown = o.addTrack(ids::kObjEditorVisibility, 0);
  // The visibility is a parameter of one level, so the two-part id from addTrack is replaced by an
  // id of depth one.
  shown.setDescId({ids::kObjEditorVisibility});
  shown.addKey(1.0, 1).addKey(2.0, 0).addKey(2.0, 2).addKey(4.0, 1);
  // The expected value is worked out from the time alone, with no memory of earlier reads. At 0.7
  // s, k is 1 and f is 0.4, giving 1 + 3 * 0.4 = 2.2. From 3 s to 3.5 s the segment starts at -1
  // and not at 36, so 3.2 s gives -1 + 50 * 0.4 = 19.
  const auto linear = [](double s) {
    if (s <= 0)
      return 0.0;
    if (s >= 10)
      return 400.0;
    if (s == 3)
      return -1.0; // the later of the two keys at 3 s
    const int k = static_cast<int>(std::floor(s / 0.5));
    const double a = k * k, b = (k + 1) * (k + 1), f = (s - 0.5 * k) / 0.5;
    return s > 3 && s < 3.5 ? -1 + (49 - -1) * (s - 3) / 0.5 : a + (b - a) * f;
  };
  // The visibility is an integer and is held from key to key, not interpolated: at 1.99 s it is
  // still 1. The key with value 0 at 2 s is never seen, because the later key at the same time
  // replaces it.
  const auto held = [](double s) { return s < 2 ? 1 : s < 4 ? 2 : 1; };
  // The list jumps backwards and forwards, asks for 5.25 twice in a row and comes back to key
  // times, so a position remembered from the previous read is wrong for many of the samples.
  const double times[] = {-1,  0,   0.1,  0.6,  0.7, 2.9, 3.0,  3.2, 9.9, 10, 12,
                          3.0, 0.2, 5.25, 5.25, 1.0, 2.0, 1.99, 4.0, 0.0, NAN};
  for (const double s : times) {
    SCOPED_TRACE(s);
    // The form with a denominator does not round to milliseconds and lets a NaN through to
    // getValue. The form with seconds alone would turn NaN into 0.
    const double got = t.getValue(&doc, Time(s, 1.0));
    if (std::isnan(s)) {
      EXPECT_EQ(got, 0.0) << "a time that is not a number reads as before the first key";
      continue;
    }
    EXPECT_NEAR(got, linear(s), 1e-9);
    doc.setTime(Time(s, 1.0));
    doc.executePasses();
    std::int32_t visible = -1;
    EXPECT_TRUE(o.getInt(ids::kObjEditorVisibility, visible));
    EXPECT_EQ(visible, held(s));
  }
}

TEST(MemHostTrack, ExecutePassesAppliesTracksAtTheCurrentTime) {
  MemDocument doc;
  MemObject &o = doc.addObject(ids::kObjectPolygon, "o").setPosition({1, 2, 3});
  o.addTrack(ids::kDescPosition, ids::kDescX).addKey(0.0, 0).addKey(1.0, 10);
  // Half a turn over 2 s, so at 0.5 s a quarter of it has passed, which is kQuarter / 2.
  o.addTrack(ids::kDescRotation, ids::kDescX).addKey(0.0, 0).addKey(2.0, 2 * kQuarter);
  o.addTrack(ids::kDescScale, ids::kDescZ).addKey(0.0, 1).addKey(1.0, 3);
  MemTrack &off = o.addTrack(ids::kDescPosition, ids::kDescY).addKey(0.0, 50);
  off.setInt(ids::kTrackEnabled, 0);
  // This object has an explicit matrix as well as a track, to show that the two do not disturb
  // each other: the track writes the relative position, and the local matrix still comes from
  // setMatrix.
  MemObject &fixed = doc.addObject(ids::kObjectNull, "fixed").setMatrix(hostmath::Move({9, 9, 9}));
  fixed.addTrack(ids::kDescPosition, ids::kDescZ).addKey(0.0, 4);
  MemObject &cache = o.makeCache(ids::kObjectPolygon, "cache");
  cache.addTrack(ids::kDescPosition, ids::kDescZ).addKey(0.0, -1);

  doc.setTime(Time(0.5));
  doc.executePasses();
  EXPECT_EQ(o.getRelPos(), (Vector{5, 2, 3})) << "y stays: its track is switched off";
  EXPECT_EQ(o.getRelRot(), (Vector{kQuarter / 2, 0, 0}));
  EXPECT_EQ(o.getRelScale(), (Vector{1, 1, 2}));
  // The absolute position follows the one that the tracks write, just as it follows setPosition.
  EXPECT_EQ(o.getAbsPos(), (Vector{5, 2, 3}));
  expectNear(o.getMl(), hostmath::localMatrix({5, 2, 3}, {kQuarter / 2, 0, 0}, {1, 1, 2}, 6),
             kExact);
  EXPECT_EQ(fixed.getRelPos(), (Vector{0, 0, 4}));
  EXPECT_EQ(fixed.getMl(), hostmath::Move({9, 9, 9})) << "an explicit matrix is kept";
  EXPECT_EQ(cache.getRelPos(), (Vector{0, 0, -1})) << "caches are evaluated too";

  // At 7 s all the tracks are past their last keys, so x stays at the last value of 10 and does
  // not run on along the slope.
  doc.setTime(Time(7.0));
  doc.executePasses();
  EXPECT_EQ(o.getRelPos().x, 10.0);
}

TEST(MemHostTime, MadeFromSecondsRoundsToWholeMillisecondsHalvesUpward) {
  struct {
    double seconds;
    // Halves go towards positive infinity: 62.5 becomes 63, but -62.5 becomes -62. A time of 1e16
    // s would be 1e19 ms and is held at 1e18, with the same limit on the negative side. NaN
    // becomes 0.
    double numerator;
  } cases[] = {
      {0.0625, 63}, {-0.0625, -62}, {0.0624, 62},   {1.2344, 1234},
      {0.0, 0},     {1e16, 1e18},   {-1e16, -1e18}, {NAN, 0},
  };
  for (const auto &c : cases) {
    Time t(c.seconds);
    EXPECT_EQ(t.numerator(), c.numerator) << c.seconds;
    EXPECT_EQ(t.denominator(), 1000.0);
  }
  // A thirtieth of a second is 33.33 ms and is cut to 33 ms. Frame times that must stay exact need
  // the form with numerator and denominator, as in the last check.
  EXPECT_EQ(Time(1.0 / 30.0).get(), 0.033);
  EXPECT_EQ(Time(3, 0).get(), 0.0) << "denominator 0 reads as 0 seconds";
  EXPECT_EQ(Time(1, 30).get(), 1.0 / 30.0);
}

TEST(MemHostValidate, FaultsAreReportedWithThePathToTheNode) {
  struct Case {
    const char *name;
    // The second document supplies the foreign nodes. It is declared outside this call, in the
    // loop below, so those nodes still exist when validate looks at the pointers.
    std::function<void(CubeDoc &, MemDocument &other)> spoil;
    // Null when the path is too long to write out; the loop then checks only how it ends.
    const char *path;
    const char *message;
  };
  const std::string cube = "/objects/0/children/0";
  const Case cases[] = {
      {"corner outside the points",
       [](CubeDoc &c, MemDocument &) { c.cube->polygonData()[4].c = 8; },
       "/objects/0/children/0/polygons/4",
       "corner indices 1, 2, 8, 5 are not all inside the 8 points"},
      {"negative corner, counted",
       [](CubeDoc &c, MemDocument &) {
         // Two polygons are broken but one error is expected: it carries the path of the first,
         // polygon 1, and counts the other in its text.
         c.cube->polygonData()[1].a = -1;
         c.cube->polygonData()[3].d = 100;
       },
       "/objects/0/children/0/polygons/1",
       "corner indices -1, 5, 6, 7 are not all inside the 8 points (1 more polygons like it)"},
      {"corner normals",
       [](CubeDoc &c, MemDocument &) {
         c.cube->setCornerNormals({{0, 0, 1}});
       },
       "/objects/0/children/0/normals", "holds 1 normals; 6 polygons need 24"},
      {"uvw count",
       [](CubeDoc &c, MemDocument &) {
         c.cube->addTag(ids::kTagUVW).setUVW(std::vector<UVWCorners32>(5));
       },
       "/objects/0/children/0/tags/1/uvw", "holds coordinates for 5 polygons; the object has 6"},
      {"selection range",
       [](CubeDoc &c, MemDocument &) {
         // The first range is a good one, so the path has to name index 1, the range at fault.
         c.cube->addTag(ids::kTagPolygonSelection).addRange(0, 1).addRange(3, 2);
       },
       "/objects/0/children/0/tags/1/ranges/1", "range 3..2 is not an ascending range from 0 up"},
      {"material of another document",
       [](CubeDoc &c, MemDocument &other) {
         c.cube->addTag(ids::kTagTexture).setMaterial(&other.addMaterial(ids::kMaterialStandard));
       },
       "/objects/0/children/0/tags/1/material", "the material is not a material of this document"},
      {"link into another document",
       [](CubeDoc &c, MemDocument &other) {
         // The faulty link sits on a child of a shader of a material, so the check has to go down
         // through shaders too, and the path lists each level passed on the way.
         c.mat->addShader(ids::kShaderColor)
             .addChild(ids::kShaderBitmap)
             .setLink(8000, &other.addObject(ids::kObjectNull));
       },
       "/materials/0/shaders/0/children/0/params/8000",
       "the link points at a node that is not in this document"},
      {"layer of another document",
       [](CubeDoc &c, MemDocument &other) { c.null->setLayer(&other.addLayer("L")); },
       "/objects/0/layer", "the layer is not a layer of this document"},
      {"hair points",
       [](CubeDoc &c, MemDocument &) {
         // A guide of 3 segments has 4 points, so 2 guides need 8. The 2 root coordinates are
         // right, which keeps this to a single error. The hair object is child 1 because the cube
         // is child 0.
         c.null->addChild(ids::kObjectHair)
             .setHairGuides(2, 3, std::vector<Vector>(7), std::vector<Vector>(2));
       },
       "/objects/0/children/1/hair/points", "holds 7 points; 2 guides of 3 segments need 8"},
      {"hair roots",
       [](CubeDoc &c, MemDocument &) {
         // With 0 segments the empty point list is accepted, so the missing root coordinate is the
         // only error.
         c.null->addChild(ids::kObjectHair).setHairGuides(2, 0, {}, std::vector<Vector>(1));
       },
       "/objects/0/children/1/hair/roots", "holds 1 root coordinates for 2 guides"},
      {"duplicate guid",
       [](CubeDoc &c, MemDocument &) {
         // The error goes to the node met later in the walk, the tag, and its text names the first
         // holder of the guid.
         c.null->setGuid(5);
         c.cube->tags()[0]->setGuid(5);
       },
       "/objects/0/children/0/tags/0", "guid 5 is also used by /objects/0"},
      {"selected node of another document",
       [](CubeDoc &c, MemDocument &other) {
         c.doc.select(c.cube).select(&other.addObject(ids::kObjectNull));
       },
       "/selection/1", "the selected node is not in this document"},
      {"tree too deep",
       [](CubeDoc &c, MemDocument &) {
         // The loop adds levels 3 to 255, so the cache is the last level allowed and the deform
         // cache the first one beyond. Both hang on the same object, which shows that caches count
         // as levels of their own.
         MemObject *o = c.cube; // level 2
         for (int level = 3; level < kMaxTreeDepth; ++level)
           o = &o->addChild(ids::kObjectNull);
         o->makeCache(ids::kObjectNull).makeDeformCache(ids::kObjectNull); // levels 256, 257
       },
       nullptr, "the object tree (caches included) is deeper than 256 levels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CubeDoc doc;
    MemDocument other;
    c.spoil(doc, other);
    auto errors = doc.doc.validate();
    // Exactly one error is wanted, so a fault must not set off further reports elsewhere. The
    // assertion also guards the reads of errors[0] below.
    ASSERT_EQ(errors.size(), 1u) << formatErrors(errors);
    if (c.path)
      EXPECT_EQ(errors[0].path, c.path);
    else
      EXPECT_TRUE(errors[0].path.ends_with("/cache/deform_cache")) << errors[0].path;
    EXPECT_EQ(errors[0].message, c.message);
  }
}

TEST(MemHostServices, ConsoleStatusAndSaveSelector) {
  MemHost host;
  std::vector<std::string> echoed;
  // The callback receives a line in addition to the host's own record, so both lists must end up
  // the same.
  host.onConsole = [&](const std::string &line) { echoed.push_back(line); };
  host.consolePrint("one");
  host.consolePrint("two");
  EXPECT_EQ(host.console(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(echoed, host.console());

  double bar = -1;
  host.onStatusBar = [&](double p) { bar = p; };
  host.statusSetText("Exporting");
  host.statusSetBar(40);
  EXPECT_EQ(host.statusText(), "Exporting");
  EXPECT_EQ(bar, 40);
  host.statusClear();
  EXPECT_EQ(host.statusText(), "");
  EXPECT_EQ(host.statusClears(), 1);

  hostapi::Filename name("scene");
  // Without a prepared answer the call behaves like a cancelled dialog: it returns false and
  // leaves the name as it was.
  EXPECT_FALSE(host.saveFileSelect(name, "Export", "vdx")) << "cancelled without an answer";
  EXPECT_EQ(name.path(), "scene");
  host.answerSave("/tmp/out");
  ASSERT_TRUE(host.saveFileSelect(name, "Export", "vdx"));
  EXPECT_EQ(name.path(), "/tmp/out.vdx") << "the forced suffix is added";
  // An answer that already ends in the suffix does not get it a second time.
  host.answerSave("/tmp/out.vdx");
  ASSERT_TRUE(host.saveFileSelect(name, "Export", "vdx"));
  EXPECT_EQ(name.path(), "/tmp/out.vdx");
  // The cancelled request is recorded along with the two answered ones. The start name is the one
  // passed in, kept from before the answer replaced it.
  ASSERT_EQ(host.saveRequests().size(), 3u);
  EXPECT_EQ(host.saveRequests()[0].title, "Export");
  EXPECT_EQ(host.saveRequests()[0].forcedSuffix, "vdx");
  EXPECT_EQ(host.saveRequests()[0].startName, "scene");
}

namespace {
struct CountingCommand final : hostapi::CommandData {
  explicit CountingCommand(int &deleted) : deleted_(deleted) {}
  // Counts deletions in a variable of the test. The command holds only a reference to it, so the
  // variable must outlive the host that deletes the command.
  ~CountingCommand() override { ++deleted_; }
  bool execute(hostapi::Document *, void *) override { return true; }
  bool executeSubId(hostapi::Document *, std::int32_t) override { return false; }
  bool executeOptionId(hostapi::Document *, std::int32_t) override { return false; }
  std::int32_t getState(hostapi::Document *, void *) override { return 1; }
  bool restoreLayout(void *) override { return true; }
  bool hostQuery() override { return false; }
  hostapi::String getScriptName() override { return {}; }
  bool message(std::int32_t, void *) override { return true; }
  int &deleted_;
};
} // namespace

TEST(MemHostServices, CommandsAreRecordedAndOwned) {
  int deleted = 0;
  {
    MemHost host;
    hostapi::Icon *icon = host.loadIcon(hostapi::Filename("res/icon.tif"), 1.0);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(host.registerCommand(1033591, "Render", 0, icon, "Render in Trevask",
                                     new CountingCommand(deleted)));
    // Refusal does not hand the command back: the host records the attempt as not accepted and
    // still owns the object, so a caller must not delete it.
    EXPECT_FALSE(
        host.registerCommand(1033591, "Again", 0, nullptr, "", new CountingCommand(deleted)))
        << "a registered id is refused";
    ASSERT_EQ(host.commands().size(), 2u);
    const RegisteredCommand &r = host.commands()[0];
    EXPECT_EQ(r.name, "Render");
    EXPECT_EQ(r.help, "Render in Trevask");
    EXPECT_EQ(r.iconFile, "res/icon.tif");
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(host.commands()[1].accepted);
    EXPECT_EQ(host.command(1033591), r.command);
    EXPECT_EQ(host.iconFiles(), (std::vector<std::string>{"res/icon.tif"}));
    // Nothing has been deleted yet, not even the refused command; both go when the host is
    // destroyed at the end of this scope.
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 2) << "the host deletes every command handed to it";
}

TEST(MemHostServices, NullCommandRefusedAndACommandHandedOverTwiceDeletedOnce) {
  int deleted = 0;
  {
    MemHost host;
    EXPECT_FALSE(host.registerCommand(7, "Null", 0, nullptr, "", nullptr));
    auto *twice = new CountingCommand(deleted);
    EXPECT_TRUE(host.registerCommand(1, "One", 0, nullptr, "", twice));
    // One object may stand under two ids. Both registrations succeed, so the host has to see that
    // the pointers are equal when it deletes.
    EXPECT_TRUE(host.registerCommand(2, "Two", 0, nullptr, "", twice));
    EXPECT_EQ(host.command(7), nullptr);
    host.releaseCommands();
    EXPECT_EQ(deleted, 1);
    // Releasing also clears the lookup, so an id does not lead to a deleted command.
    EXPECT_EQ(host.command(1), nullptr);
  }
  EXPECT_EQ(deleted, 1) << "released commands are not deleted again";
}

TEST(MemHostServices, SaveAnswersThatTakeNoSuffix) {
  // The call returns true for all of these answers and passes them on unchanged, so a true result
  // alone does not promise a path that ends in the forced suffix.
  const struct {
    const char *answer;
    const char *path;
  } cases[] = {
      {"-", "-"},                 // standard output
      {"", ""},                   // nothing chosen
      {"/tmp/out/", "/tmp/out/"}, // a folder
  };
  for (const auto &c : cases) {
    MemHost host;
    host.answerSave(c.answer);
    hostapi::Filename name("scene");
    ASSERT_TRUE(host.saveFileSelect(name, "Export", "vdx")) << c.answer;
    EXPECT_EQ(name.path(), c.path) << c.answer;
  }
}

TEST(MemHostServices, HairLibraryCountsLocks) {
  MemDocument doc;
  MemObject &hair = doc.addObject(ids::kObjectHair, "Hair");
  MemObject &bald = doc.addObject(ids::kObjectHair, "Bald");
  // One guide of one segment has two points and one root coordinate.
  hair.setHairGuides(1, 1, {{0, 0, 0}, {0, 1, 0}}, {{0.5, 0.5, 0}});
  MemHost host;
  hostapi::HairLibrary &lib = *host.hairLibrary();

  EXPECT_TRUE(lib.lock(&hair, &doc, 0, 0, 0));
  const hostapi::HairGuides *g = lib.getGuides(&hair, 0, -1, -1, nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count(), 1);
  EXPECT_EQ(g->points()[1], (Vector{0, 1, 0}));
  EXPECT_EQ(g->rootCoordinate(0), (Vector{0.5, 0.5, 0}));
  // An open lock counts as unbalanced; the unlock that follows restores the balance.
  EXPECT_FALSE(host.hairLibrary()->balanced());
  lib.unlock(&hair);
  EXPECT_TRUE(host.hairLibrary()->balanced());

  EXPECT_EQ(lib.getGuides(&bald, 0, -1, -1, nullptr, nullptr), nullptr);
  // This object was never locked, so the request for its guides gives null and is counted.
  EXPECT_EQ(host.hairLibrary()->unlockedGuideRequests(), 1);
  lib.unlock(&bald);
  EXPECT_EQ(host.hairLibrary()->unmatchedUnlocks(), 1);
  // An unlock without a lock spoils the balance for good in this test, although no lock is open.
  // It also enters the plain count, which is why there are 2 unlocks against 1 lock.
  EXPECT_FALSE(host.hairLibrary()->balanced());
  EXPECT_EQ(host.hairLibrary()->lockCount(), 1);
  EXPECT_EQ(host.hairLibrary()->unlockCount(), 2);
}

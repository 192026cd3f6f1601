// Evaluation at a time: point samples, visibility tracks and transform
// tracks of a loaded document; the frame rate; the loader's refusals of bad
// point samples.
#include "memhost_json.h"

#include <gtest/gtest.h>

#include <string>

using namespace memhost;

namespace {

// The fixed name matters: the expected errors further down begin with "doc.json: ", so changing it
// here breaks those comparisons.
LoadResult load(const std::string &text) {
  return loadDocumentString(text, {}, "doc.json");
}

// The object's own points are all 9, a value no sample holds, so a read that missed the samples
// would show. The time [3, 1] acts as 3 seconds, which the expected rows at 2.0 and 3.0 rely on.
const std::string kAnimated = R"({
  "fps": 24,
  "objects": [
    { "type": "polygon", "name": "Blob", "points": [[9, 9, 9], [9, 9, 9]], "polygons": [[0, 1, 1]],
      "point_samples": [
        { "time": 1, "points": [[0, 0, 0], [10, -4, 2]] },
        { "time": [3, 1], "points": [[4, 0, 0], [20, -8, 2]] } ],
      "tracks": [
        { "desc": ["render_visibility"], "keys": [[1, 1], [2, 0], [3, 2]] },
        { "desc": ["editor_visibility"], "keys": [[0, 0.4], [1, 0.6]], "params": { "enabled": 0 } },
        { "desc": ["position", "y"], "keys": [[1, 0], [3, 8]] } ] }
  ] })";

struct State {
  double p0x, p1y;
  int render; // -1: not set
  double y;
};

// Needs a document whose first object has at least two points. The numbers are copied out, so a
// State stays valid after the document moves to another time.
State at(MemDocument &doc, double seconds) {
  doc.setTime(hostapi::Time(seconds));
  // Must follow setTime, so that the values read below belong to the new time.
  doc.executePasses();
  const MemObject &o = *doc.objects()[0];
  std::int32_t render = -1;
  // A failed read gives -1, which differs from the key values 0, 1 and 2.
  if (!o.getInt(hostapi::kObjRenderVisibility, render))
    render = -1;
  return {o.points()[0].x, o.points()[1].y, render, o.getRelPos().y};
}

TEST(MemHostEvaluation, TheDocumentIsEvaluatedAtItsCurrentTime) {
  LoadResult r = load(kAnimated);
  ASSERT_TRUE(r) << r.error;
  MemDocument &doc = *r.document;
  std::int32_t fps = 0;
  ASSERT_TRUE(doc.getInt(hostapi::kDocFrameRate, fps));
  EXPECT_EQ(fps, 24);
  // Points linear between the samples, held outside them; the visibility
  // holds each key's value until the next; the disabled track sets nothing.
  for (const auto &[t, p0x, p1y, render, y] : {
           // At 1.5 the fraction is (1.5 - 1) / (3 - 1) = 0.25, so p0x = 0.25 * 4 = 1, p1y = -4 -
           // 0.25 * 4 = -5 and y = 0.25 * 8 = 2. At 2.999 visibility is still 0, since the key at
           // 3 has not been reached.
           std::tuple{0.0, 0.0, -4.0, 1, 0.0},
           std::tuple{1.0, 0.0, -4.0, 1, 0.0},
           std::tuple{1.5, 1.0, -5.0, 1, 2.0},
           std::tuple{2.0, 2.0, -6.0, 0, 4.0},
           std::tuple{2.999, 3.998, -7.998, 0, 7.996},
           std::tuple{3.0, 4.0, -8.0, 2, 8.0},
           std::tuple{7.0, 4.0, -8.0, 2, 8.0},
       }) {
    SCOPED_TRACE(t);
    const State s = at(doc, t);
    EXPECT_DOUBLE_EQ(s.p0x, p0x);
    EXPECT_DOUBLE_EQ(s.p1y, p1y);
    EXPECT_EQ(s.render, render);
    EXPECT_DOUBLE_EQ(s.y, y);
  }
  std::int32_t editor = -1;
  EXPECT_FALSE(doc.objects()[0]->getInt(hostapi::kObjEditorVisibility, editor));
  // Going back gives the earlier state again.
  const State back = at(doc, 1.5);
  EXPECT_DOUBLE_EQ(back.p0x, 1.0);
  EXPECT_EQ(back.render, 1);

  LoadResult plain = load(R"({ "objects": [] })");
  ASSERT_TRUE(plain);
  // fps still holds 24 from the first document, so the 30 below must come from this call: it is
  // the rate of a document without an "fps" key.
  ASSERT_TRUE(plain.document->getInt(hostapi::kDocFrameRate, fps));
  EXPECT_EQ(fps, 30);
}

TEST(MemHostEvaluation, BadPointSamplesAndFrameRatesAreRefused) {
  // Left open after "point_samples"; each case supplies the value and the load below adds the
  // closing brackets. The single point is what the first case's two points conflict with.
  const std::string head =
      R"({ "objects": [{ "type": "polygon", "points": [[0, 0, 0]], "point_samples": )";
  for (const auto &[samples, error] : {
           std::pair{R"([{ "time": 0, "points": [[1, 1, 1], [2, 2, 2]] }])",
                     "doc.json: /objects/0/point_samples/0/points: holds 2 points; the object has "
                     "1"},
           std::pair{
               R"([{ "time": 1, "points": [[1, 1, 1]] }, { "time": 1, "points": [[1, 1, 1]] }])",
               "doc.json: /objects/0/point_samples/1/time: point samples must be in time "
               "order, each later than the one before"},
           std::pair{R"([{ "points": [[1, 1, 1]] }])",
                     "doc.json: /objects/0/point_samples/0: a point sample needs both \"time\" "
                     "and \"points\""},
           std::pair{R"([{ "time": 0, "points": [[1, 1, 1]], "normals": [] }])",
                     "doc.json: /objects/0/point_samples/0/normals: unknown key"},
           std::pair{R"({ "time": 0 })", "doc.json: /objects/0/point_samples: "},
       }) {
    SCOPED_TRACE(samples);
    const LoadResult r = load(head + samples + "}] }");
    EXPECT_FALSE(r);
    // rfind from position 0 finds only a prefix, so the last case can leave the wording after the
    // path open.
    EXPECT_EQ(r.error.rfind(error, 0), 0u) << r.error;
  }
  // Pasted in as raw JSON: zero, a negative, a fraction and, with its quotes, a string.
  for (const char *fps : {"0", "-30", "2.5", "\"30\""}) {
    const LoadResult r = load(std::string(R"({ "fps": )") + fps + " }");
    EXPECT_FALSE(r) << fps;
    EXPECT_EQ(r.error.rfind("doc.json: /fps: ", 0), 0u) << r.error;
  }
}

} // namespace

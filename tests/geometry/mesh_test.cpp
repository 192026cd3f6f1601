// Mesh extraction: welding, winding, the b-d split, per-corner UVs and
// normals, the attribute set, material parts, the layer gate and bad host
// data.
#include "support.h"

#include "c4dcancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace geomtest;

namespace {

// Point i sits at (i, 10 i, 0), so a vertex tells which point it is.
std::vector<Vector> numberedPoints(int count) {
  // Both coordinates depend on the index, so a swapped or shifted point shows in the output. The
  // cast is needed because an int variable in braces would be a narrowing conversion to the double
  // member.
  std::vector<Vector> points;
  for (int i = 0; i < count; ++i)
    points.push_back({double(i), 10.0 * i, 0});
  return points;
}

// Reads back only x, which is the point number just for meshes built from numberedPoints. The cast
// drops any fraction, so for meshes with other coordinates xsOf, which keeps the floats, is the
// one to use.
std::vector<int> pointsOf(const std::vector<float> &vertices) {
  std::vector<int> out;
  // The vertices are a flat x, y, z list. Testing i + 2 rather than i skips an incomplete last
  // triple and copes with an empty list, where size() - 2 would wrap around.
  for (std::size_t i = 0; i + 2 < vertices.size(); i += 3)
    out.push_back(static_cast<int>(vertices[i]));
  return out;
}

// For a row of quadrangles x is the column of a vertex, so the list shows which polygons went into
// a part and in what order their corners were first met.
std::vector<float> xsOf(const std::vector<float> &vertices) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 2 < vertices.size(); i += 3)
    out.push_back(vertices[i]);
  return out;
}

// The expected result of one small mesh. Vertices are welded by host point, while UVs and normals
// are kept per corner, so two index lists are needed: triangles counts welded vertices,
// cornerIndices counts corners. They agree only as long as no point is used twice.
struct TopologyCase {
  const char *name;
  int pointCount;
  std::vector<Polygon> polygons;
  std::vector<int> vertexPoints; // host point of each emitted vertex
  std::vector<std::int32_t> triangles;
  std::vector<std::int32_t> cornerIndices; // triangles_uv and triangles_norm
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TopologyCase &c, std::ostream *os) {
  *os << c.name;
}

class Topology : public GeometryTest, public ::testing::WithParamInterface<TopologyCase> {};

// UV of corner k of polygon i: (10 i + k, -(10 i + k)); host normal of the
// same corner: (i, k, 1). Both are written per corner a, b, c (, d).
TEST_P(Topology, WeldsVerticesAndWritesCornersInReversedWinding) {
  const TopologyCase &c = GetParam();
  MemObject &object = doc.addObject(hostapi::kObjectPolygon, "Mesh");
  object.setPoints(numberedPoints(c.pointCount)).setPolygons(c.polygons);
  std::vector<memhost::UVWCorners32> uvw;
  std::vector<Vector32> normals;
  std::vector<float> expectedUv, expectedNormals;
  // Builds the host data and the expected output side by side. The host arrays get four entries
  // for every polygon, even a triangle, while the expected lists get only the corners that exist.
  for (std::size_t i = 0; i < c.polygons.size(); ++i) {
    auto corner = [&](int k) {
      // The number is unique per corner, since k stays below 10: polygon 1, corner 2 gives 12 and
      // the UV (12, -12). A corner taken from the wrong polygon or place therefore fails the
      // comparison.
      const float n = float(10 * i + k);
      // The third component is never 0 and is not expected in uv_tex, so writing three values per
      // corner instead of two would show at once.
      return Vector32{n, -n, 7};
    };
    uvw.push_back({corner(0), corner(1), corner(2), corner(3)});
    // A triangle is stored as a quadrangle whose d repeats c, as in {5, 7, 9, 9}.
    const bool quad = c.polygons[i].c != c.polygons[i].d;
    for (int k = 0; k < 4; ++k) {
      normals.push_back({float(i), float(k), 1});
      // The fourth host normal of a triangle is skipped here. An exporter that read the normals by
      // output corner instead of four per polygon would be off by one from the polygon after a
      // triangle onwards.
      if (k < 3 || quad) {
        expectedUv.insert(expectedUv.end(), {corner(k).x, corner(k).y});
        expectedNormals.insert(expectedNormals.end(), {float(i), float(k), 1});
      }
    }
  }
  object.setCornerNormals(normals);
  object.addTag(hostapi::kTagUVW, "UVW").setUVW(uvw);

  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  // An ASSERT rather than an EXPECT, because found[0] below would read past the end of an empty
  // list.
  ASSERT_EQ(found.size(), 1u);
  const Part &part = found[0];
  EXPECT_EQ(pointsOf(part.floats("vertices")), c.vertexPoints);
  EXPECT_EQ(part.ints("triangles"), c.triangles);
  EXPECT_EQ(part.floats("uv_tex"), expectedUv);
  EXPECT_EQ(part.ints("triangles_uv"), c.cornerIndices);
  EXPECT_EQ(part.floats("normals"), expectedNormals);
  EXPECT_EQ(part.ints("triangles_norm"), c.cornerIndices);
}

// Quadrangle a b c d is expected as a d b and c b d, triangle a b c as a c b. In
// QuadsSharingAnEdge vertices are numbered at first use, so points 1, 2, 5, 4 of the second
// quadrangle are vertices 1, 4, 5, 2 and give 1 2 4, 5 4 2. Its corners are 4 to 7 and give 4 7 5,
// 6 5 7, with nothing shared.
INSTANTIATE_TEST_SUITE_P(
    Cases, Topology,
    ::testing::Values(TopologyCase{"SingleQuadrangle",
                                   4,
                                   {{0, 1, 2, 3}},
                                   {0, 1, 2, 3},
                                   {0, 3, 1, 2, 1, 3},
                                   {0, 3, 1, 2, 1, 3}},
                      TopologyCase{
                          "SingleTriangle", 10, {{5, 7, 9, 9}}, {5, 7, 9}, {0, 2, 1}, {0, 2, 1}},
                      // The shared edge 1-4 is welded; its points still get one UV per corner.
                      TopologyCase{"QuadsSharingAnEdge",
                                   6,
                                   {{0, 1, 4, 3}, {1, 2, 5, 4}},
                                   {0, 1, 4, 3, 2, 5},
                                   {0, 3, 1, 2, 1, 3, 1, 2, 4, 5, 4, 2},
                                   {0, 3, 1, 2, 1, 3, 4, 7, 5, 6, 5, 7}},
                      // The corner counter advances by 3 after a triangle, by 4 after a quad.
                      TopologyCase{"TriangleThenQuadrangle",
                                   5,
                                   {{0, 1, 2, 2}, {1, 3, 4, 2}},
                                   {0, 1, 2, 3, 4},
                                   {0, 2, 1, 1, 2, 3, 4, 3, 2},
                                   {0, 2, 1, 3, 6, 4, 5, 4, 6}}),
    CaseName());

// The three flags choose which sources of UVs and normals the object has; attributes is the full
// list of names expected for its part, in the order they are written.
struct AttributeCase {
  const char *name;
  bool uvwTag;
  bool normalTag;
  bool hostNormals;
  std::vector<std::string> attributes;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AttributeCase &c, std::ostream *os) {
  *os << c.name;
}

class Attributes : public GeometryTest, public ::testing::WithParamInterface<AttributeCase> {};

// The optional attributes come in pairs: uv_tex with triangles_uv, normals with triangles_norm.
// Either both or neither must be there, so the whole name list is compared instead of looking up
// single names.
TEST_P(Attributes, AreSentOnlyWithTheirData) {
  const AttributeCase &c = GetParam();
  MemObject &object = quadRow("Row", 2);
  // Two quadrangles have eight corners, so the normals cover the object exactly. The value (0, 0,
  // 1) differs from the zero vector, which lets the check at the end tell host normals from those
  // of the normal tag.
  if (c.hostNormals)
    object.setCornerNormals(std::vector<Vector32>(8, Vector32{0, 0, 1}));
  if (c.uvwTag)
    object.addTag(hostapi::kTagUVW).setUVW(std::vector<memhost::UVWCorners32>(2));
  if (c.normalTag)
    object.addTag(hostapi::kTagNormal);

  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  // The comparison includes the order: vertices come first and triangles last, with normals before
  // UVs when both are present.
  EXPECT_EQ(found[0].attributeNames, c.attributes);
  if (c.normalTag) { // the host is not asked; every corner gets a zero vector
    EXPECT_EQ(found[0].floats("normals"), std::vector<float>(3 * 8, 0.0f));
  }
}

// HostNormals and NormalTagWinsOverHostNormals expect the same names. What separates them is the
// zero check in the test body, which runs only for cases with the normal tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attributes,
    ::testing::Values(
        AttributeCase{"Nothing", false, false, false, {"vertices", "triangles"}},
        AttributeCase{
            "UvwOnly", true, false, false, {"vertices", "uv_tex", "triangles_uv", "triangles"}},
        AttributeCase{"HostNormals",
                      false,
                      false,
                      true,
                      {"vertices", "normals", "triangles_norm", "triangles"}},
        AttributeCase{"NormalTagWinsOverHostNormals",
                      false,
                      true,
                      true,
                      {"vertices", "normals", "triangles_norm", "triangles"}},
        AttributeCase{
            "Everything",
            true,
            false,
            true,
            {"vertices", "normals", "triangles_norm", "uv_tex", "triangles_uv", "triangles"}}),
    CaseName());

// ---- material parts ----

struct ExpectedPart {
  std::string object;
  std::string material;
  std::vector<float> xs; // x of every vertex: tells which polygons of a quad row
};

// One scene and the parts expected from it, in output order. An empty list means that nothing is
// exported.
struct PartCase {
  const char *name;
  // Takes the base fixture because Parts is declared later and itself needs PartCase as its
  // parameter type. Each build function casts back to Parts, which is valid as the test body
  // passes its own fixture.
  std::function<void(GeometryTest &)> build;
  std::vector<ExpectedPart> parts;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PartCase &c, std::ostream *os) {
  *os << c.name;
}

// Vertex x values of the parts of a row of four quadrangles.
const std::vector<float> kAll = {0, 1, 1, 0, 2, 2, 3, 3, 4, 4};
// The second quadrangle adds only two values, since its left edge is welded to the first: 0, 1, 1,
// 0 and then 2, 2.
const std::vector<float> kFirstTwo = {0, 1, 1, 0, 2, 2};
const std::vector<float> kLastTwo = {2, 3, 3, 2, 4, 4};
// Polygons 0 and 3 share no point, so nothing is welded and all eight corners appear.
const std::vector<float> kFirstAndLast = {0, 1, 1, 0, 3, 4, 4, 3};
const std::vector<float> kMiddleTwo = {1, 2, 2, 1, 3, 3};

// The using declarations make the builders public, so that the lambdas in the case list, which are
// not members, can call them.
class Parts : public GeometryTest, public ::testing::WithParamInterface<PartCase> {
public:
  // GeometryTest's builders for the case's build function.
  using GeometryTest::doc;
  using GeometryTest::quadRow;
  using GeometryTest::selectionTag;
  using GeometryTest::standard;
  using GeometryTest::textureTag;
};

// Polygons go to the first tag that claims them, going from the last tag back to the first, then
// on to the parent's tags. What no tag claims becomes a part with the display colour. Parts are
// expected in that same order, so the later tag's part comes first.
TEST_P(Parts, FollowTheTagsFromTheLastToTheFirst) {
  const PartCase &c = GetParam();
  c.build(*this);
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  // The loop indexes c.parts by the number of parts found, so the counts must match before it
  // starts. For cases that export nothing it does not run at all.
  ASSERT_EQ(found.size(), c.parts.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(found[i].object, c.parts[i].object);
    EXPECT_EQ(found[i].materialName(), c.parts[i].material);
    EXPECT_EQ(xsOf(found[i].floats("vertices")), c.parts[i].xs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parts,
    ::testing::Values(
        PartCase{"NoTagsGetTheDisplayColour",
                 [](GeometryTest &g) { static_cast<Parts &>(g).quadRow("Four", 4); },
                 {{"Four", "Display color", kAll}}},
        PartCase{"OnlyTheLaterOfTwoUnrestrictedTags",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   p.textureTag(o, p.standard("A"));
                   // B has no selection and takes all four polygons. Nothing is left for A, and a
                   // tag without polygons gives no part.
                   p.textureTag(o, p.standard("B"));
                 },
                 {{"Four", "B", kAll}}},
        PartCase{"RestrictedTagAfterUnrestricted",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   p.textureTag(o, p.standard("U"));
                   p.selectionTag(o, "A", {{0, 1}});
                   // R is the later tag and takes polygons 0 and 1 first; U, though unrestricted,
                   // gets only the remaining 2 and 3.
                   p.textureTag(o, p.standard("R"), "A");
                 },
                 {{"Four", "R", kFirstTwo}, {"Four", "U", kLastTwo}}},
        PartCase{"ChildSelectionOverParentTag",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &parent = p.doc.addObject(hostapi::kObjectNull, "Parent");
                   p.textureTag(parent, p.standard("P"));
                   MemObject &o = p.quadRow("Four", 4, &parent);
                   // Selection ranges include both ends, so {0, 0} is one polygon. The child's tag
                   // takes 0 and 3, and the tag of the parent gets the two in between.
                   p.selectionTag(o, "A", {{0, 0}, {3, 3}});
                   p.textureTag(o, p.standard("C"), "A");
                 },
                 {{"Four", "C", kFirstAndLast}, {"Four", "P", kMiddleTwo}}},
        PartCase{"UnknownSelectionNameAppliesToAll",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   p.selectionTag(o, "A", {{0, 1}});
                   // No selection is called "Nope", so the tag counts as unrestricted. This
                   // differs from the next case, where the selection is found but holds no
                   // polygons.
                   p.textureTag(o, p.standard("R"), "Nope");
                 },
                 {{"Four", "R", kAll}}},
        PartCase{"EmptySelectionSkipsTheTag",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   p.textureTag(o, p.standard("U"));
                   // The selection exists and is empty, so R claims nothing and U gets the whole
                   // row. Treating an empty selection like a missing one would give everything to
                   // R.
                   p.selectionTag(o, "A", {});
                   p.textureTag(o, p.standard("R"), "A");
                 },
                 {{"Four", "U", kAll}}},
        PartCase{"SegmentsVisitedInAscendingOrder",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   // Polygon 3 is listed first, yet the part starts with the vertices of polygon
                   // 0: the order within a part follows the polygon index, not the order of the
                   // ranges.
                   p.selectionTag(o, "A", {{3, 3}, {0, 0}});
                   p.textureTag(o, p.standard("R"), "A");
                 },
                 {{"Four", "R", kFirstAndLast}, {"Four", "Display color", kMiddleTwo}}},
        PartCase{"SelectionIndicesOutsideThePolygonsIgnored",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   // With polygons 0 to 3, the first range is cut to 0, the second to 3, and the
                   // third lies wholly outside. The huge upper end also shows that a range must be
                   // clipped before it is walked.
                   p.selectionTag(o, "A", {{-5, 0}, {3, 2000000000}, {7, 9}});
                   p.textureTag(o, p.standard("R"), "A");
                 },
                 {{"Four", "R", kFirstAndLast}, {"Four", "Display color", kMiddleTwo}}},
        PartCase{"NonStandardMaterialFallsThrough",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   p.textureTag(o, p.standard("U"));
                   // As the last tag the hair material would claim every polygon. It has to be
                   // passed over without claiming them, or U would get none.
                   p.textureTag(o, p.doc.addMaterial(hostapi::kMaterialHair, "Hair"));
                 },
                 {{"Four", "U", kAll}}},
        PartCase{"NamelessMaterialFallsThrough",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemObject &o = p.quadRow("Four", 4);
                   // There is no other tag to fall back on, so the polygons end up with the
                   // display colour.
                   p.textureTag(o, p.standard(""));
                 },
                 {{"Four", "Display color", kAll}}},
        PartCase{"SameNameDifferentTilesAreNumbered",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   MemMaterial &mat = p.standard("Mat");
                   // All three objects use one material. Tiling 1 takes the plain name, tiling 2
                   // needs a second entry and becomes "Mat #1", and the third object matches the
                   // first entry again and reuses "Mat".
                   for (double tiles : {1.0, 2.0, 1.0})
                     p.textureTag(p.quadRow("Row", 1), mat).setFloat(hostapi::kTexTilesU, tiles);
                 },
                 {{"Row", "Mat", {0, 1, 1, 0}},
                  {"Row", "Mat #1", {0, 1, 1, 0}},
                  {"Row", "Mat", {0, 1, 1, 0}}}},
        PartCase{"SpecularOnlyDifferenceSharesTheName",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   // Two separate materials with the same name, differing only in specular colour.
                   // That difference does not lead to a numbered name, unlike the tiling in the
                   // case above.
                   for (double s : {0.2, 0.5}) {
                     MemMaterial &mat = p.standard("Gloss");
                     mat.setChannel(hostapi::kChannelSpecular, true)
                         .setVector(hostapi::kMatSpecularColor, {s, s, s});
                     p.textureTag(p.quadRow("Row", 1), mat);
                   }
                 },
                 {{"Row", "Gloss", {0, 1, 1, 0}}, {"Row", "Gloss", {0, 1, 1, 0}}}},
        PartCase{"VisibleLayerExports",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   memhost::MemLayer &layer = p.doc.addLayer("L");
                   // Both switches must be on for the object to be exported; the next two cases
                   // turn one off and leave both unset.
                   layer.setInt(hostapi::kLayerVisibleA, 1).setInt(hostapi::kLayerVisibleB, 1);
                   p.quadRow("Four", 4).setLayer(&layer);
                 },
                 {{"Four", "Display color", kAll}}},
        PartCase{"LayerWithOneSwitchOffExportsNothing",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   memhost::MemLayer &layer = p.doc.addLayer("L");
                   layer.setInt(hostapi::kLayerVisibleA, 1).setInt(hostapi::kLayerVisibleB, 0);
                   p.quadRow("Four", 4).setLayer(&layer);
                 },
                 {}},
        PartCase{"LayerWithoutSwitchesExportsNothing",
                 [](GeometryTest &g) {
                   Parts &p = static_cast<Parts &>(g);
                   // A switch that was never set counts as off, so a layer fresh from addLayer
                   // hides its objects.
                   p.quadRow("Four", 4).setLayer(&p.doc.addLayer("L"));
                 },
                 {}}),
    CaseName());

// Each part has its own vertex numbering. The points between polygons 1 and 2 are used by both
// parts and so are written twice, once in each.
TEST_F(GeometryTest, RestrictedPartsRenumberTheirVerticesFromZero) {
  MemObject &o = quadRow("Four", 4);
  textureTag(o, standard("U"));
  selectionTag(o, "A", {{0, 1}});
  textureTag(o, standard("R"), "A");
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 2u);
  // The same list holds for polygons 0, 1 and for 2, 3, as both are two quadrangles sharing an
  // edge. Numbering that ran on across parts would start the second list at 6.
  const std::vector<std::int32_t> twoQuads = {0, 3, 1, 2, 1, 3, 1, 2, 4, 5, 4, 2};
  EXPECT_EQ(found[0].ints("triangles"), twoQuads);
  EXPECT_EQ(found[1].ints("triangles"), twoQuads);
}

// The host's normals lie four per polygon; each part takes those of its own
// polygons' corners (a whole object of quadrangles sends them unchanged).
TEST_F(GeometryTest, HostNormalsFollowThePolygonsOfEachPart) {
  MemObject &o = quadRow("Four", 4);
  std::vector<Vector32> normals;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      normals.push_back({float(i), float(k), 0});
  o.setCornerNormals(normals);
  // The selection leaves polygons 0 and 3 for the second part, so its normals must be picked from
  // two separate places in the host array, entries 0 to 3 and 12 to 15.
  selectionTag(o, "A", {{1, 2}});
  textureTag(o, standard("R"), "A");
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 2u);
  auto cornersOf = [](std::initializer_list<int> polygons) {
    std::vector<float> out;
    for (int i : polygons)
      for (int k = 0; k < 4; ++k)
        out.insert(out.end(), {float(i), float(k), 0});
    return out;
  };
  EXPECT_EQ(found[0].floats("normals"), cornersOf({1, 2}));
  EXPECT_EQ(found[1].floats("normals"), cornersOf({0, 3}));
  // The indices count the part's own corners: polygon 3 uses 4 to 7 here, although its host
  // normals start at entry 12.
  EXPECT_EQ(found[1].ints("triangles_norm"),
            (std::vector<std::int32_t>{0, 3, 1, 2, 1, 3, 4, 7, 5, 6, 5, 7}));
}

// The exporter is used twice, and the second run must find the names given in the first instead of
// going on to "Mat #2".
TEST_F(GeometryTest, MaterialNumbersLastForTheExporterLife) {
  MemMaterial &mat = standard("Mat");
  // The plain name goes to whichever variant is exported first, here the one with tiling 2. The
  // default tiling comes second and gets the number.
  textureTag(quadRow("A", 1), mat).setFloat(hostapi::kTexTilesU, 2);
  textureTag(quadRow("B", 1), mat);
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run)
    for (const vdx::Node root = exportDocument(); const Part &p : parts(root))
      names.push_back(p.materialName());
  EXPECT_EQ(names, (std::vector<std::string>{"Mat", "Mat #1", "Mat", "Mat #1"}));
}

TEST_F(GeometryTest, ReportCountsMeshesAndWarnsAboutNonStandardMaterials) {
  MemObject &o = quadRow("Four", 4);
  textureTag(o, standard("U"));
  selectionTag(o, "A", {{0, 0}});
  textureTag(o, standard("R"), "A");
  // This tag is last and so is visited first; it causes the warning and claims nothing. R then
  // takes polygon 0 and U takes 1 to 3.
  textureTag(o, doc.addMaterial(hostapi::kMaterialHair, "Fur")).setName("FurTag");
  exportDocument();
  // Meshes are counted per part, so one object gives 2. The four quadrangles make 8 triangles
  // however they are divided, and the material that is left out is not counted.
  EXPECT_EQ(exporter.report.meshes, 2);
  EXPECT_EQ(exporter.report.triangles, 8);
  EXPECT_EQ(exporter.report.materials, 2);
  EXPECT_EQ(exporter.report.warnings,
            (std::vector<std::string>{"texture tag \"FurTag\" uses material \"Fur\", which is not "
                                      "a standard material; it is left out"}));
}

// The extent is the box around each mesh's point box placed by its global
// matrix: a mirrored, stretched object and a moved one.
TEST_F(GeometryTest, ExtentBoxesTheMeshesInTheDocumentFrame) {
  doc.addObject(hostapi::kObjectPolygon, "Mirrored")
      .setPosition({10, 0, 0})
      .setScale({-1, 2, 1})
      .setPoints({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}})
      .setPolygons({{0, 1, 2, 2}});
  doc.addObject(hostapi::kObjectPolygon, "Moved")
      .setPosition({0, -5, 3})
      .setPoints({{0, 0, 0}, {1, 1, 1}, {0, 1, 1}})
      .setPolygons({{0, 1, 2, 2}});
  exportDocument();
  const ExportReport::Extent &extent = exporter.report.geometry;
  ASSERT_TRUE(extent.present);
  EXPECT_EQ(extent.min, (Vector{0, -5, 0}));
  EXPECT_EQ(extent.max, (Vector{10, 4, 4}));
}

// The extent takes each mesh's box as extend() would take its eight placed
// corners one after the other (x, then y, then z low before high, each
// coordinate summed from the left), zero signs included, whether the matrix
// turns, scales or only moves.
TEST_F(GeometryTest, ExtentKeepsTheCornerPassesValuesAndZeroSigns) {
  doc.addObject(hostapi::kObjectPolygon, "Zeros")
      .setPoints({{-0.0, 0, -0.0}, {0, -0.0, 0}, {-0.0, -0.0, -0.0}})
      .setPolygons({{0, 1, 2, 2}});
  doc.addObject(hostapi::kObjectPolygon, "Cancels")
      .setPosition({5, -3, 0})
      .setPoints({{-5, 3, -0.0}, {-5, 3, 1}, {-4, 4, -0.0}})
      .setPolygons({{0, 1, 2, 2}});
  doc.addObject(hostapi::kObjectPolygon, "Mirrored")
      .setScale({-1, 1, 1})
      .setPoints({{0, -0.0, 0}, {1, 1, -0.0}, {0, 1, 0}})
      .setPolygons({{0, 1, 2, 2}});
  doc.addObject(hostapi::kObjectPolygon, "Far")
      .setPosition({1e308, -1e308, 0})
      .setPoints({{1e308, -1e308, 0}, {0, 0, 1}, {-1e308, 1e308, 0}})
      .setPolygons({{0, 1, 2, 2}});
  exportDocument();

  ExportReport::Extent expected;
  for (const hostapi::Object *o = doc.firstObject(); o; o = o->next()) {
    const hostapi::Matrix mg = o->getMg();
    const hostapi::Vector *p = o->points();
    hostapi::Vector low = p[0], high = p[0];
    for (std::int32_t i = 1; i < o->pointCount(); ++i) {
      low = {std::min(low.x, p[i].x), std::min(low.y, p[i].y), std::min(low.z, p[i].z)};
      high = {std::max(high.x, p[i].x), std::max(high.y, p[i].y), std::max(high.z, p[i].z)};
    }
    for (int c = 0; c < 8; ++c) {
      const double x = c & 1 ? high.x : low.x, y = c & 2 ? high.y : low.y,
                   z = c & 4 ? high.z : low.z;
      expected.extend({mg.off.x + x * mg.v1.x + y * mg.v2.x + z * mg.v3.x,
                       mg.off.y + x * mg.v1.y + y * mg.v2.y + z * mg.v3.y,
                       mg.off.z + x * mg.v1.z + y * mg.v2.z + z * mg.v3.z});
    }
  }
  const ExportReport::Extent &extent = exporter.report.geometry;
  ASSERT_TRUE(extent.present);
  const double got[6] = {extent.min.x, extent.min.y, extent.min.z,
                         extent.max.x, extent.max.y, extent.max.z};
  const double want[6] = {expected.min.x, expected.min.y, expected.min.z,
                          expected.max.x, expected.max.y, expected.max.z};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
  }
}

// ---- host data that does not hold together ----

TEST_F(GeometryTest, PolygonOutsideThePointsLeavesTheMeshOutWithAWarning) {
  MemObject &o = quadRow("Broken", 2);
  // A row of two quadrangles has 6 points, so 17 is out of range. Polygon 0 is still valid, but
  // the whole mesh is dropped, not just the broken polygon.
  o.polygonData()[1].c = 17;
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(exporter.report.warnings.size(), 1u);
  EXPECT_EQ(exporter.report.warnings[0], "object \"Broken\": polygon 1 refers to point 17, but "
                                         "the object has 6 points; its mesh is left out");
}

TEST_F(GeometryTest, ShortHostNormalsAreLeftOutWithAWarning) {
  // Two quadrangles need 8 normals. Five would cover the first polygon, yet the normals are left
  // out as a whole, and the mesh is still written with its other attributes.
  quadRow("Short", 2).setCornerNormals(std::vector<Vector32>(5));
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].attributeNames, (std::vector<std::string>{"vertices", "triangles"}));
  ASSERT_EQ(exporter.report.warnings.size(), 1u);
  // Only a fragment of the message is checked, so the rest of its wording can change without
  // breaking the test.
  EXPECT_NE(exporter.report.warnings[0].find("normals do not cover"), std::string::npos);
}

TEST_F(GeometryTest, ShortUvwTagGivesZeroCoordinatesToTheRest) {
  MemObject &o = quadRow("Short", 2);
  // One entry for two polygons. Unlike short normals, short UVs are kept and padded: the first
  // four corners have their values and the next four are (0, 0), with a single warning.
  memhost::UVWCorners32 one{{1, 2, 0}, {3, 4, 0}, {5, 6, 0}, {7, 8, 0}};
  o.addTag(hostapi::kTagUVW).setUVW(std::vector<memhost::UVWCorners32>{one});
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].floats("uv_tex"),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(exporter.report.warnings.size(), 1u);
}

// Points without polygons are a normal state and not an error, so neither a part nor a warning is
// expected.
TEST_F(GeometryTest, ObjectWithoutPolygonsWritesNothing) {
  doc.addObject(hostapi::kObjectPolygon, "Empty").setPoints(numberedPoints(3));
  const vdx::Node root = exportDocument();
  EXPECT_TRUE(parts(root).empty());
  EXPECT_TRUE(exporter.report.warnings.empty());
}

} // namespace

// Parts of at least kPartProgressPolygons polygons move the host's status bar
// through the mesh's piece of the object's share while they are filled and
// written; the bar never runs back (the child starts again at the object's
// entry), and the scene is the same, byte for byte, as without any report.
TEST_F(GeometryTest, BigPartsMoveTheStatusBarAndLeaveTheSceneAsItIs) {
  // Half of the row still lies above the threshold, so each of the two parts must report progress
  // on its own.
  constexpr int kHalf = kPartProgressPolygons + 10000;
  MemObject &big = quadRow("Big", 2 * kHalf);
  // Four normals for each of the 2 * kHalf quadrangles. Converting before the multiplication makes
  // it a std::size_t product instead of an int one.
  big.setCornerNormals(std::vector<Vector32>(8 * static_cast<std::size_t>(kHalf), {0, 0, 1}));
  // The range includes its end, so it holds exactly kHalf polygons. The other half has no tag and
  // forms the second part with the display colour.
  selectionTag(big, "A", {{0, kHalf - 1}});
  textureTag(big, standard("Red"), "A");
  quadRow("Child", 1, &big);
  quadRow("Small", 10);

  std::vector<double> bar;
  // The handler keeps a reference to bar, so bar has to be declared before it and outlive the
  // export that calls it.
  host.onStatusBar = [&](double percent) { bar.push_back(percent); };
  const std::string withReports = capture([&] { exporter.exportDocument(&doc); });
  // Big's share is 1/2, its mesh the half of it that the child leaves: 0 to
  // 25 %, each of the two parts half of that; then 50 % at Big's exit and
  // 100 % at Small's.
  ASSERT_GE(bar.size(), 4u);
  EXPECT_EQ(bar.front(), 0) << ::testing::PrintToString(bar);
  EXPECT_EQ(bar.back(), 100);
  EXPECT_EQ(bar[bar.size() - 2], 50);
  // Leaves out the opening 0 and the closing 50 and 100. The size check above guarantees at least
  // one value here, which inside.back() needs.
  std::vector<double> inside(bar.begin() + 1, bar.end() - 2);
  // The mesh's piece spans 25 whole percents, so 15 leaves room for steps that are skipped.
  EXPECT_GE(inside.size(), 15u); // whole percents, at most one per 1/64 of a part
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_EQ(std::adjacent_find(bar.begin(), bar.end()), bar.end()); // each value once
  for (double percent : inside) {
    // Strictly above 0, because 0 was already sent at the object's entry and no value may be sent
    // twice.
    EXPECT_GT(percent, 0);
    EXPECT_LE(percent, 25);
  }
  EXPECT_GE(inside.back(), 24); // the second part ends the mesh's piece
  // The first part ends at 12.5 %, so a value below 12.6 shows that the bar moves during that part
  // and not only during the second.
  EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [](double p) { return p < 12.6; }));

  // The same export without a host to report to, and the mesh alone without
  // a share (no reports at all) against with one.
  hostapi::setFunctionTable(nullptr);
  // The same exporter runs again, so equal bytes also require that it gives the materials the same
  // names as before.
  const std::string withoutHost = capture([&] { exporter.exportDocument(&doc); });
  // Compared with == inside EXPECT_TRUE so that a failure does not print two very long strings, as
  // EXPECT_EQ would.
  EXPECT_TRUE(withReports == withoutHost);
  // The last argument is the share of the status bar: 0 turns reporting off, 1 gives this mesh the
  // whole bar. Only the bytes written are compared.
  const std::string quiet = capture([&] { exportPolygonObject(exporter, &big, {nullptr}, 0); });
  const std::string reporting = capture([&] { exportPolygonObject(exporter, &big, {nullptr}, 1); });
  // Checked before the contents because a difference in size prints as two short numbers, which
  // helps to find the cause.
  EXPECT_EQ(quiet.size(), reporting.size());
  EXPECT_TRUE(quiet == reporting);
  // A lower bound of 10 bytes per quadrangle, so the equality above cannot pass on two empty or
  // nearly empty outputs.
  EXPECT_GT(quiet.size(), 20u * kHalf);
}

// A break asked for at any test of a big part (after a step of the fill, or
// as an array goes) ends the part and leaves the exporter's working state
// as it was: the next export of the object gives the scene of the first.
TEST_F(GeometryTest, ABreakDuringABigFillLeavesTheExporterReady) {
  constexpr int kQuads = 3 * 65536;
  MemObject &big = quadRow("Big", kQuads);
  big.setCornerNormals(std::vector<Vector32>(4 * static_cast<std::size_t>(kQuads), {0, 0, 1}));
  auto exportBig = [&] {
    return capture([&] { exportPolygonObject(exporter, &big, {nullptr}, 1); });
  };
  const std::string expected = exportBig();

  struct BreakingHost : memhost::MemHost {
    int breakAt = 0, tests = 0;
    bool testBreak() override { return ++tests == breakAt; }
  };
  BreakingHost breaking;
  hostapi::FunctionTable breakingTable{21000, 0, &breaking}, usualTable{21000, 0, &host};
  int cancelled = 0;
  for (int at = 1; at < 100; ++at) {
    breaking.breakAt = at;
    breaking.tests = 0;
    hostapi::setFunctionTable(&breakingTable);
    bool stopped = false;
    try {
      exportBig();
    } catch (const CommandCancelled &) {
      stopped = true;
    }
    hostapi::setFunctionTable(&usualTable);
    if (!stopped)
      break;
    ++cancelled;
    EXPECT_TRUE(exportBig() == expected) << "break at test " << at;
  }
  // Steps of the fill, its end, and the four arrays.
  EXPECT_GE(cancelled, 8);
}

// A part of all of an object's polygons takes the fill's whole-object ways
// (no candidates, the host's corner normals as they are); a part restricted
// by a selection does not. An object and its copy under a selection of every
// polygon must give the same arrays, on a big mesh whose points are met out
// of order and shared across the whole polygon range, with triangles among
// the quadrangles.
struct WholeObjectCase {
  const char *name;
  bool uvs;
  bool hostNormals;
  bool normalTag;
  bool trianglesToo;
};

void PrintTo(const WholeObjectCase &c, std::ostream *os) {
  *os << c.name;
}

class WholeObject : public GeometryTest, public ::testing::WithParamInterface<WholeObjectCase> {};

TEST_P(WholeObject, GivesTheArraysOfTheSelectedCopy) {
  const WholeObjectCase &c = GetParam();
  constexpr int kPolygons = 3 * 65536 + 123, kPoints = 150000;
  std::mt19937 random(7);
  auto pick = [&] { return static_cast<std::int32_t>(random() % kPoints); };
  std::vector<Vector> points;
  for (int i = 0; i < kPoints; ++i)
    points.push_back({double(i), double(random() % 1000), -double(i)});
  std::vector<Polygon> polygons;
  std::vector<memhost::UVWCorners32> uvw;
  std::vector<Vector32> normals;
  for (int i = 0; i < kPolygons; ++i) {
    const std::int32_t a = pick(), b = pick(), cc = pick();
    polygons.push_back({a, b, cc, c.trianglesToo && i % 3 == 0 ? cc : pick()});
    auto corner = [&](int k) { return Vector32{float(i), float(k), float(random() % 97)}; };
    uvw.push_back({corner(0), corner(1), corner(2), corner(3)});
    for (int k = 0; k < 4; ++k)
      normals.push_back({float(k), float(i), 0.5f});
  }
  auto build = [&](const std::string &name) -> MemObject & {
    MemObject &o = doc.addObject(hostapi::kObjectPolygon, name);
    o.setPoints(points).setPolygons(polygons);
    if (c.uvs)
      o.addTag(hostapi::kTagUVW, "UVW").setUVW(uvw);
    if (c.hostNormals)
      o.setCornerNormals(normals);
    if (c.normalTag)
      o.addTag(hostapi::kTagNormal, "Normal");
    return o;
  };
  build("Whole");
  MemObject &selected = build("Selected");
  selectionTag(selected, "All", {{0, kPolygons - 1}});
  textureTag(selected, standard("M"), "All");

  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 2u);
  const Part &whole = found[0].object == "Whole" ? found[0] : found[1];
  const Part &one = found[0].object == "Whole" ? found[1] : found[0];
  ASSERT_EQ(one.object, "Selected");
  // The first vertex is the first corner's point, and the triangles begin
  // with polygon 0 in reversed winding.
  const std::vector<float> vertices = whole.floats("vertices");
  ASSERT_GE(vertices.size(), 3u);
  EXPECT_EQ(vertices[0], float(polygons[0].a));
  EXPECT_EQ(whole.ints("triangles").at(0), 0);
  EXPECT_TRUE(vertices == one.floats("vertices"));
  EXPECT_TRUE(whole.ints("triangles") == one.ints("triangles"));
  for (const char *name : {"normals", "uv_tex"})
    EXPECT_TRUE(whole.floats(name) == one.floats(name)) << name;
  for (const char *name : {"triangles_uv", "triangles_norm"})
    EXPECT_TRUE(whole.ints(name) == one.ints(name)) << name;
  EXPECT_EQ(whole.floats("uv_tex").empty(), !c.uvs);
  EXPECT_EQ(whole.floats("normals").empty(), !c.hostNormals && !c.normalTag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeObject,
    ::testing::Values(WholeObjectCase{"UvsAndHostNormals", true, true, false, true},
                      WholeObjectCase{"QuadrangleOnlyWithHostNormals", true, true, false, false},
                      WholeObjectCase{"NormalTag", false, false, true, true},
                      WholeObjectCase{"PointsOnly", false, false, false, true}),
    CaseName());

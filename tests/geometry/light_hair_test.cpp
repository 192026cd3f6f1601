// Lights as emissive octahedra and hair objects as curve sets.
#include "support.h"

#include <gtest/gtest.h>

using namespace geomtest;

namespace {

// ---- lights ----

struct LightCase {
  // Becomes the instance's name through CaseName() and stands for the whole case in PrintTo.
  const char *name;
  // Runs on the fresh "Lamp" before the export. Parameters it leaves alone stay unset, so the
  // expected surface also covers their defaults, such as colour 0 0 0.
  std::function<void(MemObject &)> setup;
  // Six points as x, y, z triples, compared exactly. The same list is expected for the normals.
  std::vector<float> vertices;
  // What surfaceOf gives for the part's material: the shader's name, then its attributes in
  // braces.
  std::string surface;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LightCase &c, std::ostream *os) {
  *os << c.name;
}

// Point order: bottom, +X, +Z, -X, -Z, top. The triangle list in the test below indexes this
// order, so the two must change together.
const std::vector<float> kUnitOctahedron = {0,  -1, 0, 1, 0, 0,  0, 0, 1,
                                            -1, 0,  0, 0, 0, -1, 0, 1, 0};

class Lights : public GeometryTest, public ::testing::WithParamInterface<LightCase> {};

TEST_P(Lights, BecomeOctahedraWithAnEmitter) {
  const LightCase &c = GetParam();
  MemObject &light = doc.addObject(hostapi::kObjectLight, "Lamp");
  c.setup(light);
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  const Part &part = found[0];
  EXPECT_EQ(part.object, "Lamp");
  EXPECT_EQ(part.attributeNames, (std::vector<std::string>{"vertices", "normals", "triangles"}));
  EXPECT_EQ(part.floats("vertices"), c.vertices);
  // The normals repeat the positions and are not brought to unit length: the area light's point 1
  // is 100 0 0, and so is its normal.
  EXPECT_EQ(part.floats("normals"), c.vertices);
  // Eight triangles, alternately one at the bottom point 0 and one at the top point 5, going round
  // the four points between. The order inside a triple is checked too, since it decides which way
  // the triangle faces.
  EXPECT_EQ(part.ints("triangles"),
            (std::vector<std::int32_t>{2, 1, 0, 1, 2, 5, 3, 2, 0, 2, 3, 5,
                                       4, 3, 0, 3, 4, 5, 1, 4, 0, 4, 1, 5}));
  EXPECT_EQ(part.materialName(), "Lamp");
  EXPECT_EQ(surfaceOf(part.material), c.surface);
  EXPECT_EQ(exporter.report.lights, 1);
}

// Covers the two emitters and the ways power is found. In the last case 1e300 does not fit an int;
// the expected 2.14748e+09 is 2147483647 in six digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lights,
    ::testing::Values(
        LightCase{
            "WhitePointLight",
            [](MemObject &l) {
              // Brightness is a fraction and power a percentage: 1.0 gives 100.
              l.setVector(hostapi::kLightColor, {1, 1, 1}).setFloat(hostapi::kLightBrightness, 1.0);
            },
            kUnitOctahedron, "kel_point_light{power=100;color=1 1 1;lumen=off;radius=0}"},
        LightCase{"AreaLightSizedLikeTheArea",
                  [](MemObject &l) {
                    // Kind 8 gives a mesh light whose points lie at half the area sizes: 200 / 2 =
                    // 100 on X, 100 / 2 = 50 on Y. The Z size of 0 puts points 2 and 4 at the
                    // origin.
                    l.setInt(hostapi::kLightKind, 8)
                        .setVector(hostapi::kLightColor, {1, 0.5, 0.25})
                        .setFloat(hostapi::kLightBrightness, 0.5)
                        .setFloat(hostapi::kLightAreaSizeX, 200)
                        .setFloat(hostapi::kLightAreaSizeY, 100)
                        .setFloat(hostapi::kLightAreaSizeZ, 0);
                  },
                  {0, -50, 0, 100, 0, 0, 0, 0, 0, -100, 0, 0, 0, 0, 0, 0, 50, 0},
                  "kel_mesh_light{power=50;color=1 0.5 0.25;lumen=off;visible to the eye=off;"
                  "visible in reflections=off;visible in shadows=off}"},
        LightCase{"PhotometricInCandelaTimesFourPi",
                  [](MemObject &l) {
                    // 100 * 4 * pi is 1256.64, written as 1256. The brightness of 3.0, which would
                    // give 300, must not count once the light is photometric.
                    l.setFloat(hostapi::kLightBrightness, 3.0)
                        .setInt(hostapi::kLightPhotometric, 1)
                        .setInt(hostapi::kLightPhotometricUnit, 1)
                        .setFloat(hostapi::kLightPhotometricIntensity, 100);
                  },
                  kUnitOctahedron, "kel_point_light{power=1256;color=0 0 0;lumen=on;radius=0}"},
        LightCase{"PhotometricInOtherUnitsTruncated",
                  [](MemObject &l) {
                    // Unit 0 takes the intensity without the 4 * pi factor, and 99.9 loses its
                    // fraction instead of rounding to 100.
                    l.setInt(hostapi::kLightPhotometric, 1)
                        .setInt(hostapi::kLightPhotometricUnit, 0)
                        .setFloat(hostapi::kLightPhotometricIntensity, 99.9);
                  },
                  kUnitOctahedron, "kel_point_light{power=99;color=0 0 0;lumen=on;radius=0}"},
        LightCase{"SpotWithAreaSizesIsAPointEmitter",
                  [](MemObject &l) {
                    // In doubles 0.29 * 100 is 28.999999999999996, so simply dropping the fraction
                    // would give 28; the case demands 29. The area size must leave the octahedron
                    // at unit size, since kind 1 is not an area light.
                    l.setInt(hostapi::kLightKind, 1)
                        .setFloat(hostapi::kLightBrightness, 0.29)
                        .setFloat(hostapi::kLightAreaSizeX, 200);
                  },
                  kUnitOctahedron, "kel_point_light{power=29;color=0 0 0;lumen=off;radius=0}"},
        LightCase{"PowerBeyondTheIntRangeSaturates",
                  [](MemObject &l) { l.setFloat(hostapi::kLightBrightness, 1e300); },
                  kUnitOctahedron,
                  "kel_point_light{power=2.14748e+09;color=0 0 0;lumen=off;radius=0}"}),
    CaseName());

// ---- hair ----

// Two hairs of three segments: hair h's point j at (h, j, 0); roots (0.1 h,
// 0.2 h).
MemObject &twoHairs(memhost::MemDocument &doc, std::int32_t segments = 3,
                    const std::string &name = "Hair") {
  MemObject &hair = doc.addObject(hostapi::kObjectHair, name);
  // A hair of n segments has n + 1 points; without segments it has none at all, not one.
  const int perHair = segments == 0 ? 0 : segments + 1;
  std::vector<Vector> points, roots;
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < perHair; ++j)
      points.push_back({double(h), double(j), 0});
    // The 9 must not turn up in the output: curve_uv takes just x and y of a root.
    roots.push_back({0.1 * h, 0.2 * h, 9});
  }
  // The points go in hair by hair, all of hair 0 before hair 1, which is the order the tests
  // expect in "p".
  hair.setHairGuides(2, segments, points, roots);
  return hair;
}

// A hair material tag (its name is its parameter 900) linking a hair
// material with those radii.
MemTag &hairMaterialTag(memhost::MemDocument &doc, MemObject &object, double root, double tip,
                        const std::string &name = "HairTag") {
  // Added to the document last, so that cases can reach this material as materials().back() to
  // give it a colour.
  MemMaterial &material = doc.addMaterial(hostapi::kMaterialHair, "HairMat");
  material.setFloat(hostapi::kHairRootRadius, root).setFloat(hostapi::kHairTipRadius, tip);
  MemTag &tag = object.addTag(hostapi::kTagHairMaterial, name);
  tag.setLink(hostapi::kHairTagMaterial, &material);
  return tag;
}

// Fallbacks for hair without a hair material tag: radii falling evenly from root to tip, the name
// "Display color" and the grey 0.65.
TEST_F(GeometryTest, HairWithoutMaterialTapersFromHalfToATenth) {
  twoHairs(doc);
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  const Part &part = found[0];
  EXPECT_EQ(part.geometry->name(), "kel_bezier_curves");
  EXPECT_EQ(part.attributeNames,
            (std::vector<std::string>{"radius", "order", "p", "pr", "curve_uv", "nvertices"}));
  EXPECT_EQ(part.geometry->doubles("radius"), std::vector<double>{0.5});
  EXPECT_EQ(part.geometry->doubles("order"), std::vector<double>{2});
  EXPECT_EQ(part.ints("nvertices"), (std::vector<std::int32_t>{4, 4}));
  const std::vector<float> radii = part.floats("pr");
  // One hair's radii: 0.5 to 0.1 over three segments is a step of 0.133333. Both hairs must repeat
  // them, hence the index modulo 4.
  const std::vector<double> expected = {0.5, 0.366667, 0.233333, 0.1};
  ASSERT_EQ(radii.size(), 8u);
  for (std::size_t i = 0; i < radii.size(); ++i)
    EXPECT_NEAR(radii[i], expected[i % 4], 1e-6) << "radius " << i;
  EXPECT_EQ(part.floats("p"), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0,
                                                  1, 0, 0, 1, 1, 0, 1, 2, 0, 1, 3, 0}));
  EXPECT_EQ(part.floats("curve_uv"), (std::vector<float>{0, 0, 0.1f, 0.2f}));
  EXPECT_EQ(part.materialName(), "Display color");
  EXPECT_EQ(surfaceOf(part.material), "kel_diffuse{diffuse=0.65 0.65 0.65}");
  // The exporter has to release the hair library's locks and ask for guides only while holding
  // one.
  EXPECT_TRUE(host.hairLibrary()->balanced());
  EXPECT_EQ(host.hairLibrary()->unlockedGuideRequests(), 0);
}

TEST_F(GeometryTest, HairCases) {
  struct Case {
    const char *name;
    std::function<void(memhost::MemDocument &)> build;
    std::string object; // empty: no scene object
    // One point count for each hair.
    std::vector<std::int32_t> nvertices;
    std::vector<float> p; // empty: not checked unless nvertices are zeros
    // Compared in every case that expects an object, so an empty list here means that no radii may
    // be written.
    std::vector<float> pr;
    std::string material;
    std::string surface;
  };
  const std::vector<Case> cases = {
      {"constant radius",
       [](memhost::MemDocument &d) { hairMaterialTag(d, twoHairs(d, 1), 2, 2); },
       "Hair",
       {2, 2},
       {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0},
       {2, 2, 2, 2},
       "HairTag",
       "kel_diffuse{diffuse=0.65 0.65 0.65}"},
      {"no segments",
       [](memhost::MemDocument &d) { twoHairs(d, 0); },
       "Hair",
       {0, 0},
       {},
       {},
       "Display color",
       "kel_diffuse{diffuse=0.65 0.65 0.65}"},
      {"translated object",
       [](memhost::MemDocument &d) {
         // The guides are not moved with the object, so in its own space they shift the other way:
         // x = 0 becomes -10 and x = 1 becomes -9.
         twoHairs(d, 1).setPosition({10, 0, 0});
       },
       "Hair",
       {2, 2},
       {-10, 0, 0, -10, 1, 0, -9, 0, 0, -9, 1, 0},
       {0.5f, 0.1f, 0.5f, 0.1f},
       "Display color",
       "kel_diffuse{diffuse=0.65 0.65 0.65}"},
      {"no name",
       [](memhost::MemDocument &d) { twoHairs(d, 1, ""); },
       "object",
       {2, 2},
       {},
       {0.5f, 0.1f, 0.5f, 0.1f},
       "Display color",
       "kel_diffuse{diffuse=0.65 0.65 0.65}"},
      {"no hair set",
       [](memhost::MemDocument &d) { d.addObject(hostapi::kObjectHair, "Bare"); },
       "",
       {},
       {},
       {},
       "",
       ""},
      {"material name, radii and colour from the hair material tag",
       [](memhost::MemDocument &d) {
         // The tag's name, changed to "Fur", names the material; the linked "HairMat" gives the
         // radii 1 and 0.5 and, through its gradient, the colour.
         MemTag &tag = hairMaterialTag(d, twoHairs(d, 1), 1, 0.5);
         tag.setString(hostapi::kNodeName, "Fur");
         d.materials().back()->setGradient(hostapi::kHairColorGradient, {{{0.3, 0.2, 0.1}, 0}});
       },
       "Hair",
       {2, 2},
       {},
       {1, 0.5f, 1, 0.5f},
       "Fur",
       "kel_diffuse{diffuse=0.3 0.2 0.1}"},
      {"colour shader of the hair material",
       [](memhost::MemDocument &d) {
         // The linked colour shader replaces the grey, while the radii equal the fallbacks and so
         // show no change.
         hairMaterialTag(d, twoHairs(d, 1), 0.5, 0.1, "Tinted");
         MemMaterial &material = *d.materials().back();
         MemShader &shader = material.addShader(hostapi::kShaderColor);
         shader.setVector(hostapi::kShaderColorValue, {0, 0.5, 1});
         material.setLink(hostapi::kHairColorShader, &shader);
       },
       "Hair",
       {2, 2},
       {},
       {0.5f, 0.1f, 0.5f, 0.1f},
       "Tinted",
       "kel_diffuse{diffuse=0 0.5 1}"},
      {"tag linking a standard material gives only its name",
       [](memhost::MemDocument &d) {
         // The link leads to a material that is not a hair material, so radii and colour stay at
         // their fallbacks although the tag's name is used.
         MemTag &tag = twoHairs(d, 1).addTag(hostapi::kTagHairMaterial, "T");
         tag.setString(hostapi::kNodeName, "Named");
         tag.setLink(hostapi::kHairTagMaterial, &d.addMaterial(hostapi::kMaterialStandard, "S"));
       },
       "Hair",
       {2, 2},
       {},
       {0.5f, 0.1f, 0.5f, 0.1f},
       "Named",
       "kel_diffuse{diffuse=0.65 0.65 0.65}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A document for this case alone; otherwise the hair of earlier cases would be exported again
    // and the part count would be wrong.
    memhost::MemDocument local;
    c.build(local);
    exporter.document = &local;
    // Clears the lock counts, so that the checks below speak for this case and not for the ones
    // before it.
    host.hairLibrary()->reset();
    vdx::Node root;
    {
      const std::string bytes = capture([&] { exporter.exportDocument(&local); });
      auto parsed = vdx::parse(bytes);
      ASSERT_TRUE(parsed.ok()) << parsed.error.message;
      // Kept outside the block because the parts are looked up in root after parsed is gone.
      root = *parsed.document;
    }
    const auto found = parts(root);
    EXPECT_TRUE(host.hairLibrary()->balanced());
    // Without this check an exporter that never locked would pass as balanced. It holds for the
    // object without a hair set too.
    EXPECT_GE(host.hairLibrary()->lockCount(), 1);
    if (c.object.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].object, c.object);
    EXPECT_EQ(found[0].ints("nvertices"), c.nvertices);
    // An empty p is ambiguous: it is skipped for ordinary cases but, with zero counts, means that
    // no points may be written.
    if (!c.p.empty() || c.nvertices == std::vector<std::int32_t>{0, 0}) {
      EXPECT_EQ(found[0].floats("p"), c.p);
    }
    const std::vector<float> radii = found[0].floats("pr");
    // Ends the test on a wrong count, as the loop below indexes c.pr by the exported radii.
    ASSERT_EQ(radii.size(), c.pr.size());
    for (std::size_t i = 0; i < radii.size(); ++i)
      EXPECT_NEAR(radii[i], c.pr[i], 1e-6) << "radius " << i;
    // Two hairs with two coordinates each, even when the hairs have no points.
    EXPECT_EQ(found[0].floats("curve_uv").size(), 4u);
    EXPECT_EQ(found[0].materialName(), c.material);
    EXPECT_EQ(surfaceOf(found[0].material), c.surface);
  }
}

// The hair's own tag has a name but links no material, so the search must go on to the parent,
// whose tag then gives both the name and the radii 3 and 1.
TEST_F(GeometryTest, HairMaterialTagsOfAncestorsAndOwnTagsFirstInListOrderWin) {
  MemObject &parent = doc.addObject(hostapi::kObjectNull, "Parent");
  hairMaterialTag(doc, parent, 3, 1).setString(hostapi::kNodeName, "Outer");
  MemObject &hair = doc.addObject(hostapi::kObjectHair, "Hair", &parent);
  // One hair of one segment: two points and one root, hence just two radii below.
  hair.setHairGuides(1, 1, {{0, 0, 0}, {0, 1, 0}}, {{0, 0, 0}});
  MemTag &inner = hair.addTag(hostapi::kTagHairMaterial, "Inner");
  inner.setString(hostapi::kNodeName, "Inner"); // a name, but no hair material
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].materialName(), "Outer");
  EXPECT_EQ(found[0].floats("pr"), (std::vector<float>{3, 1}));
}

TEST_F(GeometryTest, LongHairMaterialNamesAreCutAtACharacterBoundaryAndReported) {
  // The two-byte character at bytes 1022 and 1023 does not fit whole.
  const std::string name = std::string(1022, 'a') + "\xc3\xa9" + "tail";
  // A name may have 1023 bytes. The accented character would end at byte 1024, so the cut falls
  // before it and leaves 1022 bytes.
  hairMaterialTag(doc, twoHairs(doc), 0.5, 0.1).setString(hostapi::kNodeName, name);
  const vdx::Node root = exportDocument();
  const auto found = parts(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].materialName(), std::string(1022, 'a'));
  EXPECT_EQ(exporter.report.namesShortened, 1);
  EXPECT_EQ(exporter.report.warnings.size(), 1u);
}

} // namespace

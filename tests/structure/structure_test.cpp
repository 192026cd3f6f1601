// The object walk: groups, progress, visibility, caches, update filtering and
// the texture tags handed down; the tag classifier; name shortening.
#include "c4dstructure.h"
#include "support.h"

#include "host_ids.h"

#include <cstring>

using namespace structtest;
using hostapi::kObjectLight;
using hostapi::kObjectNull;
using hostapi::kObjectPolygon;
using hostapi::kObjEditorVisibility;
using hostapi::kObjRenderVisibility;

namespace {

// The walk over every top-level object, as the document export runs it.
void walk(Scene &scene) {
  const auto &top = scene.doc.objects();
  const float share = 1.0f / static_cast<float>(top.size());
  for (memhost::MemObject *object : top)
    exportObject(scene.exporter, object, TextureTagList{nullptr}, true, true, false, share);
}

} // namespace

// ---------------------------------------------------------------- groups and progress

TEST(Walk, PlainTreeGivesNestedGroupsWithSharedProgress) {
  Scene scene;
  scene.doc.addObject(kObjectNull, "a").setPosition({1, 2, 3});
  memhost::MemObject &b = scene.doc.addObject(kObjectNull, "b");
  scene.doc.addObject(kObjectNull, "b1", &b);
  scene.doc.addObject(kObjectNull, "b2", &b);
  scene.doc.addObject(kObjectNull, ""); // no name
  walk(scene);

  const std::string close = "}\n";
  const std::string expected =
      progressLine("a", 0) + groupOpen("a") + "flags 1\n" +
      transformLine({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}) + close +
      progressLine("a", 1 / 3.f) +
      // b's share goes to its two children; b itself has nothing left at exit.
      progressLine("b", 1 / 3.f) + groupOpen("b") + "flags 1\n" + kIdentity +
      progressLine("b1", 1 / 3.f) + groupOpen("b1") + "flags 1\n" + kIdentity + close +
      progressLine("b1", 0.5f) + progressLine("b2", 0.5f) + groupOpen("b2") + "flags 1\n" +
      kIdentity + close + progressLine("b2", 2 / 3.f) + close +
      // An unnamed object is "object".
      progressLine("object", 2 / 3.f) + groupOpen("object") + "flags 1\n" + kIdentity + close +
      progressLine("object", 1);
  EXPECT_EQ(scene.output(), expected);
  EXPECT_NEAR(scene.exporter.progressValue, 1.0f, 1e-6f);
  EXPECT_EQ(scene.exporter.report.objects, 5);
}

// ---------------------------------------------------------------- visibility

TEST(Walk, OnlyVisiblePolygonObjectsAreMeshedAndVisibilityInherits) {
  Scene scene;
  memhost::MemDocument &doc = scene.doc;
  // Render visibility: off, inherit (off), on again.
  memhost::MemObject &r = addTriangle(doc, "render off").setInt(kObjRenderVisibility, 1);
  memhost::MemObject &r2 = addTriangle(doc, "render inherit", &r).setInt(kObjRenderVisibility, 2);
  addTriangle(doc, "render on", &r2).setInt(kObjRenderVisibility, 0);
  // Editor visibility the same way.
  memhost::MemObject &e = addTriangle(doc, "editor off").setInt(kObjEditorVisibility, 1);
  addTriangle(doc, "editor inherit", &e).setInt(kObjEditorVisibility, 2);
  // Below a hidden plain object: a child without the parameters reads them
  // as 0 (on); one that inherits is off.
  memhost::MemObject &n = doc.addObject(kObjectNull, "null off").setInt(kObjRenderVisibility, 1);
  addTriangle(doc, "unset", &n);
  addTriangle(doc, "inherits null", &n).setInt(kObjRenderVisibility, 2);
  // State bit 0x200: no mesh, but the children are not affected.
  memhost::MemObject &h = addTriangle(doc, "state bit").setStateBits(0x200);
  addTriangle(doc, "below state bit", &h);
  // Lights are handed over whatever their visibility.
  doc.addObject(kObjectLight, "light off").setInt(kObjRenderVisibility, 1);
  walk(scene);

  const kel::vdx::Node root = scene.parsed();
  const std::pair<const char *, bool> cases[] = {
      {"render off", false},    {"render inherit", false}, {"render on", true},
      {"editor off", false},    {"editor inherit", false}, {"unset", true},
      {"inherits null", false}, {"state bit", false},      {"below state bit", true},
      {"light off", true},
  };
  for (const auto &[name, expected] : cases)
    EXPECT_EQ(meshed(root, name), expected) << name;
  EXPECT_EQ(scene.exporter.report.objects, 11);
}

// ---------------------------------------------------------------- caches

TEST(Walk, CachesNestInsideTheirGeneratorBeforeItsChildren) {
  Scene scene;
  memhost::MemDocument &doc = scene.doc;
  // A deformed polygon object: only the deform cache is meshed.
  memhost::MemObject &deformed = addTriangle(doc, "deformed");
  memhost::MemObject &deformCache = deformed.makeDeformCache(kObjectPolygon, "deform cache");
  deformCache.setPoints({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}).setPolygons({{0, 1, 2, 2}});
  deformed.makeCache(kObjectPolygon, "ignored cache"); // the deform cache wins
  // A generator whose cache has a cache of its own, and a real child.
  memhost::MemObject &generator = doc.addObject(5159, "Cube");
  memhost::MemObject &cache = generator.makeCache(kObjectNull, "Cube cache");
  cache.setPosition({0, 5, 0});
  memhost::MemObject &inner = cache.makeCache(kObjectPolygon, "Cube polygons");
  inner.setPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}).setPolygons({{0, 1, 2, 2}});
  doc.addObject(kObjectNull, "child", &generator);
  walk(scene);

  const kel::vdx::Node root = scene.parsed();
  ASSERT_EQ(childGroups(root), (std::vector<std::string>{"deformed", "Cube"}));
  const kel::vdx::Node &deformedGroup = *findGroup(root, "deformed");
  EXPECT_EQ(childGroups(deformedGroup), std::vector<std::string>{"deform cache"});
  EXPECT_FALSE(meshed(root, "deformed"));
  EXPECT_TRUE(meshed(root, "deform cache"));

  const kel::vdx::Node &cube = *findGroup(root, "Cube");
  EXPECT_EQ(childGroups(cube), (std::vector<std::string>{"Cube cache", "child"}));
  const kel::vdx::Node &cacheGroup = *findGroup(root, "Cube cache");
  EXPECT_EQ(childGroups(cacheGroup), std::vector<std::string>{"Cube polygons"});
  ASSERT_NE(cacheGroup.child(kel::vdx::Kind::Transform), nullptr);
  EXPECT_EQ(cacheGroup.child(kel::vdx::Kind::Transform)->numbers,
            (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 5, 0, 1}));
  EXPECT_TRUE(meshed(root, "Cube polygons"));

  // Half of a generator's share goes to its cache, half to its children:
  // the child of the second top-level object enters at 1/2 + 1/4.
  std::vector<std::pair<std::string, double>> progress;
  for (const kel::vdx::Node *p : root.findAll(kel::vdx::Kind::Progress))
    progress.emplace_back(p->name(), p->numbers.at(0));
  const std::vector<std::pair<std::string, double>> expected = {
      {"deformed", 0},      {"deform cache", 0}, {"deform cache", 0.25}, {"deformed", 0.5},
      {"Cube", 0.5},        {"Cube cache", 0.5}, {"Cube polygons", 0.5}, {"Cube polygons", 0.625},
      {"Cube cache", 0.75}, {"child", 0.75},     {"child", 1},
  };
  EXPECT_EQ(progress, expected);
}

// ---------------------------------------------------------------- update filtering

TEST(Walk, UpdateMeshesOnlyWhatIsSelectedOrBelowASelection) {
  struct Case {
    const char *what;
    bool updateMode;
    bool withSelection;
    bool selectedChild, otherChild, selectedTop, otherTop;
  };
  const Case cases[] = {
      {"update with a selection", true, true, true, false, true, false},
      {"update without a selection", true, false, true, true, true, true},
      {"render ignores a stale set", false, true, true, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    memhost::MemDocument &doc = scene.doc;
    memhost::MemObject &selected = doc.addObject(kObjectNull, "selected");
    addTriangle(doc, "selected child", &selected);
    memhost::MemObject &other = doc.addObject(kObjectNull, "other");
    addTriangle(doc, "other child", &other).setPosition({0, 0, 7});
    memhost::MemObject &top = addTriangle(doc, "selected top");
    addTriangle(doc, "other top");
    scene.exporter.updateMode = c.updateMode;
    if (c.withSelection)
      scene.exporter.updateSet = {selected.guid(), top.guid()};
    walk(scene);

    const kel::vdx::Node root = scene.parsed();
    EXPECT_EQ(meshed(root, "selected child"), c.selectedChild);
    EXPECT_EQ(meshed(root, "other child"), c.otherChild);
    EXPECT_EQ(meshed(root, "selected top"), c.selectedTop);
    EXPECT_EQ(meshed(root, "other top"), c.otherTop);
    // Left-out objects keep their group and transform.
    const kel::vdx::Node *group = findGroup(root, "other child");
    ASSERT_NE(group, nullptr);
    ASSERT_NE(group->child(kel::vdx::Kind::Transform), nullptr);
    EXPECT_EQ(group->child(kel::vdx::Kind::Transform)->numbers.at(14), 7);
  }
}

// ---------------------------------------------------------------- tag classifier

TEST(ClassifyTag, SortsTagsIntoTheGivenOutputs) {
  memhost::MemDocument doc;
  memhost::MemObject &object = doc.addObject(kObjectPolygon, "o");
  memhost::MemTag &texture = object.addTag(hostapi::kTagTexture, "t");
  memhost::MemTag &hair = object.addTag(hostapi::kTagHairMaterial, "h");
  object.addTag(hostapi::kTagPolygonSelection, "A");
  memhost::MemTag &selectionA2 = object.addTag(hostapi::kTagPolygonSelection, "A");
  memhost::MemTag &unnamedSelection = object.addTag(hostapi::kTagPolygonSelection, "");
  object.addTag(hostapi::kTagNormal);
  memhost::MemTag &normal2 = object.addTag(hostapi::kTagNormal);
  object.addTag(hostapi::kTagUVW);
  memhost::MemTag &uvw2 = object.addTag(hostapi::kTagUVW);
  object.addTag(5600, "other");

  // With every output: later normal and UVW tags and equally named
  // selections replace earlier ones.
  hostapi::Tag *uvw = nullptr, *normal = nullptr;
  SelectionMap selections;
  TextureTagList list{nullptr};
  for (hostapi::Tag *tag = object.firstTag(); tag; tag = tag->next())
    classifyTag(tag, &uvw, &normal, &selections, list);
  EXPECT_EQ(list, (TextureTagList{nullptr, &texture, &hair}));
  EXPECT_EQ(uvw, &uvw2);
  EXPECT_EQ(normal, &normal2);
  EXPECT_EQ(selections, (SelectionMap{{"", &unnamedSelection}, {"A", &selectionA2}}));

  // The walk passes only the list.
  TextureTagList walkList{nullptr};
  for (hostapi::Tag *tag = object.firstTag(); tag; tag = tag->next())
    classifyTag(tag, nullptr, nullptr, nullptr, walkList);
  EXPECT_EQ(walkList, (TextureTagList{nullptr, &texture, &hair}));
}

// ---------------------------------------------------------------- long names

TEST(CopyNameShortened, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    const char *what;
    std::string text;
    std::size_t kept; // bytes kept in a 16-byte buffer
  };
  const std::string e2 = "\xc3\xa9";         // two bytes
  const std::string e3 = "\xe2\x82\xac";     // three bytes
  const std::string e4 = "\xf0\x9f\x98\x80"; // four bytes
  const Case cases[] = {
      {"fits", "short", 5},
      {"exactly 15 bytes", std::string(15, 'x'), 15},
      {"ASCII cut at the end", std::string(40, 'x'), 15},
      {"two-byte character across the end", std::string(14, 'x') + e2 + "y", 14},
      {"two-byte character ending at the end", std::string(13, 'x') + e2 + "y", 15},
      {"three-byte character across the end", std::string(13, 'x') + e3, 13},
      {"four-byte character across the end", std::string(12, 'x') + e4, 12},
      {"four-byte characters only", e4 + e4 + e4 + e4 + e4, 12},
      {"not UTF-8: a run of continuation bytes", "x" + std::string(30, '\x80'), 15},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    const bool shortened = copyNameShortened(buffer, sizeof buffer, c.text.c_str());
    EXPECT_EQ(shortened, c.text.size() > 15);
    EXPECT_EQ(std::string(buffer), c.text.substr(0, c.kept));
  }
}

TEST(Walk, LongNameIsShortenedAndReported) {
  Scene scene;
  std::string name;
  for (int i = 0; i < 700; ++i)
    name += "\xc3\xa9"; // 1400 bytes
  scene.doc.addObject(kObjectNull, name);
  walk(scene);

  const kel::vdx::Node root = scene.parsed();
  const auto groups = childGroups(root);
  ASSERT_EQ(groups.size(), 1u);
  // 1023 bytes would split the 512th character: 511 whole ones stay.
  EXPECT_EQ(groups[0], name.substr(0, 1022));
  EXPECT_EQ(scene.exporter.report.namesShortened, 1);
  ASSERT_EQ(scene.exporter.report.warnings.size(), 1u);
  EXPECT_EQ(scene.exporter.report.warnings[0].rfind("object name of 1400 bytes shortened to 1022 "
                                                    "bytes: \"",
                                                    0),
            0u)
      << scene.exporter.report.warnings[0];
}

TEST(Walk, TwoObjectsOfOneLongNameCountTwiceAndWarnOnce) {
  Scene scene;
  const std::string name(1500, 'n');
  scene.doc.addObject(kObjectNull, name);
  scene.doc.addObject(kObjectNull, name);
  walk(scene);
  EXPECT_EQ(scene.exporter.report.namesShortened, 2);
  EXPECT_EQ(scene.exporter.report.warnings.size(), 1u);
}

// ---------------------------------------------------------------- texture tags

TEST(Walk, TextureTagsReachEveryDescendantAfterTheirAncestorsTags) {
  Scene scene;
  memhost::MemDocument &doc = scene.doc;
  auto material = [&](const char *name) -> memhost::MemMaterial & {
    return doc.addMaterial(hostapi::kMaterialStandard, name)
        .setChannel(hostapi::kChannelColor, true);
  };
  memhost::MemMaterial &red = material("red");
  memhost::MemMaterial &green = material("green");
  memhost::MemMaterial &blue = material("blue");
  memhost::MemObject &parent = doc.addObject(kObjectNull, "parent");
  parent.addTag(hostapi::kTagTexture, "parent tag").setMaterial(&red);
  // Two triangles; the object's own tags in order: green for all, then blue
  // restricted to the selection holding triangle 0.
  memhost::MemObject &child = addTriangle(doc, "child", &parent);
  child.setPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
  child.setPolygons({{0, 1, 2, 2}, {1, 3, 2, 2}});
  child.addTag(hostapi::kTagPolygonSelection, "A").addRange(0, 0);
  child.addTag(hostapi::kTagTexture, "green tag").setMaterial(&green);
  child.addTag(hostapi::kTagTexture, "blue tag")
      .setMaterial(&blue)
      .setString(hostapi::kTexRestriction, "A");
  // A sibling without tags of its own gets the parent's; the grandchild
  // below the child gets the child's last tag (it has no selection "A", so
  // the restriction does not hold there).
  addTriangle(doc, "sibling", &parent);
  addTriangle(doc, "grandchild", &child);
  walk(scene);

  const kel::vdx::Node root = scene.parsed();
  auto materials = [&](const char *group) {
    std::vector<std::string> names;
    const kel::vdx::Node *node = findGroup(root, group);
    EXPECT_NE(node, nullptr) << group;
    if (node)
      for (const kel::vdx::Node *object : node->childrenOf(kel::vdx::Kind::Object))
        for (const kel::vdx::Node *m : object->childrenOf(kel::vdx::Kind::Material))
          names.emplace_back(m->name());
    return names;
  };
  // Visited from the last entry: the blue restriction first, then green for
  // the rest; the parent's red finds nothing left.
  EXPECT_EQ(materials("child"), (std::vector<std::string>{"blue", "green"}));
  EXPECT_EQ(materials("sibling"), std::vector<std::string>{"red"});
  EXPECT_EQ(materials("grandchild"), std::vector<std::string>{"blue"});
}

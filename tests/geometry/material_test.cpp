// Materials: what a texture tag's standard material reduces to, the exact
// material blocks written for it, texture files found on disk, the display
// colour and the matrix inverse.
#include "support.h"

#include "hostmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace geomtest;

namespace {

// The expected text is compared whole, so every space, comma and line feed here has to match what
// the writer puts out. `rgb` is pasted in as already formatted text, for example "0.5 0 0".
std::string diffuseMaterial(const std::string &name, const std::string &rgb) {
  return "material \"" + name + "\" {\nsurface \"kel_diffuse\" {\n\"diffuse\" " + rgb + ",\n}\n}\n";
}

// With a texture, the block gets a second "diffuse" entry after "alpha", marked with "!", that
// links the shader to the attribute; the plain colour stays in front of it. An empty `texture`
// leaves that entry out. The other surface values are fixed, so a changed default in the exporter
// shows up in each case built with this helper.
std::string advancedMaterial(const std::string &name, const std::string &diffuse,
                             const std::string &specular, const std::string &texture = {}) {
  return "material \"" + name + "\" {\nsurface \"kel_advanced\" {\n\"diffuse\" " + diffuse +
         ",\n\"specular\" " + specular +
         ",\n\"fresnel\" on,\n\"roughness\" 0,\n\"ior\" 1.5,\n\"glossy\" on,\n"
         "\"glossy_samples\" 9,\n\"alpha\" 1,\n" +
         (texture.empty() ? "" : "\"diffuse\" ! " + texture + ",\n") + "}\n}\n";
}

class MaterialTest : public GeometryTest {
public:
  // A texture tag on a fresh object, pointing at `material`.
  MemTag &tagFor(const MemMaterial &material) {
    // Each call adds another "Holder" object, so two calls for one material give two separate
    // tags. That matters to the tests that read one tag twice, which must keep the returned
    // reference.
    return textureTag(doc.addObject(hostapi::kObjectPolygon, "Holder"), material);
  }

  // readTextureTag on the tag, then the material block it gives (text
  // arrays, no geometry around it). Empty when the tag gives no material.
  std::string materialText(MemTag &tag, Vector display = {0.65, 0.65, 0.65}) {
    // Set from inside the captured lambda, because `capture` returns the written text and not the
    // outcome of the reading.
    bool read = false;
    std::string text = capture(
        [&] {
          MaterialDescription description;
          // The display colour is put in before the reading, so a diffuse colour that the material
          // did not set would come out as 0.65 0.65 0.65 in the block.
          description.diffuse[0] = display.x;
          description.diffuse[1] = display.y;
          description.diffuse[2] = display.z;
          read = readTextureTag(exporter, tag, description);
          if (read)
            emitMaterial(exporter, description);
        },
        false);
    return read ? text : std::string();
  }

  // A mismatch is recorded without ending the test, and the description is returned in either
  // case. Callers that expect false ignore it.
  MaterialDescription read(MemTag &tag, bool expected = true) {
    MaterialDescription description;
    EXPECT_EQ(readTextureTag(exporter, tag, description), expected);
    return description;
  }

  using GeometryTest::doc;
  using GeometryTest::standard;
};

// One material setup and the exact block it must give. An empty `expected` stands for a tag that
// gives no material, since materialText then returns an empty string.
struct ChannelCase {
  const char *name;
  std::function<void(MaterialTest &, MemMaterial &)> setup; // on a standard "M", colour on, white
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ChannelCase &c, std::ostream *os) {
  *os << c.name;
}

class Channels : public MaterialTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(Channels, GiveTheMaterialBlock) {
  // The setup has to run before materialText, which reads the material as it is at that moment.
  // The name "M" is repeated in the expected blocks.
  MemMaterial &material = standard("M");
  GetParam().setup(*this, material);
  EXPECT_EQ(materialText(tagFor(material)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Channels,
    ::testing::Values(
        ChannelCase{"ColourTimesBrightness",
                    [](MaterialTest &, MemMaterial &m) {
                      // Red 1 times brightness 0.5 gives "0.5 0 0". With no specular value in play
                      // the surface stays "kel_diffuse".
                      m.setVector(hostapi::kMatColor, {1, 0, 0})
                          .setFloat(hostapi::kMatColorBrightness, 0.5);
                    },
                    diffuseMaterial("M", "0.5 0 0")},
        ChannelCase{"SpecularChannel",
                    [](MaterialTest &, MemMaterial &m) {
                      // A specular channel that is on and has a value moves the material to
                      // "kel_advanced". The channel alone is not enough:
                      // SpecularChannelWithoutAValue below still expects the diffuse block.
                      m.setChannel(hostapi::kChannelSpecular, true)
                          .setVector(hostapi::kMatSpecularColor, {0.2, 0.2, 0.2});
                    },
                    advancedMaterial("M", "1 1 1", "0.2 0.2 0.2")},
        ChannelCase{"SpecularColourChannel",
                    [](MaterialTest &, MemMaterial &m) {
                      m.setChannel(hostapi::kChannelSpecularColor, true)
                          .setVector(hostapi::kMatSpecularColor, {0, 0.5, 0});
                    },
                    advancedMaterial("M", "1 1 1", "0 0.5 0")},
        ChannelCase{
            "SpecularChannelWithoutAValue",
            [](MaterialTest &, MemMaterial &m) { m.setChannel(hostapi::kChannelSpecular, true); },
            diffuseMaterial("M", "1 1 1")},
        ChannelCase{"ReflectionChannel",
                    [](MaterialTest &, MemMaterial &m) {
                      // The reflection channel is fed from the same parameter as the two specular
                      // channels, so its colour lands in "specular".
                      m.setChannel(hostapi::kChannelReflection, true)
                          .setVector(hostapi::kMatSpecularColor, {0.1, 0.2, 0.3});
                    },
                    advancedMaterial("M", "1 1 1", "0.1 0.2 0.3")},
        ChannelCase{"ReflectionFromTheDataContainer",
                    [](MaterialTest &, MemMaterial &m) {
                      // Here the value sits in the data container under its own id, and
                      // kMatSpecularColor is left unset, so the 0.3 can come from nowhere else.
                      m.setChannel(hostapi::kChannelReflection, true)
                          .setDataVector(hostapi::kMatDataReflection, {0.3, 0.3, 0.3});
                    },
                    advancedMaterial("M", "1 1 1", "0.3 0.3 0.3")},
        ChannelCase{"LuminanceWhenColourIsOff",
                    [](MaterialTest &, MemMaterial &m) {
                      // With colour off, the luminance colour takes the place of the diffuse one;
                      // no separate attribute is written for it.
                      m.setChannel(hostapi::kChannelColor, false)
                          .setChannel(hostapi::kChannelLuminance, true)
                          .setVector(hostapi::kMatLuminanceColor, {0, 1, 0});
                    },
                    diffuseMaterial("M", "0 1 0")},
        ChannelCase{"ColourShaderInTheColourChannel",
                    [](MaterialTest &g, MemMaterial &m) {
                      // The shader is owned by another material, so "M" has an empty shader list
                      // and the colour can only arrive through the link.
                      MemShader &s =
                          g.doc.addMaterial(0, "holder").addShader(hostapi::kShaderColor);
                      s.setVector(hostapi::kShaderColorValue, {0.25, 0.5, 0.75});
                      m.setLink(hostapi::kMatColorShader, &s);
                    },
                    diffuseMaterial("M", "0.25 0.5 0.75")},
        ChannelCase{
            "GradientInTheColourChannel",
            [](MaterialTest &, MemMaterial &m) {
              MemShader &s = m.addShader(hostapi::kShaderGradient);
              // The first entry gives the colour: 0.1 0.2 0.3 is expected, neither the white of
              // the second entry nor a mean of the two.
              s.setGradient(hostapi::kShaderGradientData, {{{0.1, 0.2, 0.3}, 0}, {{1, 1, 1}, 1}});
              m.setLink(hostapi::kMatColorShader, &s);
            },
            diffuseMaterial("M", "0.1 0.2 0.3")},
        ChannelCase{"SecondGradientKindInTheLuminanceChannel",
                    [](MaterialTest &, MemMaterial &m) {
                      // The linked gradient wins over the channel's own colour: the green 0 1 0
                      // set below must not appear.
                      MemShader &s = m.addShader(hostapi::kShaderGradientAlt);
                      s.setGradient(hostapi::kShaderGradientAltData, {{{0.7, 0.6, 0.5}, 0}});
                      m.setChannel(hostapi::kChannelColor, false)
                          .setChannel(hostapi::kChannelLuminance, true)
                          .setVector(hostapi::kMatLuminanceColor, {0, 1, 0})
                          .setLink(hostapi::kMatLuminanceShader, &s);
                    },
                    diffuseMaterial("M", "0.7 0.6 0.5")},
        // Alpha on: the channels are not read; the first shader that answers
        // (a colour shader) ends the visit, after a gradient set its colour.
        ChannelCase{
            "AlphaChannelConsultsOnlyTheShaders",
            [](MaterialTest &, MemMaterial &m) {
              // The red colour and white specular are decoys. Had the channels been read, the
              // block would be an advanced one with "specular" 1 1 1.
              m.setChannel(hostapi::kChannelAlpha, true)
                  .setChannel(hostapi::kChannelSpecular, true)
                  .setVector(hostapi::kMatColor, {1, 0, 0})
                  .setVector(hostapi::kMatSpecularColor, {1, 1, 1});
              // Order matters in this list: the grey of the gradient is overwritten by the blue
              // that follows, and the green shader after it is not reached.
              m.addShader(hostapi::kShaderGradient)
                  .setGradient(hostapi::kShaderGradientData, {{{0.5, 0.5, 0.5}, 0}});
              m.addShader(hostapi::kShaderColor).setVector(hostapi::kShaderColorValue, {0, 0, 1});
              m.addShader(hostapi::kShaderColor).setVector(hostapi::kShaderColorValue, {0, 1, 0});
            },
            diffuseMaterial("M", "0 0 1")},
        ChannelCase{"AlphaWithOnlyAGradientKeepsNothing",
                    [](MaterialTest &, MemMaterial &m) {
                      // A gradient sets the colour but does not count as an answer, so the reading
                      // fails and the grey is dropped with the description.
                      m.setChannel(hostapi::kChannelAlpha, true);
                      m.addShader(hostapi::kShaderGradient)
                          .setGradient(hostapi::kShaderGradientData, {{{0.5, 0.5, 0.5}, 0}});
                    },
                    ""},
        ChannelCase{"NoChannelsThenTheShaderList",
                    [](MaterialTest &, MemMaterial &m) {
                      // The shader is in the material's list but linked to no channel. It is found
                      // because no channel is left to give a colour.
                      m.setChannel(hostapi::kChannelColor, false);
                      m.addShader(hostapi::kShaderColor)
                          .setVector(hostapi::kShaderColorValue, {0.4, 0.4, 0.4});
                    },
                    diffuseMaterial("M", "0.4 0.4 0.4")},
        ChannelCase{
            "NoChannelsAndNoShadersGiveNothing",
            [](MaterialTest &, MemMaterial &m) { m.setChannel(hostapi::kChannelColor, false); },
            ""}),
    CaseName());

// Two kinds of refusal are told apart: tags with nothing usable are passed over silently, while a
// material of a foreign type also leaves a warning for the user.
TEST_F(MaterialTest, TagsThatGiveNoMaterial) {
  MemObject &holder = doc.addObject(hostapi::kObjectPolygon, "Holder");
  MemTag &noMaterial = holder.addTag(hostapi::kTagTexture, "Empty");
  read(noMaterial, false);
  read(tagFor(standard("")), false);
  MemTag &notTexture = holder.addTag(hostapi::kTagUVW, "UVW");
  // The tag gets a valid material so that its type is the only reason left to refuse it.
  notTexture.setMaterial(&standard("M"));
  read(notTexture, false);
  EXPECT_TRUE(exporter.report.warnings.empty());

  MemTag &other = tagFor(doc.addMaterial(1234, "Foreign"));
  other.setName("Tag");
  read(other, false);
  read(other, false); // warned once
  EXPECT_EQ(exporter.report.warnings,
            (std::vector<std::string>{"texture tag \"Tag\" uses material \"Foreign\", which is "
                                      "not a standard material; it is left out"}));
}

// The values differ from the defaults checked at the end and, for the offsets and tiles, between U
// and V, so a field that is skipped or swapped is noticed.
TEST_F(MaterialTest, TagParametersFillTheDescription) {
  MemTag &tag = tagFor(standard("M"));
  Matrix m;
  m.off = {1, 2, 3};
  tag.setFloat(hostapi::kTexOffsetU, 0.25)
      .setFloat(hostapi::kTexOffsetV, 0.5)
      .setFloat(hostapi::kTexTilesU, 2)
      .setFloat(hostapi::kTexTilesV, 3)
      .setInt(hostapi::kTexWrap, 0)
      .setInt(hostapi::kTexProjection, 2)
      .setTextureMatrix(m);
  const MaterialDescription d = read(tag);
  EXPECT_STREQ(d.name, "M");
  EXPECT_EQ(d.textureTag, &tag);
  EXPECT_EQ(d.offsetU, 0.25);
  EXPECT_EQ(d.offsetV, 0.5);
  EXPECT_EQ(d.tilesU, 2);
  EXPECT_EQ(d.tilesV, 3);
  EXPECT_FALSE(d.wrap);
  EXPECT_EQ(d.projection, 2);
  EXPECT_EQ(d.textureMatrix, m);

  // A tag with no parameters set must still describe a usable mapping: one tile, wrapping on,
  // projection 0.
  const MaterialDescription defaults = read(tagFor(standard("N")));
  EXPECT_EQ(defaults.tilesU, 1);
  EXPECT_TRUE(defaults.wrap);
  EXPECT_EQ(defaults.projection, 0);
}

// A name holds at most 1023 bytes, and a UTF-8 character is kept whole or dropped whole. The last
// case is exactly 1023 bytes long and so must pass without any report.
TEST_F(MaterialTest, LongMaterialNamesAreCutAtACharacterBoundaryAndReportedOnce) {
  const std::string accent = "\xc3\xa9"; // two bytes
  const struct {
    std::string name, expected;
  } cases[] = {
      {std::string(2000, 'n'), std::string(1023, 'n')},
      // The character at bytes 1022 and 1023 does not fit whole.
      {std::string(1022, 'a') + accent + "tail", std::string(1022, 'a')},
      {std::string(1021, 'b') + accent + "tail", std::string(1021, 'b') + accent},
      {std::string(1023, 'c'), std::string(1023, 'c')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.size());
    // Counts start from zero for each name; otherwise the shortening reported for one case would
    // be added to the next.
    exporter.report.clear();
    MemTag &tag = tagFor(standard(c.name));
    EXPECT_EQ(std::string(read(tag).name), c.expected);
    read(tag); // the same tag again, as for a second part
    EXPECT_EQ(exporter.report.namesShortened, c.expected == c.name ? 0 : 1);
    EXPECT_EQ(exporter.report.warnings.size(), c.expected == c.name ? 0u : 1u);
  }
}

TEST_F(MaterialTest, NumberedNamesThatDoNotFitKeepTheirNumber) {
  // Three descriptions under one 1023-byte name (different diffuse colours)
  // must give three different names of at most 1023 bytes, cut before a
  // character that would not fit whole.
  const std::string base = std::string(1020, 'm') + "\xc3\xa9x";
  ASSERT_EQ(base.size(), 1023u);
  std::vector<std::string> names;
  const std::string text = capture(
      [&] {
        // The fourth value repeats the second, so it must get the name already given to 0.5
        // instead of a new number.
        for (double red : {0.0, 0.5, 1.0, 0.5}) {
          MaterialDescription d;
          std::snprintf(d.name, sizeof d.name, "%s", base.c_str());
          d.diffuse[0] = red;
          emitMaterial(exporter, d);
        }
      },
      false);
  // Parsing the text, instead of looking into the exporter, checks the names as a reader of the
  // scene would get them.
  const vdx::Node root = testsupport::readBack(text);
  for (const vdx::Node *material : root.findAll(vdx::Kind::Material))
    names.emplace_back(material->name());
  const std::vector<std::string> expected = {base, std::string(1020, 'm') + " #1",
                                             std::string(1020, 'm') + " #2",
                                             std::string(1020, 'm') + " #1"};
  EXPECT_EQ(names, expected);
  // The names ending in #1 and #2 are counted once each. The first keeps all its bytes, and the
  // repeated 0.5 adds nothing.
  EXPECT_EQ(exporter.report.namesShortened, 2);
}

TEST_F(MaterialTest, OneNumberPerDistinctDescriptionCountedOncePerReport) {
  // Which fields tell materials apart: every NaN is one value, -0 is 0, the
  // specular colour takes no part; an unnamed material is "Display color".
  const double nan = std::nan(""), otherNan = -std::nan("1");
  struct Case {
    const char *name;
    double red;
    double specular;
    const char *path;
    bool wrap;
    double tilesU;
    const char *expected;
  };
  // The order of the rows decides the numbers, which are handed out as new descriptions turn up:
  // NaN is the first to differ from plain "M" and gets #1, then the path #2, the wrap #3 and the
  // tiling #4. A new row in the middle shifts those after it. The last two rows agree in every
  // field but the name, and still must not share one name in the scene.
  const Case cases[] = {
      {"M", 0.0, 0, "", true, 1, "M"},
      {"M", -0.0, 0, "", true, 1, "M"},
      {"M", nan, 0, "", true, 1, "M #1"},
      {"M", otherNan, 0, "", true, 1, "M #1"},
      {"M", 0.0, 1, "", true, 1, "M"},
      {"M", 0.0, 0, "a.png", true, 1, "M #2"},
      {"M", 0.0, 0, "", false, 1, "M #3"},
      {"M", 0.0, 0, "", true, 2, "M #4"},
      {"", 0.0, 0, "", true, 1, "Display color"},
      {"Display color", 0.0, 0, "", true, 1, "Display color #1"},
  };
  // Fields that a case does not list keep their defaults, so two cases differ only in what their
  // rows show.
  const auto emit = [&](const Case &c) {
    MaterialDescription d;
    std::snprintf(d.name, sizeof d.name, "%s", c.name);
    d.diffuse[0] = c.red;
    d.specular[0] = c.specular;
    d.texturePath = c.path;
    d.wrap = c.wrap;
    d.tilesU = c.tilesU;
    emitMaterial(exporter, d);
  };
  const auto names = [](const std::string &text) {
    std::vector<std::string> out;
    const vdx::Node root = testsupport::readBack(text);
    for (const vdx::Node *material : root.findAll(vdx::Kind::Material))
      out.emplace_back(material->name());
    return out;
  };
  std::vector<std::string> expected;
  for (const Case &c : cases)
    expected.emplace_back(c.expected);
  EXPECT_EQ(names(capture(
                [&] {
                  for (const Case &c : cases)
                    emit(c);
                },
                false)),
            expected);
  // Each of the ten calls counts as a material, repeats included, while materialNames holds the
  // seven different names: "M", "M #1" to "M #4", "Display color" and "Display color #1".
  EXPECT_EQ(exporter.report.materials, 10);
  EXPECT_EQ(exporter.report.materialNames.size(), 7u);

  // The next command keeps the numbers and counts afresh.
  exporter.report.clear();
  // Row 3 is the second NaN. Emitted alone after the clear it would be plain "M" if the numbering
  // had started again; "M #1" shows that the numbers outlive the report.
  EXPECT_EQ(names(capture([&] { emit(cases[3]); }, false)), std::vector<std::string>{"M #1"});
  EXPECT_EQ(exporter.report.materialNames.size(), 1u);
}

// ---- textures ----

class TextureTest : public MaterialTest {
protected:
  void SetUp() override {
    MaterialTest::SetUp();
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    folder = std::filesystem::path(::testing::TempDir()) /
             ("geometry_tex_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was stopped before TearDown may have left a folder with the same process id, and
    // its files would change what the lookup finds.
    std::filesystem::remove_all(folder);
    // The name of a parameterized test contains a slash, which makes the folder a nested path;
    // create_directories makes the missing parents too.
    std::filesystem::create_directories(folder / "tex");
    // Each file exists in one place only: a.png in "tex", b.png and stored.png directly in the
    // folder. The resolved path therefore tells which place was searched. There is no c.png at
    // all.
    touch(folder / "tex" / "a.png");
    touch(folder / "b.png");
    touch(folder / "stored.png");
    std::filesystem::create_directories(folder / "tex" / "dir.png");
    // The regular file behind the decoy: the entry of this name in "tex" is a directory, so the
    // lookup must pass over it and end here. The pipe below is paired with a regular file in the
    // same way.
    touch(folder / "dir.png");
    ::mkfifo((folder / "tex" / "pipe.png").c_str(), 0600);
    touch(folder / "pipe.png");
    // Set by hand because these tests call the material functions directly and do not go through
    // the Export command.
    exporter.documentFolder = folder.string();
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    MaterialTest::TearDown();
  }
  // The content is no real image. These tests look at paths only, so that a file exists is enough.
  static void touch(const std::filesystem::path &p) { std::ofstream(p) << "png"; }

  // A standard material with a bitmap of that stored path in its colour
  // channel.
  MemTag &bitmapTag(const std::string &stored, const std::string &name = "Tex") {
    MemMaterial &m = standard(name);
    MemShader &bitmap = m.addShader(hostapi::kShaderBitmap);
    // A bitmap shader keeps its file name under the same id that a colour shader uses for its
    // colour; the shader's type decides how the value is read.
    bitmap.setFilename(hostapi::kShaderColorValue, stored);
    m.setLink(hostapi::kMatColorShader, &bitmap);
    return tagFor(m);
  }

  std::string at(const std::string &relative) const { return (folder / relative).string(); }

  std::filesystem::path folder;
};

TEST_F(TextureTest, PathResolution) {
  struct Case {
    // A leading '@' stands for the temporary folder, whose path is not known until the test runs.
    std::string stored;
    bool withFolder;
    std::string expected; // relative to the folder when it starts without '/'
    bool missing;
  };
  // A path that does not exist as stored is looked up by its file name in "tex" and in the
  // document's folder. If that fails, or no folder is known, the stored path is kept and marked
  // missing. An empty path is no texture at all, so it is not reported as missing.
  const std::vector<Case> cases = {
      {"@stored.png", true, "stored.png", false},
      {"/nowhere/a.png", true, "tex/a.png", false},
      {"/nowhere/b.png", true, "b.png", false},
      {"/nowhere/c.png", true, "/nowhere/c.png", true},
      {"/nowhere/a.png", false, "/nowhere/a.png", true},
      {"/nowhere/dir.png", true, "dir.png", false},   // a folder is not a texture
      {"/nowhere/pipe.png", true, "pipe.png", false}, // nor is a pipe (and it does not block)
      {"", true, "", false},
  };
  for (const Case &c : cases) {
    // rfind with position 0 tests for a prefix: "@stored.png" becomes stored.png below the
    // temporary folder, other paths stay as they are.
    const std::string stored = c.stored.rfind('@', 0) == 0 ? at(c.stored.substr(1)) : c.stored;
    SCOPED_TRACE("stored \"" + stored + "\"" + (c.withFolder ? "" : " without a folder"));
    // Assigned in every round, since a case without a folder would otherwise leave it empty for
    // the cases after it.
    exporter.documentFolder = c.withFolder ? folder.string() : std::string();
    const MaterialDescription d = read(bitmapTag(stored));
    const std::string expected =
        c.expected.empty() || c.expected[0] == '/' ? c.expected : at(c.expected);
    EXPECT_EQ(d.texturePath, expected);
    EXPECT_EQ(d.textureMissing, c.missing);
  }
}

TEST_F(TextureTest, LaterBitmapReplacesThePath) {
  MemMaterial &m = standard("Tex");
  // With the colour channel off the material falls back to its shader list, which is visited in
  // the order of the calls below.
  m.setChannel(hostapi::kChannelColor, false);
  m.addShader(hostapi::kShaderBitmap).setFilename(hostapi::kShaderColorValue, "/x/a.png");
  m.addShader(hostapi::kShaderBitmap).setFilename(hostapi::kShaderColorValue, "/x/b.png");
  m.addShader(hostapi::kShaderColor).setVector(hostapi::kShaderColorValue, {0, 0, 1});
  // Not reached, as the colour shader before it ends the visit. This file exists on disk, so a
  // visit that went on would replace b.png.
  m.addShader(hostapi::kShaderBitmap).setFilename(hostapi::kShaderColorValue, "/x/stored.png");
  const MaterialDescription d = read(tagFor(m));
  EXPECT_EQ(d.texturePath, at("b.png"));
  EXPECT_EQ(d.diffuse[2], 1);
}

// What a tag with untouched parameters writes: one tile each way and no shift.
const char *const kUvFlagsLines = "\"uv_projection\" 4,\n\"scale_u\" 1,\n\"scale_v\" 1,\n"
                                  "\"shift_u\" 0,\n\"shift_v\" 0,\n\"uv_flags\" 62,\n";

// A texture is enough to choose the advanced surface. Nothing specular is set here, so "specular"
// comes out as 0 0 0.
TEST_F(TextureTest, TextureShaderLinkedIntoTheAdvancedSurface) {
  const std::string texture = "\"texture2_rgb\" {\n\"texture\" \"" + at("tex/a.png") +
                              "\",\n\"default_color\" 0 0 0,\n\"wrap\" on,\n" + kUvFlagsLines + "}";
  EXPECT_EQ(materialText(bitmapTag("/nowhere/a.png")),
            advancedMaterial("Tex", "1 1 1", "0 0 0", texture));
  EXPECT_EQ(exporter.report.textures, 1);
  EXPECT_TRUE(exporter.report.warnings.empty());
}

// The material is still written in full, with the stored path, so a file supplied later is found;
// only the warning tells this case from the one above.
TEST_F(TextureTest, MissingFileKeepsItsPathAndWarns) {
  const std::string texture = "\"texture2_rgb\" {\n\"texture\" \"/nowhere/c.png\",\n"
                              "\"default_color\" 0 0 0,\n\"wrap\" on,\n" +
                              std::string(kUvFlagsLines) + "}";
  EXPECT_EQ(materialText(bitmapTag("/nowhere/c.png")),
            advancedMaterial("Tex", "1 1 1", "0 0 0", texture));
  EXPECT_EQ(exporter.report.warnings,
            (std::vector<std::string>{"texture file not found on disk: \"/nowhere/c.png\" "
                                      "(material \"Tex\"); the path is written unchanged"}));
}

struct ProjectionCase {
  const char *name;
  std::int32_t projection;
  Matrix matrix;
  std::string lines; // from "uv_projection" to the end of the texture's attributes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ProjectionCase &c, std::ostream *os) {
  *os << c.name;
}

// Built on TextureTest because the expected texture path needs the a.png that its SetUp creates.
class Projections : public TextureTest, public ::testing::WithParamInterface<ProjectionCase> {};

TEST_P(Projections, ChooseTheUvAttributes) {
  const ProjectionCase &c = GetParam();
  MemTag &tag = bitmapTag("/nowhere/a.png");
  // The tiles, shifts and wrap are the same in every case, so the cases differ only by projection
  // and matrix. Projection 2 writes "uv_projection" 5 with a transform; 0 and 3 write 4 with
  // "uv_flags" and ignore the matrix.
  tag.setInt(hostapi::kTexProjection, c.projection)
      .setTextureMatrix(c.matrix)
      .setFloat(hostapi::kTexTilesU, 2)
      .setFloat(hostapi::kTexTilesV, 3)
      .setFloat(hostapi::kTexOffsetU, 0.25)
      .setFloat(hostapi::kTexOffsetV, -0.5)
      .setInt(hostapi::kTexWrap, 0);
  const std::string texture = "\"texture2_rgb\" {\n\"texture\" \"" + at("tex/a.png") +
                              "\",\n\"default_color\" 0 0 0,\n\"wrap\" off,\n" + c.lines + "}";
  EXPECT_EQ(materialText(tag), advancedMaterial("Tex", "1 1 1", "0 0 0", texture));
}

// The inverse scales by 0.5, 0.25 and 2, and halving gives the 0.25, 0.125 and 1 expected for
// Flat. The offset inverts to -0.5, -0.5 and -6 and halves to -0.25, -0.25 and -3. The final 1 is
// not halved.
Matrix scaledAndMoved() {
  Matrix m;
  m.off = {1, 2, 3};
  m.v1 = {2, 0, 0};
  m.v2 = {0, 4, 0};
  m.v3 = {0, 0, 0.5};
  return m;
}

// The zero X axis makes the determinant zero. Since the identity then replaces the whole inverse,
// the offset of 5 leaves no trace, and the expected diagonal is the halved 0.5.
Matrix flatX() {
  Matrix m;
  m.off = {5, 5, 5};
  m.v1 = {0, 0, 0};
  return m;
}

const char *const kTiles = "\"scale_u\" 2,\n\"scale_v\" 3,\n\"shift_u\" 0.25,\n\"shift_v\" -0.5,\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Projections,
    ::testing::Values(
        ProjectionCase{"Spherical", 0, scaledAndMoved(),
                       std::string("\"uv_projection\" 4,\n") + kTiles + "\"uv_flags\" 62,\n"},
        ProjectionCase{"Cubic", 3, Matrix{},
                       std::string("\"uv_projection\" 4,\n") + kTiles + "\"uv_flags\" 62,\n"},
        // Half the inverse of the tag's matrix, rows X, Y, Z, offset.
        ProjectionCase{"Flat", 2, scaledAndMoved(),
                       std::string("\"uv_projection\" 5,\n") + kTiles +
                           "\"transform_obj_to_uv\" 0.25 0 0 0 0 0.125 0 0 0 0 1 0 -0.25 -0.25 "
                           "-3 1,\n"},
        // A matrix with a zero axis inverts to the identity.
        ProjectionCase{"FlatWithZeroScale", 2, flatX(),
                       std::string("\"uv_projection\" 5,\n") + kTiles +
                           "\"transform_obj_to_uv\" 0.5 0 0 0 0 0.5 0 0 0 0 0.5 0 0 0 0 1,\n"}),
    CaseName());

// ---- display colour and the inverse ----

TEST_F(GeometryTest, DisplayColour) {
  memhost::MemLayer &layer = doc.addLayer("L");
  layer.setVector(hostapi::kLayerColor, {0, 0, 1});
  // Has no colour set, for the case where the mode asks for the layer's colour and there is none
  // to take.
  memhost::MemLayer &plainLayer = doc.addLayer("P");
  struct Case {
    const char *name;
    std::function<void(MemObject &)> setup;
    Vector expected;
  };
  const Vector grey{0.65, 0.65, 0.65};
  // Mode 1 takes the object's own colour and mode 3 the layer's. Everything else, including either
  // mode without its colour, ends at grey.
  const std::vector<Case> cases = {
      {"no mode", [](MemObject &) {}, grey},
      {"mode 0",
       [](MemObject &o) {
         o.setInt(hostapi::kObjUseColor, 0).setVector(hostapi::kObjColor, {1, 0, 0});
       },
       grey},
      {"mode 1",
       [](MemObject &o) {
         o.setInt(hostapi::kObjUseColor, 1).setVector(hostapi::kObjColor, {1, 0, 0});
       },
       {1, 0, 0}},
      {"mode 1 without a colour", [](MemObject &o) { o.setInt(hostapi::kObjUseColor, 1); }, grey},
      {"mode 3",
       [&](MemObject &o) { o.setInt(hostapi::kObjUseColor, 3).setLayer(&layer); },
       {0, 0, 1}},
      {"mode 3 without a layer",
       [](MemObject &o) {
         // The red is there to show that mode 3 does not fall back on the object's own colour when
         // the layer is absent.
         o.setInt(hostapi::kObjUseColor, 3).setVector(hostapi::kObjColor, {1, 0, 0});
       },
       grey},
      {"mode 3 on a layer without a colour",
       [&](MemObject &o) { o.setInt(hostapi::kObjUseColor, 3).setLayer(&plainLayer); }, grey},
      {"mode 2", [&](MemObject &o) { o.setInt(hostapi::kObjUseColor, 2).setLayer(&layer); }, grey},
  };
  for (const Case &c : cases) {
    MemObject &object = doc.addObject(hostapi::kObjectPolygon, c.name);
    c.setup(object);
    EXPECT_EQ(objectDisplayColor(object), c.expected) << c.name;
  }
}

TEST(InvertMatrix, UndoesTheMatrix) {
  const Matrix m = hostmath::localMatrix({1, -2, 3}, {0.3, -1.1, 2.0}, {2, 0.5, 3}, 4);
  const Matrix product = hostmath::multiply(hostmath::inverse(m), m);
  const Matrix identity;
  // The loop below walks the matrix as twelve consecutive doubles, which relies on `off` being the
  // first member and the three axes following it without gaps. A change to the layout of Matrix or
  // Vector breaks this comparison.
  const double *got = &product.off.x;
  const double *want = &identity.off.x;
  for (int i = 0; i < 12; ++i)
    EXPECT_NEAR(got[i], want[i], 1e-12) << "element " << i;
}

TEST(InvertMatrix, ZeroDeterminantGivesTheIdentity) {
  // The X axis keeps its default of 1 0 0, so the Y axis set below makes the determinant zero. The
  // result must be the identity as a whole, without the offset 4 5 6 or its negative.
  Matrix m;
  m.off = {4, 5, 6};
  m.v2 = {2, 0, 0}; // parallel to the X axis
  EXPECT_EQ(hostmath::inverse(m), Matrix{});
}

} // namespace

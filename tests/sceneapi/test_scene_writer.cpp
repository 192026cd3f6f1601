// The text scene writer, byte for byte.
#include "kelScene_api_file.h"
#include "number_cases.h"
#include "scene_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Ops = std::function<void(kelScene_api_file &)>;

// One row of a table: the calls made on a fresh writer and the whole text they must leave. `what`
// only names the row in a failure message.
struct Case {
  const char *what;
  Ops ops;
  std::string expected;
};

// Runs `ops` on a writer over an in-memory stream and returns all it wrote. The text is taken once
// while the writer lives and once after its destructor has run, and both must agree, so the
// destructor may add nothing. `out` is declared outside the inner block because the writer must be
// gone before the stream is.
std::string run(const Ops &ops, bool binaryArrays = true) {
  MemoryOutput out;
  std::string whileAlive;
  {
    kelScene_api_file writer(out.file(), binaryArrays);
    ops(writer);
    whileAlive = out.text();
  }
  // Every operation hands its bytes to the stream before it returns.
  EXPECT_EQ(whileAlive, out.text());
  return out.text();
}

// Each case gets its own writer and stream from `run`, so a block or a style left open in one row
// can't change the next. EXPECT rather than ASSERT lets the rows after a failed one still run.
void expectCases(const std::vector<Case> &cases, bool binaryArrays = true) {
  for (const Case &c : cases)
    EXPECT_EQ(run(c.ops, binaryArrays), c.expected) << c.what;
}

template <typename T> std::string bytesOf(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// setAttribute takes the address of its value. At namespace scope the constant can be used by
// lambdas that capture nothing.
const int kOne = 1;
// A probe for the current attribute style. It gives `n 1` and a line end in the plain style, and
// `"n" 1,` and a line end in the quoted one, so a call to it before and after a begin or end shows
// what that call did to the style.
void n(kelScene_api_file &w) {
  w.setAttribute("n", ValueKind::Int, &kOne);
}

// Ones at indices 0, 5, 10 and 15. The table reads the same by rows and by columns, so tests that
// use it say nothing about the order of a matrix.
constexpr double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// ---------------------------------------------------------------------------

TEST(SceneWriter, BlocksAndTheirAttributeStyle) {
  // Each block holds one attribute (plain: n 1; quoted: "n" 1,) and one more
  // follows its end, so the style inside and after the block shows.
  expectCases({
      {"group",
       [](auto &w) {
         // A writer starts in the quoted style. beginGroup switches to plain and endGroup back to
         // quoted, which is why the same attribute appears in two forms here.
         w.beginGroup("g", 1);
         n(w);
         w.endGroup();
         n(w);
       },
       "\ngroup \"g\" {\nn 1\n}\n\"n\" 1,\n"},
      {"group definition",
       [](auto &w) {
         // A second argument of 0 puts `#define` before the block. A group has an empty line
         // before it in both forms, an object in neither, and a material only as a definition.
         w.beginGroup("g", 0);
         w.endGroup();
       },
       "\n#define group \"g\" {\n}\n"},
      {"object",
       [](auto &w) {
         w.beginObject("o", 1);
         n(w);
         w.endObject();
         n(w);
       },
       "object \"o\" {\nn 1\n}\n\"n\" 1,\n"},
      {"object definition",
       [](auto &w) {
         w.beginObject("o", 0);
         w.endObject();
       },
       "#define object \"o\" {\n}\n"},
      {"geometry in group",
       [](auto &w) {
         w.beginGroup("g", 1);
         // Geometry, animation and accel blocks are the reverse of the group around them: quoted
         // inside, plain again once they end, so that the rest of the group's attributes keep
         // their form.
         w.beginGeometry("triangles");
         n(w);
         w.endGeometry();
         n(w);
         w.endGroup();
       },
       "\ngroup \"g\" {\ngeometry \"triangles\" {\n\"n\" 1,\n}\nn 1\n}\n"},
      {"animation in group",
       [](auto &w) {
         w.beginGroup("g", 1);
         w.beginAnimation("fbx_animation", "pos");
         n(w);
         w.endAnimation();
         n(w);
         w.endGroup();
       },
       "\ngroup \"g\" {\nanimation \"fbx_animation\" \"pos\" {\n\"n\" 1,\n}\nn 1\n}\n"},
      {"load keeps the style",
       [](auto &w) {
         // At the top level the style is quoted, and beginLoad leaves it so. The light case below
         // makes the same check from the other side, inside a group, where the style is plain.
         w.beginLoad("kelrtopt.so");
         n(w);
         w.endLoad();
       },
       "load \"kelrtopt.so\" {\n\"n\" 1,\n}\n"},
      {"options",
       [](auto &w) {
         w.beginOptions();
         n(w);
         w.endOptions();
         n(w);
       },
       "\noptions {\nn 1\n}\n\"n\" 1,\n"},
      {"camera",
       [](auto &w) {
         w.beginCamera("cam");
         n(w);
         w.endCamera();
       },
       "\ncamera \"cam\" {\nn 1\n}\n"},
      {"unnamed camera",
       [](auto &w) {
         // A null name leaves out the quoted word altogether. An empty string is another matter:
         // as a group name it is written as an empty pair of quotes, see HexNames.
         w.beginCamera(nullptr);
         w.endCamera();
       },
       "\ncamera {\n}\n"},
      {"modify camera",
       [](auto &w) {
         // The prefix `#modify ` is followed by the ordinary opening of a camera, which starts
         // with a line end. That is why the prefix stands on a line of its own, with its trailing
         // space. The block is closed by endCamera like any other camera.
         w.modifyCamera("cam");
         w.endCamera();
       },
       "#modify \ncamera \"cam\" {\n}\n"},
      {"image",
       [](auto &w) {
         w.beginImage();
         n(w);
         w.endImage();
       },
       "\nimage {\nn 1\n}\n"},
      {"output ends plain",
       [](auto &w) {
         // The first probe shows that the style was quoted before and within the block, yet after
         // endOutput it is plain, even at the top level. The end of an output therefore sets the
         // plain style and doesn't bring back the earlier one.
         w.beginOutput("a", "b", "c");
         n(w);
         w.endOutput();
         n(w);
       },
       "output \"a\" \"b\" \"c\" {\n\"n\" 1,\n}\nn 1\n"},
      {"light keeps the style",
       [](auto &w) {
         w.beginGroup("g", 1);
         w.beginLight("l");
         n(w);
         w.endLight();
         w.endGroup();
       },
       "\ngroup \"g\" {\n\nlight \"l\" {\nn 1\n}\n}\n"},
      {"accel",
       [](auto &w) {
         w.beginGroup("g", 1);
         w.beginAccel("bvh");
         n(w);
         w.endAccel();
         n(w);
         w.endGroup();
       },
       "\ngroup \"g\" {\n\naccel \"bvh\" {\n\"n\" 1,\n}\nn 1\n}\n"},
      {"matrix",
       [](auto &w) {
         w.beginMatrix("m");
         w.endMatrix();
       },
       "#define matrix \"m\" {\n}\n"},
      {"material",
       [](auto &w) {
         w.beginMaterial("m", 1);
         n(w);
         w.endMaterial();
       },
       "material \"m\" {\n\"n\" 1,\n}\n"},
      {"material definition",
       [](auto &w) {
         w.beginMaterial("m", 0);
         w.endMaterial();
       },
       "\n#define material \"m\" {\n}\n"},
      {"use material", [](auto &w) { w.useMaterial("m"); }, "material \"m\"\n"},
  });
}

// An open object makes beginCamera, beginOptions and beginImage return false and write nothing, so
// callers have to look at the result before they write the block's content. The expected text
// holds two opening braces but one closing brace, because the options block is never ended here.
TEST(SceneWriter, ExclusiveBlocksRefuseWhileAnotherIsOpen) {
  std::string text = run([](kelScene_api_file &w) {
    w.beginObject("o", 1);
    EXPECT_FALSE(w.beginCamera("c"));
    EXPECT_FALSE(w.beginOptions());
    EXPECT_FALSE(w.beginImage());
    w.endCamera(); // writes nothing, clears the open-object mark and the plain style
    n(w);
    EXPECT_TRUE(w.beginOptions());
    EXPECT_FALSE(w.modifyCamera("c")); // "#modify " is written all the same
    w.endImage();                      // not the open kind: nothing
    // The open-object mark was cleared by endCamera above, but endObject writes its brace all the
    // same. The brace lands on the line of `#modify `, since the refused camera never wrote the
    // line end that normally follows the prefix.
    w.endObject();
  });
  EXPECT_EQ(text, "object \"o\" {\n\"n\" 1,\n\noptions {\n#modify }\n");
}

// Ending a camera, options or image block that isn't open leaves no brace in the text, but the
// style does change: the group began plain, and after the stray endCamera the attribute comes out
// quoted. endGroup still closes the group.
TEST(SceneWriter, EndWithoutBeginWritesNothingButClearsThePlainStyle) {
  EXPECT_EQ(run([](auto &w) {
              w.beginGroup("g", 1);
              w.endCamera();
              n(w);
              w.endOptions();
              w.endImage();
              w.endGroup();
            }),
            "\ngroup \"g\" {\n\"n\" 1,\n}\n");
}

TEST(SceneWriter, SingleLines) {
  // A local array, so the icon and blob lambdas have to capture it by reference. That holds
  // because expectCases runs them before this test returns.
  const unsigned char bytes[] = {0x00, 0xff, 0x10};
  expectCases({
      {"transform", [](auto &w) { w.transform(kIdentity); },
       "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"},
      {"transform rounds to float",
       [](auto &w) {
         // 3.4e39 lies beyond the largest float, about 3.4e38, and turns into inf, which is
         // printed as it is and not replaced by -1 as a float attribute would be. 16777217 is 2^24
         // + 1, which no float holds exactly; with six significant digits it reads 1.67772e+07.
         // The scale case below keeps a 3.4e39 of its own, as it stays in double.
         double m[16] = {1, 0.1, 1.0 / 3, 3.4e39, 0, 1, 0, 0, 0, 0, 1, 0, 16777217, 0, 0, 1};
         w.transform(m);
       },
       "transform 1 0.1 0.333333 inf 0 1 0 0 0 0 1 0 1.67772e+07 0 0 1\n"},
      {"set transform", [](auto &w) { w.setTransform(kIdentity); },
       "set transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"},
      {"scale keeps doubles", [](auto &w) { w.scale(1, 2.5, 3.4e39); }, "scale 1 2.5 3.4e+39\n"},
      {"rotate", [](auto &w) { w.rotate(0, 90, -45.5); }, "rotate 0 90 -45.5\n"},
      {"translate", [](auto &w) { w.translate(1e-7, 0, 100); }, "translate 1e-07 0 100\n"},
      {"attribute", [](auto &w) { w.attribute("source file", "a.c4d"); },
       "attribute \"source file\" \"a.c4d\"\n"},
      {"raw text is not a format", [](auto &w) { w.writeRaw("100%s %d\n"); }, "100%s %d\n"},
      {"version", [](auto &w) { w.version(9); }, "version 9\n\n"},
      {"version -1 is 8", [](auto &w) { w.version(-1); }, "version 8\n\n"},
      {"progress", [](auto &w) { w.progress("Cube", 0.25f); }, "progress \"Cube\" 0.250\n\n"},
      {"progress fractions repeated and changed",
       [](auto &w) {
         // The same fraction twice must give the same text, and a changed one a new text. -0.0f
         // and 0.0f compare equal with == but print as -0.000 and 0.000, so a text kept from the
         // last call may be used again only if the bits match, not merely the values.
         w.progress("a", 0.25f);
         w.progress("b", 0.25f);
         w.progress("c", -0.0f);
         w.progress("d", 0.0f);
         w.progress("e", 0.0f);
       },
       "progress \"a\" 0.250\n\nprogress \"b\" 0.250\n\nprogress \"c\" -0.000\n\n"
       "progress \"d\" 0.000\n\nprogress \"e\" 0.000\n\n"},
      {"icon", [&](auto &w) { w.icon(bytes, 3); }, "icon bX00ff10\n"},
      {"empty icon", [](auto &w) { w.icon(nullptr, 0); }, "icon bX\n"},
      {"blob", [&](auto &w) { w.blob("thumb", bytes + 1, 1); }, "thumb bXff\n"},
      {"id", [](auto &w) { w.id(4294967295u); }, "id 4294967295\n"},
      {"flags", [](auto &w) { w.flags(3); }, "flags 3\n"},
      {"render", [](auto &w) { EXPECT_TRUE(w.render()); }, "\nrender\n"},
      {"print", [](auto &w) { w.print("hello"); }, "#print \"hello\"\n"},
      {"error", [](auto &w) { w.error("bad"); }, "#error \"bad\"\n"},
      {"format flags write nothing", [](auto &w) { w.setFormatFlags(0x2); }, ""},
      {"surface id", [](auto &w) { w.assignShaderId(ShaderRole::Surface, 4); }, "surface 4\n"},
      {"shadow id", [](auto &w) { w.assignShaderId(ShaderRole::Shadow, 4); }, "shadow 4\n"},
      {"volume id", [](auto &w) { w.assignShaderId(ShaderRole::Volume, 4); }, "volume 4\n"},
      {"reflection map id", [](auto &w) { w.assignShaderId(ShaderRole::ReflectionMap, 4); },
       "reflection map 4\n"},
      {"unknown role id", [](auto &w) { w.assignShaderId(static_cast<ShaderRole>(7), 4); },
       "// assuming surface shader\nsurface 4\n"},
      {"link id", [](auto &w) { EXPECT_TRUE(w.linkShaderId("diffuse", 2)); }, "\"diffuse\" ! 2,\n"},
  });
}

// These calls must leave the output empty and return fixed results: connect gives false, and the
// others 0, 10 or nothing. The numbers are pinned so that a caller who tests them sees no change.
TEST(SceneWriter, ReservedOperationsAndTheLiveOnesDoNothing) {
  EXPECT_EQ(run([](auto &w) {
              w.reserved2();
              EXPECT_FALSE(w.connect("localhost", 3141, 0));
              EXPECT_EQ(w.disconnect(), 0);
              EXPECT_EQ(w.reserved5(), 0);
              EXPECT_EQ(w.reserved52(), 10);
              EXPECT_EQ(w.reserved53(), 10);
              EXPECT_EQ(w.reserved54(), 0);
              w.reserved59();
              EXPECT_EQ(w.reserved65(), 0);
            }),
            "");
}

// ---------------------------------------------------------------------------

struct ValueCase {
  const char *what;
  ValueKind kind;
  // Untyped, so the kind alone decides how it is read, and a wrong pair reads the wrong memory.
  // For String it is the characters themselves, for StringRef the address of a `const char *`, and
  // for an array kind the address of an ArrayRef.
  const void *value;
  // Only the value, without the name, the comma or the line end. Both styles write the same value,
  // so one text serves both runs.
  std::string text;
};

TEST(SceneWriter, EveryValueKindInBothStyles) {
  static const float f3[] = {1, 2.5f, -3};
  static const float f4[] = {1, 2, 3, 4};
  static const float f2[] = {0.5f, 2};
  // The accepted range is open at both ends: FLT_MAX itself gives -1, while the next float towards
  // zero is written as a number, though with six digits it reads 3.40282e+38 just as FLT_MAX
  // would. 1e-45f is rounded to the smallest subnormal float, hence the text 1.4013e-45.
  static const float half = 0.5f, inf = INFINITY, ninf = -INFINITY, nan = NAN, fmax = FLT_MAX,
                     nfmax = -FLT_MAX, belowMax = std::nextafter(FLT_MAX, 0.0f), tiny = 1e-45f;
  // A single double is printed like %16.16f with no range check. 1e20 therefore appears with all
  // its digits, and infinity is padded on the left to 16 characters: 13 spaces and `inf`.
  static const double d = 0.1, big = 1e20, dinf = INFINITY;
  static const double d3[] = {1, 2, 3.5};
  // `on` is 5 and not 1, to show that a Bool is tested against zero and not compared with one.
  static const int i1 = -7, i2[] = {1, 2}, i3[] = {1, 2, 3}, i4[] = {1, 2, 3, 4}, off = 0, on = 5;
  // A single matrix is narrowed to float, so 1e39 becomes inf. A matrix in an array keeps its
  // doubles, as TextArrays shows with the same number.
  static double m[16] = {1e39, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1, 0, 0, 1};
  static const char *ref = "tex.png";
  static const char *nullRef = nullptr;
  static const ArrayRef undefinedArray{&i1, 1};
  const std::vector<ValueCase> cases = {
      {"float3", ValueKind::Float3, f3, "1 2.5 -3"},
      {"float4", ValueKind::Float4, f4, "1 2 3 4"},
      {"float4 alt", ValueKind::Float4Alt, f4, "1 2 3 4"},
      {"float2", ValueKind::Float2, f2, "0.5 2"},
      {"float", ValueKind::Float, &half, "0.5"},
      {"float +inf", ValueKind::Float, &inf, "-1"},
      {"float -inf", ValueKind::Float, &ninf, "-1"},
      {"float nan", ValueKind::Float, &nan, "-1"},
      {"float +max", ValueKind::Float, &fmax, "-1"},
      {"float -max", ValueKind::Float, &nfmax, "-1"},
      {"float below max", ValueKind::Float, &belowMax, "3.40282e+38"},
      {"float denormal", ValueKind::Float, &tiny, "1.4013e-45"},
      {"double", ValueKind::Double, &d, "0.1000000000000000"},
      {"big double", ValueKind::Double, &big, "100000000000000000000.0000000000000000"},
      {"double inf is not replaced", ValueKind::Double, &dinf, "             inf"},
      {"double3", ValueKind::Double3, d3, "1 2 3.5"},
      {"int", ValueKind::Int, &i1, "-7"},
      {"int alt", ValueKind::IntAlt, &i1, "-7"},
      {"int2", ValueKind::Int2, i2, "1 2"},
      {"int3", ValueKind::Int3, i3, "1 2 3"},
      {"int4", ValueKind::Int4, i4, "1 2 3 4"},
      {"bool off", ValueKind::Bool, &off, "off"},
      {"bool on", ValueKind::Bool, &on, "on"},
      {"matrix rounds to float", ValueKind::Matrix, m, "inf 0 0 0 0 1 0 0 0 0 1 0 0.1 0 0 1"},
      {"string", ValueKind::String, "tex.png", "\"tex.png\""},
      {"string in hex", ValueKind::String, "\xc3\xa9", "xXc3a9"},
      {"string ref", ValueKind::StringRef, &ref, "\"tex.png\""},
      {"null string ref", ValueKind::StringRef, &nullRef, "\"\""},
      {"code 8", static_cast<ValueKind>(8), &i1, ""},
      {"code 11", static_cast<ValueKind>(11), &i1, ""},
      {"code 12", static_cast<ValueKind>(12), &i1, ""},
      {"code 19", static_cast<ValueKind>(19), &i1, ""},
      {"code 22", static_cast<ValueKind>(22), &i1, ""},
      {"array of an undefined base", arrayOf(static_cast<ValueKind>(8)), &undefinedArray, ""},
  };
  // Each value is written twice. At the top level the line is quoted and ends in a comma, and
  // setAttribute must return true even for codes with no text of their own, which leave the name
  // and an empty value. Within a group the name is bare and there is no comma.
  for (const ValueCase &c : cases) {
    EXPECT_EQ(run([&](auto &w) { EXPECT_TRUE(w.setAttribute("v", c.kind, c.value)); }),
              "\"v\" " + c.text + ",\n")
        << c.what;
    EXPECT_EQ(run([&](auto &w) {
                w.beginGroup("g", 1);
                w.setAttribute("v", c.kind, c.value);
                w.endGroup();
              }),
              "\ngroup \"g\" {\nv " + c.text + "\n}\n")
        << c.what;
  }
}

TEST(SceneWriter, NumbersMatchPrintf) {
  std::mt19937 random(7);
  std::vector<float> floats;
  std::vector<double> doubles;
  for (int i = 0; i < 3000; ++i) {
    // Random bits instead of random numbers spread the floats over all exponents. Patterns that
    // stand for infinity or NaN are replaced by 1.5 below, so this test covers finite numbers
    // only.
    std::uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    floats.push_back(std::isfinite(f) ? f : 1.5f);
    // A fraction from -0.5 up to but not including 0.5, scaled by a power of two from -100 to 99.
    // The expected text is built from these same vectors, so the order in which the two random
    // calls are evaluated has no effect on the result.
    doubles.push_back(std::ldexp(static_cast<double>(random()) / 4294967296.0 - 0.5,
                                 static_cast<int>(random() % 200) - 100));
  }
  // The count of an ArrayRef is in elements, not numbers: 3000 floats make 1000 triples.
  ArrayRef triples{floats.data(), static_cast<std::uint32_t>(floats.size() / 3)};
  ArrayRef double3{doubles.data(), static_cast<std::uint32_t>(doubles.size() / 3)};
  std::string text = run(
      [&](auto &w) {
        w.setAttribute("f", arrayOf(ValueKind::Float3), &triples);
        w.setAttribute("d", arrayOf(ValueKind::Double3), &double3);
      },
      false);
  // Builds the expected text with snprintf, one triple per element. Elements are parted by a
  // comma, and the last one is followed by a space.
  auto expected = [](const auto &values, const char *name) {
    std::string s = std::string("\"") + name + "\" [ ";
    const std::size_t count = values.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "%g %g %g", static_cast<double>(values[3 * i]),
                    static_cast<double>(values[3 * i + 1]), static_cast<double>(values[3 * i + 2]));
      s += buf;
      s += i + 1 < count ? "," : " ";
      // The break comes after the elements with index 8, 16, 24 and so on, and index 0 is left
      // out. The first line thus holds nine elements and each full line after it eight.
      if (i > 0 && i % 8 == 0)
        s += "\n";
    }
    return s + "] ,\n";
  };
  EXPECT_EQ(text, expected(floats, "f") + expected(doubles, "d"));
}

// The text of a one-value-per-element text array.
std::string printedArray(const std::vector<std::string> &values) {
  std::string s = "\"v\" [ ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    s += values[i];
    s += i + 1 < values.size() ? "," : " ";
    // The same line rule as for triples: a break after index 8, 16 and so on, following the comma
    // or the closing space. With exactly nine values the break falls between the last value and
    // the bracket, as in `9 `, line end, `] `.
    if (i > 0 && i % 8 == 0)
      s += "\n";
  }
  return s + "] ,\n";
}

std::string printed(const char *format, double v) {
  // The longest text asked for is %16.16f of the largest double: a sign, 309 digits, the point and
  // 16 decimals, 327 characters in all. 512 leaves room for that and the terminating NUL.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

TEST(SceneWriter, HardAndRandomNumbersMatchPrintf) {
  std::mt19937_64 random(20261218);
  const std::vector<double> hard = hardValues();
  for (bool asFloats : {true, false}) {
    SCOPED_TRACE(asFloats ? "floats" : "doubles");
    std::vector<double> values = hard;
    const std::vector<double> more = randomValues(random, asFloats);
    values.insert(values.end(), more.begin(), more.end());
    std::vector<std::string> expected;
    expected.reserve(values.size());
    std::string text;
    if (asFloats) {
      // Float values: %g, and -1 for what lies outside (-FLT_MAX, FLT_MAX).
      std::vector<float> f;
      // Infinities and NaNs get past the check below, as isfinite is false for them, and they are
      // expected as -1. FLT_MAX itself isn't greater than FLT_MAX, so it stays in as well and also
      // gives -1.
      for (double d : values) {
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
          continue; // a double beyond float: not a float value
        f.push_back(static_cast<float>(d));
        const double back = static_cast<double>(f.back());
        // Each comparison with a NaN is false, so a NaN falls through to -1 without a test of its
        // own. Both bounds are strict, which sends FLT_MAX and -FLT_MAX the same way.
        expected.push_back(back > -static_cast<double>(FLT_MAX) &&
                                   back < static_cast<double>(FLT_MAX)
                               ? printed("%g", back)
                               : "-1");
      }
      const ArrayRef a{f.data(), static_cast<std::uint32_t>(f.size())};
      text = run([&](auto &w) { w.setAttribute("v", arrayOf(ValueKind::Float), &a); }, false);
    } else {
      // Three doubles per element: the elements' values in a row.
      values.resize(values.size() / 3 * 3);
      // The element count is a third of the number of values. The resize above drops up to two
      // values at the end, so that the last element is complete and the loop below can read i + 1
      // and i + 2.
      const ArrayRef a{values.data(), static_cast<std::uint32_t>(values.size() / 3)};
      for (std::size_t i = 0; i < values.size(); i += 3)
        expected.push_back(printed("%g", values[i]) + " " + printed("%g", values[i + 1]) + " " +
                           printed("%g", values[i + 2]));
      text = run([&](auto &w) { w.setAttribute("v", arrayOf(ValueKind::Double3), &a); }, false);
    }
    const std::string want = printedArray(expected);
    // Report the first value that differs, not megabytes of text.
    std::size_t at = 0;
    // Finds the length of the common beginning. `at` can't pass the end of either text, so `from`
    // is a valid start for both substr calls. If the texts are equal, the windows show their last
    // 40 bytes and match.
    while (at < text.size() && at < want.size() && text[at] == want[at])
      ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    EXPECT_EQ(text.substr(from, 80), want.substr(from, 80)) << "at byte " << at;
    EXPECT_EQ(text.size(), want.size());
  }

  // Double values: %16.16f, alone and in arrays (-1 outside the float range).
  std::vector<double> doubles = hard;
  // Fractions from -0.5 to just above 0.5 with powers of two from -60 to 59. The range is kept
  // narrower than for %g because the fixed form writes every digit before the point.
  for (int i = 0; i < 200000; ++i)
    doubles.push_back(std::ldexp(static_cast<double>(random() % 1000000007) / 1e9 - 0.5,
                                 static_cast<int>(random() % 120) - 60));
  std::vector<std::string> expected;
  // In an array, doubles are held to the float range although they are printed in double: 1e39 is
  // a fine double but comes out as -1.0000000000000000. Infinities and NaNs fail the comparisons
  // and get the same text.
  for (double d : doubles)
    expected.push_back(
        printed("%16.16f",
                d > -static_cast<double>(FLT_MAX) && d < static_cast<double>(FLT_MAX) ? d : -1.0));
  const ArrayRef a{doubles.data(), static_cast<std::uint32_t>(doubles.size())};
  EXPECT_EQ(run([&](auto &w) { w.setAttribute("v", arrayOf(ValueKind::Double), &a); }, false),
            printedArray(expected));
  // The same hard values written singly, where nothing is replaced: the expected text is that of
  // printf for each value, infinities and NaNs too if the list holds them.
  for (double d : hard)
    EXPECT_EQ(run([&](auto &w) { w.setAttribute("v", ValueKind::Double, &d); }),
              "\"v\" " + printed("%16.16f", d) + ",\n")
        << d;
}

// ---------------------------------------------------------------------------

struct ArrayCase {
  const char *what;
  ValueKind kind;
  // The count is in elements of the kind, so {triples, 2} stands for six floats. The numbers
  // themselves lie in arrays of the test and must outlive the run.
  ArrayRef array;
  std::string text; // the value between the name and the line end
};

// The text of an array ends in a space after its bracket, so the finished line reads `] ,`. The
// comma is here because these cases are written at the top level, in the quoted style.
std::string quotedLine(const ArrayCase &c) {
  return "\"v\" " + c.text + ",\n";
}

TEST(SceneWriter, TextArrays) {
  static const float floats[] = {1, 2.5f, 3};
  static const float specials[] = {INFINITY, NAN, FLT_MAX, 0.25f};
  static const double doubles[] = {0.5, 1e39};
  static const float triples[] = {1, 2, 3, 4, 5, 6};
  static const float quad[] = {1, 2, 3, 4};
  static const double double3[] = {1, 2, 3};
  // In an array a flag is written as 0 or 1, and 7 and -1 both become 1. A single Bool is written
  // as `off` or `on` instead.
  static const int flags[] = {0, 7, -1};
  static const int nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  static const int seventeen[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  static double matrices[32];
  std::copy(kIdentity, kIdentity + 16, matrices);
  std::copy(kIdentity, kIdentity + 16, matrices + 16);
  matrices[16] = 1e39; // matrices in arrays keep their doubles
  matrices[28] = 0.1;
  static const char *strings[] = {"a", "\xc3\xa9", "c"};
  // Each of the 16 numbers is followed by a space, the last one too. This is why a matrix row in
  // an array ends in ` ,` where a triple ends in a bare comma.
  const std::string identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
  // Numbers and triples break the line after index 8, 16 and so on, while matrices and strings
  // break it after each element, so even one string has a line end before the bracket. An empty
  // array has no break for any kind.
  const std::vector<ArrayCase> cases = {
      {"floats", arrayOf(ValueKind::Float), {floats, 3}, "[ 1,2.5,3 ] "},
      {"empty", arrayOf(ValueKind::Float), {floats, 0}, "[ ] "},
      {"float substitution", arrayOf(ValueKind::Float), {specials, 4}, "[ -1,-1,-1,0.25 ] "},
      {"double substitution",
       arrayOf(ValueKind::Double),
       {doubles, 2},
       "[ 0.5000000000000000,-1.0000000000000000 ] "},
      {"nine ints", arrayOf(ValueKind::Int), {nine, 9}, "[ 1,2,3,4,5,6,7,8,9 \n] "},
      {"seventeen ints",
       arrayOf(ValueKind::IntAlt),
       {seventeen, 17},
       "[ 1,2,3,4,5,6,7,8,9,\n10,11,12,13,14,15,16,17 \n] "},
      {"triples", arrayOf(ValueKind::Float3), {triples, 2}, "[ 1 2 3,4 5 6 ] "},
      {"quads", arrayOf(ValueKind::Float4), {quad, 1}, "[ 1 2 3 4 ] "},
      {"double triples", arrayOf(ValueKind::Double3), {double3, 1}, "[ 1 2 3 ] "},
      {"flags", arrayOf(ValueKind::Bool), {flags, 3}, "[ 0,1,1 ] "},
      {"matrices",
       arrayOf(ValueKind::Matrix),
       {matrices, 2},
       "[ " + identity + ",\n1e+39 0 0 0 0 1 0 0 0 0 1 0 0.1 0 0 1 \n] "},
      {"no matrices", arrayOf(ValueKind::Matrix), {matrices, 0}, "[ ] "},
      {"strings", arrayOf(ValueKind::String), {strings, 3}, "[ \"a\",\nxXc3a9,\n\"c\" \n] "},
      {"string refs", arrayOf(ValueKind::StringRef), {strings, 1}, "[ \"a\" \n] "},
  };
  for (const ArrayCase &c : cases)
    EXPECT_EQ(run([&](auto &w) { w.setAttribute("v", c.kind, &c.array); }, false), quotedLine(c))
        << c.what;
  // The forms without a binary block stay text when binary arrays are on.
  for (const ArrayCase &c : cases) {
    // baseOf undoes arrayOf and gives the code of the element kind. The codes below are plain
    // numbers, so the list has to be changed along with the numbering of ValueKind, or rows would
    // be skipped or held to the wrong form.
    std::uint32_t base = static_cast<std::uint32_t>(baseOf(c.kind));
    if (base == 2 || base == 5 || base == 7 || base == 9 || base == 10 || base == 13) {
      EXPECT_EQ(run([&](auto &w) { w.setAttribute("v", c.kind, &c.array); }, true), quotedLine(c))
          << c.what;
    }
  }
}

TEST(SceneWriter, BinaryArrays) {
  const std::vector<float> triples = {1, 2, 3, 4, 5, 6};
  const std::vector<float> floats = {0.5f, INFINITY};
  const std::vector<double> doubles = {0.5, -2};
  const std::vector<std::int32_t> ints = {1, -1, 70000};
  // binaryBlock is given a count of numbers and a size in bytes, while ArrayRef counts elements:
  // two triples are 6 numbers and 24 bytes. The infinity goes out with its bits, with none of the
  // replacement by -1 that the text form does. An empty array still gets a block, with a count of
  // 0.
  const std::vector<ArrayCase> cases = {
      {"triples",
       arrayOf(ValueKind::Float3),
       {triples.data(), 2},
       "[ " + binaryBlock('c', 6, triples.data(), 24) + "] "},
      {"floats keep their bits",
       arrayOf(ValueKind::Float),
       {floats.data(), 2},
       "[ " + binaryBlock('f', 2, floats.data(), 8) + "] "},
      {"doubles",
       arrayOf(ValueKind::Double),
       {doubles.data(), 2},
       "[ " + binaryBlock('r', 2, doubles.data(), 16) + "] "},
      {"ints",
       arrayOf(ValueKind::Int),
       {ints.data(), 3},
       "[ " + binaryBlock('i', 3, ints.data(), 12) + "] "},
      {"int alt",
       arrayOf(ValueKind::IntAlt),
       {ints.data(), 3},
       "[ " + binaryBlock('i', 3, ints.data(), 12) + "] "},
      {"empty", arrayOf(ValueKind::Int), {nullptr, 0}, "[ " + binaryBlock('i', 0, "", 0) + "] "},
  };
  for (const ArrayCase &c : cases)
    EXPECT_EQ(run([&](auto &w) { w.setAttribute("v", c.kind, &c.array); }), quotedLine(c))
        << c.what;

  // Binary arrays follow format flag 0x2 once flags are set.
  EXPECT_EQ(run([&](auto &w) {
              // The writer was made with binary arrays on, but 0x400000 lacks the bit 0x2. From
              // this call on the flags decide and not the constructor's argument, so the three
              // ints appear as text.
              w.setFormatFlags(0x400000);
              ArrayRef a{ints.data(), 3};
              w.setAttribute("v", arrayOf(ValueKind::Int), &a);
            }),
            "\"v\" [ 1,-1,70000 ] ,\n");
}

// The block is 1,200,000 bytes long and has short pieces of text on both sides. However the writer
// passes on a block of that size, the name and `[ ` have to come out before it and the bracket
// after it.
TEST(SceneWriter, LargeBinaryArrayKeepsItsPlaceInTheStream) {
  std::vector<std::int32_t> ints(300000);
  for (std::size_t i = 0; i < ints.size(); ++i)
    ints[i] = static_cast<std::int32_t>(i * 7919);
  ArrayRef a{ints.data(), static_cast<std::uint32_t>(ints.size())};
  EXPECT_EQ(run([&](auto &w) {
              w.beginGeometry("triangles");
              w.setAttribute("triangles", arrayOf(ValueKind::Int), &a);
              w.endGeometry();
            }),
            "geometry \"triangles\" {\n\"triangles\" [ " +
                binaryBlock('i', 300000, ints.data(), ints.size() * 4) + "] ,\n}\n");
}

// ---------------------------------------------------------------------------

TEST(SceneWriter, ArraysElementByElement) {
  // Held as rows here, since each call to addArrayElement takes one triple. The same nine numbers
  // stand in `flat` below, in the order in which the binary block must hold them.
  static const float p[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  static const int ints[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  static const float f = 0.5f, inf = INFINITY;
  static const double d = 2;
  static const char *ref = "r";
  // Captures nothing, as `p` is static, so the same lambda serves both the text and the binary
  // table below.
  auto addTriples = [](kelScene_api_file &w) {
    w.beginArray("p");
    for (const auto &t : p)
      w.addArrayElement(ValueKind::Float3, t);
    w.endArray();
  };
  // The kind is a parameter because Int and IntAlt are treated differently when binary arrays are
  // on: the first is collected into a block, the second is written as text at once.
  auto addInts = [](kelScene_api_file &w, ValueKind kind) {
    w.beginArray("i");
    for (const int &v : ints)
      w.addArrayElement(kind, &v);
    w.endArray();
  };
  expectCases(
      {
          {"triples break at even indices", addTriples, "\"p\" [\n1 2 3, 4 5 6,\n7 8 9 ],\n"},
          {"others break every sixth", [&](auto &w) { addInts(w, ValueKind::Int); },
           "\"i\" [\n0, 1, 2, 3, 4, 5,\n6, 7 ],\n"},
          {"mixed kinds",
           [](auto &w) {
             // With binary arrays off each element is written when it is added, so kinds may be
             // mixed in one array. The float infinity is replaced by -1 and the double gets its 16
             // decimals, just as for single attributes.
             w.beginArray("m");
             w.addArrayElement(ValueKind::Float, &inf);
             w.addArrayElement(ValueKind::String, "s");
             w.addArrayElement(ValueKind::StringRef, &ref);
             w.addArrayElement(ValueKind::Double, &d);
             w.endArray();
           },
           "\"m\" [\n-1, \"s\", \"r\", 2.0000000000000000 ],\n"},
          {"empty",
           [](auto &w) {
             // The line end after the opening bracket belongs to beginArray and the space before
             // the closing one to endArray, so both are there with no element between them.
             w.beginArray("e");
             w.endArray();
           },
           "\"e\" [\n ],\n"},
      },
      false);

  const std::vector<float> flat = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  expectCases({
      {"triples collected", addTriples,
       "\"p\" [\n" + binaryBlock('c', 9, flat.data(), 36) + " ],\n"},
      {"ints collected", [&](auto &w) { addInts(w, ValueKind::Int); },
       "\"i\" [\n" + binaryBlock('i', 8, ints, 32) + " ],\n"},
      {"int alt is written as text", [&](auto &w) { addInts(w, ValueKind::IntAlt); },
       "\"i\" [\n0, 1, 2, 3, 4, 5,\n6, 7 ],\n"},
      {"floats collected, doubles as text",
       [](auto &w) {
         // Collected floats wait for endArray, while a double is written at once. The double was
         // added second but comes first in the text, and both floats follow it in one block of 8
         // bytes. The order of the calls is thus not kept when such kinds are mixed, and the
         // infinity keeps its bits.
         w.beginArray("f");
         w.addArrayElement(ValueKind::Float, &f);
         w.addArrayElement(ValueKind::Double, &d);
         w.addArrayElement(ValueKind::Float, &inf);
         w.endArray();
       },
       [] {
         const float collected[] = {0.5f, INFINITY};
         return "\"f\" [\n2.0000000000000000" + binaryBlock('f', 2, collected, 8) + " ],\n";
       }()},
      {"plain style does not change the array",
       [&](auto &w) {
         // Arrays built element by element have a quoted name and a closing comma even within a
         // group. An array given to setAttribute follows the plain style there, as the Indentation
         // test shows for `xs`.
         w.beginGroup("g", 1);
         addInts(w, ValueKind::Int);
         w.endGroup();
       },
       "\ngroup \"g\" {\n\"i\" [\n" + binaryBlock('i', 8, ints, 32) + " ],\n}\n"},
  });
}

// ---------------------------------------------------------------------------

TEST(SceneWriter, NamedAndNumberedShadersGoToTheFile) {
  // A shader with a name, or one defined by number, is written straight to the file. Nothing is
  // captured, so lastShader stays null. With a name the type is quoted, with a number it isn't.
  static const float white[] = {1, 1, 1};
  EXPECT_EQ(run([](auto &w) {
              w.beginShader("wood", "kel_advanced");
              w.setAttribute("diffuse", ValueKind::Float3, white);
              w.endShader();
              EXPECT_EQ(w.lastShader(), nullptr);
              w.defineShaderId("kel_advanced", 3);
              w.setAttribute("diffuse", ValueKind::Float3, white);
              w.endShader();
            }),
            "#define shader \"wood\" \"kel_advanced\" {\n\"diffuse\" 1 1 1,\n}\n"
            "#define shader 3 kel_advanced {\n\"diffuse\" 1 1 1,\n}\n");
}

// Shaders without a name are captured, not written, and appear where they are linked or assigned.
// The texture is therefore built first, linked within the surface shader, and the whole placed in
// the material. Nothing of either shader stands before the material in the file.
TEST(SceneWriter, TypicalMaterial) {
  static const float colour[] = {0.8f, 0.5f, 0.25f};
  EXPECT_EQ(run([](auto &w) {
              w.beginShader(nullptr, "texture2_rgb");
              w.setAttribute("texture", ValueKind::String, "tex/wood.png");
              w.endShader();
              // lastShader gives the capture that was ended last, so the pointer has to be fetched
              // before the next shader is ended. After that the same call would return the surface
              // shader.
              ShaderText *texture = w.lastShader();
              w.beginShader(nullptr, "kel_advanced");
              w.setAttribute("diffuse", ValueKind::Float3, colour);
              EXPECT_TRUE(w.linkShader("diffuse", texture));
              w.endShader();
              ShaderText *surface = w.lastShader();
              w.beginMaterial("Wood", 1);
              w.assignShader(ShaderRole::Surface, surface);
              w.endMaterial();
            }),
            "material \"Wood\" {\n"
            "surface \"kel_advanced\" {\n"
            "\"diffuse\" 0.8 0.5 0.25,\n"
            "\"diffuse\" ! \"texture2_rgb\" {\n"
            "\"texture\" \"tex/wood.png\",\n"
            "},\n"
            "}\n"
            "}\n");
}

TEST(SceneWriter, CaptureWithPushAndPop) {
  static const int one = 1, two = 2, three = 3;
  ShaderText *outer = nullptr;
  std::string text = run([&](kelScene_api_file &w) {
    w.beginShader(nullptr, "outer");
    w.setAttribute("a", ValueKind::Int, &one);
    // Sets the unfinished outer capture aside so that another shader can be captured in between.
    // popShader takes it up again, and the link and attribute `c` after it go to the outer text,
    // behind `a`.
    w.pushShader();
    w.beginShader(nullptr, "inner");
    w.setAttribute("b", ValueKind::Int, &two);
    w.endShader();
    // Fetched before popShader and used long after it: the captured text remains usable for as
    // long as this test goes on with the writer.
    ShaderText *inner = w.lastShader();
    w.popShader();
    w.linkShader("x", inner);
    w.setAttribute("c", ValueKind::Int, &three);
    w.endShader();
    outer = w.lastShader();
    // The captured text starts at the type and stops at the closing brace, with no line end. What
    // follows the brace is added where the text is placed: a comma and a line end for a link, a
    // line end alone for a role.
    EXPECT_EQ(std::string(outer->text()),
              "\"outer\" {\n\"a\" 1,\n\"x\" ! \"inner\" {\n\"b\" 2,\n},\n\"c\" 3,\n}");
    EXPECT_EQ(std::string(inner->text()), "\"inner\" {\n\"b\" 2,\n}");
    // Placed twice, as a role, a link and an attribute value; null places nothing.
    w.beginMaterial("m", 1);
    w.assignShader(ShaderRole::Shadow, outer);
    // An unknown role is written as a surface shader with a comment line before it, the same
    // fallback as in assignShaderId. A null shader on the next line leaves no trace, not even the
    // name of the role.
    w.assignShader(static_cast<ShaderRole>(9), inner);
    w.assignShader(ShaderRole::Volume, nullptr);
    EXPECT_FALSE(w.linkShader("nothing", nullptr));
    w.endMaterial();
    w.beginGroup("g", 1);
    // The Shader kind takes the address of the ShaderText pointer, not the pointer itself. In the
    // plain style the name is written without quotes, which lets `reflection map` come out as two
    // bare words.
    w.setAttribute("reflection map", ValueKind::Shader, &inner);
    w.endGroup();
    w.setAttribute("s", ValueKind::Shader, &inner);
  });
  const std::string outerText =
      "\"outer\" {\n\"a\" 1,\n\"x\" ! \"inner\" {\n\"b\" 2,\n},\n\"c\" 3,\n}";
  const std::string innerText = "\"inner\" {\n\"b\" 2,\n}";
  EXPECT_EQ(text, "material \"m\" {\nshadow " + outerText +
                      "\n// assuming surface shader\nsurface " + innerText + "\n}\n" +
                      "\ngroup \"g\" {\nreflection map " + innerText + "\n}\n" + "\"s\" " +
                      innerText + ",\n");
}

TEST(SceneWriter, CapturedRawBytesArePlacedWhole) {
  // A hex name and a binary block mark the capture as raw bytes: the text
  // holds NUL bytes and is copied with its count.
  const std::vector<std::int32_t> ints = {0, 1};
  // Built from std::string pieces, as binaryBlock returns bytes that include NULs: the ints 0 and
  // 1 hold seven zero bytes between them. A text read as a C string would stop at the first of
  // these.
  std::string shader = "\"t\" {\nxXc3a9 [ " + binaryBlock('i', 2, ints.data(), 8) + "] ,\n}";
  EXPECT_EQ(run([&](auto &w) {
              w.beginShader(nullptr, "t");
              ArrayRef a{ints.data(), 2};
              w.setAttribute("\xc3\xa9", arrayOf(ValueKind::Int), &a);
              w.endShader();
              ShaderText *t = w.lastShader();
              EXPECT_TRUE(t->rawBytes);
              // The count is in bytes and covers the whole capture, the NULs among them. Whoever
              // copies the text has to go by this number and not by strlen.
              EXPECT_EQ(t->count(), static_cast<std::int32_t>(shader.size()));
              w.linkShader("l", t);
            }),
            "\"l\" ! " + shader + ",\n");
}

// popShader writes nothing here and lastShader gives null. endShader, endGroup and endArray write
// their closing text without asking whether anything is open, which gives two braces and ` ],`.
// The group after them must come out as usual, so the stray ends may not upset the writer's state.
TEST(SceneWriter, PopOnEmptyStackAndEndWithoutBeginStayCalm) {
  EXPECT_EQ(run([](auto &w) {
              w.popShader();
              EXPECT_EQ(w.lastShader(), nullptr);
              w.endShader();
              w.endGroup();
              w.endArray();
              w.beginGroup("g", 1);
              w.endGroup();
            }),
            "}\n}\n ],\n\ngroup \"g\" {\n}\n");
}

// ---------------------------------------------------------------------------

TEST(SceneWriter, HexNames) {
  struct HexCase {
    const char *name;
    std::string written;
  };
  // A line feed, a carriage return, a double quote or a byte from 0x80 up turns the whole name
  // into hex, not just that byte: `a"b` becomes 61 22 62. The hex form has no quotes around it.
  // 0x7f and the empty name stay in the quoted form.
  const std::vector<HexCase> cases = {
      {"\xc3\xa9", "xXc3a9"}, {"a\"b", "xX612262"}, {"a\nb", "xX610a62"},
      {"a\rb", "xX610d62"},   {"", "\"\""},         {"plain name", "\"plain name\""},
      {"\x7f~", "\"\x7f~\""}, {"\x80", "xX80"},
  };
  for (const HexCase &c : cases) {
    // Puts the same text in three places, as a group name, an attribute name and a string value,
    // and expects the same form in all of them.
    EXPECT_EQ(run([&](auto &w) {
                w.beginGroup(c.name, 1);
                w.endGroup();
                w.setAttribute(c.name, ValueKind::String, c.name);
              }),
              "\ngroup " + c.written + " {\n}\n" + c.written + " " + c.written + ",\n")
        << c.name;
  }
}

// Names are scanned a word at a time: a byte that makes the name hex is
// found at every place of every length, and its neighbours in value are not.
TEST(SceneWriter, HexNamesAtEveryPlaceAndLength) {
  // Walks the name as unsigned char. With a signed char, bytes from 0x80 up would be negative, and
  // `c >> 4` would index before the table. 0xc3 gives the digits c and 3.
  auto hexOf = [](const std::string &name) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "xX";
    for (unsigned char c : name) {
      text += digits[c >> 4];
      text += digits[c & 0xF];
    }
    return text;
  };
  // Lengths up to 40 cover several whole machine words and each size of rest after them. That
  // makes 820 pairs of length and place, each tried with 12 byte values.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // The values beside the special ones are the point: 0x09 and 0x0b around the line feed, 0x0e
      // above the carriage return, `!` and `#` around the quote, 0x7f below 0x80. Tests on whole
      // words work by subtraction and masks, where a borrow from one byte can make its neighbour
      // look like a hit.
      for (unsigned char c :
           {'\n', '\r', '"', '\x80', '\xff', '\x01', '\t', '\x0b', '\x0e', '!', '#', '\x7f'}) {
        std::string name(length, 'a');
        name[at] = static_cast<char>(c);
        const bool hex = c == '\n' || c == '\r' || c == '"' || c >= 0x80;
        const std::string written = hex ? hexOf(name) : "\"" + name + "\"";
        EXPECT_EQ(run([&](auto &w) { w.setAttribute(name.c_str(), ValueKind::Int, &kOne); }),
                  written + " 1,\n")
            << "length " << length << ", byte " << int{c} << " at " << at;
      }
    }
  }
}

// Repeated rows of a text matrix array: a row like the one before, a row
// that differs from it in one value or only in the sign of a zero, and the
// first row of the next array.
TEST(SceneWriter, RepeatedMatrixRows) {
  // Rows 0 and 1 are equal, row 2 differs in its last value, row 3 is the identity again, and row
  // 4 differs only in the sign of one zero. Each step from row to row is thus a different case for
  // a writer that uses the text of the previous row again.
  static double rows[5 * 16];
  for (int r = 0; r < 5; ++r)
    std::copy(kIdentity, kIdentity + 16, rows + 16 * r);
  rows[2 * 16 + 15] = 2;
  // -0.0 == 0.0 is true, but the texts are `-0` and `0`. Rows may count as equal only if their
  // bytes are equal; a comparison by value would print row 4 as a copy of row 3.
  rows[4 * 16 + 1] = -0.0;
  const std::string identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
  // `last` is row 4 alone. Written after `all`, its first row equals the last row of the array
  // before it, and when `all` follows again, its first row differs from that only in the sign of
  // the zero. A row remembered across arrays has to come out right in both cases.
  ArrayRef all{rows, 5}, last{rows + 4 * 16, 1};
  EXPECT_EQ(run(
                [&](auto &w) {
                  w.setAttribute("a", arrayOf(ValueKind::Matrix), &all);
                  w.setAttribute("b", arrayOf(ValueKind::Matrix), &last);
                  w.setAttribute("c", arrayOf(ValueKind::Matrix), &all);
                },
                false),
            "\"a\" [ " + identity + ",\n" + identity + ",\n1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2 ,\n" +
                identity + ",\n1 -0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n] ,\n" +
                "\"b\" [ 1 -0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n] ,\n" + "\"c\" [ " + identity + ",\n" +
                identity + ",\n1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2 ,\n" + identity +
                ",\n1 -0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n] ,\n");
}

TEST(SceneWriter, Indentation) {
  static const int ints[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::string text = run([](kelScene_api_file &w) {
    w.setFormatFlags(0x2); // indentation on, binary arrays on
    w.beginGroup("root", 1);
    w.setAttribute("n", ValueKind::Int, &ints[0]);
    // Raw text is indented line by line too: both `a` and `b` get the space of the group's level.
    w.writeRaw("a\nb\n");
    w.beginObject("o", 1);
    w.beginGeometry("g");
    w.setAttribute("v", ValueKind::Int, &ints[1]);
    w.beginArray("idx");
    // IntAlt and not Int, as binary arrays are on here and ints would be collected into a block.
    // Seven elements are enough to reach the break after the sixth, and the new line is indented
    // one level deeper than the name.
    for (int i = 0; i < 7; ++i)
      w.addArrayElement(ValueKind::IntAlt, &ints[i]);
    w.endArray();
    w.endGeometry();
    w.endObject();
    // The flags now lack 0x2, so `xs` is written as text, but the indentation switched on by the
    // first call stays: the lines after this one are still indented.
    w.setFormatFlags(0); // text arrays
    ArrayRef a{ints, 9};
    w.setAttribute("xs", arrayOf(ValueKind::Int), &a);
    // The captured text keeps the indentation it got while it was captured, two spaces before the
    // type. When it is placed as the value of `s`, these follow the space after the name, which
    // makes three spaces in the expected line.
    w.beginShader(nullptr, "t");
    w.setAttribute("a", ValueKind::Int, &ints[0]);
    w.endShader();
    ShaderText *t = w.lastShader();
    w.setAttribute("s", ValueKind::Shader, &t);
    w.endGroup();
  });
  EXPECT_EQ(text, "\ngroup \"root\" {\n"
                  " n 1\n"
                  " a\n b\n"
                  " object \"o\" {\n"
                  "  geometry \"g\" {\n"
                  "   \"v\" 2,\n"
                  "   \"idx\" [\n"
                  "    1, 2, 3, 4, 5, 6,\n"
                  "    7 ],\n"
                  "  }\n"
                  " }\n"
                  " xs [ 1,2,3,4,5,6,7,8,9 \n ] \n"
                  " s   \"t\" {\n   \"a\" 1,\n  }\n"
                  "}\n");
}

TEST(SceneWriter, LongPiecesAreWrittenWhole) {
  // The name is written three times, as a group name, an attribute name and a value. With the raw
  // text this makes more than 9 MB in four long pieces. The raw text has no line end, so the
  // attribute name follows it directly.
  const std::string name(2 * 1048576 + 17, 'n');
  const std::string raw(3 * 1048576, 'r');
  EXPECT_EQ(run([&](auto &w) {
              w.beginGroup(name.c_str(), 1);
              w.writeRaw(raw.c_str());
              w.setAttribute(name.c_str(), ValueKind::String, name.c_str());
              w.endGroup();
            }),
            "\ngroup \"" + name + "\" {\n" + raw + name + " \"" + name + "\"\n}\n");
}

// The whole file a writer on a descriptor made.
std::string runOnDescriptor(const Ops &ops, int &writeError, const char *path = nullptr) {
  // mkstemp writes the real name over the X characters, so this has to be an array that can be
  // changed and not a pointer to a literal. With a `path` the name isn't used and the existing
  // file or device is opened for writing.
  char name[] = "/tmp/scene_writer_XXXXXX";
  int fd = path ? open(path, O_WRONLY) : mkstemp(name);
  EXPECT_GE(fd, 0);
  {
    kelScene_api_file writer(fd, true);
    ops(writer);
    // Bytes may still wait in the writer's buffer. Without this flush, writeError could be read
    // before the last of them had been tried, and a failure there would go unseen.
    writer.flush();
    writeError = writer.writeError();
  }
  // Closed only after the inner block has destroyed the writer, which writes what it still holds
  // when it ends.
  close(fd);
  if (path)
    return {};
  std::string text;
  // Read back in binary and by count, as the file may hold NUL bytes. If the file can't be opened,
  // the text stays empty and the caller's comparison fails.
  if (std::FILE *in = std::fopen(name, "rb")) {
    char buf[65536];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, in)) > 0;)
      text.append(buf, got);
    std::fclose(in);
  }
  unlink(name);
  return text;
}

TEST(SceneWriter, DescriptorGetsTheSameBytesAsAStream) {
  // Triples over several write pieces, between small attributes that wait in
  // the writer's buffer, and a text array that is formatted in pieces too.
  std::vector<float> triples(3 * 400000);
  // 1,200,000 floats make 4,800,000 bytes, which must be more than four write pieces. The ASSERT
  // below stops the test if the piece size is ever raised so far that the array no longer spans
  // several of them.
  for (std::size_t i = 0; i < triples.size(); ++i)
    triples[i] = static_cast<float>(i) * 0.37f;
  std::vector<std::int32_t> ints(300001);
  for (std::size_t i = 0; i < ints.size(); ++i)
    ints[i] = static_cast<std::int32_t>(i * 7919);
  ASSERT_GT(triples.size() * sizeof(float), 4 * kelScene_api_file::kWritePiece);
  const ArrayRef p{triples.data(), static_cast<std::uint32_t>(triples.size() / 3)};
  const ArrayRef t{ints.data(), static_cast<std::uint32_t>(ints.size())};
  // The small attributes on both sides of the points check the order: what waits in the buffer has
  // to reach the file before the big array, and what comes after must not overtake it. The change
  // of flags then turns binary arrays off, so the triangles are formatted as text.
  const Ops ops = [&](kelScene_api_file &w) {
    w.beginGeometry("mesh");
    n(w);
    w.setAttribute("points", arrayOf(ValueKind::Float3), &p);
    n(w);
    w.setFormatFlags(kelScene_api_file::kDefaultFlags);
    w.setAttribute("triangles", arrayOf(ValueKind::Int), &t);
    w.endGeometry();
  };
  std::string ending = "\"n\" 1,\n\"triangles\" [ ";
  // There are 300001 ints, so the last index, 300000, is a multiple of 8. The text therefore has a
  // line end between the last number and the closing bracket.
  for (std::size_t i = 0; i < ints.size(); ++i) {
    ending += std::to_string(ints[i]) + (i + 1 < ints.size() ? "," : " ");
    if (i > 0 && i % 8 == 0)
      ending += "\n";
  }
  ending += "] ,\n}\n";
  const std::string expected = "geometry \"mesh\" {\n\"n\" 1,\n\"points\" [ " +
                               binaryBlock('c', 1200000, triples.data(), triples.size() * 4) +
                               "] ,\n" + ending;
  int writeError = -1;
  EXPECT_EQ(runOnDescriptor(ops, writeError), expected);
  EXPECT_EQ(writeError, 0);
  EXPECT_EQ(run(ops), expected);

  // A full device: the first failed write is kept with its reason.
  runOnDescriptor(ops, writeError, "/dev/full");
  // On Linux each write to /dev/full fails with ENOSPC. The calls go on after the first failure,
  // and the reason has to be still there when it is read at the end.
  EXPECT_EQ(writeError, ENOSPC);
}

// A big array goes to the descriptor from where it lies, or through the
// writer's bounce buffer where its place in a page and its place in the file
// would slow the kernel's copy: the file is the same for every place of the
// array in a page, those that take the bounce buffer among them, and for an
// array that needs more than one piece.
TEST(SceneWriter, BigArraysGiveTheSameBytesFromAnyPlaceInAPage) {
  // 131075 floats are 524300 bytes. The three extra floats keep the size from being a whole number
  // of pages, so there is always an uneven rest at the end.
  constexpr std::size_t kFloats = 2 * 65536 + 3; // about 512 KiB
  std::vector<float> values(kFloats + 4096 / sizeof(float));
  // No value is zero, while `copy` is filled with zeros around the data, so a read that starts or
  // stops in the wrong place shows. The values repeat every 977 floats, which doesn't fit a page
  // of 1024, so a piece taken from the wrong page shows as well.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(i % 977) * 0.5f + 0.25f;
  std::vector<float> copy;
  std::string first;
  // 1024 steps of 4 bytes go once through a page, so each place a float can have in a page is met,
  // wherever the vector itself begins. The extra page of room in `values` is what the largest
  // shift, 1023, needs.
  for (std::size_t shift = 0; shift < 4096 / sizeof(float); ++shift) {
    // The same numbers starting `shift` floats further into the buffer.
    copy.assign(values.size(), 0.0f);
    std::copy(values.begin(), values.begin() + kFloats, copy.begin() + shift);
    const ArrayRef a{copy.data() + shift, static_cast<std::uint32_t>(kFloats)};
    int writeError = -1;
    const std::string text = runOnDescriptor(
        [&](kelScene_api_file &w) {
          w.beginGeometry("g");
          w.setAttribute("v", arrayOf(ValueKind::Float), &a);
          w.endGeometry();
        },
        writeError);
    ASSERT_EQ(writeError, 0);
    if (shift == 0) {
      // Only the first text is compared with one built from the numbers; the others are compared
      // with it. The plain == below keeps gtest from printing half a megabyte of bytes on a
      // mismatch.
      first = text;
      ASSERT_EQ(first, "geometry \"g\" {\n\"v\" [ " +
                           binaryBlock('f', kFloats, values.data(), kFloats * 4) + "] ,\n}\n");
    } else {
      ASSERT_TRUE(text == first) << "array starting " << shift << " floats into the buffer";
    }
  }
}

// On a descriptor the small pieces of many calls reach the kernel together:
// nothing is written before a whole piece is collected, a flush or the end;
// a reader of a stream gets each top-level block as soon as it is closed.
TEST(SceneWriter, DescriptorGetsItsBytesInBigPieces) {
  char name[] = "/tmp/scene_writer_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file has no name from here on but lives as long as the descriptor is open, so nothing is
  // left behind if an ASSERT ends the test early.
  unlink(name);
  // The size the kernel knows. Bytes that still wait in the writer aren't counted, and this
  // difference is what the test measures.
  const auto onDisk = [fd] {
    struct stat st {};
    fstat(fd, &st);
    return static_cast<std::size_t>(st.st_size);
  };
  std::size_t expected = 0;
  {
    kelScene_api_file writer(fd, true);
    // 19 bytes per group, 19000 in all. None of them may reach the file before the flush, although
    // each group is a closed block at the top level.
    for (int i = 0; i < 1000; ++i) {
      writer.beginGroup("g", 1);
      n(writer);
      writer.endGroup();
    }
    expected = 1000 * std::string("\ngroup \"g\" {\nn 1\n}\n").size();
    EXPECT_EQ(onDisk(), 0u) << "small calls at the top level";
    writer.flush();
    EXPECT_EQ(onDisk(), expected);

    // Once a piece is collected, what fills the file up to a whole piece
    // goes out.
    const std::string line(1000, 'x');
    std::size_t raw = 0;
    // Adds lines of 1000 bytes until the file grows, so the loop stops at the first write the
    // writer makes by itself. `raw` counts what was handed over up to then.
    for (; onDisk() == expected; raw += line.size())
      writer.writeRaw(line.c_str());
    // The flush left 19000 bytes in the file, so the first write has to be shorter than what was
    // collected for the size to be a multiple of the piece again. The rest stays in the buffer.
    EXPECT_EQ(onDisk() % kelScene_api_file::kWritePiece, 0u);
    EXPECT_GE(raw, kelScene_api_file::kWritePiece);

    writer.flush();
    expected = onDisk();
    // From here on the end of a top-level block sends everything out without a flush call. The
    // inner group may not do so, as a reader would then get a root block that isn't complete.
    writer.flushAtTopLevelBlocks(true);
    writer.beginGroup("root", 1);
    writer.beginGroup("inner", 1);
    n(writer);
    writer.endGroup();
    EXPECT_EQ(onDisk(), expected) << "a block closed inside another";
    writer.endGroup();
    expected += std::string("\ngroup \"root\" {\n\ngroup \"inner\" {\nn 1\n}\n}\n").size();
    EXPECT_EQ(onDisk(), expected) << "a top-level block closed";
    // Not a block, so it still waits in the buffer when the writer goes out of scope. The check
    // after the brace shows that the destructor writes it out.
    writer.version(9);
  }
  EXPECT_EQ(onDisk(), expected + std::string("version 9\n\n").size()) << "the end";
  close(fd);
}

TEST(SceneWriter, NumericLocaleIsCForTheWritersLifetime) {
  // Needs this locale on the machine; without it the test stops here, as nothing below would show
  // a change and its undoing.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C.utf8"), nullptr);
  {
    MemoryOutput out;
    kelScene_api_file writer(out.file(), true);
    // setlocale with a null pointer only asks for the current name. The writer must have switched
    // to `C` in its constructor, before any number is written.
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    writer.progress("p", 0.5f);
    EXPECT_EQ(out.text(), "progress \"p\" 0.500\n\n");
  }
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C.utf8");
  // The locale belongs to the whole process. Put back to `C` so that later tests, which compare
  // with printf, start from the usual setting.
  std::setlocale(LC_NUMERIC, "C");
}

} // namespace

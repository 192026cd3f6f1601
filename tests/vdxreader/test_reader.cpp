// The .vdx reader on hand-written byte fixtures: every block, statement,
// attribute style and value form, in plain and indented layout.
#include "vdx_fixtures.h"
#include "vdx_print.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace kel::vdx;
using vdxtest::floatBlock;
using vdxtest::intBlock;

namespace {

// Parses small byte strings and compares the resulting tree, field by field, with what the bytes
// say. Most tests go through parsed, which records a failure and hands back an empty Node, or
// through only, which narrows that to the value of a single attribute. Tables of cases cover the
// block kinds, statements and scalar forms; larger scenes cover how these nest and how they are
// counted and searched. The last tests read the same bytes as a stream of visitor events and
// require the events that walking the parsed tree gives.
Node parsed(const std::string &bytes) {
  ParseResult result = parse(bytes);
  // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
  // function that returns a Node.
  EXPECT_TRUE(result.ok()) << "offset " << result.error.offset << ": " << result.error.message;
  return result.ok() ? std::move(*result.document) : Node{};
}

// The one attribute a fixture of one line puts on the document.
Value only(const std::string &line) {
  // The value is returned by copy and outlives this document. The test of nested shaders relies on
  // that, as it follows the shader pointers after the document is gone.
  Node doc = parsed(line);
  EXPECT_EQ(doc.attributes.size(), 1u) << line;
  return doc.attributes.empty() ? Value{} : doc.attributes.front().value;
}

TEST(VdxReader, FileHeaderBannerAndVersion) {
  Node doc = parsed(vdxtest::kHead);
  // Blank lines leave no node, so the banner comes to four comments, the print and the version.
  // ASSERT guards the indexing below.
  ASSERT_EQ(doc.children.size(), 6u);
  const std::vector<std::string> comments = {"---zentho:dal:7---", "---import:dal:1---",
                                             "---id:1---", " This is a Trevask scene file"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(doc.children[i].kind, Kind::Comment);
    // A comment's name is the text right after the two slashes, with a leading blank kept, as in
    // the fourth one.
    EXPECT_EQ(doc.children[i].name(), comments[i]);
  }
  EXPECT_EQ(doc.children[4].kind, Kind::Print);
  EXPECT_EQ(doc.children[4].name(), "Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)");
  EXPECT_EQ(doc.children[5].kind, Kind::Version);
  EXPECT_EQ(doc.children[5].numbers, std::vector<double>{9});
  // "version 9" is 9 bytes and two more follow it to the end of the banner, so the offset is that
  // of the keyword: size - 11.
  EXPECT_EQ(doc.children[5].offset, vdxtest::kHead.size() - 11);
}

TEST(VdxReader, EveryBlockKind) {
  struct Case {
    std::string text;
    Kind kind;
    std::vector<std::string> names;
    bool defined;
    bool modify;
  };
  // A missing name gives an empty list, while a name written as "" stays in it as an empty string.
  // Names in xX form are decoded, so xXc3a9 becomes the two bytes of a UTF-8 letter. The type of a
  // numbered shader runs up to " {" and may hold blanks, as "my type" does.
  const std::vector<Case> cases = {
      {"\ngroup \"g\" {\n}\n", Kind::Group, {"g"}, false, false},
      {"\n#define group \"g\" {\n}\n", Kind::Group, {"g"}, true, false},
      {"object \"o\" {\n}\n", Kind::Object, {"o"}, false, false},
      {"#define object \"o\" {\n}\n", Kind::Object, {"o"}, true, false},
      {"geometry \"triangles\" {\n}\n", Kind::Geometry, {"triangles"}, false, false},
      {"animation \"fbx_animation\" \"Cube\" {\n}\n",
       Kind::Animation,
       {"fbx_animation", "Cube"},
       false,
       false},
      {"load \"kelrtopt.so\" {\n}\n", Kind::Load, {"kelrtopt.so"}, false, false},
      {"\noptions {\n}\n", Kind::Options, {}, false, false},
      {"\ncamera \"c\" {\n}\n", Kind::Camera, {"c"}, false, false},
      {"\ncamera {\n}\n", Kind::Camera, {}, false, false},
      {"#modify \ncamera \"c\" {\n}\n", Kind::Camera, {"c"}, false, true},
      {"#modify \ncamera {\n}\n", Kind::Camera, {}, false, true},
      {"\nimage {\n}\n", Kind::Image, {}, false, false},
      {"output \"a\" \"\" xXc3a9 {\n}\n", Kind::Output, {"a", "", "\xc3\xa9"}, false, false},
      {"\nlight \"l\" {\n}\n", Kind::Light, {"l"}, false, false},
      {"\naccel \"bvh\" {\n}\n", Kind::Accel, {"bvh"}, false, false},
      {"#define matrix \"m\" {\n}\n", Kind::Matrix, {"m"}, true, false},
      {"material \"m\" {\n}\n", Kind::Material, {"m"}, false, false},
      {"\n#define material \"m\" {\n}\n", Kind::Material, {"m"}, true, false},
      {"#define shader \"s\" \"kel_advanced\" {\n}\n",
       Kind::Shader,
       {"s", "kel_advanced"},
       true,
       false},
      {"#define shader 3 kel_advanced {\n}\n", Kind::NumberedShader, {"kel_advanced"}, true, false},
      {"#define shader -2 my type {\n}\n", Kind::NumberedShader, {"my type"}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Node doc = parsed(c.text);
    // Neither the leading line feed nor the prefix may add a node of its own: "#modify" before a
    // camera becomes a flag on the camera block.
    ASSERT_EQ(doc.children.size(), 1u);
    const Node &block = doc.children.front();
    EXPECT_EQ(block.kind, c.kind);
    EXPECT_EQ(block.names, c.names);
    EXPECT_EQ(block.defined, c.defined);
    EXPECT_EQ(block.modify, c.modify);
    // The offset passes over leading line feeds but takes in the prefix: it is 1 for a #define
    // after one line feed, not the place of the word "group", and 0 for "#modify".
    EXPECT_EQ(block.offset, c.text.find_first_not_of('\n'));
    EXPECT_TRUE(block.children.empty());
  }
  // The number of a numbered shader goes to numbers, not to names, so it needs a check outside the
  // table.
  EXPECT_EQ(parsed("#define shader 3 kel_advanced {\n}\n").children.front().numbers,
            std::vector<double>{3});
}

TEST(VdxReader, SingleLineStatements) {
  struct Case {
    std::string text;
    Kind kind;
    std::vector<std::string> names;
    std::vector<double> numbers;
    std::string bytes;
  };
  // Row after row of a 4x4 matrix that turns the z axis round, so that a negative number stands
  // among the sixteen.
  const std::vector<double> mirror = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  // A material line without a brace is a use of the material, not a block. In #error text a quote
  // ends the text when a line feed follows it, so the quote before "two" and the bare line feed
  // both stay inside. Backslashes are kept as they stand. A blob line that starts with a blank has
  // an empty name, and its bytes may include zeros, hence the strings built with a length.
  const std::vector<Case> cases = {
      {"transform 1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1\n", Kind::Transform, {}, mirror, ""},
      {"set transform 1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1\n", Kind::SetTransform, {}, mirror, ""},
      {"scale 1 2.5 1e+20\n", Kind::Scale, {}, {1, 2.5, 1e20}, ""},
      {"rotate 0 -90 0\n", Kind::Rotate, {}, {0, -90, 0}, ""},
      {"translate 1 2 3\n", Kind::Translate, {}, {1, 2, 3}, ""},
      {"attribute \"source file\" \"source file\"\n",
       Kind::AttributeLine,
       {"source file", "source file"},
       {},
       ""},
      {"material \"Mat\"\n", Kind::UseMaterial, {"Mat"}, {}, ""},
      {"version 8\n\n", Kind::Version, {}, {8}, ""},
      {"progress \"Cube\" 0.250\n\n", Kind::Progress, {"Cube"}, {0.25}, ""},
      {"id 7\n", Kind::Id, {}, {7}, ""},
      {"flags 4294967295\n", Kind::Flags, {}, {4294967295.0}, ""},
      {"icon bX0aff\n", Kind::Icon, {}, {}, "\x0a\xff"},
      {"icon bX\n", Kind::Icon, {}, {}, ""},
      {"thumb bX00\n", Kind::Blob, {"thumb"}, {}, std::string(1, '\0')},
      {" bX00ff\n", Kind::Blob, {""}, {}, std::string("\x00\xff", 2)},
      {"\nrender\n", Kind::Render, {}, {}, ""},
      {"#print \"a \\ b\"\n", Kind::Print, {"a \\ b"}, {}, ""},
      {"#error \"line one\nline \"two\"\n", Kind::Error, {"line one\nline \"two"}, {}, ""},
      {"// assuming surface shader\n", Kind::Comment, {" assuming surface shader"}, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Node doc = parsed(c.text);
    ASSERT_EQ(doc.children.size(), 1u);
    const Node &node = doc.children.front();
    EXPECT_EQ(node.kind, c.kind);
    EXPECT_EQ(node.names, c.names);
    // Numbers are doubles, which hold 4294967295, the largest 32-bit flags value, exactly; a float
    // would round it.
    EXPECT_EQ(node.numbers, c.numbers);
    EXPECT_EQ(node.bytes, c.bytes);
    // A line such as "id 7" has the same shape as the plain attribute "meter_scale 100", so this
    // makes sure that a known keyword is not also taken as an attribute.
    EXPECT_TRUE(doc.attributes.empty());
  }
}

TEST(VdxReader, ScalarValuesInBothAttributeStyles) {
  struct Case {
    std::string line;
    std::string name;
    bool quoted;
    Value::Type type;
    std::vector<double> numbers;
    std::string text;
    bool flag;
  };
  using T = Value::Type;
  // The comma at the line end goes with the quoted style, and its absence with the plain one. That
  // decides how a name in xX form is read: "xX6869 3," is quoted, so the name is "hi", while "xXab
  // on" is plain and keeps its letters. A name with no value gives the type None, and "! 4" gives
  // a link by number instead of a plain number.
  const std::vector<Case> cases = {
      {"meter_scale 100\n", "meter_scale", false, T::Numbers, {100}, "", false},
      {"\"meter_scale\" 100,\n", "meter_scale", true, T::Numbers, {100}, "", false},
      {"\"diffuse\" 0.8 0.8 0.8,\n", "diffuse", true, T::Numbers, {0.8, 0.8, 0.8}, "", false},
      {"\"d\" 1.0000000000000000,\n", "d", true, T::Numbers, {1.0}, "", false},
      {"\"d\" -0.1000000000000000,\n", "d", true, T::Numbers, {-0.1}, "", false},
      {"\"up\" -1 1e-07 3.40282e+38,\n", "up", true, T::Numbers, {-1, 1e-7, 3.40282e38}, "", false},
      {"import_mode on\n", "import_mode", false, T::Bool, {}, "", true},
      {"\"ext\" off,\n", "ext", true, T::Bool, {}, "", false},
      {"projection \"orthographic\"\n", "projection", false, T::String, {}, "orthographic", false},
      {"\"folder\" \"\",\n", "folder", true, T::String, {}, "", false},
      {"\"texture\" xXc3a92e706e67,\n", "texture", true, T::String, {}, "\xc3\xa9.png", false},
      {"xX6869 3,\n", "hi", true, T::Numbers, {3}, "", false},
      {"xXab on\n", "xXab", false, T::Bool, {}, "", true}, // a bare name that looks hexadecimal
      {"nothing \n", "nothing", false, T::None, {}, "", false},
      {"\"nothing\" ,\n", "nothing", true, T::None, {}, "", false},
      {"surface 3\n", "surface", false, T::Numbers, {3}, "", false},
      {"\"bump\" ! 4,\n", "bump", true, T::NumberLink, {4}, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Node doc = parsed(c.line);
    ASSERT_EQ(doc.attributes.size(), 1u);
    const Attribute &a = doc.attributes.front();
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.quoted, c.quoted);
    EXPECT_EQ(a.value.type, c.type);
    // Compared without tolerance, so the reading must give the same double as the compiler does
    // for the literal: -0.1000000000000000 has to equal -0.1 to the last bit.
    EXPECT_EQ(a.value.numbers, c.numbers);
    EXPECT_EQ(a.value.text, c.text);
    EXPECT_EQ(a.value.flag, c.flag);
  }
}

TEST(VdxReader, InfinitiesAndNotANumber) {
  // %g and %16.16f of values outside the float range; %16.16f pads to 16.
  Value v = only("\"n\" inf -inf nan -nan,\n");
  ASSERT_EQ(v.numbers.size(), 4u);
  EXPECT_EQ(v.numbers[0], INFINITY);
  EXPECT_EQ(v.numbers[1], -INFINITY);
  // A NaN is unequal to itself, so comparing it with EXPECT_EQ would fail even on a right result.
  EXPECT_TRUE(std::isnan(v.numbers[2]));
  EXPECT_TRUE(std::isnan(v.numbers[3]));
  // The padding is a run of blanks between name and value, which must not be taken for empty
  // values.
  EXPECT_EQ(only("\"d\"              inf,\n").numbers, std::vector<double>{INFINITY});
}

TEST(VdxReader, TextArrays) {
  // Nine elements: the ninth is followed by its blank and a line feed.
  Value nine = only("\"i\" [ 0,1,2,3,4,5,6,7,8 \n] ,\n");
  // The line feed before the bracket does not open a tenth element, which the comparison of all
  // nine values below would show.
  EXPECT_TRUE(nine.isNumericArray());
  EXPECT_EQ(nine.width, 1u);
  EXPECT_EQ(*ints(nine), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  Value triples = only("\"v\" [ 1 2 3,4 5 6,7 8 9,1 1 1,2 2 2,3 3 3,4 4 4,5 5 5,6 6 6,\n"
                       "7 7 7 ] ,\n");
  // The width is how many numbers one element has, and numberCount counts the single numbers: ten
  // triples give 30. Index 27 is thus the first number of the tenth triple, the 7 after the line
  // feed.
  EXPECT_EQ(triples.width, 3u);
  EXPECT_EQ(triples.numberCount(), 30u);
  EXPECT_EQ(triples.numberAt(27), 7);

  Value floatsArray = only("ramp [ 0,0.5,1,-1 ] \n");
  // These four values are exact in single precision, so equality holds after the narrowing from
  // double.
  EXPECT_EQ(*floats(floatsArray), (std::vector<float>{0, 0.5f, 1, -1}));

  Value matrices = only("\"matrices\" [ 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ,\n"
                        "2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1 \n] ,\n");
  EXPECT_EQ(matrices.width, 16u);
  EXPECT_EQ(matrices.numberCount(), 32u);
  // With 16 numbers to a matrix, index 16 is the first number of the second one.
  EXPECT_EQ(matrices.numberAt(16), 2);

  Value strings = only("\"names\" [ \"a\",\n\"b\",\nxXc3a9 \n] ,\n");
  ASSERT_EQ(strings.elements.size(), 3u);
  EXPECT_EQ(strings.elements[0].text, "a");
  EXPECT_EQ(strings.elements[2].text, "\xc3\xa9");
  // An array of strings has no numeric reading and gives no value, unlike the empty array below,
  // which gives an empty list.
  EXPECT_FALSE(doubles(strings).has_value());

  Value empty = only("\"timestamps\" [ ] ,\n");
  // Nothing in "[ ]" tells its type; it counts as numeric, so callers asking for ints get a list
  // of length 0 and need no special case.
  EXPECT_TRUE(empty.isNumericArray());
  EXPECT_EQ(empty.numberCount(), 0u);
  EXPECT_EQ(ints(empty)->size(), 0u);
}

TEST(VdxReader, BinaryBlocksOfEachTag) {
  Value c = only("\"vertices\" [ " + floatBlock('c', {1, 2, 3, -4, 0.5f, 6}) + "] ,\n");
  EXPECT_EQ(c.binaryTag, 'c');
  // The tag 'c' means triples, so six floats have the width 3. The count in the block's header is
  // still that of single floats.
  EXPECT_EQ(c.width, 3u);
  EXPECT_EQ(*floats(c), (std::vector<float>{1, 2, 3, -4, 0.5f, 6}));

  Value f = only("uv [ " + floatBlock('f', {0.25f, 0.75f}) + "] \n");
  EXPECT_EQ(f.binaryTag, 'f');
  EXPECT_EQ(*floats(f), (std::vector<float>{0.25f, 0.75f}));

  Value r = only("\"d\" [ " + vdxtest::doubleBlock({0.1, -1e300}) + "] ,\n");
  EXPECT_EQ(r.binaryTag, 'r');
  // Neither value would survive a detour through float: 0.1 would lose digits and -1e300 is out of
  // its range.
  EXPECT_EQ(*doubles(r), (std::vector<double>{0.1, -1e300}));

  // Line feeds, quotes and braces inside the data are only data.
  Value i = only("\"triangles\" [ " + intBlock({10, 34, 125, -1, 0x0a0a0a0a}) + "] ,\n");
  EXPECT_EQ(i.binaryTag, 'i');
  // 10 is a line feed, 34 a quote and 125 a closing brace, and the last value is four line feeds
  // in a row. The reader must therefore step over the data by its count and not search it for an
  // end.
  EXPECT_EQ(*ints(i), (std::vector<std::int32_t>{10, 34, 125, -1, 0x0a0a0a0a}));

  Value empty = only("\"t\" [ " + intBlock({}) + "] ,\n");
  // A block with the count 0 still leaves its tag on the value.
  EXPECT_EQ(empty.binaryTag, 'i');
  EXPECT_EQ(empty.numberCount(), 0u);
}

TEST(VdxReader, ElementByElementArrays) {
  Value text = only("\"points\" [\n1 2 3, 4 5 6,\n7 8 9 ],\n");
  // What sets this form apart is the line feed right after the opening bracket. Elements of one
  // width are joined into a single flat list, so three triples read like an ordinary array of
  // width 3.
  EXPECT_TRUE(text.elementwise);
  EXPECT_EQ(text.width, 3u);
  EXPECT_EQ(*ints(text), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  Value binary = only("\"packed\" [\n" + floatBlock('c', {1, 2, 3}) + " ],\n");
  EXPECT_TRUE(binary.elementwise);
  // A lone binary block as the element is lifted to the array itself, with its tag, and can be
  // read like a block written directly.
  EXPECT_EQ(binary.binaryTag, 'c');
  EXPECT_EQ(*floats(binary), (std::vector<float>{1, 2, 3}));

  Value none = only("\"e\" [\n ],\n");
  EXPECT_TRUE(none.elementwise);
  EXPECT_EQ(none.numberCount(), 0u);

  // Elements of other kinds stay one value each; gathered numbers follow them.
  Value mixed = only("\"mixed\" [\n\"x\", on, 3, 1 2 3, [ 4,5 ] " + intBlock({7}) + " ],\n");
  // Six values in file order: the string, the flag, the number 3, the triple, the inner array and
  // the binary block. The numbers cannot be joined here, as that would lose their place among the
  // others.
  ASSERT_EQ(mixed.elements.size(), 6u);
  EXPECT_EQ(mixed.elements[0].type, Value::Type::String);
  EXPECT_EQ(mixed.elements[1].type, Value::Type::Bool);
  EXPECT_EQ(mixed.elements[2].numbers, std::vector<double>{3});
  EXPECT_EQ(mixed.elements[3].numbers, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(mixed.elements[4].numbers, (std::vector<double>{4, 5}));
  EXPECT_EQ(mixed.elements[5].binaryTag, 'i');

  // Numeric elements of different widths.
  Value widths = only("\"w\" [\n1, 2 3 ],\n");
  // Widths 1 and 2 cannot share one flat list, so both elements are kept, yet ints still strings
  // their numbers together in order.
  ASSERT_EQ(widths.elements.size(), 2u);
  EXPECT_EQ(*ints(widths), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(VdxReader, CapturedShadersLinksAndRoles) {
  Node doc = parsed(vdxtest::cubeScene());
  const Node *material = doc.findAll(Kind::Material).at(0);
  EXPECT_EQ(material->name(), "Mat");
  const Attribute *surface = material->attribute("surface");
  ASSERT_NE(surface, nullptr);
  EXPECT_FALSE(surface->quoted);
  // A shader captured as the value hangs below the attribute, not among the material's children;
  // value.shader points to its node.
  ASSERT_EQ(surface->value.type, Value::Type::Shader);
  const Node &advanced = *surface->value.shader;
  EXPECT_EQ(advanced.kind, Kind::CapturedShader);
  EXPECT_EQ(advanced.name(), "kel_advanced");
  ASSERT_EQ(advanced.attributes.size(), 2u);
  EXPECT_EQ(*advanced.floats("diffuse"), (std::vector<float>{0.8f, 0.8f, 0.8f}));
  const Value &link = advanced.attributes[1].value;
  // The "!" form has a type of its own, but its shader is reached through the same pointer as a
  // captured one.
  ASSERT_EQ(link.type, Value::Type::ShaderLink);
  EXPECT_EQ(link.shader->name(), "texture2_rgb");
  EXPECT_EQ(link.shader->attribute("texture")->value.text, "tex/a.png");

  // The camera's environment is a plain attribute whose name has a blank.
  Node rich = parsed(vdxtest::richScene());
  const Node *camera = rich.child(Kind::Camera, "Camera");
  ASSERT_NE(camera, nullptr);
  // The blank belongs to the name, so the lookup has to use the whole text "reflection map".
  const Attribute *environment = camera->attribute("reflection map");
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(environment->value.shader->name(), "kel_envmap");
  EXPECT_EQ(*environment->value.shader->ints("format"), std::vector<std::int32_t>{3});

  // Nested captures, and a shader placed as the value of a quoted attribute.
  Value nested = only("\"s\" \"outer\" {\n\"a\" ! \"inner\" {\n\"b\" \"deep\" {\n},\n},\n},\n");
  // The values are followed from "outer" through the link "inner" down to "deep", so both forms
  // must keep the attributes of what they contain.
  ASSERT_EQ(nested.type, Value::Type::Shader);
  const Node &inner = *nested.shader->attributes.at(0).value.shader;
  EXPECT_EQ(inner.name(), "inner");
  EXPECT_EQ(inner.attributes.at(0).value.shader->name(), "deep");
  // The outer shader and the one linked inside it both count, which shows that count goes down
  // through attribute values.
  EXPECT_EQ(count(parsed("\"s\" \"outer\" {\n\"a\" ! \"inner\" {\n},\n},\n")).shaders, 2u);
}

TEST(VdxReader, EveryConstructTogether) {
  Node doc = parsed(vdxtest::richScene());
  const Counts counts = count(doc);
  EXPECT_EQ(counts.groups, 2u);
  EXPECT_EQ(counts.objects, 2u);
  EXPECT_EQ(counts.geometries, 1u);
  EXPECT_EQ(counts.meshes, 0u);
  EXPECT_EQ(counts.materials, 1u);
  EXPECT_EQ(counts.shaders, 4u); // two defined, two captured
  EXPECT_EQ(counts.cameras, 2u);
  EXPECT_EQ(counts.animations, 1u);
  EXPECT_EQ(counts.lights, 1u);

  const Node *group = doc.child(Kind::Group, "\xc3\xa9");
  ASSERT_NE(group, nullptr);
  std::vector<Kind> kinds;
  for (const Node &child : group->children)
    kinds.push_back(child.kind);
  // Children keep the order of the file, and attributes are held apart from them, so "label" and
  // "nothing" leave no gap in this list. The index 5 used below is the Translate.
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::Id, Kind::Flags, Kind::SetTransform, Kind::Scale, Kind::Rotate,
                               Kind::Translate, Kind::UseMaterial, Kind::Object, Kind::Object}));
  EXPECT_EQ(group->attribute("label")->value.text, "l\nb");
  EXPECT_EQ(group->attribute("nothing")->value.type, Value::Type::None);
  // The third number of the translate line, its z, is written as an infinity.
  EXPECT_EQ(group->children[5].numbers[2], INFINITY);

  const Node *animation = doc.findAll(Kind::Animation).at(0);
  EXPECT_EQ(*animation->ints("timestamps"), (std::vector<std::int32_t>{0, 33, 66}));
  EXPECT_EQ(animation->doubles("matrices")->size(), 32u);

  const Node *numbered = doc.child(Kind::NumberedShader);
  EXPECT_EQ(numbered->attribute("bump")->value.type, Value::Type::NumberLink);
  const Node *shared = doc.child(Kind::Material, "Shared");
  EXPECT_TRUE(shared->defined);
  EXPECT_EQ(shared->children.at(0).kind, Kind::Comment);
  // The surface is a shader number here, so it reads as an ordinary number and value.shader plays
  // no part.
  EXPECT_EQ(*shared->ints("surface"), std::vector<std::int32_t>{1});

  // The dangling #modify and the attribute after it, at the end.
  const Node &modify = doc.children[doc.children.size() - 2];
  // Render is the last child and the modify the one before it. The "fov" line between them is an
  // attribute of the document, so it does not count among the children.
  EXPECT_EQ(modify.kind, Kind::Modify);
  EXPECT_EQ(doc.attribute("fov")->value.numbers, std::vector<double>{30});
  EXPECT_EQ(doc.children.back().kind, Kind::Render);
  EXPECT_EQ(doc.child(Kind::Icon)->bytes, "\x89PNG");
  // The length is given because the first byte is zero and a plain literal would end there.
  EXPECT_EQ(doc.child(Kind::Blob, "thumb")->bytes, std::string("\x00\xff", 2));

  // findAll walks captured shaders too, in file order.
  std::vector<std::string> shaders;
  for (const Node *shader : doc.findAll(Kind::CapturedShader))
    shaders.push_back(std::string(shader->name()));
  // Both captured shaders have the same name, and findAll must give both, not one for each name.
  // The two defined ones are of another kind and stay out.
  EXPECT_EQ(shaders, (std::vector<std::string>{"kel_envmap", "kel_envmap"}));
}

TEST(VdxReader, CubeCounts) {
  Node doc = parsed(vdxtest::cubeScene());
  const Counts counts = count(doc);
  EXPECT_EQ(counts.groups, 2u);
  EXPECT_EQ(counts.objects, 1u);
  EXPECT_EQ(counts.meshes, 1u);
  EXPECT_EQ(counts.vertices, 8u);
  EXPECT_EQ(counts.triangles, 12u);
  EXPECT_EQ(counts.materials, 1u);
  // The two are "kel_advanced", the surface of the material, and "texture2_rgb", which it links
  // to.
  EXPECT_EQ(counts.shaders, 2u);
  const Node *geometry = doc.findAll(Kind::Geometry).at(0);
  // Eight vertices of three floats make the 24; index 3 is the x of the second vertex.
  EXPECT_EQ(geometry->floats("vertices")->size(), 24u);
  EXPECT_EQ(geometry->floats("vertices")->at(3), 100.0f);
  // An attribute that is absent gives no value, which is how a caller tells it from an empty
  // array.
  EXPECT_FALSE(geometry->floats("normals").has_value());
}

TEST(VdxReader, IndentedLayout) {
  // Indentation puts level blanks before every indented piece, also where a
  // piece does not start a line ("#define", "group"), before line ends and
  // on the empty lines.
  const std::string text = " \n #define  group \"g\" {\n"
                           "  flags 2\n"
                           "  version 9\n  \n"
                           "  object \"o\" {\n"
                           "   geometry \"triangles\" {\n"
                           "    \"v\" [ 1,2,3,4,5,6,7,8,9,\n    10 ] ,\n"
                           "    \"e\" [\n     1, 2,\n     3 ],\n"
                           "    \"m\" [    1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n] ,\n"
                           "   }\n"
                           "   material \"m\" {\n"
                           "    surface   \"kel_advanced\" {\n"
                           "     \"diffuse\" ! \"t\" {\n"
                           "      \"texture\" \"a.png\",\n"
                           "     }    ,\n"
                           "    }   \n"
                           "   }\n"
                           "  }\n"
                           " }\n";
  Node doc = parsed(text);
  const Node *group = doc.child(Kind::Group, "g");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->defined);
  const Node *geometry = group->child(Kind::Object)->child(Kind::Geometry);
  // Nine numbers stand on the first line and the tenth after the indentation of the next, so the
  // blanks there must not start a new element.
  EXPECT_EQ(geometry->ints("v")->size(), 10u);
  // The line feed after the bracket still marks the element by element form when blanks follow it.
  EXPECT_EQ(*geometry->ints("e"), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(geometry->attribute("m")->value.width, 16u);
  const Node *material = group->child(Kind::Object)->child(Kind::Material);
  // The path is the surface's shader, its first attribute "diffuse" and the shader linked there,
  // whose closing brace has blanks before its comma.
  EXPECT_EQ(material->attribute("surface")->value.shader->attributes.at(0).value.shader->name(),
            "t");
}

TEST(VdxReader, EmptyInputIsAnEmptyScene) {
  Node doc = parsed("");
  EXPECT_TRUE(doc.children.empty());
  EXPECT_TRUE(doc.attributes.empty());
  // A line holding nothing but blanks leaves no node either.
  EXPECT_EQ(parsed("\n\n  \n").children.size(), 0u);
}

TEST(VdxReader, DeepButAllowedNesting) {
  // The deepest nesting the reader takes, for each way of nesting; the tree
  // is then counted, searched and printed, all of which recurse as well.
  struct Case {
    const char *label;
    std::string open;
    std::string middle;
    std::string close;
  };
  // The closings differ by style: a plain attribute's shader ends with a brace and a line feed, a
  // quoted one's with a brace and a comma. The middle is filled for arrays alone, so that there is
  // one number to find at the bottom.
  const std::vector<Case> cases = {
      {"groups", "group \"g\" {\n", "", "}\n"},
      {"definitions", "#define group \"g\" {\n", "", "}\n"},
      {"captured shaders", "a \"t\" {\n", "", "}\n"},
      {"linked shaders", "\"a\" ! \"t\" {\n", "", "},\n"},
      {"arrays", "[ ", "1", " ] "},
  };
  // With a limit of 1000 this gives 999 nested levels, and one more has to be refused.
  const int depth = kMaxDepth - 1; // the document itself is one level
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const bool isArray = c.open == "[ ";
    // Builds the openings, the middle and as many closings. An array is a value, so it needs the
    // name in front and the comma at the end: two levels give "a" [ [ 1 ] ] and a comma.
    auto nested = [&](int levels) {
      std::string text = isArray ? "\"a\" " : "";
      for (int i = 0; i < levels; ++i)
        text += c.open;
      text += c.middle;
      for (int i = 0; i < levels; ++i)
        text += c.close;
      return isArray ? text + ",\n" : text;
    };
    ParseResult result = parse(nested(depth));
    ASSERT_TRUE(result.ok()) << result.error.message;
    const Counts counts = count(*result.document);
    // In the four block cases a level is either a group or a shader, so their sum is the depth;
    // arrays add to neither count.
    EXPECT_EQ(counts.groups + counts.shaders, isArray ? 0u : static_cast<std::size_t>(depth));
    EXPECT_EQ(result.document->findAll(Kind::Group).size(), counts.groups);
    if (isArray) {
      // The number lies below 999 brackets, so doubles has to go through all of them to return it.
      EXPECT_EQ(*doubles(result.document->attributes.at(0).value), std::vector<double>{1});
    }
    std::ostringstream printed;
    printTree(printed, *result.document);
    // A loose bound: it shows that the printer went on down the tree, without tying the test to
    // its layout.
    EXPECT_GT(printed.str().size(), static_cast<std::size_t>(depth));

    const ParseResult deeper = parse(nested(depth + 1));
    ASSERT_FALSE(deeper.ok());
    EXPECT_NE(deeper.error.message.find("nesting deeper than 1000 levels"), std::string::npos);
  }
}

// What a reading meets, one line per event.
class Trace : public Visitor {
public:
  // Events are appended to one string, so two readings can be compared as text and a fresh Trace
  // is needed for each.
  void open(const Node &block) override {
    out += "open " + std::string(kindName(block.kind)) + names(block) + "\n";
  }
  void close(const Node &block) override {
    out += "close " + std::string(kindName(block.kind)) + "\n";
  }
  void statement(const Node &line) override {
    out += std::string(kindName(line.kind)) + names(line) + "\n";
  }
  void attribute(const Attribute &attribute) override {
    // The mark tells that the shader's own block is to follow as open and close.
    out += "attribute " + attribute.name + (attribute.value.shader ? " (shader)" : "") + "\n";
  }
  void beginArray(const Attribute &attribute) override {
    // The mark "(held)" would show an array that arrives with its elements already stored. The
    // expected text below has none, since they come singly through element.
    out += "array " + attribute.name + (attribute.value.elements.empty() ? "" : " (held)") + "\n";
  }
  void element(const Value &element) override {
    // Just strings show their text, so the number 1 in the test below appears as a bare "element".
    out += "element" + (element.type == Value::Type::String ? " " + element.text : "") + "\n";
  }
  void endArray(const Attribute &attribute) override { out += "end " + attribute.name + "\n"; }
  std::string out;

private:
  // A blank goes before each name, so a block without names adds nothing to its line. The local
  // string hides the member of the same name, which a static function could not use anyway.
  static std::string names(const Node &node) {
    std::string out;
    for (const std::string &name : node.names)
      out += " " + name;
    return out;
  }
};

// Blocks come around their content; a shader that is an attribute's whole
// value comes as a block right after its attribute, an array of elements
// element by element.
TEST(VdxReading, MeetsBlocksAroundTheirContentInFileOrder) {
  const std::string scene = "version 9\n"
                            "group \"g\" {\n"
                            "\"a\" 1,\n"
                            "object \"o\" {\n"
                            "}\n"
                            "\"b\" \"kel_advanced\" {\n"
                            "\"c\" on,\n"
                            "},\n"
                            "material \"m\"\n"
                            "\"n\" [1, 2],\n"
                            "\"s\" [1, \"x\", \"y\"],\n"
                            "}\n";
  Trace read;
  // A reading returns its error, so an empty optional means success.
  EXPECT_FALSE(kel::vdx::read(scene, read).has_value());
  // The array "n" holds plain numbers and arrives as one attribute event, while the mixed array
  // "s" is opened, given element by element and ended. The shader of "b" opens after its attribute
  // event, and the group closes last.
  EXPECT_EQ(read.out, "version\n"
                      "open group g\n"
                      "attribute a\n"
                      "open object o\n"
                      "close object\n"
                      "attribute b (shader)\n"
                      "open captured shader kel_advanced\n"
                      "attribute c\n"
                      "close captured shader\n"
                      "material use m\n"
                      "attribute n\n"
                      "array s\n"
                      "element\n"
                      "element x\n"
                      "element y\n"
                      "end s\n"
                      "close group\n");
  // The tree, walked, gives the same events; so do the larger scenes.
  // A bare name that looks like the hexadecimal form is known as bare only at
  // its line end, after its shader.
  const std::string hexLike = "xX62 \"kel\" {\n\"c\" 1,\n}\n";
  // For hexLike both ways must report the name as "xX62": the line ends without a comma, so it is
  // plain and is not decoded to "b".
  for (const std::string &bytes : {scene, hexLike, vdxtest::cubeScene(), vdxtest::richScene()}) {
    Trace walked;
    // The parsed document is a temporary that lives until the walk returns, and Trace keeps text,
    // not pointers into it.
    walk(parsed(bytes), walked);
    Trace again;
    EXPECT_FALSE(kel::vdx::read(bytes, again).has_value());
    EXPECT_EQ(again.out, walked.out);
  }
}

// A visitor may take the binary blocks where they lie in the input: each
// one's data place comes before the attribute or element holding it, whose
// raw bytes stay empty (also in a shader handed over as a block); the
// positions bound each block's content.
TEST(VdxReading, BinaryBlocksInPlaceAndPositions) {
  const std::string scene = "group \"g\" {\n"
                            "\"v\" [ " +
                            vdxtest::floatBlock('c', {1, 2, 3}) +
                            "] ,\n"
                            "\"l\" [\n" +
                            vdxtest::intBlock({4, 5}) +
                            " ],\n"
                            "\"s\" \"t\" {\n"
                            "\"w\" [ " +
                            vdxtest::intBlock({6}) +
                            "] ,\n"
                            "},\n"
                            "}\n";
  struct InPlace : Trace {
    // Answering true turns on the binaryData events; the raw sizes printed in attribute then show
    // that the bytes were not copied as well.
    bool readsBinaryInPlace() const override { return true; }
    void binaryData(std::size_t offset, std::size_t size, char tag) override {
      out += "data " + std::to_string(offset) + " " + std::to_string(size) + " " + tag + "\n";
    }
    void attribute(const Attribute &a) override {
      out += "attribute " + a.name + " raw " + std::to_string(a.value.raw.size()) + "\n";
    }
    // The first position follows the open event and is the first byte of the content, 12 after the
    // group's line. The second comes before the close event and lies past the closing brace and
    // its line feed, here the size of the scene. The captured shader gets no positions.
    void position(std::size_t offset) override { out += "at " + std::to_string(offset) + "\n"; }
  } visitor;
  ASSERT_FALSE(read(scene, visitor));
  // A block's header starts with the byte 1 and is 8 bytes long, so the data begins 8 after it.
  // The next search starts in the data just found, which works because 1, 2, 3 as floats and 4, 5
  // as ints contain no byte 1. An int such as 1 in the second block would be mistaken for the next
  // header.
  const std::size_t v = scene.find('\x01') + 8;
  const std::size_t l = scene.find('\x01', v) + 8;
  const std::size_t w = scene.find('\x01', l) + 8;
  // The sizes are in bytes: three floats make 12, two ints 8 and one int 4.
  EXPECT_EQ(visitor.out, "open group g\n"
                         "at 12\n"
                         "data " +
                             std::to_string(v) +
                             " 12 c\n"
                             "attribute v raw 0\n"
                             "data " +
                             std::to_string(l) +
                             " 8 i\n"
                             "attribute l raw 0\n"
                             "attribute s raw 0\n"
                             "open captured shader t\n"
                             "data " +
                             std::to_string(w) +
                             " 4 i\n"
                             "attribute w raw 0\n"
                             "close captured shader\n"
                             "at " +
                             std::to_string(scene.size()) +
                             "\n"
                             "close group\n");
}

TEST(VdxReading, HoldsNoItemsBeyondTheOneAtHand) {
  // Two million four-byte attribute lines are more items than the tree may
  // keep for their size; the reading takes them.
  const std::size_t n = 2200000;
  std::string text;
  // The text is 8800000 bytes; reserving them spares the loop from growing the string again and
  // again.
  text.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i)
    text += "a 1\n";
  // The refusal by the tree is checked first; without it the reading below would prove nothing
  // about the limit.
  EXPECT_FALSE(parse(text).ok());
  // Counts the attributes and stores nothing, so that the visitor's own memory does not grow with
  // the input. The hooks for positions and binary data have defaults and can be left out, as Trace
  // does.
  struct Lines : Visitor {
    void open(const Node &) override {}
    void close(const Node &) override {}
    void statement(const Node &) override {}
    void attribute(const Attribute &) override { ++attributes; }
    void beginArray(const Attribute &) override {}
    void element(const Value &) override {}
    void endArray(const Attribute &) override {}
    std::size_t attributes = 0;
  } lines;
  EXPECT_FALSE(kel::vdx::read(text, lines).has_value());
  // One event for each line shows that the reading went to the end and did not stop quietly at the
  // tree's limit.
  EXPECT_EQ(lines.attributes, n);
}

} // namespace

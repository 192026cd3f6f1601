// The JSON document format: what it loads, and what it refuses.
#include "memhost_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace memhost;
namespace ids = hostapi;

namespace {

// Parses the text as if it came from a source called doc.json, so expected messages start with
// that name. The empty braces pass default options. The result owns the document: references taken
// out of it hold only while the LoadResult lives.
LoadResult load(const std::string &text) {
  return loadDocumentString(text, {}, "doc.json");
}

// Every kind of node and value the translators read.
const char *kRichDocument = R"({
  "version": 1,
  "name": "rich.c4d",
  "folder": "/scenes/rich",
  "time": [1, 30],
  "start_time": 0.5,
  "layers": [{ "name": "L", "params": { "visible_a": true, "visible_b": 0, "color": [0, 1, 0] } }],
  "materials": [
    {
      "type": "standard", "name": "Brick",
      "channels": { "color": true, "specular": true, "12": true },
      "params": { "color": [0.8, 0.3, 0.2], "brightness": 1, "color_shader": "/materials/0/shaders/1",
                  "specular_color": [0.2, 0.2, 0.2], "5000": { "float": 2 } },
      "data": { "65": [0.1, 0.2, 0.3] },
      "shaders": [
        { "type": "bitmap", "params": { "file": "tex/brick.png" } },
        { "type": "color", "params": { "color": [1, 1, 0] },
          "children": [{ "type": "gradient_alt", "params": { "gradient": [[1, 0, 0], { "color": [0, 0, 1], "position": 1 }] } }] }
      ]
    },
    { "type": "hair", "name": "Fur", "params": { "root_radius": 2, "tip_radius": 1, "color_gradient": [[0.5, 0.5, 0.5]] } }
  ],
  "objects": [
    {
      "type": "null", "name": "Root", "guid": 77, "layer": 0, "state_bits": 512,
      "matrix": { "offset": [1, 2, 3] },
      "tags": [{ "type": "texture", "name": "Tex", "material": "/materials/0", "matrix": [0,0,0, 2,0,0, 0,2,0, 0,0,2],
                 "params": { "tiles_u": 2, "projection": 2, "selection": "Top", "wrap": 0 } }],
      "children": [
        {
          "type": "polygon", "name": "Mesh",
          "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
          "polygons": [[0, 1, 2, 3], [0, 1, 2]],
          "normals": [[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1]],
          "tags": [
            { "type": "uvw", "uvw": [[[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 0, 0.5], [1, 0], [1, 1]]] },
            { "type": "selection", "name": "Top", "ranges": [[1, 1], [0, 7]] },
            { "type": "normal" },
            { "type": "hair_material", "name": "FurTag", "material": "Fur" }
          ],
          "cache": { "type": "polygon", "name": "Generated", "deform_cache": { "type": "polygon", "name": "Deformed" } }
        },
        { "type": "camera", "name": "Cam", "params": { "fov": 1 }, "abs_position": [0, 0, -5],
          "rotation_order": 2,
          "tracks": [
            { "name": "P.x", "desc": ["position", "x"], "keys": [[0, 0], { "time": [30, 30], "value": 10 }] },
            { "desc": [903, 1001], "curve": false, "params": { "enabled": 0 } },
            { "desc": ["rotation", "z", 7] }
          ] },
        { "type": "hair", "name": "Hair",
          "hair": { "segments": 1, "guides": [{ "root": [0.25, 0.5], "points": [[0, 0, 0], [0, 1, 0]] }] } },
        { "type": "light", "name": "Lamp", "params": { "light_type": 8, "area_size_x": 200, "brightness": 0.5,
                                                       "901": 1, "4242": "text", "4243": [1, 2, 3], "4244": null } }
      ]
    }
  ],
  "selection": ["Mesh", "/objects/0/children/0/cache"]
})";

} // namespace

// Loads the one rich document, then walks it in the order of its lists: document values, layer,
// materials, object tree, selection. Nodes are picked by index, so adding or moving an entry in
// kRichDocument shifts what the checks below look at. The ASSERT lines stand where the next lines
// would dereference or index something that did not load.
TEST(MemHostJson, RichDocumentLoadsEverything) {
  LoadResult r = load(kRichDocument);
  ASSERT_TRUE(r) << r.error;
  const MemDocument &doc = *r.document;
  EXPECT_EQ(doc.fileName(), "rich.c4d");
  EXPECT_EQ(doc.getFolder().path(), "/scenes/rich");
  // A time is either an array [numerator, denominator] or plain seconds: "time" is [1, 30], a
  // thirtieth of a second, while "start_time" is given as 0.5.
  EXPECT_EQ(doc.getTime().get(), 1.0 / 30.0);
  EXPECT_EQ(doc.getMinTime().get(), 0.5);

  // Layer and materials.
  const MemLayer &layer = *doc.layers()[0];
  // Starts at -1 so that a getter which reports success without writing a value fails the
  // comparison after it.
  std::int32_t i = -1;
  EXPECT_TRUE(layer.getInt(ids::kLayerVisibleA, i));
  EXPECT_EQ(i, 1);
  const MemMaterial &brick = *doc.materials()[0];
  // The document turns on "color", "specular" and "12": names and plain numbers land in one index
  // space, here 0, 8 and 12. An index that is not listed, such as 1, reads as off.
  EXPECT_TRUE(brick.channelEnabled(0));
  EXPECT_TRUE(brick.channelEnabled(8));
  EXPECT_TRUE(brick.channelEnabled(12));
  EXPECT_FALSE(brick.channelEnabled(1));
  Vector v;
  // Values under "data" are read through dataVector, apart from the values under "params", which
  // the getters by type return.
  EXPECT_TRUE(brick.dataVector(65, v));
  EXPECT_EQ(v, (Vector{0.1, 0.2, 0.3}));
  double f = 0;
  // The document writes this value as {"float": 2}. The wrapper names the kind for a bare numeric
  // id, so the integer 2 is read back as a float.
  EXPECT_TRUE(brick.getFloat(5000, f));
  EXPECT_EQ(f, 2.0);
  hostapi::Node *link = nullptr;
  // "color_shader" is a JSON pointer to /materials/0/shaders/1, a node that stands later in the
  // text than the parameter. The link has to be resolved to that very node, so the next check
  // compares addresses, not contents.
  ASSERT_TRUE(brick.getLink(8000, &doc, link));
  ASSERT_EQ(link, brick.shaders()[1]);
  EXPECT_EQ(link->getType(), ids::kShaderColor);
  // The shader's "children" hang below it in the node tree; down() reaches the first of them.
  hostapi::Node *gradientShader = link->down();
  ASSERT_NE(gradientShader, nullptr);
  EXPECT_EQ(gradientShader->getType(), ids::kShaderGradientAlt);
  const hostapi::Gradient *g = nullptr;
  ASSERT_TRUE(gradientShader->getGradient(10001, g));
  // One knot is given as a bare colour and the other as an object with a colour and a position.
  // Both forms count as knots and keep their order, so knot 1 is the blue one.
  EXPECT_EQ(g->knotCount(), 2);
  EXPECT_EQ(g->knotColor(1), (Vector{0, 0, 1}));
  hostapi::Filename file;
  EXPECT_TRUE(brick.firstShader()->getFilename(1000, file));
  // The relative path comes back as it was written; it is not joined to the document's folder,
  // /scenes/rich.
  EXPECT_EQ(file.path(), "tex/brick.png");
  const MemMaterial &fur = *doc.materials()[1];
  EXPECT_EQ(fur.getType(), ids::kMaterialHair);
  EXPECT_TRUE(fur.getGradient(3139, g));

  // The tree.
  const MemObject &root = *doc.objects()[0];
  // An explicit "guid" is kept as given, instead of the number the node would get by creation
  // order.
  EXPECT_EQ(root.guid(), 77u);
  EXPECT_EQ(root.layer(), &layer);
  // The document gives the bits as the decimal 512, which is 0x200.
  EXPECT_EQ(root.stateBits(), 0x200u);
  // Here "matrix" is an object that holds only an offset; the texture tag below uses the other
  // form, a flat array of 12 numbers.
  EXPECT_EQ(root.getMl().off, (Vector{1, 2, 3}));
  const MemTag &tex = *root.tags()[0];
  EXPECT_EQ(tex.material(), &brick);
  // The 12 numbers are taken in groups of three. The third group, numbers 7 to 9, is 0, 2, 0 and
  // becomes v2.
  EXPECT_EQ(tex.textureMatrix().v2, (Vector{0, 2, 0}));
  hostapi::String s;
  EXPECT_TRUE(tex.getString(1006, s));
  EXPECT_EQ(s.bytes(), "Top");
  EXPECT_TRUE(tex.getFloat(1002, f)) << "an integer given for a float parameter";
  EXPECT_EQ(f, 2.0);
  // "tiles_u" and "projection" are both written as 2 in the document; which getter answers depends
  // on the parameter, not on how the number looks.
  EXPECT_TRUE(tex.getInt(1004, i));
  EXPECT_EQ(i, 2);

  const MemObject &mesh = *root.children()[0];
  // Has to hold before polygon 1 is indexed on the next line.
  ASSERT_EQ(mesh.polygonCount(), 2);
  EXPECT_EQ(mesh.polygons()[1].d, 2) << "a triangle repeats its third corner";
  // Normals come four to a polygon, triangles included: the quadrangle and the triangle together
  // need the 8 the document lists. With another count the load would be refused.
  ASSERT_NE(mesh.createCornerNormals(), nullptr);
  UVWCorners corners;
  // Reads the corners of polygon 1, the triangle, given as [0, 0, 0.5], [1, 0], [1, 1]. The
  // optional third coordinate of the first corner arrives as z, and with no fourth corner given, d
  // repeats c as it does for polygon indices.
  mesh.tags()[0]->getUVW(1, corners);
  EXPECT_EQ(corners.a.z, 0.5);
  EXPECT_EQ(corners.d, corners.c);
  // The ranges start at 1 and then at 0; they are accepted in that order and stay two segments.
  EXPECT_EQ(mesh.tags()[1]->selection()->segmentCount(), 2);
  // This tag names its material "Fur" instead of pointing at it, and the result is an ordinary
  // link parameter. The variable now holds a real node, which the null link check on the lamp
  // relies on.
  EXPECT_TRUE(mesh.tags()[3]->getLink(1000, &doc, link));
  EXPECT_EQ(link, &fur);
  // A cache may have a deform cache of its own; each step of the chain is checked before the next
  // one follows it.
  ASSERT_NE(mesh.cache(), nullptr);
  ASSERT_NE(mesh.cache()->deformCache(), nullptr);
  EXPECT_EQ(mesh.cache()->deformCache()->getName().bytes(), "Deformed");

  const MemObject &cam = *root.children()[1];
  EXPECT_TRUE(cam.getFloat(ids::kCameraFov, f));
  EXPECT_EQ(f, 1.0);
  EXPECT_EQ(cam.rotationOrder(), 2);
  EXPECT_EQ(cam.getAbsPos(), (Vector{0, 0, -5}));
  // The three tracks cover the ways to write "desc": names, plain numbers, and names mixed with a
  // number.
  ASSERT_EQ(cam.tracks().size(), 3u);
  const MemTrack &px = *cam.tracks()[0];
  EXPECT_EQ(px.getName().bytes(), "P.x");
  // One key is the pair [0, 0], the other an object with the time [30, 30], which is 1 second, and
  // the value 10.
  EXPECT_EQ(px.curve()->keyCount(), 2);
  // Halfway between 0 at 0 s and 10 at 1 s, linear interpolation gives 0 + 10 * 0.5 = 5.
  EXPECT_EQ(px.getValue(&doc, Time(0.5)), 5.0);
  // "curve": false makes a track with no curve at all, which differs from a curve without keys, so
  // callers have to expect null here.
  EXPECT_EQ(cam.tracks()[1]->curve(), nullptr);
  EXPECT_TRUE(cam.tracks()[1]->getInt(ids::kTrackEnabled, i));
  EXPECT_EQ(i, 0);
  // ["rotation", "z", 7] has three levels, and the number stands as the third next to the two
  // names.
  EXPECT_EQ(cam.tracks()[2]->descIdDepth(), 3);

  const MemHairGuides *guides = root.children()[2]->hairGuides();
  ASSERT_NE(guides, nullptr);
  // One segment means two points for each guide, as the document gives; a guide with another
  // number of points is refused.
  EXPECT_EQ(guides->count(), 1);
  EXPECT_EQ(guides->segmentCount(), 1);
  // The root is given with two numbers, [0.25, 0.5]; the third coordinate is filled with 0.
  EXPECT_EQ(guides->rootCoordinate(0), (Vector{0.25, 0.5, 0}));

  const MemObject &lamp = *root.children()[3];
  EXPECT_TRUE(lamp.getFloat(100010, f));
  EXPECT_EQ(f, 200.0);
  // The document sets this by the number 901 and not by a name; a numeric key reaches the same
  // parameter as the named constant.
  EXPECT_TRUE(lamp.getInt(ids::kObjEditorVisibility, i));
  EXPECT_EQ(i, 1);
  // Ids without a known name take their kind from the JSON value: text becomes a string, an array
  // of three numbers a vector, and null an empty link.
  EXPECT_TRUE(lamp.getString(4242, s));
  EXPECT_TRUE(lamp.getVector(4243, v));
  EXPECT_TRUE(lamp.getLink(4244, &doc, link));
  // The variable still held the hair material from the earlier check, so null here shows that
  // getLink succeeded and also wrote the empty link.
  EXPECT_EQ(link, nullptr);

  ASSERT_EQ(doc.getSelection().size(), 2u);
  // The selection keeps the order of the list and takes both forms: "Mesh" is found by name, the
  // cache by its JSON pointer.
  EXPECT_EQ(doc.getSelection()[0], &mesh);
  EXPECT_EQ(doc.getSelection()[1], mesh.cache());
}

// Each case is one document with the exact message it must give. Two forms appear: problems in the
// text itself carry line and column counted from 1, as in doc.json:3:24, while problems in the
// content carry a JSON pointer, as in doc.json: /objects/0/type.
TEST(MemHostJson, BadDocumentsAreRefusedNamingThePlace) {
  struct Case {
    // A view made from a plain literal ends at the first NUL, so the case with a NUL byte passes
    // its length, 11, explicitly: 4 bytes up to and including the NUL, then the 7 of "garbage".
    std::string_view json; // may hold NUL bytes
    const char *error;
  };
  // Some numbers in the messages are derived. The triangle [0, 0, 1] is reported as 0, 0, 1, 1
  // because its third corner is repeated before the range check. One polygon needs 4 normals
  // whatever its corner count, and a guide of 2 segments needs 2 + 1 = 3 points.
  const Case cases[] = {
      // Syntax, with line and column.
      {"{\n  \"objects\": [\n    {\"type\": \"polygon\",}\n  ]\n}",
       "doc.json:3:24: syntax error: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"", "doc.json:1:1: syntax error: syntax error while parsing value - unexpected end of "
           "input; expected '[', '{', or a literal"},
      {"[1, 2", "doc.json:1:6: syntax error: syntax error while parsing array - unexpected end of "
                "input; expected ']'"},
      // Nothing but white space after the document.
      {std::string_view("{}\n\0garbage", 11),
       "doc.json:2:1: syntax error: a NUL byte after the end of the document; "
       "nothing but white space may follow it"},
      {"{} {}", "doc.json:1:4: syntax error: syntax error while parsing value - unexpected '{'; "
                "expected end of input"},
      // Shape and keys.
      {"[]", "doc.json: /: expected an object, found an array of 0 elements"},
      {R"({"objects": [{"type": "polygon", "colour": 1}]})",
       "doc.json: /objects/0/colour: unknown key \"colour\" (allowed here: type, name, guid, "
       "position, rotation, scale, rotation_order, matrix, abs_position, abs_rotation, abs_scale, "
       "state_bits, layer, params, points, polygons, normals, hair, tags, tracks, children, cache, "
       "deform_cache, point_samples)"},
      {R"({"objects": [{"type": "polygon", "name": "a", "name": "b"}]})",
       "doc.json: /objects/0/name: duplicate key \"name\""},
      {R"({"objects": [{"name": "a"}]})",
       "doc.json: /objects/0: the object type is missing (key \"type\")"},
      {R"({"objects": [{"type": "cube"}]})",
       "doc.json: /objects/0/type: unknown object type \"cube\" (use a number or one of: polygon, "
       "light, camera, hair, null)"},
      {R"({"objects": [{"type": "null", "tags": [{"type": "texture", "uvw": []}]}]})",
       "doc.json: /objects/0/tags/0/uvw: unknown key \"uvw\" (allowed here: type, name, guid, "
       "params, material, matrix)"},
      {R"({"version": 2})", "doc.json: /version: the integer 2 is out of range (1 to 1)"},
      // Value types and ranges.
      {R"({"objects": [{"type": "null", "position": [1, 2]}]})",
       "doc.json: /objects/0/position: expected an array of 3 numbers, found an array of 2 "
       "elements"},
      {R"({"objects": [{"type": "null", "position": [1, "2", 3]}]})",
       "doc.json: /objects/0/position/1: expected a number, found a string"},
      {R"({"objects": [{"type": "null", "params": {"editor_visibility": 1.5}}]})",
       "doc.json: /objects/0/params/editor_visibility: expected an integer, found a "
       "floating-point number"},
      {R"({"objects": [{"type": "null", "params": {"901": "on"}}]})",
       "doc.json: /objects/0/params/901: expected an integer, found a string"},
      {R"({"objects": [{"type": "null", "params": {"fov": 1}}]})",
       "doc.json: /objects/0/params/fov: unknown parameter name \"fov\" (use a numeric id or one "
       "of: editor_visibility, render_visibility, use_color, color)"},
      {R"({"objects": [{"type": "null", "params": {"77": {"matrix": 1}}}]})",
       "doc.json: /objects/0/params/77/matrix: unknown value kind \"matrix\" (int, float, vector, "
       "string, file, link, gradient)"},
      {R"({"objects": [{"type": "null", "params": {"77": 3000000000}}]})",
       "doc.json: /objects/0/params/77: the integer 3000000000 is out of range (-2147483648 to "
       "2147483647)"},
      {R"({"objects": [{"type": "null", "rotation_order": 7}]})",
       "doc.json: /objects/0/rotation_order: the integer 7 is out of range (0 to 6)"},
      {R"({"materials": [{"type": "standard", "channels": {"64": true}}]})",
       "doc.json: /materials/0/channels/64: unknown channel \"64\" (color, luminance, reflection, "
       "alpha, specular, specular_color, or a number from 0 to 63)"},
      // Indices, references and links.
      {R"({"objects": [{"type": "polygon", "points": [[0,0,0]], "polygons": [[0, 0, 1]]}]})",
       "doc.json: /objects/0/polygons/0: corner indices 0, 0, 1, 1 are not all inside the 1 "
       "points"},
      {R"({"objects": [{"type": "polygon", "points": [[0,0,0]], "polygons": [[0, 0, 0]],
                        "normals": [[0, 0, 1]]}]})",
       "doc.json: /objects/0/normals: holds 1 normals; 1 polygons need 4"},
      {R"({"objects": [{"type": "polygon", "tags": [{"type": "uvw", "uvw": [[[0,0],[1,0],[1,1]]]}]}]})",
       "doc.json: /objects/0/tags/0/uvw: holds coordinates for 1 polygons; the object has 0"},
      {R"({"objects": [{"type": "null", "tags": [{"type": "texture", "material": "Chrome"}]}]})",
       "doc.json: /objects/0/tags/0/material: no material is named \"Chrome\""},
      {R"({"materials": [{"type": "standard"}],
           "objects": [{"type": "null", "tags": [{"type": "texture", "material": 1}]}]})",
       "doc.json: /objects/0/tags/0/material: index 1 is out of range: the document has 1 "
       "materials"},
      {R"({"materials": [{"type": "standard", "name": "A"}, {"type": "standard", "name": "A"}],
           "objects": [{"type": "null", "tags": [{"type": "texture", "material": "A"}]}]})",
       "doc.json: /objects/0/tags/0/material: more than one material is named \"A\"; use an index "
       "or a JSON pointer"},
      {R"({"objects": [{"type": "null", "tags": [{"type": "texture", "material": "/objects/0"}]}]})",
       "doc.json: /objects/0/tags/0/material: the reference does not point at a material"},
      {R"({"materials": [{"type": "standard", "params": {"color_shader": "/materials/0/shaders/0"}}]})",
       "doc.json: /materials/0/params/color_shader: the link \"/materials/0/shaders/0\" does not "
       "point at a node of this document"},
      {R"({"objects": [{"type": "null", "params": {"5": {"link": "Cube"}}}]})",
       "doc.json: /objects/0/params/5/link: a link is a JSON pointer to a node of this document, "
       "such as /materials/0/shaders/1; found \"Cube\""},
      {R"({"objects": [{"type": "null", "layer": "Props"}]})",
       "doc.json: /objects/0/layer: no layer is named \"Props\""},
      {R"({"objects": [{"type": "null", "name": "A"}, {"type": "null", "name": "A"}],
           "selection": ["A"]})",
       "doc.json: /selection/0: more than one object is named \"A\"; use a JSON pointer"},
      {R"({"objects": [{"type": "null", "guid": 5}, {"type": "null", "guid": 5}]})",
       "doc.json: /objects/1: guid 5 is also used by /objects/0"},
      // Hair and tracks.
      {R"({"objects": [{"type": "hair", "hair": {"segments": 2, "guides": [{"points": [[0,0,0]]}]}}]})",
       "doc.json: /objects/0/hair/guides/0/points: a guide of 2 segments has 3 points; found 1"},
      {R"({"objects": [{"type": "null", "tracks": [{"desc": ["position", "x"], "keys": [[1, 0], [0, 1]]}]}]})",
       "doc.json: /objects/0/tracks/0/keys/1: keys must be in time order"},
      {R"({"objects": [{"type": "null", "tracks": [{"keys": []}]}]})",
       "doc.json: /objects/0/tracks/0: the description id is missing (key \"desc\", e.g. "
       "[\"position\", \"x\"])"},
      {R"({"objects": [{"type": "null", "tracks": [{"desc": ["position", "w"]}]}]})",
       "doc.json: /objects/0/tracks/0/desc/1: unknown component \"w\" (use a number or one of: x, "
       "y, z)"},
      {R"({"objects": [{"type": "null", "tracks": [{"desc": [903], "curve": false, "keys": [[0, 1]]}]}]})",
       "doc.json: /objects/0/tracks/0/keys: a track without a curve (\"curve\": false) has no "
       "keys"},
  };
  for (const Case &c : cases) {
    // Building the string from the view keeps its full length, NUL bytes included; going through a
    // C string would cut the text short.
    LoadResult r = load(std::string(c.json));
    EXPECT_FALSE(r) << c.json;
    // A refusal hands back no partly built document, so callers can rely on null here.
    EXPECT_EQ(r.document, nullptr);
    // The whole text is compared. A new key, type name or parameter name therefore changes the
    // "allowed here" and "one of" lists expected above, and they have to be updated together with
    // the loader.
    EXPECT_EQ(r.error, c.error) << c.json;
  }
}

// Two separate limits are tested: 256 levels of objects, counted on the tree, and 576 levels of
// JSON nesting, counted on the text. The first document stays below the second limit, so each
// refusal comes from the rule it is meant for.
TEST(MemHostJson, TreesTooDeepAreRefused) {
  // 257 levels of objects; then far deeper JSON nesting.
  auto chain = [](int levels) {
    // The two halves grow together: opening text is appended and closing text is put in front, so
    // the innermost object is closed first. For two levels this gives {"type": "null", "children":
    // [{"type": "null"}]}.
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += i == 0 ? R"({"type": "null")" : R"(, "children": [{"type": "null")";
      close = (i == 0 ? "}" : "}]") + close;
    }
    return R"({"objects": [)" + open + close + "]}";
  };
  // 256 levels are the most that load; one more is refused.
  ASSERT_TRUE(load(chain(256))) << load(chain(256)).error;
  // 257 objects, the 256 "children" arrays between them, the "objects" array and the outer object
  // make 515 levels of JSON. That is under 576, so the limit on the object tree has to be what
  // refuses this.
  LoadResult r = load(chain(257));
  ASSERT_FALSE(r);
  // Only the end is compared, because the path in front repeats /children/0 for each level below
  // the first object.
  EXPECT_TRUE(
      r.error.ends_with("/children/0: the object tree (caches included) is deeper than 256 levels"))
      << r.error;

  // Well-formed JSON, but its top value is an array, which is refused too. The message expected is
  // the one about depth, so nesting is judged before the shape of the document.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  r = load(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error.ends_with(": the document nests deeper than 576 levels (object trees and "
                                "shader lists may be at most 256 levels deep)"))
      << r.error.substr(r.error.size() - 200);
}

// A document file supplies defaults for what its text leaves out: the name from the file name, the
// folder from where the file lies. A document loaded from a string has neither, and both stay
// empty.
TEST(MemHostJson, FileDefaultsForNameAndFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("memhost_json_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  // The stream is a temporary, so it is closed, and the text written out, by the end of the
  // statement and before the loader opens the file.
  auto write = [&](const fs::path &p, const std::string &text) { std::ofstream(p) << text; };

  write(dir / "a.b.json", "{}");
  LoadResult r = loadDocumentFile((dir / "a.b.json").string());
  ASSERT_TRUE(r) << r.error;
  // Only the last extension is replaced: a.b.json becomes a.b.c4d, not a.c4d.
  EXPECT_EQ(r.document->fileName(), "a.b.c4d");
  EXPECT_EQ(r.document->folder(), dir.string());

  // An empty name that is given counts as given, so the file name does not replace it. A relative
  // folder is taken from the document's own folder and tidied: sub/../sub ends up as sub.
  write(dir / "named.json", R"({"name": "", "folder": "sub/../sub"})");
  r = loadDocumentFile((dir / "named.json").string());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.document->fileName(), "") << "an explicitly unsaved document";
  EXPECT_EQ(r.document->folder(), (dir / "sub").string());

  r = loadDocumentString("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.document->fileName(), "");
  EXPECT_EQ(r.document->folder(), "");

  // A file that cannot be opened is reported under the full path the caller passed, followed by
  // the system's reason.
  const std::string missing = (dir / "missing.json").string();
  r = loadDocumentFile(missing);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, missing + ": cannot open the document: No such file or directory");
  fs::remove_all(dir);
}

TEST(MemHostJson, ExamplesLoad) {
  int seen = 0;
  // The folder comes from the build as a macro. The load is checked with EXPECT, so one broken
  // example does not hide the others.
  for (const auto &entry : std::filesystem::directory_iterator(MEMHOST_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json")
      continue;
    ++seen;
    LoadResult r = loadDocumentFile(entry.path().string());
    EXPECT_TRUE(r) << r.error;
  }
  // Without a lower bound the test would pass on an empty or wrong folder, having loaded nothing.
  EXPECT_GE(seen, 2);
}

TEST(MemHostJson, TreeExampleHasTheCube) {
  LoadResult r = loadDocumentFile(std::string(MEMHOST_EXAMPLES_DIR) + "/tree.json");
  ASSERT_TRUE(r) << r.error;
  // The cube is the first child of the first object in tree.json; changing the order in that
  // example breaks this test.
  const MemObject &cube = *r.document->objects()[0]->children()[0];
  EXPECT_EQ(cube.getName().bytes(), "Cube");
  EXPECT_EQ(cube.pointCount(), 8);
  EXPECT_EQ(cube.polygonCount(), 6);
  ASSERT_NE(cube.tags()[0]->material(), nullptr);
  // Compares addresses: the selection must hold the node of the tree itself. at() throws on an
  // empty selection, so that shows up as a test failure.
  EXPECT_EQ(r.document->getSelection().at(0), &cube);
}

// The largest double is about 1.8e308. A number past it is refused at the place where it starts,
// rather than becoming infinity.
TEST(MemHostJson, NumbersBeyondTheDoubleRangeAreRefusedWhereTheyStart) {
  struct Case {
    std::string json;
    const char *error;
  };
  const Case cases[] = {
      {R"({"time": 1e309})",
       "doc.json:1:10: number out of range: 1e309 is beyond the range of a double"},
      // The first problem in the text is named, even when a syntax error follows.
      {"{\"objects\": [{\"type\": \"null\",\n  \"position\": [0, -1e400, 0]}],,}",
       "doc.json:2:19: number out of range: -1e400 is beyond the range of a double"},
      // An integer too long for 64 bits is read as a double.
      {"{\"time\": 1" + std::string(400, '0') + "}", nullptr},
  };
  for (const Case &c : cases) {
    LoadResult r = load(c.json);
    EXPECT_FALSE(r) << c.json;
    // No full text is given for the case with 401 digits, since its message repeats the number;
    // the start, with the place and the first digits, is compared instead.
    if (c.error)
      EXPECT_EQ(r.error, c.error);
    else
      EXPECT_TRUE(r.error.starts_with("doc.json:1:10: number out of range: 1000")) << r.error;
  }
}

TEST(MemHostJson, OnlyRegularFilesUpToTheLimitAreRead) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("memhost_json_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pipe = (dir / "pipe.json").string();
  // Opening a named pipe for reading normally waits for a writer, and none comes here. The loader
  // has to notice the kind of file without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A link to a device that never ends. The message expected names a character device, so the
  // loader judges what the link leads to and not the link.
  fs::create_symlink("/dev/zero", dir / "zero.json");
  // This text is exactly 15 bytes long, which the limits of 14 and 15 below rely on. The limit is
  // inclusive: 15 loads and 14 refuses.
  std::ofstream(dir / "small.json") << R"({"objects": []})";

  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string error; // empty: loads
  };
  const Case cases[] = {
      // Neither blocks nor reads without end.
      {pipe, kDefaultMaxDocumentBytes,
       ": not a regular file (a named pipe); a document is read from a regular file"},
      {(dir / "zero.json").string(), kDefaultMaxDocumentBytes,
       ": not a regular file (a character device); a document is read from a regular file"},
      {dir.string(), kDefaultMaxDocumentBytes,
       ": not a regular file (a folder); a document is read from a regular file"},
      {(dir / "small.json").string(), 14,
       ": the document is 15 bytes, more than the limit of 14 bytes"},
      {(dir / "small.json").string(), 15, ""},
  };
  for (const Case &c : cases) {
    LoadResult r = loadDocumentFile(c.path, c.limit);
    // An empty error marks the case that must load; otherwise the message is the path as passed,
    // followed by the case's text.
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error;
    else
      EXPECT_EQ(r.error, c.path + c.error);
  }

  LoadOptions small;
  // The limit also holds for text already in memory: "{}" is 2 bytes, one more than allowed.
  small.maxBytes = 1;
  EXPECT_EQ(loadDocumentString("{}", small, "doc.json").error,
            "doc.json: the document is 2 bytes, more than the limit of 1 bytes");
  fs::remove_all(dir);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
// Neither macro exists, so the compiler is one that would announce the address sanitizer with
// __SANITIZE_ADDRESS__ and has not done so.
#define MEMHOST_LIMITS_MEMORY 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
// Compilers with __has_feature, such as Clang, are asked directly. The question needs its own
// nested #if, because the expression does not parse where __has_feature is unknown.
#define MEMHOST_LIMITS_MEMORY 1
#endif
#endif

// Memory that runs out while loading must come back as an ordinary refusal with a place, not as an
// exception or a crash.
TEST(MemHostJson, RunningOutOfMemoryIsARefusal) {
#ifndef MEMHOST_LIMITS_MEMORY
  GTEST_SKIP() << "the address sanitizer reserves more address space than a limit allows";
#else
  // A selection of a million ranges, loaded with about 64 MB of address
  // space to spare: their JSON tree alone needs more.
  std::string text = R"({"objects": [{"type": "null", "tags": [{"type": "selection", "ranges": [)";
  // Appends a million pairs, [0, 0], [1, 1] and so on. The text is built before the limit is set,
  // so its own memory counts as already used and the 64 MB are left for loading.
  for (int i = 0; i < 1000000; ++i)
    text += (i == 0 ? "[" : ", [") + std::to_string(i) + ", " + std::to_string(i) + "]";
  text += "]}]}]}";
  // The block runs in a child process, so the lowered limit ends with it. The first number in
  // statm is the address space in pages; times the page size, plus 64 << 20 bytes, it gives the
  // new limit. Exit status 3 stands for a refusal and 0 for a load. The pattern leaves the index
  // after "ranges" open, because where memory runs out depends on the machine.
  EXPECT_EXIT(
      {
        rlimit limit{};
        std::size_t used = 0;
        std::ifstream("/proc/self/statm") >> used;
        limit.rlim_cur = limit.rlim_max =
            used * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        LoadResult r = load(text);
        std::fprintf(stderr, "%s\n", r ? "loaded" : r.error.c_str());
        std::_Exit(r ? 0 : 3);
      },
      testing::ExitedWithCode(3),
      "^doc.json: /objects/0/tags/0/ranges[/0-9]*: not enough memory to load the document\n$");
#endif
}

// Objects refer to layers and materials, so the order of the lists in the text could change both
// the automatic guids and which problem is named first. Both are checked against the fixed order
// layers, materials, objects.
TEST(MemHostJson, TheOrderOfTheTopLevelKeysChangesNothing) {
  // Automatic guids count in creation order: layers, materials, objects.
  const std::string layers = R"("layers": [{"name": "L"}])";
  const std::string materials = R"("materials": [{"type": "standard", "name": "M"}])";
  // The object names its layer "L" and its tag the material "M". When "objects" comes first in the
  // text, neither has been read yet, and the names must still resolve.
  const std::string objects =
      R"("objects": [{"type": "null", "name": "A", "layer": "L",
                      "tags": [{"type": "texture", "material": "M"}]}])";
  auto guids = [](const std::string &text) {
    LoadResult r = load(text);
    EXPECT_TRUE(r) << r.error;
    // A failed load holds no document to read from. The lambda returns a value, so it cannot use
    // ASSERT and leaves with an empty list, which then differs from a good run's.
    if (!r)
      return std::vector<std::uint64_t>{};
    const MemObject &a = *r.document->objects().at(0);
    // One guid from each kind of node, the tag included, so a shift anywhere in the creation order
    // shows up.
    return std::vector<std::uint64_t>{r.document->layers().at(0)->guid(),
                                      r.document->materials().at(0)->guid(), a.guid(),
                                      a.tags().at(0)->guid()};
  };
  const auto inOrder = guids("{" + layers + ", " + materials + ", " + objects + "}");
  EXPECT_EQ(guids("{" + objects + ", " + materials + ", " + layers + "}"), inOrder);
  EXPECT_EQ(guids("{" + materials + ", " + objects + ", " + layers + "}"), inOrder);

  // The first problem named is the one a reading in that order meets first.
  struct Case {
    const char *json;
    const char *error;
  };
  // Each text holds the bad object type "cube", yet another problem must be named: a bad material,
  // the version, an unknown or duplicate top-level key, or a syntax error further on. The
  // complaint about "cube" comes only when none of these is found.
  const Case cases[] = {
      {R"({"objects": [{"type": "cube"}], "materials": [{"type": "plastic"}]})",
       "doc.json: /materials/0/type: unknown material type \"plastic\" (use a number or one of: "
       "standard, hair)"},
      {R"({"objects": [{"type": "cube"}], "version": 2})",
       "doc.json: /version: the integer 2 is out of range (1 to 1)"},
      {R"({"objects": [{"type": "cube"}], "colour": 1})",
       "doc.json: /colour: unknown key \"colour\" (allowed here: version, name, folder, time, "
       "start_time, fps, objects, materials, layers, selection)"},
      {R"({"objects": [{"type": "cube"}, {"type": "null", "x": ]})",
       "doc.json:1:54: syntax error: syntax error while parsing value - unexpected ']'; expected "
       "'[', '{', or a literal"},
      {R"({"objects": [{"type": "cube"}], "objects": []})",
       "doc.json: /objects: duplicate key \"objects\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(load(c.json).error, c.error) << c.json;
}

TEST(MemHostJson, LinksNameEveryKindOfNode) {
  // Members without the outer braces, so that the lambda below can add a "selection" to them. Each
  // node meant to be found has its own name, which identifies it in the results.
  const std::string nodes = R"(
    "layers": [{"name": "L"}],
    "materials": [{"type": "standard", "name": "M", "shaders": [{"type": "color"},
                   {"type": "color", "children": [{"type": "gradient", "name": "G"}]}]}],
    "objects": [{"type": "null", "name": "A", "tags": [{"type": "normal", "name": "N"}],
                 "tracks": [{"name": "T", "desc": [903]}],
                 "children": [{"type": "polygon", "name": "B",
                               "cache": {"type": "polygon", "name": "C",
                                         "deform_cache": {"type": "polygon", "name": "D",
                                                          "children": [{"type": "null", "name": "E"}]}}}]}])";
  // The selected node's name; for an entry that names no node, the warning
  // it was dropped with (the document still loads, nothing selected).
  auto linked = [&](const std::string &pointer) {
    // Puts the pointer in as the only entry of the selection, so the node selected, or the single
    // warning, belongs to it.
    LoadResult r = load("{" + nodes + R"(, "selection": [")" + pointer + "\"]}");
    // Returning the error as the result makes the comparison in the caller fail with the loader's
    // own message.
    if (!r)
      return r.error;
    // An entry that leads nowhere does not refuse the document. Exactly one warning is expected
    // for it; none or several would give a text that matches no expectation.
    if (r.document->getSelection().empty())
      return r.warnings.size() == 1 ? "warning: " + r.warnings[0] : std::string("no warning");
    return r.document->getSelection().at(0)->getName().bytes();
  };
  // By pointer, a selection entry may be any kind of node, not just an object: layers, materials,
  // nested shaders, tags, tracks and deform caches are all reached.
  const std::pair<const char *, const char *> found[] = {
      {"/layers/0", "L"},
      {"/materials/0", "M"},
      {"/materials/0/shaders/1/children/0", "G"},
      {"/objects/0/tags/0", "N"},
      {"/objects/0/tracks/0", "T"},
      {"/objects/0/children/0/cache/deform_cache", "D"},
  };
  for (const auto &[pointer, name] : found)
    EXPECT_EQ(linked(pointer), name) << pointer;
  // By name: the objects of the tree and their children, also below
  // caches, but not the caches.
  EXPECT_EQ(linked("E"), "E");
  EXPECT_EQ(linked("B"), "B");
  // "C" is the cache of "B". It cannot be found by name, although "E", a child of the deform cache
  // inside it, can.
  EXPECT_EQ(linked("C"), "warning: doc.json: /selection/0: no object of the tree is named \"C\"; "
                         "left out of the selection");
  // Pointers that come close but name no node: an index with a leading zero, a trailing slash, an
  // index past the end or negative, a step below a leaf, a list instead of an element, a child
  // list the node does not have, a cache where only a deform cache exists, an index too large for
  // 32 bits, and a bare slash.
  for (const char *pointer :
       {"/objects/00", "/objects/0/", "/objects/1", "/objects/-1", "/objects/0/tags/0/x",
        "/objects/0/tags", "/layers/0/x", "/materials/0/children/0",
        "/objects/0/children/0/cache/"
        "cache",
        "/objects/99999999999", "/"})
    EXPECT_EQ(linked(pointer), std::string("warning: doc.json: /selection/0: no node of this "
                                           "document is at \"") +
                                   pointer + "\"; left out of the selection");
}

// Long arrays of points, polygons, normals, corner coordinates and track keys must keep exact
// values, and a badly shaped entry in them must give the same kind of message, with its place, as
// any other value.
TEST(MemHostJson, BulkArraysKeepTheirValuesAndTheirMessages) {
  // The second point holds the largest unsigned and the smallest signed 64-bit integer and a
  // number below the normal range of a double. The polygons are a quadrangle whose last corner
  // returns to point 0 and a triangle, so 2 * 4 = 8 normals are needed.
  LoadResult r = load(R"({"objects": [{"type": "polygon", "name": "M",
    "points": [[0, -1.5, 2e3], [18446744073709551615, -9223372036854775808, 1e-310], [1, 2, 3]],
    "polygons": [[0, 1, 2, 0], [2, 1, 0]],
    "normals": [[0.1, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1],
                [0, 0, 1]],
    "tags": [{"type": "uvw", "uvw": [[[0.1, 0.2], [1, 0, 0.5], [1, 1], [0, 1]], [[0, 0], [1, 0], [0.3, 0.7]]]}],
    "tracks": [{"desc": [903], "keys": [[0, 1], {"value": 3, "time": [3, 2]}, {"time": 2, "value": -0.25}]}],
    "children": [{"type": "hair", "hair": {"segments": 1, "guides": [{"points": [[0, 0, 0], [0, 1e2, 0]]}]}}]}]})");
  ASSERT_TRUE(r) << r.error;
  const MemObject &m = *r.document->objects()[0];
  ASSERT_EQ(m.pointData().size(), 3u);
  EXPECT_EQ(m.pointData()[0].z, 2000.0);
  // A double cannot hold this integer exactly; the text and the literal here must both round to
  // the same neighbour, 2 to the power of 64.
  EXPECT_EQ(m.pointData()[1].x, 18446744073709551615.0);
  EXPECT_EQ(m.pointData()[1].y, -9223372036854775808.0);
  // A subnormal number has to survive the parse and not be flushed to zero.
  EXPECT_EQ(m.pointData()[1].z, 1e-310);
  ASSERT_EQ(m.polygonData().size(), 2u);
  EXPECT_EQ(m.polygonData()[1].a, 2);
  EXPECT_EQ(m.polygonData()[1].d, 0) << "a triangle keeps d = c";
  ASSERT_EQ(m.cornerNormalData().size(), 8u);
  // Normals and corner coordinates are held in single precision, hence the f on the literals: 0.1
  // as a double would not compare equal.
  EXPECT_EQ(m.cornerNormalData()[0].x, 0.1f);
  const auto &uvw = m.tags()[0]->uvwData();
  ASSERT_EQ(uvw.size(), 2u);
  EXPECT_EQ(uvw[0].a.x, 0.1f);
  // The first corner gives only u and v, so its third coordinate is 0; the second corner gives
  // 0.5.
  EXPECT_EQ(uvw[0].a.z, 0.0f);
  EXPECT_EQ(uvw[0].b.z, 0.5f);
  EXPECT_EQ(uvw[1].d.y, 0.7f) << "three corners keep d = c";
  EXPECT_EQ(m.children()[0]->hairGuides()->count(), 1);
  const auto &keys = m.tracks().at(0)->curveData().keys();
  ASSERT_EQ(keys.size(), 3u);
  // This key is written as an object with "value" before "time", and its time [3, 2] is 3 / 2 =
  // 1.5 seconds. The order of the two members does not matter.
  EXPECT_EQ(keys[1].time.get(), 1.5);
  EXPECT_EQ(keys[1].value, 3.0);
  EXPECT_EQ(keys[2].time.get(), 2.0);
  EXPECT_EQ(keys[2].value, -0.25);

  // Arrays of another shape anywhere in them are refused as any value is.
  struct Case {
    const char *object;
    const char *error;
  };
  // Many cases put a good entry before the bad one, so the index 1 in the path shows that the
  // position is counted and not just assumed. A polygon's corner list [0, 0, 0] passes the count
  // of three and fails one level down, at corner 0. The last case has the times 1 and then 1 / 2,
  // so it fails on order and not on shape.
  const Case cases[] = {
      {R"("points": [[0, 0, 0], [1, 2]])",
       "/points/1: expected an array of 3 numbers, found an array of 2 elements"},
      {R"("points": [[0, 0, 0], [1, 2, 3, 4]])",
       "/points/1: expected an array of 3 numbers, found an array of 4 elements"},
      {R"("points": [[0, 0, 0], [1, "2", 3]])", "/points/1/1: expected a number, found a string"},
      {R"("points": [[0, 0, 0], [1, [2], 3]])",
       "/points/1/1: expected a number, found an array of 1 element"},
      {R"("points": [[0, 0, 0], 5])",
       "/points/1: expected an array of 3 numbers, found an integer"},
      {R"("points": [[0, 0, 0], {"x": 1}])",
       "/points/1: expected an array of 3 numbers, found an object"},
      {R"("points": [[0, 0, 0], null])", "/points/1: expected an array of 3 numbers, found null"},
      {R"("normals": [[0, 0, 1], [true, 0, 1]])",
       "/normals/1/0: expected a number, found a boolean"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0], [0, 0, 0.5]])",
       "/polygons/1/2: expected an integer, found a floating-point number"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0], [0, 0, 3000000000]])",
       "/polygons/1/2: the integer 3000000000 is out of range (-2147483648 to 2147483647)"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0], [0, 0, -3000000000]])",
       "/polygons/1/2: the integer -3000000000 is out of range (-2147483648 to 2147483647)"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0]])",
       "/polygons/0: expected an array of 3 (triangle) or 4 (quadrangle) point indices, found an "
       "array of 2 elements"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0, 0, 0]])",
       "/polygons/0: expected an array of 3 (triangle) or 4 (quadrangle) point indices, found an "
       "array of 5 elements"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[[0, 0], [1, 0]]]}])",
       "/tags/0/uvw/0: expected an array of 3 or 4 corners, each [u, v] or [u, v, w], found an "
       "array of 2 elements"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}])",
       "/tags/0/uvw/0: expected an array of 3 or 4 corners, each [u, v] or [u, v, w], found an "
       "array of 5 elements"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[[0, 0], [1, 0], [1]]]}])",
       "/tags/0/uvw/0/2: expected an array of 2 or 3 numbers, found an array of 1 element"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[[0, 0], [1, 0], [1, 1, 1, 1]]]}])",
       "/tags/0/uvw/0/2: expected an array of 2 or 3 numbers, found an array of 4 elements"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[[0, 0], [1, 0], 1]]}])",
       "/tags/0/uvw/0/2: expected an array of 2 or 3 numbers, found an integer"},
      {R"("points": [[0, 0, 0]], "polygons": [[0, 0, 0]], "tags": [{"type": "uvw", "uvw": [[0, 0, 0]]}])",
       "/tags/0/uvw/0/0: expected an array of 2 or 3 numbers, found an integer"},
      {R"("children": [{"type": "hair", "hair": {"segments": 1, "guides": [{"points": [[0, 0, 0], [0, 1]]}]}}])",
       "/children/0/hair/guides/0/points/1: expected an array of 3 numbers, found an array of 2 "
       "elements"},
      // Track keys.
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], [1]]}])",
       "/tracks/0/keys/1: expected a key [time, value] or {\"time\", \"value\"}, found an array "
       "of 1 element"},
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], {"time": 1}]}])",
       "/tracks/0/keys/1: a key needs both \"time\" and \"value\""},
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], {"time": 1, "value": 2, "x": 3}]}])",
       "/tracks/0/keys/1/x: unknown key \"x\" (allowed here: time, value)"},
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], [[1], 2]]}])",
       "/tracks/0/keys/1/0: expected seconds or an array [numerator, denominator], found an array "
       "of 1 element"},
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], ["1", 2]]}])",
       "/tracks/0/keys/1/0: expected seconds or an array [numerator, denominator], found a string"},
      {R"("tracks": [{"desc": [903], "keys": [[0, 1], [0, null]]}])",
       "/tracks/0/keys/1/1: expected a number, found null"},
      {R"("tracks": [{"desc": [903], "keys": [[1, 1], {"value": 2, "time": [1, 2]}]}])",
       "/tracks/0/keys/1: keys must be in time order"},
  };
  for (const Case &c : cases) {
    // Each case gives only the members of one polygon object; they are wrapped here into a whole
    // document. The paths in the table therefore start below /objects/0, which the comparison puts
    // back in front.
    const std::string text = R"({"objects": [{"type": "polygon", )" + std::string(c.object) + "}]}";
    EXPECT_EQ(load(text).error, std::string("doc.json: /objects/0") + c.error) << c.object;
  }
}

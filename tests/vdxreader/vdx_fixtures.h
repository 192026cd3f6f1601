// Byte fixtures for the .vdx reader tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vdxtest {

// Builds .vdx text and its embedded binary blocks as byte strings for the reader tests. Every
// block starts with header(), and its values follow through appendLe32, which shifts the number
// instead of copying its memory, so the byte order does not depend on the machine: 0x01020304
// becomes 04 03 02 01. The two scene functions splice such blocks between text literals. The
// results can contain zero bytes, so they must be handled by length, not as C strings.
inline void appendLe32(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Gives eight bytes: tag 'i' with three values starts 01 02 03 69 03 00 00 00. The caller must
// then append exactly that many values, as nothing here checks the count.
inline std::string header(char tag, std::uint32_t count) {
  std::string out = {'\x01', '\x02', '\x03', tag};
  appendLe32(out, count);
  return out;
}

// Binary blocks as the writer lays them out: 01 02 03 tag, the little-endian
// count, the little-endian data.
inline std::string floatBlock(char tag, const std::vector<float> &values) {
  // The count is in floats, not points or bytes: the cube's eight corners give 24. An empty vector
  // yields the header alone, with a count of zero.
  std::string out = header(tag, static_cast<std::uint32_t>(values.size()));
  for (float f : values) {
    std::uint32_t bits;
    // Takes the bit pattern, where a cast would convert the value: 0.25f gives 0x3E800000, stored
    // as 00 00 80 3E, while a cast would give 0.
    std::memcpy(&bits, &f, sizeof bits);
    appendLe32(out, bits);
  }
  return out;
}

inline std::string intBlock(const std::vector<std::int32_t> &values) {
  std::string out = header('i', static_cast<std::uint32_t>(values.size()));
  for (std::int32_t v : values)
    appendLe32(out, static_cast<std::uint32_t>(v));
  return out;
}

inline std::string doubleBlock(const std::vector<double> &values) {
  // Counts doubles, not 32-bit words, so each counted value takes eight bytes after the header.
  std::string out = header('r', static_cast<std::uint32_t>(values.size()));
  for (double d : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The low word must go first for the eight bytes to form one little-endian double: 1.0 is
    // 0x3FF0000000000000 and becomes 00 00 00 00 00 00 F0 3F. The cast drops the upper half, which
    // the next call shifts down.
    appendLe32(out, static_cast<std::uint32_t>(bits));
    appendLe32(out, static_cast<std::uint32_t>(bits >> 32));
  }
  return out;
}

// The start of every exported scene: framing lines, banner, version.
inline const std::string kHead = "//---zentho:dal:7---\n"
                                 "//---import:dal:1---\n"
                                 "//---id:1---\n"
                                 "// This is a Trevask scene file\n\n"
                                 "#print \"Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 "
                                 "2019)\"\n"
                                 "version 9\n\n";

// One exported cube, as the Export flow writes it.
inline std::string cubeScene() {
  std::vector<float> vertices;
  // Bit 0 of i picks the side in x, bit 1 in y and bit 2 in z, so each corner comes once: i = 5
  // gives 100, -100, 100.
  for (int i = 0; i < 8; ++i)
    for (int axis = 0; axis < 3; ++axis)
      vertices.push_back((i >> axis) & 1 ? 100.0f : -100.0f);
  std::vector<std::int32_t> triangles;
  // Twelve triangles whose indices wrap at the eight corners: 0 1 2, 3 4 5, 6 7 0 and so on. They
  // stay in range but do not trace the cube's faces.
  for (int i = 0; i < 36; ++i)
    triangles.push_back(i % 8);
  // kHead is a std::string, so each + joins by length and zero bytes within the blocks survive.
  return kHead +
         "load \"kelrtopt.so\" {\n"
         "\"import_mode\" on,\n"
         "\"import_up_vector\" 1,\n"
         "\"meter_scale\" 100,\n"
         "\"ext\" on,\n"
         "}\n"
         "\n"
         "group \"Untitled 1\" {\n"
         "transform 1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1\n"
         "attribute \"source file\" \"source file\"\n"
         "progress \"Cube\" 0.000\n"
         "\n"
         "\n"
         "group \"Cube\" {\n"
         "flags 0\n"
         "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
         "object \"Cube\" {\n"
         "geometry \"triangles\" {\n"
         "\"vertices\" [ " +
         floatBlock('c', vertices) +
         "] ,\n"
         "\"triangles\" [ " +
         intBlock(triangles) +
         "] ,\n"
         "}\n"
         "material \"Mat\" {\n"
         "surface \"kel_advanced\" {\n"
         "\"diffuse\" 0.8 0.8 0.8,\n"
         "\"diffuse\" ! \"texture2_rgb\" {\n"
         "\"texture\" \"tex/a.png\",\n"
         "},\n"
         "}\n"
         "}\n"
         "}\n"
         "}\n"
         "}\n";
}

// A scene holding every construct of the format at least once.
inline std::string richScene() {
  // Three binary blocks sit among the text: the timestamps, a float block alone in the "packed"
  // list, and an int block right after the quoted "t" with no comma between. Spacing and line
  // breaks differ from list to list, so tidying these literals would lose cases.
  return kHead +
         "\noptions {\n"
         "samples 16\n"
         "}\n"
         "\ncamera \"Camera\" {\n"
         "projection \"orthographic\"\n"
         "fov 60\n"
         "reflection map \"kel_envmap\" {\n"
         "\"texture\" \"startup.hdr\",\n"
         "\"format\" 3,\n"
         "\"radius\" 25,\n"
         "}\n"
         "position 0 0 0\n"
         "animation \"fbx_animation\" \"Camera.position\" {\n"
         "\"start_time\" 0,\n"
         "\"timestamps\" [ " +
         intBlock({0, 33, 66}) +
         "] ,\n"
         "\"matrices\" [ 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ,\n"
         "1 0 0 0 0 1 0 0 0 0 1 0 2 0 0 1 \n"
         "] ,\n"
         "\"interpolate\" off,\n"
         "\"folder\" \"\",\n"
         "}\n"
         "}\n"
         "#modify \ncamera {\n"
         "fov 45\n"
         "}\n"
         "\nimage {\n"
         "size 640 480\n"
         "}\n"
         "output \"main\" \"exr\" \"out.exr\" {\n"
         "\"half\" on,\n"
         "}\n"
         "\nlight \"Sun\" {\n"
         "\"color\" 1 1 1,\n"
         "}\n"
         "\naccel \"bvh\" {\n"
         "\"depth\" 24,\n"
         "}\n"
         "#define matrix \"M\" {\n"
         "\"m\" 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1,\n"
         "}\n"
         "#define shader \"Wood\" \"kel_advanced\" {\n"
         "\"roughness\" 0.5,\n"
         "}\n"
         "#define shader 1 kel_advanced {\n"
         "\"diffuse\" 1 0 0,\n"
         "\"bump\" ! 2,\n"
         "}\n"
         "\n#define material \"Shared\" {\n"
         "// assuming surface shader\n"
         "surface 1\n"
         "}\n"
         "\n#define group \"Proto\" {\n"
         "}\n"
         "\ngroup xXc3a9 {\n"
         "id 1\n"
         "flags 4\n"
         "set transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
         "scale 1 2 3\n"
         "rotate 0 90 0\n"
         "translate -1.5 2e+20 inf\n"
         "material \"Shared\"\n"
         "label xX6c0a62\n"
         "nothing \n"
         "#define object \"Hidden\" {\n"
         "}\n"
         "object \"Ball\" {\n"
         "geometry \"kel_sphere\" {\n"
         "\"radius\" 1.0000000000000000,\n"
         "\"names\" [ \"a\",\n\"b\" \n] ,\n"
         "\"ramp\" [ 0,0.5,1,-1 ] ,\n"
         "\"flags\" [ 0,1,1 ] ,\n"
         "\"points\" [\n1 2 3, 4 5 6,\n7 8 9 ],\n"
         "\"mixed\" [\n\"x\", on, 3 ],\n"
         "\"packed\" [\n" +
         floatBlock('f', {0.25f, 0.5f}) +
         " ],\n"
         "\"tail\" [\n\"t\"" +
         intBlock({7}) +
         " ],\n"
         "\"empty\" [ ] ,\n"
         "\"none\" ,\n"
         "\"env\" \"kel_envmap\" {\n"
         "\"texture\" \"sky.hdr\",\n"
         "},\n"
         "}\n"
         "}\n"
         "}\n"
         "icon bX89504e47\n"
         "thumb bX00ff\n"
         "#error \"something went wrong\"\n"
         "#modify \"fov\" 30,\n"
         "\nrender\n";
}

} // namespace vdxtest

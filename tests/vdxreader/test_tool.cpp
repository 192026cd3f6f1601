// The vdx command line: print, check and stats on files and standard input,
// exact output, exit codes and error lines.
#include "vdx_fixtures.h"
#include "vdx_print.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace kel::vdx;
using vdxtest::floatBlock;
using vdxtest::intBlock;

namespace {

// Runs the command line tool inside the test process and compares what it writes with expected
// text. run() hands runTool an argument list and string streams in place of the standard ones,
// then returns the exit status with both outputs. TempFile puts scene bytes on disk for tests that
// need a path, while the argument - makes the tool read the text given to run(). Across the tests,
// status 0 means success, 1 a file that cannot be opened or parsed, and 2 a wrong command line.
// The last test starts the built executable through the shell instead, to check the real process
// status.
const std::string kScene =
    "//---id:1---\n"
    "version 9\n\n"
    "\ngroup \"g\" {\n"
    "object \"o\" {\n"
    "geometry \"triangles\" {\n"
    "\"vertices\" [ " +
    floatBlock('c', {1, 2, 3, 4, 5, 6, 7, 8, 9}) +
    "] ,\n"
    "\"triangles\" [ " +
    intBlock({0, 1, 2}) +
    "] ,\n"
    "\"uv_tex\" [ " +
    floatBlock('f', {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f}) +
    "] ,\n"
    "}\n"
    "material \"m\" {\n"
    "surface \"kel_advanced\" {\n"
    "\"diffuse\" 0.8 0.8 0.8,\n"
    "\"label\" xXc3a90a,\n"
    "}\n"
    "}\n"
    "}\n"
    "}\n";

// The two outputs are kept apart so that a test can demand an empty standard output on failure and
// an empty error output on success.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The input text matters only when FILE is -; runs that name a path or are refused for their
// arguments leave it empty.
ToolRun run(const std::vector<std::string> &args, const std::string &input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = runTool(args, in, out, err);
  return {status, out.str(), err.str()};
}

class TempFile {
public:
  // The process id separates test processes that run at the same time, and the counter separates
  // the files of one process, so a test can hold several at once.
  explicit TempFile(const std::string &bytes)
      : path_((std::filesystem::temp_directory_path() /
               ("vdx_tool_" + std::to_string(::getpid()) + "_" + std::to_string(next_++) + ".vdx"))
                  .string()) {
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    // The length is passed explicitly because binary blocks may contain zero bytes, which must not
    // end the data.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes, so the file is complete before the tool opens it by its
    // path.
    std::fclose(f);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string &path() const { return path_; }

private:
  static inline int next_ = 0;
  std::string path_;
};

TEST(VdxTool, PrintExpandsBinaryArrays) {
  const TempFile file(kScene);
  const ToolRun r = run({"print", file.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Each row starts with the index of its first element. The nine floats of the 'c' block are
  // shown as three triples, so the labels 0, 1, 2 count triples. The 'f' block is flat and breaks
  // after eight values, so the ten values of uv_tex fill rows 0 and 8. The label is written as hex
  // in the scene: c3 a9 is one UTF-8 letter and printed as it is, 0a is a newline and printed as
  // an escape.
  EXPECT_EQ(r.out, "//---id:1---\n"
                   "version 9\n"
                   "group \"g\" {\n"
                   "  object \"o\" {\n"
                   "    geometry \"triangles\" {\n"
                   "      \"vertices\" [3 x 3 float, binary]\n"
                   "        0: 1 2 3\n"
                   "        1: 4 5 6\n"
                   "        2: 7 8 9\n"
                   "      \"triangles\" [3 int, binary]\n"
                   "        0: 0 1 2\n"
                   "      \"uv_tex\" [10 float, binary]\n"
                   "        0: 0 0.1 0.2 0.3 0.4 0.5 0.6 0.7\n"
                   "        8: 0.8 0.9\n"
                   "    }\n"
                   "    material \"m\" {\n"
                   "      surface shader \"kel_advanced\" {\n"
                   "        \"diffuse\" 0.8 0.8 0.8\n"
                   "        \"label\" \"\xc3\xa9\\n\"\n"
                   "      }\n"
                   "    }\n"
                   "  }\n"
                   "}\n");
}

TEST(VdxTool, PrintLimitsElements) {
  // The limit counts elements as the rows number them, not single floats: two of three triples
  // leave 1 more, two of three ints leave 1 more, and two of ten floats leave 8 more.
  const ToolRun r = run({"print", "--limit", "2", "-"}, kScene);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("      \"vertices\" [3 x 3 float, binary]\n"
                       "        0: 1 2 3\n"
                       "        1: 4 5 6\n"
                       "        ... 1 more\n"
                       "      \"triangles\" [3 int, binary]\n"
                       "        0: 0 1\n"
                       "        ... 1 more\n"
                       "      \"uv_tex\" [10 float, binary]\n"
                       "        0: 0 0.1\n"
                       "        ... 8 more\n"),
            std::string::npos)
      << r.out;
}

TEST(VdxTool, PrintShowsUtf8TextAndEscapesTheRest) {
  struct Case {
    std::string name;  // the bytes of a group name
    std::string shown; // as printed
    std::string ascii; // as printed with --ascii
  };
  // Without --ascii, well-formed text passes unchanged and each byte of a malformed sequence is
  // escaped on its own. By the UTF-8 rules c0 af would be a two-byte '/', ed a0 80 is U+D800 and
  // f4 90 80 80 is U+110000, one past the last code point. c2 85 is well formed but a control
  // character, so it is escaped, while c2 a0, the no-break space, stays.
  const std::vector<Case> cases = {
      {"W\xc3\xbcrfel", "W\xc3\xbcrfel", "W\\xc3\\xbcrfel"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "\\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80"},
      {"a\tb\\c", "a\\tb\\\\c", "a\\tb\\\\c"},
      // Not UTF-8: a stray byte, a cut sequence, an overlong form, a
      // surrogate, a code point beyond U+10FFFF.
      {"\xff", "\\xff", "\\xff"},
      {"x\xc3", "x\\xc3", "x\\xc3"},
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      // Control characters: C0, DEL and C1 (U+0085).
      {"\x1b[1m\x7f", "\\x1b[1m\\x7f", "\\x1b[1m\\x7f"},
      {"\xc2\x85\xc2\xa0", "\\xc2\\x85\xc2\xa0", "\\xc2\\x85\\xc2\\xa0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    // The name goes in as raw bytes. The single backslash of the third case is therefore one byte
    // in the scene and comes back doubled, which keeps it distinct from the escapes the printer
    // adds.
    const std::string scene = "group \"" + c.name + "\" {\n}\n";
    const ToolRun text = run({"print", "-"}, scene);
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "group \"" + c.shown + "\" {\n}\n");
    const ToolRun ascii = run({"print", "--ascii", "-"}, scene);
    EXPECT_EQ(ascii.out, "group \"" + c.ascii + "\" {\n}\n");
  }
  // Comments and plain attribute names, written without quotes, alike.
  const std::string bare = "//x\x1by \xc3\xa9 \"\\\nt\xc3\xa9\x07 1\n";
  // The first line is a comment with an escape character, a quote and a final backslash; the
  // second is an attribute whose unquoted name ends in a bell character. The quote stays bare, but
  // the backslash is doubled here too.
  EXPECT_EQ(run({"print", "-"}, bare).out, "//x\\x1by \xc3\xa9 \"\\\\\nt\xc3\xa9\\x07 1\n");
  EXPECT_EQ(run({"print", "--ascii", "-"}, bare).out,
            "//x\\x1by \\xc3\\xa9 \"\\\\\nt\\xc3\\xa9\\x07 1\n");
}

// Lights are meshes whose material emits light: a captured emitter in the
// object's own material, and a defined material whose surface is a numbered
// emitter shader, beside an ordinary mesh.
TEST(VdxTool, LightsAreEmitterMeshes) {
  // One vertex and one triangle that uses it for all three corners: enough to be counted as a
  // mesh, so three objects give 3 vertices and 3 triangles.
  const std::string triangles = "\"vertices\" [ " + floatBlock('c', {0, 0, 0}) +
                                "] ,\n\"triangles\" [ " + intBlock({0, 0, 0}) + "] ,\n";
  // Panel reaches its emitter in two steps: its material name leads to the defined material, whose
  // surface 3 leads to shader 3. Box also names its material "Panel" but gives it a body of its
  // own with an ordinary surface, and that body must win over the definition.
  const std::string scene = "#define shader 3 kel_mesh_light {\n\"power\" 50,\n}\n"
                            "#define material \"Panel\" {\nsurface 3\n}\n"
                            "object \"Bulb\" {\ngeometry \"triangles\" {\n" +
                            triangles +
                            "}\nmaterial \"Bulb\" {\nsurface \"kel_point_light\" {\n"
                            "\"power\" 100,\n}\n}\n}\n"
                            "object \"Panel\" {\ngeometry \"triangles\" {\n" +
                            triangles +
                            "}\nmaterial \"Panel\"\n}\n"
                            "object \"Box\" {\ngeometry \"triangles\" {\n" +
                            triangles +
                            "}\nmaterial \"Panel\" {\nsurface \"kel_advanced\" {\n}\n}\n}\n";
  const ToolRun stats = run({"stats", "-"}, scene);
  EXPECT_EQ(stats.status, 0);
  // References are not counted again. The 3 materials are the defined Panel and the bodies in Bulb
  // and Box; the 3 shaders are the numbered one and the two surfaces written in place. Emitter
  // meshes stay out of the lights line.
  EXPECT_EQ(stats.out, "groups 0\nobjects 3\ngeometries 3\nmeshes 3 (2 light emitters)\n"
                       "vertices 3\ntriangles 3\nmaterials 3\nshaders 3\ncameras 0\n"
                       "animations 0\nlights 0\n");
  EXPECT_NE(run({"check", "-"}, scene).out.find("\n  meshes: 3 (2 light emitters)\n"),
            std::string::npos);
  EXPECT_EQ(count(*parse(scene).document).lightEmitters, 2u); // the tree counts the same
  const ToolRun print = run({"print", "--limit", "0", "-"}, scene);
  EXPECT_NE(print.out.find("object \"Bulb\" {  // light emitter (kel_point_light)\n"),
            std::string::npos)
      << print.out;
  EXPECT_NE(print.out.find("object \"Panel\" {  // light emitter (kel_mesh_light)\n"),
            std::string::npos);
  // The newline straight after the brace is the point: an emitter would have its note there.
  EXPECT_NE(print.out.find("object \"Box\" {\n"), std::string::npos);
}

TEST(VdxTool, CheckAndStats) {
  const TempFile file(kScene);
  const ToolRun check = run({"check", file.path()});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, file.path() + ": valid scene file, format version 9\n"
                                     "  groups: 1\n  objects: 1\n  geometries: 1\n  meshes: 1\n"
                                     "  vertices: 3\n  triangles: 1\n  materials: 1\n  shaders: 1\n"
                                     "  cameras: 0\n  animations: 0\n  lights: 0\n");

  // The cube arrives on standard input, and its 8 vertices and 12 triangles are two for each of
  // six faces.
  const ToolRun stats = run({"stats", "-"}, vdxtest::cubeScene());
  EXPECT_EQ(stats.status, 0);
  EXPECT_EQ(stats.out, "groups 2\nobjects 1\ngeometries 1\nmeshes 1\nvertices 8\ntriangles 12\n"
                       "materials 1\nshaders 2\ncameras 0\nanimations 0\nlights 0\n");
}

TEST(VdxTool, MalformedFileFailsWithFileOffsetAndMessage) {
  // The block header claims 255 values of 4 bytes, or 1020 bytes, but only the 6 bytes of closing
  // text follow it. The text before the header is 18 bytes long, so the reported offset 22 lies 4
  // bytes beyond the header's start.
  const TempFile file("group \"g\" {\n\"v\" [ " + vdxtest::header('f', 255) + "] ,\n}\n");
  for (const char *command : {"print", "check", "stats"}) {
    SCOPED_TRACE(command);
    const ToolRun r = run({command, file.path()});
    EXPECT_EQ(r.status, 1);
    // Even print writes nothing, although the group's opening line came before the bad block.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, file.path() +
                         ":22: binary block of 255 values needs 1020 data bytes, but only 6 are "
                         "left in the file\n");
  }
  // The only line is 12 bytes long, so offset 12 is the end of the input, while the message points
  // back to the opening at 0.
  const ToolRun stdinRun = run({"check", "-"}, "group \"g\" {\n");
  EXPECT_EQ(stdinRun.status, 1);
  EXPECT_EQ(stdinRun.err, "<stdin>:12: the group opened at offset 0 is not closed: expected '}', "
                          "found the end of the file\n");
  const ToolRun missing = run({"check", "/nonexistent-folder/x.vdx"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "/nonexistent-folder/x.vdx:0: cannot open the file: No such file or directory\n");
}

TEST(VdxTool, Usage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;
  };
  // A near miss such as 'rendr' gets a suggestion, while 'show' gets none. Options belong to their
  // command: --limit and --ascii are accepted by print and refused by check. A missing value, a
  // word and an empty value after the equals sign each have their own wording.
  const std::vector<Case> cases = {
      {{}, 2, "usage: vdx print"},
      {{"--help"}, 0, ""},
      {{"show", "x.vdx"}, 2, "unknown command 'show'\n"},
      {{"rendr", "x.vdx"}, 2, "unknown command 'rendr'; did you mean render?\n"},
      {{"print", "--limt", "3", "-"}, 2, "unexpected argument '--limt'; did you mean --limit?\n"},
      {{"check"}, 2, "check needs a FILE"},
      {{"print", "--limit"}, 2, "--limit needs a number"},
      {{"print", "--limit", "ten", "-"}, 2, "--limit needs a number, not 'ten'"},
      {{"check", "--limit", "3", "-"}, 2, "unexpected argument '--limit'"},
      {{"check", "a.vdx", "b.vdx"}, 2, "unexpected argument 'b.vdx'"},
      {{"print", "--limit=", "-"}, 2, "--limit needs a number, not ''"},
      {{"print", "--ascii=on", "-"}, 2, "unexpected argument '--ascii=on'"},
      {{"check", "--ascii", "-"}, 2, "unexpected argument '--ascii'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
  // Requested help goes to standard output with status 0, unlike the usage text for an empty
  // command line, which goes to the error output.
  EXPECT_NE(run({"--help"}).out.find("FILE may be - for standard input"), std::string::npos);
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vdx 1.0 (reads the .vdx scene format, version 9)\n");
}

TEST(VdxTool, OptionValueAfterEqualsSign) {
  const ToolRun apart = run({"print", "--limit", "2", "-"}, kScene);
  const ToolRun joined = run({"print", "--limit=2", "-"}, kScene);
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.out, apart.out);
  // Equal outputs alone would also result if both spellings were ignored; 8 hidden values out of
  // 10 prove that the limit of 2 was applied.
  EXPECT_NE(joined.out.find("... 8 more"), std::string::npos);
}

TEST(VdxTool, ExecutableExitStatus) {
  const TempFile good(vdxtest::cubeScene());
  const TempFile bad("group \"g\" {\n");
  const std::string tool = VDX_TOOL_PATH;
  EXPECT_EQ(std::system((tool + " check " + good.path() + " > /dev/null").c_str()), 0);
  EXPECT_EQ(std::system((tool + " stats - < " + good.path() + " > /dev/null").c_str()), 0);
  // system() returns an encoded wait status rather than the plain exit code, so failure is tested
  // as nonzero and not as 1.
  EXPECT_NE(std::system((tool + " check " + bad.path() + " 2> /dev/null").c_str()), 0);
}

} // namespace

// Asset files through the host program and the plugin: the console says
// what the import assumed, the export holds the model at its real size,
// embedded textures land beside the scene, and --unit-scale overrides the
// unit.
#include "support.h"

#include "vdx_reader.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <pty.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace assettest;

namespace {

// The exit code stays -1 unless the process ended normally, so it cannot pass for the 0 or 2 the
// tests expect.
struct HostRun {
  int exit = -1;
  std::string out, err;
};

// The host program with the arguments (no spaces in them), its output
// streams collected in the folder.
HostRun host(const TempDir &dir, const std::vector<std::string> &args) {
  std::string command = HOST_PROGRAM;
  for (const std::string &a : args)
    command += " " + a;
  // Each call overwrites the same two files, so they are read back before returning; one folder
  // can then serve several runs.
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  command += " --no-progress </dev/null >" + out.string() + " 2>" + err.string();
  // The result is a wait status, not an exit code, and has to be taken apart by the macros. Input
  // comes from /dev/null, so the program cannot wait on a terminal.
  const int status = std::system(command.c_str());
  HostRun r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::readFile(out);
  r.err = testsupport::readFile(err);
  return r;
}

// The world box of every mesh of a scene file: each group's and object's
// transform (rows, points as rows) applied from the inside out.
struct Box {
  // The limits start inverted, so the first point sets both. A scene without vertices keeps lo
  // above hi and fails the size checks.
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
};
using M4 = std::array<double, 16>;

// Child blocks other than groups and objects are skipped with everything below them. The matrix
// passed in is that of the parent, already in world space.
void walk(const kel::vdx::Node &node, const M4 &world, Box &box) {
  for (const kel::vdx::Node &child : node.children) {
    if (child.kind != kel::vdx::Kind::Group && child.kind != kel::vdx::Kind::Object)
      continue;
    // A block without a transform keeps the identity and so shares its parent's frame.
    M4 local = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (const kel::vdx::Node *t = child.child(kel::vdx::Kind::Transform))
      std::copy(t->numbers.begin(), t->numbers.end(), local.begin());
    // Starts at zero because the products are summed into it. Points are rows, so the local matrix
    // stands left of the parent's; swapping them would apply the parent's transform first.
    M4 here{};
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t k = 0; k < 4; ++k)
          here[4 * i + j] += local[4 * i + k] * world[4 * k + j];
    for (const kel::vdx::Node *g : child.childrenOf(kel::vdx::Kind::Geometry))
      if (const auto v = g->floats("vertices"))
        for (std::size_t i = 0; i + 2 < v->size(); i += 3)
          for (std::size_t k = 0; k < 3; ++k) {
            // The translation is in elements 12 to 14, the fourth row of the matrix.
            const double p = (*v)[i] * here[k] + (*v)[i + 1] * here[4 + k] +
                             (*v)[i + 2] * here[8 + k] + here[12 + k];
            box.lo[k] = std::min(box.lo[k], p);
            box.hi[k] = std::max(box.hi[k], p);
          }
    walk(child, here, box);
  }
}

// The check does not stop the function, which has to return a value; after a failed parse the box
// stays inverted and the caller's checks fail too.
Box sceneBox(const fs::path &scene) {
  const kel::vdx::ParseResult parsed = kel::vdx::parseFile(scene.string());
  EXPECT_TRUE(parsed.ok()) << parsed.error.message;
  Box box;
  if (parsed.ok())
    walk(*parsed.document, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, box);
  return box;
}

TEST(HostProgramAssets, AGlbBoxIsOneMetreWithItsTextureBesideTheScene) {
  REQUIRE_CORPUS("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
  TempDir dir;
  const std::string model = corpus("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
  const fs::path scene = fs::absolute(dir / "box.vdx");
  const HostRun run = host(dir, {model, "--command", "Export", "--output", scene.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  const fs::path textures = scene.parent_path() / "box_textures";
  // Only the first console line is compared. Without a line break, npos + 1 wraps to 0 and the
  // text is empty, which fails the comparison.
  const std::string first = run.out.substr(0, run.out.find('\n') + 1);
  EXPECT_EQ(first, "Import \"" + model +
                       "\": unit: metre (glTF), factor 100 to centimetres; up axis: +Y; 1 "
                       "embedded texture written to \"" +
                       textures.string() + "\".\n");
  // 100 units a side, centred.
  const Box box = sceneBox(scene);
  // One metre times the factor 100 gives a side of 100, from -50 to 50 around the origin.
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(box.lo[k], -50, 1e-4);
    EXPECT_NEAR(box.hi[k], 50, 1e-4);
  }
  // One texture on disk, and the scene names it.
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(textures))
    files.push_back(e.path());
  // Has to stop the test on failure, because files[0] is read next.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_GT(fs::file_size(files[0]), 0u);
  EXPECT_NE(testsupport::readFile(scene).find("\"" + files[0].string() + "\""), std::string::npos);
}

// The given factor replaces the file's own instead of multiplying it: the one-metre box measures
// 2.54, not 254.
TEST(HostProgramAssets, UnitScaleOverridesTheFilesUnit) {
  REQUIRE_CORPUS("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  TempDir dir;
  const std::string model = corpus("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  const fs::path scene = fs::absolute(dir / "box.vdx");
  const HostRun run =
      host(dir, {model, "--unit-scale", "2.54", "--command", "Export", "--output", scene.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
            "Import \"" + model +
                "\": unit: metre (--unit-scale), factor 2.54 to centimetres; up axis: +Y.\n");
  const Box box = sceneBox(scene);
  EXPECT_NEAR(box.hi[0] - box.lo[0], 2.54, 1e-5);
  // This variant of the model embeds no texture, so no folder is made beside the scene.
  EXPECT_FALSE(fs::exists(dir / "box_textures"));

  // Zero, a negative number, a word and a value too large for a double are all refused with exit
  // code 2. The whole error stream is compared, so nothing else may be printed there.
  for (const char *bad : {"0", "-1", "x", "1e400"}) {
    SCOPED_TRACE(bad);
    const HostRun refused = host(dir, {model, "--unit-scale", bad, "--command", "Export"});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(refused.err,
              std::string("c4dhost_run: --unit-scale needs a positive number, not \"") + bad +
                  "\"\n");
  }
}

TEST(HostProgramAssets, WithTheSceneOnStandardOutputEveryMessageGoesToStandardError) {
  REQUIRE_CORPUS("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  TempDir dir;
  const std::string model = corpus("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  const fs::path scene = fs::absolute(dir / "box.vdx");
  const HostRun toFile = host(dir, {model, "--command", "Export", "--output", scene.string()});
  ASSERT_EQ(toFile.exit, 0) << toFile.err;
  const HostRun stream = host(dir, {model, "--command", "Export", "--output", "-"});
  ASSERT_EQ(stream.exit, 0) << stream.err;
  EXPECT_EQ(stream.out, testsupport::readFile(scene));
  EXPECT_EQ(stream.err.substr(0, stream.err.find('\n') + 1),
            "Import \"" + model +
                "\": unit: metre (glTF), factor 100 to centimetres; up axis: +Y.\n");
  EXPECT_NE(stream.err.find("Trevask Export: scene written to standard output."), std::string::npos)
      << stream.err;
}

// The host program on a pseudo-terminal of 100 columns (standard output and
// error both on it, as in a shell); what the terminal received.
std::string onTerminal(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string program = HOST_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string &a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0)
    return {};
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break; // EIO once the program has ended
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << received;
  return received;
}

// The lines a terminal shows for these bytes: a carriage return goes back
// to the line's start, ESC [ K erases to its end, a line feed ends it.
std::vector<std::string> screenLines(const std::string &bytes) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.push_back(line);
      line.clear();
      column = 0;
    } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
      line.resize(column);
      i += 2;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

TEST(HostProgramAssets, TheProgressBarIsClearedBeforeEveryLineAndAtTheEnd) {
  REQUIRE_CORPUS("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  TempDir dir;
  const std::string model = corpus("glTF2/BoxTextured-glTF/BoxTextured.gltf");
  const fs::path scene = fs::absolute(dir / "box.vdx");
  const std::string received =
      onTerminal({model, "--command", "Export", "--output", scene.string()});
  // The load and the export drew their bars ...
  EXPECT_NE(received.find("\r\x1b[K[--"), std::string::npos) << received;
  EXPECT_NE(received.find("% Loading "), std::string::npos) << received;
  // ... and none is left on the screen, nor glued to a line.
  const std::vector<std::string> lines = screenLines(received);
  ASSERT_GE(lines.size(), 3u) << received;
  EXPECT_EQ(lines[0], "Import \"" + model +
                          "\": unit: metre (glTF), factor 100 to centimetres; up axis: +Y.");
  EXPECT_EQ(lines[1], "Trevask Export: scene written to \"" + scene.string() + "\".");
  for (const std::string &line : lines)
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
}

// A one-triangle glTF whose only image, a green texel, is embedded under
// the name given.
std::string embeddedImageModel(const TempDir &dir, const std::string &file,
                               const std::string &imageName) {
  const std::string gltf =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"material":0}]}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],)"
      R"("textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,)"
      R"(iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC",)"
      R"("name":")" +
      imageName +
      R"("}],"buffers":[{"byteLength":60,"uri":"data:application/octet-stream;base64,)"
      R"(AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAAAAAAAAAAAAIA/AAAAAAAAAAAAAIA/"}],)"
      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},)"
      R"({"buffer":0,"byteOffset":36,"byteLength":24}],)"
      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
      R"("min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5126,"count":3,)"
      R"("type":"VEC2"}]})";
  return testsupport::writeFile(dir / file, gltf);
}

// The texture file the scene names.
std::string sceneTexture(const fs::path &scene) {
  const std::string text = testsupport::readFile(scene);
  const std::size_t at = text.find("\"texture\" \"");
  if (at == std::string::npos)
    return {};
  const std::size_t start = at + 11;
  return text.substr(start, text.find('"', start) - start);
}

// Sets environment variables for one test and puts them back after.
class Environment {
public:
  void set(const char *name, const char *value) {
    if (!saved_.count(name)) {
      const char *old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Environment() {
    for (const auto &[name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Embedded textures are written only inside their folder, never over a file
// that is not the run's (a texture then gets the next free name, or reuses a
// file of its very bytes), never through a planted link; a name too long for
// the system is shortened, and the scene names what was written.
TEST(HostProgramAssets, EmbeddedTexturesKeepWhatIsInTheirFolder) {
  TempDir dir;
  const fs::path folder = fs::absolute(dir / "scene_textures");
  fs::create_directory(folder);
  const std::string earlier = testsupport::writeFile(folder / "wood.png", "the user's own wood");
  const std::string outside = testsupport::writeFile(dir / "outside.png", "outside");
  fs::create_symlink(outside, folder / "wood_1.png");
  const std::string model = embeddedImageModel(dir, "wood.gltf", "wood");
  const fs::path scene = fs::absolute(dir / "scene.vdx");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const HostRun r = host(dir, {model, "--command", "Export", "--output", scene.string()});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("Import warning: embedded texture \"wood.png\": \"wood.png\" in \"" +
                         folder.string() +
                         "\" is not this run's and was kept; written as "
                         "\"wood_2.png\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sceneTexture(scene), (folder / "wood_2.png").string());
    EXPECT_EQ(testsupport::readFile(earlier), "the user's own wood");
    EXPECT_EQ(testsupport::readFile(outside), "outside");
    EXPECT_TRUE(fs::is_symlink(folder / "wood_1.png"));
    // The second run finds its own bytes and writes no third file.
    EXPECT_EQ(testsupport::listing(folder),
              (std::set<std::string>{"wood.png", "wood_1.png", "wood_2.png"}));
  }

  const std::string longName(300, 'n');
  const std::string longModel = embeddedImageModel(dir, "long.gltf", longName);
  const fs::path longScene = fs::absolute(dir / "long.vdx");
  const HostRun r = host(dir, {longModel, "--command", "Export", "--output", longScene.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string written = sceneTexture(longScene);
  EXPECT_EQ(fs::path(written).parent_path(), fs::absolute(dir / "long_textures"));
  EXPECT_LE(fs::path(written).filename().string().size(), 120u);
  EXPECT_EQ(fs::path(written).extension(), ".png");
  EXPECT_TRUE(fs::is_regular_file(written));
  EXPECT_NE(r.out.find("Import warning: embedded texture \"" + longName.substr(0, 40) +
                       "...\": its name of 304 bytes was shortened to \"" +
                       fs::path(written).filename().string() + "\"\n"),
            std::string::npos)
      << r.out;
}

// A scene on standard output or a device has no folder beside it: its
// textures go to the user's cache; with no cache folder of the user's, to a
// private folder of the user's in the temporary folder, refused when it is
// not private.
TEST(HostProgramAssets, EmbeddedTexturesOfASceneWithoutAFolderGoToAPrivateCache) {
  TempDir dir;
  const std::string model = embeddedImageModel(dir, "wood.gltf", "wood");
  Environment env;
  env.set("XDG_CACHE_HOME", (fs::absolute(dir.path()) / "cache").c_str());
  HostRun r = host(dir, {model, "--command", "Export", "--output", "/dev/null"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(fs::exists("/dev/null_textures"));
  EXPECT_TRUE(fs::is_regular_file(dir / "cache/c4dhost_run/wood_textures/wood.png"));

  env.set("XDG_CACHE_HOME", nullptr);
  env.set("HOME", nullptr);
  env.set("TMPDIR", fs::absolute(dir.path()).c_str());
  const fs::path cache = fs::absolute(dir / ("c4dhost_run-" + std::to_string(::geteuid())));
  r = host(dir, {model, "--command", "Export", "--output", "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(cache / "wood_textures/wood.png"));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::permissions(cache, fs::perms::all);
  r = host(dir, {model, "--command", "Export", "--output", "-"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("cannot use the texture cache \"" + cache.string() +
                       "\": it is open to other users (mode 0777); set XDG_CACHE_HOME or HOME "
                       "to a folder of your own"),
            std::string::npos)
      << r.err;
}

} // namespace

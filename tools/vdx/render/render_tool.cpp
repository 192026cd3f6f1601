/*
 * Turns a scene file into a picture, either from command-line arguments or through one call for
 * other programs. Both ways use load, which parses the bytes and builds the scene; renderScene
 * then fills an image, and the picture code encodes and writes it. The two share the registry of
 * safefile: the input is protected there before a picture is written, so that order has to stay.
 * runRender clears the registry first and answers with an exit status, while renderPreview leaves
 * the caller's entries in place, checks the target against them and answers with a bool and a line
 * of text.
 */
#include "render_tool.h"

#include "image_io.h"
#include "render.h"
#include "safefile.h"
#include "suggest.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include <sys/stat.h>

namespace kel::vdx::render {

namespace {

// This text is also handed to cli::optionsIn to suggest a name after an unknown option, so a new
// option has to be listed here as well as handled in runRender.
const char kUsage[] =
    "usage: vdx render [options] FILE -o OUT.png\n"
    "  FILE may be - for standard input, OUT.png - for standard output; OUT.jpg or\n"
    "  OUT.jpeg writes a JPEG picture\n"
    "  --size WxH           picture size (default 960x540, at most 16384x16384 pixels)\n"
    "  --samples N          samples per pixel, for soft shadows and smooth edges (default 1)\n"
    "  --camera NAME        the camera of that name (default: the scene's first camera)\n"
    "  --view V             front, back, left, right (or side), top, bottom or persp: a\n"
    "                       view that frames the scene; camera: the first camera\n"
    "                       (default; with no camera: persp)\n"
    "  --wireframe          triangle edges over plain grey\n"
    "  --normals            shading normals as colours\n"
    "  --threads N          threads to use (default: every core)\n"
    "  --stats              print triangles, times and rays per second\n";

// The steady clock never runs backwards, so a change of the system time during a run cannot give a
// negative duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// from_chars takes no leading blank or plus sign and reports overflow, and the test of `end`
// refuses trailing text such as "12px". `value` may have been written even when the answer is
// false: "0" stores 0 and is then refused.
bool positive(const std::string &text, int &value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

} // namespace

// Splits at the first 'x': "960x540" gives 960 and 540, while "1x2x3" leaves "2x3" for the height
// and is refused. On failure width and height may already have changed, so callers should use them
// only after true.
bool parsePictureSize(const std::string &text, int &width, int &height, std::string &error) {
  const auto x = text.find('x');
  if (x == std::string::npos || !positive(text.substr(0, x), width) ||
      !positive(text.substr(x + 1), height)) {
    error = "needs WIDTHxHEIGHT in pixels, not '" + text + "'";
    return false;
  }
  // Widened before multiplying, since two ints of full range overflow an int but fit a long long.
  // 16384x16384 is 268435456 pixels, exactly the limit, and passes; so does a long strip of no
  // more pixels.
  const long long pixels = static_cast<long long>(width) * height;
  if (pixels > kMaxPicturePixels) {
    error = "'" + text + "' is " + std::to_string(pixels) +
            " pixels, more than the largest picture of " + std::to_string(kMaxPicturePixels) +
            " (16384x16384)";
    return false;
  }
  return true;
}

namespace {

// An empty `scene` marks a failed load, whose reason is then in the `error` passed to load.
// `readSeconds` covers the parsing and the building of the scene together.
struct Loaded {
  std::optional<Scene> scene;
  double readSeconds = 0;
};

// Reads and builds a scene; on failure one line "NAME:OFFSET: message".
Loaded load(const std::string &name, const std::string &path, std::istream *in,
            std::string &error) {
  Loaded loaded;
  const auto start = std::chrono::steady_clock::now();
  ParseResult parsed;
  std::string folder;
  // A stream, when given, is read whole and `path` is not opened. Only a scene read by path has a
  // folder from which its relative texture paths are taken.
  if (in) {
    const std::string bytes((std::istreambuf_iterator<char>(*in)),
                            std::istreambuf_iterator<char>());
    parsed = parse(bytes);
  } else {
    parsed = parseFile(path);
    folder = std::filesystem::path(path).parent_path().string();
  }
  if (!parsed.ok()) {
    error = name + ":" + std::to_string(parsed.error.offset) + ": " + parsed.error.message;
    return loaded;
  }
  // The tree moves into shared ownership before the scene is built, because the returned scene's
  // binary arrays point into it and must stay valid after this function ends.
  auto document = std::make_shared<const Node>(std::move(*parsed.document));
  SceneError sceneError;
  loaded.scene = buildScene(std::move(document), folder, sceneError);
  if (!loaded.scene)
    error = name + ":" + std::to_string(sceneError.offset) + ": " + sceneError.message;
  loaded.readSeconds = secondsSince(start);
  return loaded;
}

// "side" and "right" give the same view. The names are written out again in kViewNames and in the
// usage text, so a new view needs all three changed.
const struct {
  const char *name;
  View view;
} kViews[] = {{"camera", View::Camera}, {"persp", View::Persp}, {"front", View::Front},
              {"back", View::Back},     {"left", View::Left},   {"right", View::Right},
              {"side", View::Right},    {"top", View::Top},     {"bottom", View::Bottom}};

} // namespace

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be private to this file.
const char kViewNames[] = "camera, persp, front, back, left, right, side, top or bottom";

// Names match exactly, case included, and `view` keeps its value when none does.
bool parseViewName(const std::string &name, View &view) {
  for (const auto &v : kViews)
    if (name == v.name) {
      view = v.view;
      return true;
    }
  return false;
}

// The whole command line, the output's format included, is checked before the scene is opened, so
// bad usage returns 2 without the cost of a render. Failures from the loading on return 1.
int runRender(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
              std::ostream &err) {
  // Each call is a run of its own: what an earlier one read or wrote may be
  // replaced.
  safefile::clearRegistry();
  Options options;
  std::string input, output;
  bool haveInput = false, stats = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out << kUsage;
      return 0;
    }
    // Each option listed here reads args[++i] in its branch below. The test that follows keeps
    // that index in range, so an option that takes a value must be added in both places.
    const bool takesValue = arg == "-o" || arg == "--output" || arg == "--size" ||
                            arg == "--samples" || arg == "--camera" || arg == "--view" ||
                            arg == "--threads";
    if (takesValue && i + 1 == args.size()) {
      err << "vdx render: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    if (arg == "-o" || arg == "--output") {
      output = args[++i];
    } else if (arg == "--size") {
      std::string why;
      if (!parsePictureSize(args[++i], options.width, options.height, why)) {
        err << "vdx render: --size " << why << "\n";
        return 2;
      }
    } else if (arg == "--samples" || arg == "--threads") {
      int &value = arg == "--samples" ? options.samples : options.threads;
      if (!positive(args[++i], value) || value > 4096) {
        err << "vdx render: " << arg << " needs a whole number from 1 to 4096, not '" << args[i]
            << "'\n";
        return 2;
      }
    } else if (arg == "--camera") {
      options.cameraName = args[++i];
    } else if (arg == "--view") {
      const std::string &name = args[++i];
      if (!parseViewName(name, options.view)) {
        err << "vdx render: --view needs " << kViewNames << ", not '" << name << "'\n";
        return 2;
      }
    } else if (arg == "--wireframe") {
      options.shading = Shading::Wireframe;
    } else if (arg == "--normals") {
      options.shading = Shading::Normals;
    } else if (arg == "--stats") {
      stats = true;
    } else if (haveInput || (arg.size() > 1 && arg[0] == '-')) {
      // Reached by a second FILE or by an unknown word with a leading dash. A lone "-" is one
      // character long and so passes as the FILE for standard input.
      err << "vdx render: unexpected argument '" << arg << "'"
          << (arg[0] == '-' ? cli::didYouMean(arg, cli::optionsIn(kUsage)) : std::string()) << "\n"
          << kUsage;
      return 2;
    } else {
      input = arg;
      haveInput = true;
    }
  }
  if (!haveInput || output.empty()) {
    err << "vdx render: needs a FILE and -o OUT.png\n" << kUsage;
    return 2;
  }
  // Only a view other than Camera conflicts, so "--view camera" may stand beside "--camera NAME".
  if (options.cameraName && options.view != View::Camera) {
    err << "vdx render: --camera and --view exclude each other\n";
    return 2;
  }
  PictureFormat format = PictureFormat::Png;
  if (std::string why; !pictureFormatOf(output, format, why)) {
    err << "vdx render: cannot write " << output << ": " << why << "\n";
    return 2;
  }

  std::string error;
  const bool fromStdin = input == "-";
  if (!fromStdin)
    safefile::protectInput(input, "the scene being rendered");
  Loaded loaded = load(fromStdin ? "<stdin>" : input, input, fromStdin ? &in : nullptr, error);
  if (!loaded.scene) {
    err << error << "\n";
    return 1;
  }
  const Scene &scene = *loaded.scene;
  for (const std::string &warning : scene.warnings)
    err << "vdx render: " << warning << "\n";
  Image image;
  Stats figures;
  if (!renderScene(scene, options, image, figures, error)) {
    err << "vdx render: " << error << "\n";
    return 1;
  }
  for (const std::string &note : figures.notes)
    err << "vdx render: " << note << "\n";
  if (output == "-") {
    // The picture is encoded in memory first, so a failed encoding puts no partial picture on
    // standard output.
    std::string bytes;
    if (!encodePicture(image, format, bytes, error)) {
      err << "vdx render: cannot write the picture: " << error << "\n";
      return 1;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      err << "vdx render: cannot write the picture to standard output\n";
      return 1;
    }
  } else if (!writePicture(image, output, format, error)) {
    err << "vdx render: cannot write " << output << ": " << error << "\n";
    return 1;
  }
  if (stats) {
    // With the picture on standard output the figures go to the error stream, where they cannot
    // mix with its bytes.
    std::ostream &to = output == "-" ? err : out;
    const double total = figures.buildSeconds + figures.traceSeconds;
    // Formatting in a stream of its own keeps the fixed notation and precision from sticking to
    // the caller's stream.
    std::ostringstream text;
    text << std::fixed << std::setprecision(3);
    text << "triangles " << figures.triangles << "\n";
    text << "curve segments " << figures.curveSegments << "\n";
    text << "view " << figures.view << "\n";
    text << "size " << options.width << "x" << options.height << ", " << options.samples
         << (options.samples == 1 ? " sample" : " samples") << " per pixel\n";
    text << "read " << loaded.readSeconds << " s\n";
    text << "build " << figures.buildSeconds << " s\n";
    text << "trace " << figures.traceSeconds << " s\n";
    text << "render " << total << " s\n";
    text << "rays " << figures.rays << "\n";
    text << std::setprecision(0) << "rays per second "
         << (figures.traceSeconds > 0 ? static_cast<double>(figures.rays) / figures.traceSeconds
                                      : 0.0)
         << "\n";
    to << text.str();
  }
  return 0;
}

namespace {
const char kPreviewRole[] = "the preview picture";
} // namespace

bool renderPreview(const std::string &scenePath, const std::string &picturePath,
                   const Options &options, std::string &error, std::vector<std::string> *notes) {
  safefile::protectInput(scenePath, "the scene just exported");
  // What the run must keep is named as such, whatever its name's extension.
  struct stat st {};
  // stat follows symbolic links, so a link to a protected file is recognised by the file it leads
  // to. A path where nothing exists yet passes.
  if (::stat(picturePath.c_str(), &st) == 0) {
    if (const std::string as = safefile::protectedAs(safefile::identityOf(st)); !as.empty()) {
      error = "cannot write " + picturePath + ": is " + as;
      return false;
    }
  }
  PictureFormat format = PictureFormat::Png;
  if (!pictureFormatOf(picturePath, format, error)) {
    error = "cannot write " + picturePath + ": " + error;
    return false;
  }
  Loaded loaded = load(scenePath, scenePath, nullptr, error);
  if (!loaded.scene)
    return false;
  Image image;
  Stats stats;
  if (!renderScene(*loaded.scene, options, image, stats, error))
    return false;
  // Added before the writing, so a caller sees them even when the picture then cannot be written;
  // a failed load or render adds none.
  if (notes) {
    notes->insert(notes->end(), loaded.scene->warnings.begin(), loaded.scene->warnings.end());
    notes->insert(notes->end(), stats.notes.begin(), stats.notes.end());
  }
  // A preview made again replaces the one before it; nothing else of the
  // run's.
  safefile::forget(kPreviewRole);
  if (!writePicture(image, picturePath, format, error, kPreviewRole)) {
    error = "cannot write " + picturePath + ": " + error;
    return false;
  }
  return true;
}

} // namespace kel::vdx::render

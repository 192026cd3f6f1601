// c4dhost_run: a small stand-in for the host application. It loads the plugin
// library, speaks the entry protocol, lists the registered commands, loads a
// document and runs one command on it.
#include "document_loaders.h"
#include "frames.h"
#include "host_ids.h"
#include "info.h"
#include "input_guard.h"
#include "preview.h"
#include "report.h"
#include "run_host.h"
#include "suggest.h"
#include "textures.h"
#include "up_axis.h"
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef C4DHOST_PLUGIN_FILE
// Must stay a string literal: it is joined at compile time to the --plugin help text and to the
// default path.
#define C4DHOST_PLUGIN_FILE "libtrevaskcinema4dplugin.so"
#endif

namespace {

// Kept apart from a failed run, so that a script can tell a wrong command line from a document or
// command that went wrong. An unknown command name also ends with this status.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr std::int32_t kDefaultHostVersion = 21000;

constexpr const char *kProgramVersion = "1.0";

// What the command line asked for. An empty optional means that the option was not given, which is
// different from an empty value as in --output=. parseArguments fills it and checks the
// combinations; run then reads it without changing it.
struct Options {
  std::optional<std::string> document;
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::optional<std::string> preview;
  c4dhost::PreviewLook previewLook;
  std::vector<std::string> select;
  std::optional<std::string> installRoot;
  std::optional<std::string> plugin;
  std::int32_t hostVersion = kDefaultHostVersion;
  bool list = false;
  bool progress = true;
  bool times = false;
  bool strict = false;
  std::vector<std::string> allowWarnings;
  std::optional<std::string> report;
  // Held as a sign and a capital letter, such as "+Z"; empty when the option was not given.
  std::string upAxis;
  // 0 means not given, since the option itself accepts only values above 0.
  double unitScale = 0;
  bool watch = false;
  bool info = false;
  bool collectTextures = false;
  // 0 means not given; --watch-reloads accepts only counts above 0.
  std::int32_t watchReloads = 0;
  // Both options fill this one field, so the last one given wins.
  std::optional<c4dhost::FrameRange> frames; // --frames, --frame
  bool skipExisting = false;
};

// Accepts a decimal number with nothing after it and leaves `out` untouched on failure. strtol
// stops at the first character it cannot use: "12x" leaves `end` on the x, and "" leaves it at the
// start. A long can be wider than 32 bits, hence the separate range test: with a 64-bit long,
// 3000000000 parses without an error but does not fit `out`.
bool parseInt(const char *text, std::int32_t &out) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// What an option does with its value (null for a flag); false with `error`
// set refuses the command line.
using OptionAction = bool (*)(Options &options, const char *value, std::string &error);

// A null `value` also tells the parser to leave the next argument alone, and a null `apply` marks
// the options the parser answers itself. The actions in the table capture nothing, which is what
// lets a lambda convert to this plain function pointer.
struct OptionEntry {
  const char *name;  // "--output"
  const char *value; // the value's name in the usage text, null for a flag
  const char *help;  // lines of the usage text, '\n' between them
  OptionAction apply;
};

// Every option: one entry each, in the order of the usage text. --help and
// --version are answered before the others are applied.
const OptionEntry kOptionTable[] = {
    {"--list", nullptr, "list the commands the plugin registered",
     [](Options &o, const char *, std::string &) {
       o.list = true;
       return true;
     }},
    {"--command", "NAME|ID", "run a command (Render, Update, Export, Live sync,\nor its id)",
     [](Options &o, const char *v, std::string &) {
       o.command = v;
       return true;
     }},
    {"--output", "PATH",
     "the Export file selector's answer (\"-\": standard\noutput); without it the selector is "
     "cancelled",
     [](Options &o, const char *v, std::string &) {
       o.output = v;
       return true;
     }},
    {"--frames", "A-B[:STEP]",
     "Export: a file per frame, frames A to B (every STEP-th);\n--output names them: "
     "shot.####.vdx or shot.%04d.vdx",
     [](Options &o, const char *v, std::string &error) {
       c4dhost::FrameRange range;
       if (!c4dhost::parseFrameRange(v, range, error))
         return false;
       o.frames = range;
       return true;
     }},
    {"--frame", "N", "Export: frame N alone, read at that frame",
     [](Options &o, const char *v, std::string &error) {
       c4dhost::FrameRange range;
       if (!c4dhost::parseFrame(v, range, error))
         return false;
       o.frames = range;
       return true;
     }},
    {"--skip-existing", nullptr, "with --frames: leave the frames whose file exists",
     [](Options &o, const char *, std::string &) {
       o.skipExisting = true;
       return true;
     }},
    {"--preview", "PNG", "after an Export to a file, a preview picture of the\nscene written",
     [](Options &o, const char *v, std::string &) {
       o.preview = v;
       return true;
     }},
    {"--preview-view", "VIEW",
     "with --preview: camera (default), persp, front, top,\nside (and back, left, right, bottom)",
     [](Options &o, const char *v, std::string &error) {
       // Stored before it is checked; a failed check ends the program with a usage error, so a
       // refused view is not used.
       o.previewLook.view = v;
       return c4dhost::checkPreviewView(v, error);
     }},
    {"--preview-size", "WxH", "with --preview: the picture's size (default 960x540)",
     [](Options &o, const char *v, std::string &error) {
       o.previewLook.size = v;
       return c4dhost::checkPreviewSize(v, error);
     }},
    {"--select", "NAME|PATH",
     "select an object for Update, by name or by a path of\nnames from the top (A/B/C); may be "
     "repeated",
     [](Options &o, const char *v, std::string &) {
       o.select.emplace_back(v);
       return true;
     }},
    {"--install-root", "DIR", "look for the renderer's installation below DIR",
     [](Options &o, const char *v, std::string &) {
       o.installRoot = v;
       return true;
     }},
    {"--plugin", "PATH",
     "the plugin library (default: the one built with this\nprogram, ../lib/" C4DHOST_PLUGIN_FILE
     ")",
     [](Options &o, const char *v, std::string &) {
       o.plugin = v;
       return true;
     }},
    {"--host-version", "N", "the host interface version handed to the plugin\n(default 21000)",
     [](Options &o, const char *v, std::string &error) {
       if (parseInt(v, o.hostVersion))
         return true;
       error = std::string("--host-version needs a whole number, not \"") + v + "\"";
       return false;
     }},
    {"--max-document-size", "BYTES", "refuse larger JSON documents (default 4 GiB)",
     [](Options &, const char *v, std::string &error) {
       char *end = nullptr;
       errno = 0;
       // strtoull would take "-1" and wrap it round to a huge number. A leading minus therefore
       // never reaches it: `end` stays null and the next test refuses the value.
       const unsigned long long bytes = *v != '-' ? std::strtoull(v, &end, 10) : 0;
       if (!end || end == v || *end != '\0' || errno != 0) {
         error = "--max-document-size needs a number of bytes";
         return false;
       }
       // Goes straight to the loaders' own setting and not into Options, so run has nothing to
       // pass on for it.
       c4dhost::setMaxDocumentBytes(bytes);
       return true;
     }},
    {"--unit-scale", "FACTOR",
     "centimetres per unit of an asset file, for every format\n(default: the file's own unit)",
     [](Options &o, const char *v, std::string &error) {
       char *end = nullptr;
       errno = 0;
       o.unitScale = std::strtod(v, &end);
       // Written as !(x > 0) because strtod also reads "nan", which fails every comparison and is
       // refused this way. The upper limit turns away "inf".
       if (errno != 0 || end == v || *end != '\0' || !(o.unitScale > 0) || o.unitScale > 1e12) {
         error = std::string("--unit-scale needs a positive number, not \"") + v + "\"";
         return false;
       }
       return true;
     }},
    {"--up-axis", "AXIS",
     "the document's or file's up axis (+Z, -Y, +X, ...),\nturned to +Y (default: the file's "
     "own; +Y)",
     [](Options &o, const char *v, std::string &error) {
       // A letter alone gets a plus and a small letter is raised: "z" becomes "+Z", "-y" becomes
       // "-Y". The error message still quotes what was typed.
       std::string axis = v;
       if (axis.size() == 1)
         axis = "+" + axis;
       if (axis.size() == 2 && (axis[1] == 'x' || axis[1] == 'y' || axis[1] == 'z'))
         axis[1] = static_cast<char>(axis[1] - 'a' + 'A');
       // The matrix is filled and then dropped; the call serves here as the test of whether the
       // axis is a known one.
       double rows[3][3];
       if (!memhost::upAxisTurn(axis, rows)) {
         error = std::string("--up-axis needs +X, -X, +Y, -Y, +Z or -Z, not \"") + v + "\"";
         return false;
       }
       o.upAxis = axis;
       return true;
     }},
    {"--strict", nullptr,
     "exit with status 1 also when the command or the\nimport ended with warnings",
     [](Options &o, const char *, std::string &) {
       o.strict = true;
       return true;
     }},
    {"--allow-warning", "CODE",
     "with --strict: a warning code that does not fail the\nrun; may be repeated",
     [](Options &o, const char *v, std::string &error) {
       if (!*v) {
         error = "--allow-warning needs a warning code";
         return false;
       }
       o.allowWarnings.emplace_back(v);
       return true;
     }},
    {"--info", nullptr,
     "print what the DOCUMENT holds (hierarchy, counts, units,\nmaterials, textures found and "
     "missing) and run no command",
     [](Options &o, const char *, std::string &) {
       o.info = true;
       return true;
     }},
    {"--collect-textures", nullptr,
     "with Export to a file: copy the textures into\n<scene>_textures/ beside it and reference "
     "them there",
     [](Options &o, const char *, std::string &) {
       o.collectTextures = true;
       return true;
     }},
    {"--report", "FILE",
     "write the run's report as JSON to FILE (\"-\": standard\noutput; the console "
     "report then goes to standard error)",
     [](Options &o, const char *v, std::string &) {
       o.report = v;
       return true;
     }},
    {"--watch", nullptr,
     "after the command, keep running and reload the document\nwhen its file changes; after "
     "a Render, Live sync is\nturned on; an Export exports again (Ctrl-C ends)",
     [](Options &o, const char *, std::string &) {
       o.watch = true;
       return true;
     }},
    {"--watch-reloads", "N", "with --watch: end after N reloads",
     [](Options &o, const char *v, std::string &error) {
       // parseInt stores 0 or -3 in the options before the second test refuses it. The refusal
       // ends the program, so the stored value is not used.
       if (parseInt(v, o.watchReloads) && o.watchReloads > 0)
         return true;
       error = std::string("--watch-reloads needs a count above 0, not \"") + v + "\"";
       return false;
     }},
    {"--no-progress", nullptr, "no progress bar, even on a terminal",
     [](Options &o, const char *, std::string &) {
       o.progress = false;
       return true;
     }},
    {"--times", nullptr,
     "print the seconds the document load and the command\ntook on standard error",
     [](Options &o, const char *, std::string &) {
       o.times = true;
       return true;
     }},
    {"--version", nullptr, "the program's version", nullptr},
    {"--help", nullptr, "this text", nullptr},
};

// Builds the option list from the table, so a new entry appears in the help without a change here.
// The option and its value stand in a first column 24 wide; further lines of the same help text
// leave that column blank.
void usage(std::FILE *to) {
  std::fprintf(to, "usage: c4dhost_run [options] [DOCUMENT]\n"
                   "\n"
                   "Loads the plugin library, starts it like the host application does and,\n"
                   "given a document, runs one of its commands on it. DOCUMENT \"-\" reads a\n"
                   "JSON document from standard input. Options take their value as the next\n"
                   "argument or after \"=\" (--output=PATH).\n"
                   "\n");
  for (const OptionEntry &entry : kOptionTable) {
    std::string head = std::string("  ") + entry.name;
    if (entry.value)
      head += std::string(" ") + entry.value;
    const std::string help = entry.help;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      const std::size_t newline = help.find('\n', start);
      // On the last line `newline` is npos, and the length passed is far more than what is left.
      // substr cuts it to the end of the text, so the last line needs no case of its own.
      const std::string line = help.substr(start, newline - start);
      std::fprintf(to, "%-24s %s\n", first ? head.c_str() : "", line.c_str());
      if (newline == std::string::npos)
        break;
      start = newline + 1;
    }
  }
  std::fprintf(to, "\nExit status: 0 done, 1 failed (or, with --strict, done with warnings),\n"
                   "2 a command-line error, 130 or 143 cancelled by SIGINT or SIGTERM.\n"
                   "\nDocuments:");
  for (const c4dhost::DocumentLoader &loader : c4dhost::documentLoaders())
    std::fprintf(to, " %s (%s)", loader.extension, loader.what);
#ifdef C4DHOST_HAVE_ASSETS
  std::fprintf(to, "; asset files (.gltf, .glb, .fbx, .dae, .obj, .ply, .3ds, .stl and every\n"
                   "other format the asset library reads, or a file without an extension)");
#endif
  std::fprintf(to, "\n");
}

// Matches whole names only: --out does not find --output and is reported as unknown. The pointer
// returned leads into the constant table and stays valid for the whole program.
const OptionEntry *findOption(const std::string &name) {
  for (const OptionEntry &entry : kOptionTable)
    if (name == entry.name)
      return &entry;
  return nullptr;
}

// "; did you mean --output?" for a misspelt option, or "".
std::string suggestion(const std::string &given) {
  // The views point at the table's string literals, so nothing is copied and they cannot dangle.
  std::vector<std::string_view> names;
  for (const OptionEntry &entry : kOptionTable)
    names.emplace_back(entry.name);
  return cli::didYouMean(given, names);
}

// Returns the exit code on a command-line error (or after --help and
// --version), or -1 to go on.
int parseArguments(int argc, char **argv, Options &options) {
  // Options are applied in the order given, so a single-valued option given twice keeps its last
  // value. An error, --help or --version ends the loop at once, and the arguments after it are not
  // looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h") {
      usage(stdout);
      return 0;
    }
    // A bare "--" is too short for this branch and is refused by the next one as an unknown
    // option. A single "-" passes both and becomes the document, standard input.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::size_t equals = arg.find('=');
      // Split at the first '=': "--output=a=b" gives the name "--output" and the value "a=b".
      // Without an '=', `equals` is npos and substr takes the whole argument.
      const std::string name = arg.substr(0, equals);
      const OptionEntry *entry = findOption(name);
      if (!entry) {
        std::fprintf(stderr, "c4dhost_run: unknown option %s%s (see --help)\n", name.c_str(),
                     suggestion(name).c_str());
        return kExitUsage;
      }
      if (!entry->value && equals != std::string::npos) {
        std::fprintf(stderr, "c4dhost_run: %s takes no value\n", entry->name);
        return kExitUsage;
      }
      if (!entry->apply) {
        if (name == "--help")
          usage(stdout);
        else
          std::printf("c4dhost_run %s (host interface version %d, plugin %s)\n", kProgramVersion,
                      kDefaultHostVersion, C4DHOST_PLUGIN_FILE);
        return 0;
      }
      const char *value = nullptr;
      if (entry->value) {
        if (equals != std::string::npos) {
          // Points into argv itself and not into `arg`, which is gone after this round of the
          // loop.
          value = argv[i] + equals + 1;
        } else if (i + 1 < argc) {
          // Taken as it stands, even when it begins with a dash: "--output -" and "--up-axis -Y"
          // depend on that. The increment keeps the loop from reading the value again as an
          // argument of its own.
          value = argv[++i];
        } else {
          std::fprintf(stderr, "c4dhost_run: %s needs a value\n", entry->name);
          return kExitUsage;
        }
      }
      std::string error;
      if (!entry->apply(options, value, error)) {
        std::fprintf(stderr, "c4dhost_run: %s\n", error.c_str());
        return kExitUsage;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "c4dhost_run: unknown option %s%s (see --help)\n", arg.c_str(),
                   suggestion(arg).c_str());
      return kExitUsage;
    } else if (options.document) {
      std::fprintf(stderr, "c4dhost_run: one document at a time (%s and %s)\n",
                   options.document->c_str(), arg.c_str());
      return kExitUsage;
    } else {
      options.document = arg;
    }
  }
  // The combinations are checked after the loop, when every argument is known, so the order on the
  // command line does not matter. run relies on these checks when it dereferences the options.
  if (options.command && !options.document) {
    std::fprintf(stderr, "c4dhost_run: --command needs a DOCUMENT\n");
    return kExitUsage;
  }
  if (!options.select.empty() && !options.document) {
    std::fprintf(stderr, "c4dhost_run: --select needs a DOCUMENT\n");
    return kExitUsage;
  }
  if (!options.preview &&
      (!options.previewLook.view.empty() || !options.previewLook.size.empty())) {
    std::fprintf(stderr, "c4dhost_run: --preview-view and --preview-size go with --preview\n");
    return kExitUsage;
  }
  // Both places that write a preview dereference `output` once `preview` is set; this test is what
  // makes that hold.
  if (options.preview && (!options.output || *options.output == "-")) {
    std::fprintf(stderr, "c4dhost_run: --preview needs --output with a file to render\n");
    return kExitUsage;
  }
  // A reload reads the document again from its path, and standard input has no path to go back to.
  // The command is needed because run looks it up again when it starts to watch.
  if (options.watch && (!options.command || !options.document || *options.document == "-")) {
    std::fprintf(stderr, "c4dhost_run: --watch needs --command and a DOCUMENT file (not \"-\")\n");
    return kExitUsage;
  }
  if (options.watch && options.output && *options.output == "-") {
    std::fprintf(stderr, "c4dhost_run: --watch exports again after each change: give --output "
                         "a file, not \"-\"\n");
    return kExitUsage;
  }
  if (options.report && *options.report == "-" && options.output && *options.output == "-") {
    std::fprintf(stderr, "c4dhost_run: --report - and --output - would both write to standard "
                         "output; give --report a file\n");
    return kExitUsage;
  }
  // A result of 0 or more is an exit status to pass on; a negative one means that the frame
  // options fit together.
  if (const int code =
          c4dhost::checkFrameOptions(options.frames.has_value(), options.skipExisting,
                                     options.output, options.preview.has_value(), options.watch);
      code >= 0)
    return code;
  if (options.info && (!options.document || options.command)) {
    std::fprintf(stderr, "c4dhost_run: --info needs a DOCUMENT and runs no --command\n");
    return kExitUsage;
  }
  if (options.collectTextures &&
      (!options.command || !options.output || *options.output == "-" || options.frames)) {
    std::fprintf(stderr, "c4dhost_run: --collect-textures needs --command Export and --output "
                         "with a scene file (not \"-\")\n");
    return kExitUsage;
  }
  // A document alone is not enough: one of the three options that do something with it or with the
  // plugin must be there.
  if (!options.list && !options.command && !options.info) {
    std::fprintf(stderr, "c4dhost_run: nothing to do: give --list or --command (see --help)\n");
    return kExitUsage;
  }
  return -1;
}

// The plugin built with this program: ../lib/<file> from the executable.
std::string defaultPluginPath() {
  char self[PATH_MAX];
  // readlink does not end the string with a zero byte, so one byte of the buffer is held back for
  // it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // Without the link the bare file name is returned, which run then resolves against the current
  // folder.
  if (n <= 0)
    return C4DHOST_PLUGIN_FILE;
  self[n] = '\0';
  std::string dir(self);
  // Cuts after the last slash: /opt/x/bin/c4dhost_run leaves /opt/x/bin/, and the result is
  // /opt/x/bin/../lib/ and the file name. run has realpath take the ".." out.
  dir.erase(dir.find_last_of('/') + 1);
  return dir + "../lib/" C4DHOST_PLUGIN_FILE;
}

// Walks up from the object and puts each parent in front, so a wheel below an axle below a car
// reads "car/axle/wheel", the form --select takes.
std::string pathOf(const memhost::MemObject &object) {
  std::string path = object.name();
  for (const memhost::MemObject *p = object.parent(); p; p = p->parent())
    path = p->name() + "/" + path;
  return path;
}

// Goes depth first and notes a parent before its children, so the matches come in the order of the
// tree. The const_cast hands back the mutable pointers a selection needs; the document run passes
// in is not itself const.
void collectByName(const memhost::MemObject &object, const std::string &name,
                   std::vector<memhost::MemObject *> &found) {
  if (object.name() == name)
    found.push_back(const_cast<memhost::MemObject *>(&object));
  for (const memhost::MemObject *child : object.children())
    collectByName(*child, name, found);
}

// Objects of the document tree (caches aside) named `key`, or else the one
// object at the path of names `key` ("A/B/C").
std::vector<memhost::MemObject *> findObjects(const memhost::MemDocument &doc,
                                              const std::string &key) {
  // A name match comes first: a key "A/B" that is some object's own name is not read as a path at
  // all. One name can give several objects, and an empty list means that nothing matched.
  std::vector<memhost::MemObject *> found;
  for (const memhost::MemObject *top : doc.objects())
    collectByName(*top, key, found);
  if (!found.empty() || key.find('/') == std::string::npos)
    return found;
  // Splits at each slash and keeps empty parts: "A//B" gives "A", "" and "B", so the middle part
  // matches only an object with an empty name.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(key.substr(start, slash - start));
  parts.push_back(key.substr(start));
  // Goes down one level per part. The first sibling with the right name is taken and the search
  // goes on among its children alone; a part that matches nothing ends it with the empty list.
  const std::vector<memhost::MemObject *> *level = &doc.objects();
  memhost::MemObject *current = nullptr;
  for (const std::string &part : parts) {
    current = nullptr;
    for (memhost::MemObject *candidate : *level)
      if (candidate->name() == part) {
        current = candidate;
        break;
      }
    if (!current)
      return found;
    level = &current->children();
  }
  // The key holds a slash here, so there were at least two parts, and `current` was set by the
  // last of them.
  found.push_back(current);
  return found;
}

// Owns the loaded library and the two symbols looked up in it. The destructor unloads the plugin's
// code, so anything that still calls into it, such as a registered command, has to be gone by
// then. send needs an open that returned true, because it calls the entry point without a test.
class PluginLibrary {
public:
  ~PluginLibrary() {
    if (handle_)
      ::dlclose(handle_);
  }
  bool open(const std::string &path, std::string &error) {
    // RTLD_NOW resolves the library's functions at once, so a missing one is an error here and not
    // a crash in the middle of a command. RTLD_LOCAL keeps the plugin's symbols from being used by
    // libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char *why = ::dlerror();
      error = why ? why : "cannot be loaded";
      return false;
    }
    entry_ = reinterpret_cast<hostapi::EntryFunction>(::dlsym(handle_, hostapi::kEntrySymbol));
    // The handle stays set after this failure, so the destructor still closes the library.
    if (!entry_) {
      error = std::string("it has no entry point ") + hostapi::kEntrySymbol;
      return false;
    }
    // May be null: a library without this symbol is still accepted, and listCommands then leaves
    // out the module line.
    declaration_ = static_cast<const hostapi::ModuleDeclaration *>(
        ::dlsym(handle_, hostapi::kModuleDeclarationSymbol));
    return true;
  }
  // run sends 1 with the library's path and the function table, then 2, and 3 at the end of the
  // run. What the answer means depends on the message, so it is returned as it is.
  int send(int message, void *p1 = nullptr, void *p2 = nullptr) {
    return entry_(message, p1, p2, nullptr);
  }
  const hostapi::ModuleDeclaration *declaration() const { return declaration_; }

private:
  void *handle_ = nullptr;
  hostapi::EntryFunction entry_ = nullptr;
  const hostapi::ModuleDeclaration *declaration_ = nullptr;
};

void listCommands(std::FILE *to, const c4dhost::RunHost &host,
                  const hostapi::ModuleDeclaration *declaration) {
  if (declaration && declaration->id) {
    std::fprintf(to, "module %s", c4dhost::printable(declaration->id).c_str());
    // The list ends with a null pointer. Testing its first entry keeps an empty list from printing
    // "depends on" with nothing behind it.
    if (declaration->dependencies && declaration->dependencies[0]) {
      std::fprintf(to, ", depends on");
      for (const char *const *d = declaration->dependencies; *d; ++d)
        std::fprintf(to, " %s", c4dhost::printable(*d).c_str());
    }
    std::fprintf(to, "\n");
  }
  bool any = false;
  for (const c4dhost::Command &c : host.commands()) {
    // A command the host did not accept is left out. When no other is left, `any` stays false and
    // the closing line says so, instead of an empty listing.
    if (!c.accepted)
      continue;
    any = true;
    std::fprintf(to, "%-9d %-8s %s", c.id, c4dhost::printable(c.name).c_str(),
                 c4dhost::printable(c.help).c_str());
    if (const std::string &icon = c.iconFile; !icon.empty()) {
      // Shows the icon's file name without its folder: "/a/b/render.png" prints as "render.png",
      // and a name without a slash is kept whole.
      const auto slash = icon.find_last_of('/');
      std::fprintf(
          to, "  [icon %s%s]",
          c4dhost::printable(slash == std::string::npos ? icon : icon.substr(slash + 1)).c_str(),
          c.iconFound ? "" : ", missing");
    }
    std::fprintf(to, "\n");
  }
  if (!any)
    std::fprintf(to, "no commands registered\n");
}

// The steady clock does not follow changes of the system time, so a span cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// stat follows links, so a link to a folder counts as one. A path that cannot be looked up does
// not.
bool isDirectory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exit status of a command that ran: 0 done, 1 failed (with --strict
// also done with warnings), 128 + the signal when a break signal cancelled
// it. The reason goes to standard error in one line.
int commandStatus(const c4dhost::RunHost &host, const std::string &command,
                  const c4dhost::RunRecord &record) {
  // Without an outcome the command counts as done and no line is printed.
  if (!host.outcome())
    return 0;
  const std::string line = "c4dhost_run: " + command + ": " + host.reason();
  switch (*host.outcome()) {
  case hostapi::CommandOutcome::Done:
  case hostapi::CommandOutcome::DoneWithWarnings:
    // Both done cases go through strictStatus, which gets the strict flag and the allowed warning
    // codes with the record.
    return c4dhost::strictStatus(record, command, line);
  case hostapi::CommandOutcome::Cancelled:
    std::fprintf(stderr, "%s\n", line.c_str());
    // Without a break signal a cancelled command counts as a plain failure, status 1, so a script
    // does not take it for an interrupted run.
    return c4dhost::breakSignal() != 0 ? 128 + c4dhost::breakSignal() : kExitFailure;
  case hostapi::CommandOutcome::Failed:
    break;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitFailure;
}

// C4DHOST_RUN_RAISE="INT@3,TERM@5": raise SIGINT at the third break test
// and SIGTERM at the fifth (for the tests of cancelling).
void raisesFromEnvironment(c4dhost::RunHost &host) {
  const char *text = std::getenv("C4DHOST_RUN_RAISE");
  if (!text)
    return;
  const std::string all = text;
  std::size_t start = 0;
  // With "INT@3,TERM@5" the first round ends at the comma at index 5 and reads test 3; the second
  // starts at index 6 and runs to the end of the text. An item without '@', with another name or
  // without a positive number is passed over, since atoi gives 0 for text that is not a number.
  while (start < all.size()) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string::npos)
      comma = all.size();
    const std::string item = all.substr(start, comma - start);
    const std::size_t at = item.find('@');
    if (at != std::string::npos) {
      const std::string name = item.substr(0, at);
      const int signal = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0;
      const int test = std::atoi(item.c_str() + at + 1);
      if (signal != 0 && test > 0)
        host.raiseAt(test, signal);
    }
    start = comma + 1;
  }
}

// Takes one run from loading to teardown, fills `record` for the report on the way and returns the
// exit status. The order is document, selection, --info (which returns before the plugin is
// loaded), texture copies, plugin start, listing, command or frames, preview, watching and the end
// message. Until the plugin has started, a failure returns at once; after that it only sets
// `status`, so that the teardown at the end still runs.
int run(const Options &options, c4dhost::RunRecord &record) {
  // A failure before the command ran: its line on standard error, and the
  // same reason in the report.
  const auto refuse = [&record](const std::string &message) {
    std::fprintf(stderr, "c4dhost_run: %s\n", message.c_str());
    record.failure = message;
    return kExitFailure;
  };
  // The document first: a document that cannot be read stops everything
  // before the plugin is even loaded.
  std::unique_ptr<memhost::MemDocument> doc;
  std::optional<c4dhost::FileState> loadedState; // with --watch: the file as it was read
  // A bar needs a command to run and a terminal on standard error, so a log file does not fill up
  // with it. A load for --info or --list has none.
  const bool bar = options.progress && options.command && ::isatty(STDERR_FILENO);
  // With the scene on standard output, every message goes to standard error.
  std::FILE *messages = options.output && *options.output == "-" ? stderr : stdout;
  // Set up before the load, so that Ctrl-C while a big file is being read is noticed by the test
  // after it.
  c4dhost::installBreakSignals(bar ? STDERR_FILENO : -1);
  double importSeconds = 0;
  if (options.document) {
    std::string error;
    {
      // Big asset files take a while: the load has its own bar.
      c4dhost::RunHost loading(messages, bar ? stderr : nullptr);
      // This host serves the load alone and goes away with the block; the one the plugin talks to
      // is made later.
      loading.statusSetText("Loading " + *options.document);
      const auto start = std::chrono::steady_clock::now();
      // Taken before the file is read. If it changes during the load, the state kept here is the
      // older one, and the watch can tell the difference.
      if (options.watch)
        loadedState = c4dhost::stateOf(*options.document);
      c4dhost::LoadDetails details;
      doc = c4dhost::loadDocument(
          *options.document, error, [&loading](double f) { loading.statusSetBar(100.0 * f); },
          {options.unitScale, options.output.value_or(""),
           [&loading](const std::string &line) { loading.consolePrint(line); }, options.upAxis},
          &details);
      importSeconds = secondsSince(start);
      // The time is noted for a failed load as well, the load details only when there is a
      // document.
      record.phases.emplace_back("load", importSeconds);
      if (doc)
        record.load = std::move(details);
      loading.statusClear();
    }
    // Tested before the missing document, so that a load cut short by a signal is reported as
    // cancelled and not as an unreadable file. A signal that came too late to stop the load ends
    // the run here too.
    if (c4dhost::breakSignal() != 0) {
      std::fprintf(stderr, "c4dhost_run: cancelled while loading %s\n", options.document->c_str());
      record.cancelled = true;
      record.failure = "cancelled while loading " + *options.document;
      return 128 + c4dhost::breakSignal();
    }
    if (!doc)
      return refuse(error);
    std::vector<hostapi::Node *> selection;
    // Each key must match something, or the run stops before the plugin is loaded. A key can add
    // several objects; each is named on standard error by its full path, so that objects of the
    // same name can be told apart.
    for (const std::string &key : options.select) {
      std::vector<memhost::MemObject *> found = findObjects(*doc, key);
      if (found.empty())
        return refuse("--select " + key + ": the document has no such object");
      for (memhost::MemObject *object : found) {
        selection.push_back(object);
        std::fprintf(stderr, "c4dhost_run: selected %s\n", pathOf(*object).c_str());
      }
    }
    if (!options.select.empty())
      doc->setSelection(selection);
    // Needs neither plugin nor command, so it ends the run here. The load details were stored
    // together with the document, so dereferencing them holds.
    if (options.info) {
      record.info = true;
      record.infoJson = c4dhost::describeDocument(*doc, *options.document, *record.load, stdout);
      return c4dhost::strictStatus(record, "info", "c4dhost_run: info: " + *options.document);
    }
    if (options.collectTextures) {
      const auto start = std::chrono::steady_clock::now();
      c4dhost::CollectResult collected;
      std::string why;
      const bool ok = c4dhost::collectTextures(*doc, *options.output, collected, why);
      // The record is filled before `ok` is tested, so that the report of a failed collection
      // still names the files copied, missing and refused.
      record.collectFolder = collected.folder;
      record.texturesNotCollected = collected.missing;
      record.texturesRefused = collected.refused;
      record.outputs.insert(record.outputs.end(), collected.copied.begin(), collected.copied.end());
      record.phases.emplace_back("collect textures", secondsSince(start));
      if (!ok)
        return refuse("--collect-textures: " + why);
      std::string line = "Collected " + std::to_string(collected.copied.size()) + " texture" +
                         (collected.copied.size() == 1 ? "" : "s") + " into \"" + collected.folder +
                         "\"";
      if (collected.inPlace > 0)
        line += " (" + std::to_string(collected.inPlace) + " already there)";
      // Kept apart from the loop because a skipped entry must not use up the opening words: two
      // files give `; not found: "a.png", "b.png"`.
      bool first = true;
      for (const std::string &file : collected.missing) {
        // A refused file can stand in the missing list as well. It is skipped here because the
        // next loop names it together with its reason.
        const auto refused =
            std::find_if(collected.refused.begin(), collected.refused.end(),
                         [&file](const auto &entry) { return entry.first == file; });
        if (refused != collected.refused.end())
          continue;
        line += (first ? "; not found: \"" : ", \"") + file + "\"";
        first = false;
      }
      for (std::size_t i = 0; i < collected.refused.size(); ++i)
        line += (i ? ", \"" : "; not copied: \"") + collected.refused[i].first + "\" (" +
                collected.refused[i].second + ")";
      // Standard output is free for this line, because --collect-textures is not accepted together
      // with --output -.
      std::printf("%s.\n", c4dhost::printable(line).c_str());
      std::fflush(stdout);
    }
  }

  // The installation root reaches the plugin as the host's answer to
  // installRoot.
  if (options.installRoot && !isDirectory(*options.installRoot))
    return refuse("--install-root " + *options.installRoot + ": not a directory");

  std::string pluginPath = options.plugin ? *options.plugin : defaultPluginPath();
  // realpath fails for a file that does not exist, which gives a plain reason before dlopen is
  // tried. Its absolute result also keeps dlopen from looking for a bare file name in the system's
  // library folders. The buffer comes from malloc and has to be freed.
  if (char *real = ::realpath(pluginPath.c_str(), nullptr)) {
    pluginPath = real;
    std::free(real);
  } else {
    return refuse("plugin " + pluginPath + ": " + std::strerror(errno));
  }

  // Declared before the library so that it is destroyed (and the commands
  // with it) while the library is still loaded.
  PluginLibrary library;
  c4dhost::RunHost host(messages, bar ? stderr : nullptr);
  // The host's workers start with the host, as a host application's job
  // system runs before any command asks it for work.
  host.parallelFor(64, [](std::size_t) {});
  // With --collect-textures the Export runs from inside the scene's folder, where a relative path
  // would lead somewhere else. The answer is therefore made absolute now, while the current folder
  // is still the one the path was given for.
  if (options.output)
    host.answerSave(options.collectTextures ? std::filesystem::absolute(*options.output).string()
                                            : *options.output);
  if (options.installRoot)
    host.setInstallRoot(*options.installRoot);
  raisesFromEnvironment(host);
  // The plugin gets this table by address, so it is a local of the whole run and not of a smaller
  // block.
  hostapi::FunctionTable table{options.hostVersion, 0, &host};

  std::string error;
  if (!library.open(pluginPath, error))
    return refuse("plugin " + pluginPath + ": " + error);
  // Only the answer 1 lets the run go on. After any other answer nothing more is sent, not even
  // the end message.
  const int started = library.send(1, const_cast<char *>(pluginPath.c_str()), &table);
  if (started != 1)
    return refuse("the plugin refused to start (answer " + std::to_string(started) +
                  " to the first message; host interface version " +
                  std::to_string(options.hostVersion) + ")");
  // A failure here is reported but does not stop the run. If it left a command unregistered, the
  // lookup below says so.
  if (library.send(2) != 1)
    std::fprintf(stderr, "c4dhost_run: the plugin reported a failed start\n");

  int status = 0;
  // The listing comes before a command, so --list and --command can be given together.
  if (options.list)
    listCommands(messages, host, library.declaration());
  if (options.command && options.frames) {
    c4dhost::FrameOptions frames{*options.frames, *options.output, options.skipExisting,
                                 options.strict,  options.times,   importSeconds};
    std::vector<c4dhost::FrameResult> results;
    // `frames` holds only a pointer, so the list lives beside it in this block. noteFrames reads
    // it after the run whatever the status was, and the report can then tell which frames were
    // done.
    frames.results = &results;
    const auto start = std::chrono::steady_clock::now();
    status = c4dhost::runFrameOptions(host, *doc, *options.command, frames);
    record.phases.emplace_back("command", secondsSince(start));
    c4dhost::noteFrames(record, results);
  } else if (options.command) {
    const c4dhost::Command *command = host.find(*options.command);
    // An unknown command sets the status and falls through instead of returning, because the
    // plugin has started by now and must still get its end message. The accepted names are printed
    // with their ids, since either can be given.
    if (!command) {
      std::fprintf(stderr, "c4dhost_run: no command \"%s\"; the plugin registered:",
                   options.command->c_str());
      for (const c4dhost::Command &c : host.commands())
        if (c.accepted)
          std::fprintf(stderr, " %s (%d)", c.name.c_str(), c.id);
      std::fprintf(stderr, "\n");
      status = kExitUsage;
      record.failure = "no command \"" + *options.command + "\"";
    } else {
      // Replaces what was typed, perhaps an id, by the registered name.
      record.command = command->name;
      if (!options.select.empty() && command->id == hostapi::kCommandExport)
        std::fprintf(stderr, "c4dhost_run: warning: --select does not narrow an Export; Export "
                             "sends every object\n");
      host.setActiveDocument(doc.get());
      const auto start = std::chrono::steady_clock::now();
      if (options.collectTextures && command->id == hostapi::kCommandExport) {
        // The copies are referenced relative to the scene's folder, where
        // the Export then finds them.
        // A folder that cannot be entered holds no copies either: the
        // Export then runs where it is and says why it cannot write.
        std::string why;
        if (!c4dhost::inSceneFolder(
                *options.output, [&] { command->command->execute(doc.get(), nullptr); }, why))
          command->command->execute(doc.get(), nullptr);
      } else {
        command->command->execute(doc.get(), nullptr);
      }
      // Read before the clean-up and the notes for the report, so that the time covers the command
      // alone.
      const double commandSeconds = secondsSince(start);
      host.statusClear();
      // The plugin's report has to be in the record before the two calls below: noteSceneOutputs
      // has nothing but the record to work from, and commandStatus hands it to strictStatus.
      record.plugin = host.lastReport();
      record.phases.emplace_back("command", commandSeconds);
      c4dhost::noteSceneOutputs(record);
      status = commandStatus(host, command->name, record);
      // A preview is made only when the command's status is 0, so warnings that fail a --strict
      // run leave it out. A preview that cannot be made turns the whole run into a failure.
      if (status == 0 && options.preview) {
        const auto previewStart = std::chrono::steady_clock::now();
        if (c4dhost::writePreview(command->name, *options.output, *options.preview,
                                  *options.document, options.previewLook)) {
          c4dhost::noteOutput(record, "preview", *options.preview);
        } else {
          status = kExitFailure;
          record.failure = "the preview " + *options.preview + " could not be made";
        }
        record.phases.emplace_back("preview", secondsSince(previewStart));
      }
      if (options.times)
        std::fprintf(stderr, "c4dhost_run: times: load %.3f s, %s %.3f s\n", importSeconds,
                     command->name.c_str(), commandSeconds);
    }
  }

  // Watching starts only from a run that succeeded; after a failure the status found so far is
  // returned.
  if (options.watch && status == 0 && doc) {
    // After a Render the renderer shows the document: keep it in sync.
    const c4dhost::Command *command = host.find(*options.command);
    if (command && command->id == hostapi::kCommandRender) {
      // find takes what a user could type, a name or a number, so the id is passed as text. A
      // plugin without this command is watched all the same.
      if (const c4dhost::Command *sync = host.find(std::to_string(hostapi::kCommandLiveSync)))
        sync->command->execute(doc.get(), nullptr);
    }
    c4dhost::WatchOptions watch;
    watch.reloads = options.watchReloads;
    watch.times = options.times;
    // The settings of the first load again, so that a reload reads the file with the same unit and
    // axis. The console lines now go to the plugin's host, since the one used for loading is gone.
    watch.asset = {options.unitScale, options.output.value_or(""),
                   [&host](const std::string &line) { host.consolePrint(line); }, options.upAxis};
    watch.loaded = loadedState;
    // Only an Export gets this step after a reload. The callback holds references to locals of
    // run, which is sound because watchDocument is called and returns inside it.
    if (command && command->id == hostapi::kCommandExport)
      watch.afterReload = [&](memhost::MemDocument &changed) {
        command->command->execute(&changed, nullptr);
        host.statusClear();
        // A copy, so that the report written at the end keeps what the plugin said about the first
        // export. Each reload's own result still decides the status returned here.
        c4dhost::RunRecord again = record;
        again.plugin = host.lastReport();
        int exported = commandStatus(host, command->name, again);
        if (exported == 0 && options.preview &&
            !c4dhost::writePreview(command->name, *options.output, *options.preview,
                                   *options.document, options.previewLook))
          exported = kExitFailure;
        return exported;
      };
    status = c4dhost::watchDocument(host, *options.document, doc, watch);
  }

  // The order matters: the plugin hears of the end first, then the host lets go of the commands
  // and messages, and the library is closed last, when the locals are destroyed in reverse order
  // of their declaration.
  library.send(3);
  host.releaseCommands();
  host.releaseMessages();
  return status;
}

} // namespace

// Parses the command line, checks the outputs against the input document, runs and then writes the
// report. Once the record exists, a failure is kept in it and the report is still written, unless
// the report would replace the document itself.
int main(int argc, char **argv) {
  Options options;
  if (const int code = parseArguments(argc, argv, options); code >= 0)
    return code;
  // With --report -, standard output is kept for the report and everything
  // else printed goes to standard error.
  int reportFd = STDOUT_FILENO;
  if (options.report && *options.report == "-") {
    // Standard output is duplicated before standard error takes its place, so that writeReport
    // alone can still reach the real one through `reportFd`. Text still buffered is flushed first,
    // or it would come out on standard error later.
    std::fflush(stdout);
    reportFd = ::dup(STDOUT_FILENO);
    if (reportFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "c4dhost_run: --report -: %s\n", std::strerror(errno));
      return kExitFailure;
    }
  }
  c4dhost::RunRecord record;
  record.document = options.document.value_or("");
  // The name as typed, so that a run that fails before the command is looked up still says in its
  // report what was asked for.
  if (options.command)
    record.command = *options.command;
  record.strict = options.strict;
  record.allowedWarnings = options.allowWarnings;
  // No output may take the input document's place: refused before anything
  // is loaded or run. A report that is the document is not written at all.
  const c4dhost::PlannedOutputs planned{options.output, options.frames, options.preview,
                                        options.report};
  if (options.document) {
    const std::string refusal = c4dhost::documentAsOutput(*options.document, planned);
    if (!refusal.empty()) {
      std::fprintf(stderr, "c4dhost_run: %s\n", refusal.c_str());
      // Asked again for the report alone. If that is the document, nothing may be written and the
      // program ends here; otherwise the refusal is stored as the failure, which skips run and
      // reaches the report.
      if (!c4dhost::documentAsOutput(*options.document, planned, true).empty())
        return kExitFailure;
      record.failure = refusal;
    }
  }
  int status = record.failure.empty() ? run(options, record) : kExitFailure;
  // Set before the report is built, so the report holds the status of the run itself. Trouble in
  // writing the report changes only what main returns.
  record.exitStatus = status;
  if (options.report) {
    std::string reason;
    if (!c4dhost::writeReport(*options.report, c4dhost::reportJson(record), reportFd, record,
                              reason)) {
      std::fprintf(stderr, "c4dhost_run: --report %s: %s\n", options.report->c_str(),
                   reason.c_str());
      // Turns a success into a failure but leaves an earlier status alone, so a run cancelled by
      // SIGINT still ends with 130.
      if (status == 0)
        status = kExitFailure;
    }
  }
  return status;
}

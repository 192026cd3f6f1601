// c4dhost_run: a small stand-in for the host application. It loads the plugin
// library, speaks the entry protocol, lists the registered commands, loads a
// document and runs one command on it.
#include "document_loaders.h"
#include "run_host.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef C4DHOST_PLUGIN_FILE
#define C4DHOST_PLUGIN_FILE "libtrevaskcinema4dplugin.so"
#endif

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr std::int32_t kDefaultHostVersion = 21000;

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: c4dhost_run [options] [DOCUMENT]\n"
               "\n"
               "Loads the plugin library, starts it like the host application does and,\n"
               "given a document, runs one of its commands on it.\n"
               "\n"
               "  --list                 list the commands the plugin registered\n"
               "  --command NAME|ID      run a command (Render, Update, Export, or its id)\n"
               "  --output PATH          the Export file selector's answer (\"-\": standard\n"
               "                         output); without it the selector is cancelled\n"
               "  --select NAME|PATH     select an object for Update, by name or by a path of\n"
               "                         names from the top (A/B/C); may be repeated\n"
               "  --install-root DIR     look for the renderer's installation below DIR\n"
               "  --plugin PATH          the plugin library (default: the one built with this\n"
               "                         program, ../lib/%s)\n"
               "  --host-version N       the host interface version handed to the plugin\n"
               "                         (default %d)\n"
               "  --no-progress          no progress bar, even on a terminal\n"
               "  --unit-scale FACTOR    centimetres per unit of an asset file, for every format\n"
               "                         (default: the file's own unit)\n"
               "  --times                print the seconds the document load and the command\n"
               "                         took on standard error\n"
               "  --help                 this text\n"
               "\n"
               "Documents:",
               C4DHOST_PLUGIN_FILE, kDefaultHostVersion);
  for (const c4dhost::DocumentLoader &loader : c4dhost::documentLoaders())
    std::fprintf(to, " %s (%s)", loader.extension, loader.what);
#ifdef C4DHOST_HAVE_ASSETS
  std::fprintf(to, "; asset files (.gltf, .glb, .fbx, .dae, .obj, .ply, .3ds, .stl and every\n"
                   "other format the asset library reads, or a file without an extension)");
#endif
  std::fprintf(to, "\n");
}

struct Options {
  std::optional<std::string> document;
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::vector<std::string> select;
  std::optional<std::string> installRoot;
  std::optional<std::string> plugin;
  std::int32_t hostVersion = kDefaultHostVersion;
  bool list = false;
  bool progress = true;
  bool times = false;
  double unitScale = 0;
};

bool parseInt(const char *text, std::int32_t &out) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// Returns the exit code on a command-line error, or -1 to go on.
int parseArguments(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char *option) -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "c4dhost_run: %s needs a value\n", option);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else if (arg == "--times") {
      options.times = true;
    } else if (arg == "--unit-scale") {
      const char *v = value(arg.c_str());
      if (!v)
        return kExitUsage;
      char *end = nullptr;
      errno = 0;
      options.unitScale = std::strtod(v, &end);
      if (errno != 0 || end == v || *end != '\0' || !(options.unitScale > 0) ||
          options.unitScale > 1e12) {
        std::fprintf(stderr, "c4dhost_run: --unit-scale needs a positive number, not \"%s\"\n", v);
        return kExitUsage;
      }
    } else if (arg == "--command" || arg == "--output" || arg == "--select" ||
               arg == "--install-root" || arg == "--plugin" || arg == "--host-version") {
      const char *v = value(arg.c_str());
      if (!v)
        return kExitUsage;
      if (arg == "--command")
        options.command = v;
      else if (arg == "--output")
        options.output = v;
      else if (arg == "--select")
        options.select.push_back(v);
      else if (arg == "--install-root")
        options.installRoot = v;
      else if (arg == "--plugin")
        options.plugin = v;
      else if (!parseInt(v, options.hostVersion)) {
        std::fprintf(stderr, "c4dhost_run: --host-version needs a whole number, not \"%s\"\n", v);
        return kExitUsage;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "c4dhost_run: unknown option %s (see --help)\n", arg.c_str());
      return kExitUsage;
    } else if (options.document) {
      std::fprintf(stderr, "c4dhost_run: one document at a time (%s and %s)\n",
                   options.document->c_str(), arg.c_str());
      return kExitUsage;
    } else {
      options.document = arg;
    }
  }
  if (options.command && !options.document) {
    std::fprintf(stderr, "c4dhost_run: --command needs a DOCUMENT\n");
    return kExitUsage;
  }
  if (!options.select.empty() && !options.document) {
    std::fprintf(stderr, "c4dhost_run: --select needs a DOCUMENT\n");
    return kExitUsage;
  }
  if (!options.list && !options.command) {
    std::fprintf(stderr, "c4dhost_run: nothing to do: give --list or --command (see --help)\n");
    return kExitUsage;
  }
  return -1;
}

// The plugin built with this program: ../lib/<file> from the executable.
std::string defaultPluginPath() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return C4DHOST_PLUGIN_FILE;
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.find_last_of('/') + 1);
  return dir + "../lib/" C4DHOST_PLUGIN_FILE;
}

std::string pathOf(const memhost::MemObject &object) {
  std::string path = object.name();
  for (const memhost::MemObject *p = object.parent(); p; p = p->parent())
    path = p->name() + "/" + path;
  return path;
}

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
  std::vector<memhost::MemObject *> found;
  for (const memhost::MemObject *top : doc.objects())
    collectByName(*top, key, found);
  if (!found.empty() || key.find('/') == std::string::npos)
    return found;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(key.substr(start, slash - start));
  parts.push_back(key.substr(start));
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
  found.push_back(current);
  return found;
}

class PluginLibrary {
public:
  ~PluginLibrary() {
    if (handle_)
      ::dlclose(handle_);
  }
  bool open(const std::string &path, std::string &error) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char *why = ::dlerror();
      error = why ? why : "cannot be loaded";
      return false;
    }
    entry_ = reinterpret_cast<hostapi::EntryFunction>(::dlsym(handle_, hostapi::kEntrySymbol));
    if (!entry_) {
      error = std::string("it has no entry point ") + hostapi::kEntrySymbol;
      return false;
    }
    declaration_ = static_cast<const hostapi::ModuleDeclaration *>(
        ::dlsym(handle_, hostapi::kModuleDeclarationSymbol));
    return true;
  }
  int send(int message, void *p1 = nullptr, void *p2 = nullptr) {
    return entry_(message, p1, p2, nullptr);
  }
  const hostapi::ModuleDeclaration *declaration() const { return declaration_; }

private:
  void *handle_ = nullptr;
  hostapi::EntryFunction entry_ = nullptr;
  const hostapi::ModuleDeclaration *declaration_ = nullptr;
};

void listCommands(const c4dhost::RunHost &host, const hostapi::ModuleDeclaration *declaration) {
  if (declaration && declaration->id) {
    std::printf("module %s", c4dhost::printable(declaration->id).c_str());
    if (declaration->dependencies && declaration->dependencies[0]) {
      std::printf(", depends on");
      for (const char *const *d = declaration->dependencies; *d; ++d)
        std::printf(" %s", c4dhost::printable(*d).c_str());
    }
    std::printf("\n");
  }
  bool any = false;
  for (const c4dhost::Command &c : host.commands()) {
    if (!c.accepted)
      continue;
    any = true;
    std::printf("%-9d %-8s %s", c.id, c4dhost::printable(c.name).c_str(),
                c4dhost::printable(c.help).c_str());
    if (const std::string &icon = c.iconFile; !icon.empty()) {
      const auto slash = icon.find_last_of('/');
      std::printf(
          "  [icon %s%s]",
          c4dhost::printable(slash == std::string::npos ? icon : icon.substr(slash + 1)).c_str(),
          c.iconFound ? "" : ", missing");
    }
    std::printf("\n");
  }
  if (!any)
    std::printf("no commands registered\n");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool isDirectory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int run(const Options &options) {
  // The document first: a document that cannot be read stops everything
  // before the plugin is even loaded.
  std::unique_ptr<memhost::MemDocument> doc;
  const bool bar = options.progress && options.command && ::isatty(STDERR_FILENO);
  double importSeconds = 0;
  if (options.document) {
    std::string error;
    {
      // Big asset files take a while: the load has its own bar.
      c4dhost::RunHost loading(stdout, bar ? stderr : nullptr);
      loading.statusSetText("Loading " + *options.document);
      const auto start = std::chrono::steady_clock::now();
      doc = c4dhost::loadDocument(*options.document, error,
                                  [&loading](double f) { loading.statusSetBar(100.0 * f); },
                                  {options.unitScale, options.output.value_or("")});
      importSeconds = secondsSince(start);
      loading.statusClear();
    }
    if (!doc) {
      std::fprintf(stderr, "c4dhost_run: %s\n", error.c_str());
      return kExitFailure;
    }
    std::vector<hostapi::Node *> selection;
    for (const std::string &key : options.select) {
      std::vector<memhost::MemObject *> found = findObjects(*doc, key);
      if (found.empty()) {
        std::fprintf(stderr, "c4dhost_run: --select %s: the document has no such object\n",
                     key.c_str());
        return kExitFailure;
      }
      for (memhost::MemObject *object : found) {
        selection.push_back(object);
        std::fprintf(stderr, "c4dhost_run: selected %s\n", pathOf(*object).c_str());
      }
    }
    if (!options.select.empty())
      doc->setSelection(selection);
  }

  // The installation root reaches the plugin through its environment; it
  // reads it once when it starts.
  if (options.installRoot) {
    if (!isDirectory(*options.installRoot)) {
      std::fprintf(stderr, "c4dhost_run: --install-root %s: not a directory\n",
                   options.installRoot->c_str());
      return kExitFailure;
    }
    ::setenv("TREVASK_INSTALL_ROOT", options.installRoot->c_str(), 1);
  }

  std::string pluginPath = options.plugin ? *options.plugin : defaultPluginPath();
  if (char *real = ::realpath(pluginPath.c_str(), nullptr)) {
    pluginPath = real;
    std::free(real);
  } else {
    std::fprintf(stderr, "c4dhost_run: plugin %s: %s\n", pluginPath.c_str(), std::strerror(errno));
    return kExitFailure;
  }

  // Declared before the library so that it is destroyed (and the commands
  // with it) while the library is still loaded.
  PluginLibrary library;
  c4dhost::RunHost host(stdout, bar ? stderr : nullptr);
  if (options.output)
    host.answerSave(*options.output);
  hostapi::FunctionTable table{options.hostVersion, 0, &host};

  std::string error;
  if (!library.open(pluginPath, error)) {
    std::fprintf(stderr, "c4dhost_run: plugin %s: %s\n", pluginPath.c_str(), error.c_str());
    return kExitFailure;
  }
  const int started = library.send(1, const_cast<char *>(pluginPath.c_str()), &table);
  if (started != 1) {
    std::fprintf(stderr,
                 "c4dhost_run: the plugin refused to start (answer %d to the first message; "
                 "host interface version %d)\n",
                 started, options.hostVersion);
    return kExitFailure;
  }
  if (library.send(2) != 1)
    std::fprintf(stderr, "c4dhost_run: the plugin reported a failed start\n");

  int status = 0;
  if (options.list)
    listCommands(host, library.declaration());
  if (options.command) {
    const c4dhost::Command *command = host.find(*options.command);
    if (!command) {
      std::fprintf(stderr, "c4dhost_run: no command \"%s\"; the plugin registered:",
                   options.command->c_str());
      for (const c4dhost::Command &c : host.commands())
        if (c.accepted)
          std::fprintf(stderr, " %s (%d)", c.name.c_str(), c.id);
      std::fprintf(stderr, "\n");
      status = kExitUsage;
    } else {
      const auto start = std::chrono::steady_clock::now();
      command->command->execute(doc.get(), nullptr);
      const double commandSeconds = secondsSince(start);
      host.statusClear();
      if (options.times)
        std::fprintf(stderr, "c4dhost_run: times: load %.3f s, %s %.3f s\n", importSeconds,
                     command->name.c_str(), commandSeconds);
    }
  }

  library.send(3);
  host.releaseCommands();
  return status;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (const int code = parseArguments(argc, argv, options); code >= 0)
    return code;
  return run(options);
}

// Peak memory of reading .vdx files, in bytes per input byte, for inputs of
// several shapes. Every measurement is a fresh process, as a user runs the
// tool: `vdx check FILE`, `vdx print FILE` (output to /dev/null) and, for
// comparison, this program reading the file into the whole tree
// (parseFile). The peak is the process's largest resident set (getrusage
// of the child), the program's own few megabytes included. Runs are
// interleaved; medians with min and max are reported, with the median time
// of each, and of check against the tree's in the same run.
//
//   bench_vdx_memory --vdx PATH [--mb N] [--runs N] [--work DIR]
#include "vdx_reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Lays out one binary array: three marker bytes, the type tag, a four-byte count and then count *
// elementSize zero bytes. With 300000 elements of 4 bytes that is 8 + 1,200,000 bytes.
std::string binaryBlock(char tag, std::uint32_t count, std::size_t elementSize) {
  std::string out = "\x01\x02\x03";
  out += tag;
  // The count goes out lowest byte first whatever the machine's own order: 300000 (0x000493E0)
  // becomes E0 93 04 00.
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((count >> (8 * i)) & 0xff);
  out.append(count * elementSize, '\0');
  return out;
}

// A shape's position in shapes() also numbers its file and its row of results, so the three must
// stay in the same order.
struct Shape {
  const char *name;
  std::function<std::string(std::size_t)> make; // about that many bytes
};

// Appends whole pieces until the text has reached `size`, then the tail. The result can exceed
// `size` by almost a piece plus the tail, and a size of 0 gives just head and tail. `piece`
// receives its running number, starting at 0.
std::string repeatTo(std::size_t size, const std::string &head,
                     const std::function<std::string(std::size_t)> &piece,
                     const std::string &tail = "") {
  std::string out = head;
  out.reserve(size + 4096);
  for (std::size_t i = 0; out.size() < size; ++i)
    out += piece(i);
  return out + tail;
}

// Built once per process, on the first call. The measuring process uses only the names and the
// count; calling `make` there would enlarge the process its children are forked from.
const std::vector<Shape> &shapes() {
  static const std::vector<Shape> all = {
      {"one-line attributes",
       [](std::size_t n) {
         return repeatTo(n, "version 9\n", [](std::size_t i) {
           return "\"a" + std::to_string(i % 100) + "\" " + std::to_string(i % 10) + ",\n";
         });
       }},
      {"shortest attribute lines",
       [](std::size_t n) { return repeatTo(n, "", [](std::size_t) { return "a 1\n"; }); }},
      {"big binary arrays",
       [](std::size_t n) {
         // Each piece holds two blocks of 1.2 MB, so a 50 MB input takes 21 of them and ends well
         // over a megabyte... past no piece boundary but its own.
         return repeatTo(n, "", [](std::size_t) {
           return "object \"o\" {\ngeometry \"triangles\" {\n\"vertices\" [ " +
                  binaryBlock('c', 300000, 4) + "] ,\n\"triangles\" [ " +
                  binaryBlock('i', 300000, 4) + "] ,\n}\n}\n";
         });
       }},
      {"deep nesting",
       [](std::size_t n) {
         // Each piece opens 999 groups, sets one attribute and closes them all, so the depth
         // returns to zero before the next piece and does not grow with the file.
         std::string open;
         std::string close;
         for (int i = 0; i < 999; ++i) {
           open += "group \"g\" {\n";
           close += "}\n";
         }
         return repeatTo(n, "", [&](std::size_t) { return open + "\"a\" 1,\n" + close; });
       }},
      {"many small blocks",
       [](std::size_t n) {
         return repeatTo(n, "", [](std::size_t) { return std::string("group \"\" {\n}\n"); });
       }},
      {"text number arrays",
       [](std::size_t n) {
         return repeatTo(n, "", [](std::size_t) {
           return std::string("\"v\" [1,2,3,4,5,6,7,8,9,0,1,2,3,4,5,6,7,8,9,0],\n");
         });
       }},
      {"one big captured shader",
       [](std::size_t n) {
         // The head opens a block that only the tail closes, so the whole input is the body of a
         // single shader.
         return repeatTo(
             n, "\"s\" \"kel_advanced\" {\n", [](std::size_t) { return "\"a\" 1,\n"; }, "},\n");
       }},
      {"many small string arrays",
       [](std::size_t n) {
         return repeatTo(n, "", [](std::size_t) { return std::string("\"v\" [\"a\", \"b\"],\n"); });
       }},
      {"one big string array",
       [](std::size_t n) {
         // Each piece ends in a comma; the tail supplies the last element without one and closes
         // the array.
         return repeatTo(
             n, "\"s\" [", [](std::size_t) { return "\"a\","; }, "\"a\"],\n");
       }},
  };
  return all;
}

// Result of one child: the peak in kilobytes, the wall time, and the exit code or 128 plus the
// signal that ended it.
struct Measure {
  long maxRssKb = 0;
  double seconds = 0;
  int status = 0;
};

// Runs argv in a fresh process, standard output to /dev/null.
Measure runChild(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // The pointers refer to the strings in `args`, which must outlive the exec. The array is filled
  // before the fork, so the child allocates nothing for it.
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The time runs from before the fork until the child is reaped, so process start and exit are
  // part of it.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The child must not return into the caller's loop: if the exec fails it leaves through _exit
  // with 127, which the parent sees as a non-zero status.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 fills this with the usage of this one child. getrusage(RUSAGE_CHILDREN) would give the
  // largest peak of all children reaped so far.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.maxRssKb = usage.ru_maxrss;
  // A child killed by signal 9 is reported as 137.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// Takes a copy, so the caller's values keep their order. `v` must not be empty; main ensures this
// by refusing fewer than one run. For 1, 2, 4, 9 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int usage() {
  std::fprintf(stderr, "usage: bench_vdx_memory --vdx PATH [--mb N] [--runs N] [--work DIR]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  // The program starts itself in this mode for the tree measurement, so this comes before the
  // option parsing, which does not know --tree.
  if (argc == 3 && std::strcmp(argv[1], "--tree") == 0)
    return kel::vdx::parseFile(argv[2]).ok() ? 0 : 1;

  std::string vdx;
  std::size_t mb = 50;
  int runs = 3;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so an argument in last place has none and is refused.
    if (i + 1 == argc)
      return usage();
    const std::string value = argv[++i];
    if (arg == "--vdx")
      vdx = value;
    else if (arg == "--mb")
      mb = std::strtoul(value.c_str(), nullptr, 10);
    else if (arg == "--runs")
      runs = std::atoi(value.c_str());
    else if (arg == "--work")
      work = value;
    else
      return usage();
  }
  // Text that is not a number converts to 0 and is refused here too.
  if (vdx.empty() || mb == 0 || runs <= 0)
    return usage();
  const bool ownWork = work.empty();
  if (ownWork) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char folder[] = "/tmp/bench_vdx_memory.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
      return 1;
    work = folder;
  }
  // execv does not search PATH, so the program needs its full path to start itself.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // The arrays are indexed by mode: 0 check, 1 print, 2 tree. The vectors gain one value per run.
  struct Row {
    std::string file;
    std::size_t size = 0;
    std::vector<double> perByte[3];
    std::vector<double> seconds[3];
    int status[3] = {0, 0, 0};
  };
  // The files are made in a child of their own: a child of this process
  // starts with this process's resident pages, which must stay few.
  const pid_t maker = ::fork();
  if (maker == 0) {
    for (std::size_t i = 0; i < shapes().size(); ++i) {
      const std::string bytes = shapes()[i].make(mb * 1000 * 1000);
      // The stream is a temporary, closed and flushed at the end of this statement. That matters
      // because the maker leaves with _exit, which runs no destructors.
      std::ofstream(work + "/shape" + std::to_string(i) + ".vdx", std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::_exit(0);
  }
  int made = 0;
  ::waitpid(maker, &made, 0);
  if (!WIFEXITED(made) || WEXITSTATUS(made) != 0)
    return 1;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < shapes().size(); ++i) {
    Row row;
    row.file = work + "/shape" + std::to_string(i) + ".vdx";
    // The real size, since a shape overshoots the requested one; the peaks are divided by it.
    row.size = std::filesystem::file_size(row.file);
    rows.push_back(std::move(row));
  }
  const char *modes[3] = {"vdx check", "vdx print", "tree (parseFile)"};
  // Each round measures all files in all modes before the next begins, so a slow spell of the
  // machine does not fall on one mode alone.
  for (int run = 0; run < runs; ++run) {
    for (Row &row : rows) {
      for (int mode = 0; mode < 3; ++mode) {
        std::vector<std::string> args;
        if (mode == 0)
          args = {vdx, "check", row.file};
        else if (mode == 1)
          args = {vdx, "print", row.file};
        else
          args = {self, "--tree", row.file};
        const Measure m = runChild(args);
        // A peak of 50,000 KB on a 50,000,000 byte file gives 51,200,000 / 50,000,000 = 1.02.
        row.perByte[mode].push_back(static_cast<double>(m.maxRssKb) * 1024.0 /
                                    static_cast<double>(row.size));
        row.seconds[mode].push_back(m.seconds);
        // Overwritten in each round, so the report shows the status of the last run.
        row.status[mode] = m.status;
      }
    }
  }
  std::printf("peak memory per input byte (median [min, max] of %d runs, inputs of about %zu "
              "MB)\n",
              runs, mb);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    std::printf("%s (%zu bytes)\n", shapes()[i].name, row.size);
    // Taken before the loop because check, the first mode printed, is compared with the tree, the
    // last.
    const double treeTime = median(row.seconds[2]);
    for (int mode = 0; mode < 3; ++mode) {
      const auto [lo, hi] = std::minmax_element(row.perByte[mode].begin(), row.perByte[mode].end());
      std::printf("  %-17s %6.2f [%.2f, %.2f] bytes/byte  %.3f s", modes[mode],
                  median(row.perByte[mode]), *lo, *hi, median(row.seconds[mode]));
      if (mode == 0)
        std::printf("  (%.2f x the tree's time)", median(row.seconds[mode]) / treeTime);
      std::printf("%s\n", row.status[mode] == 0 ? "" : "  refused");
    }
  }
  for (const Row &row : rows)
    std::filesystem::remove(row.file);
  // remove deletes a folder only when it is empty, so the files go first. A folder given with
  // --work stays.
  if (ownWork)
    std::filesystem::remove(work);
  return 0;
}

// The scene file factory: framing lines, standard output, failures that must
// leave the user's files as they were.
#include "LightFileFactory.h"
#include "files.h"
#include "kelScene_api_file.h"
#include "kelSceneapi_oo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The text a scene starts with when it goes through the wrapper. It is compared byte for byte, so
// every newline counts: the blank line at its end and the newline that opens kGroup put two blank
// lines between "version 9" and the group.
const std::string kStart =
    "//---zentho:dal:7---\n"
    "//---import:dal:1---\n"
    "//---id:1---\n"
    "// This is a Trevask scene file\n\n"
    "#print \"Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)\"\n"
    "version 9\n\n";
// An empty group as beginGroup("g") and endGroup() write it. The leading newline belongs to the
// group; the closing brace comes from endGroup(), so an abandoned scene stops after the opening
// brace.
const std::string kGroup = "\ngroup \"g\" {\n}\n";

using testsupport::listing;
using testsupport::readFile;
using testsupport::writeFile;

// One scene through the wrapper: the start, and one group.
void writeScene(kel::LightFileFactory &factory) {
  // The wrapper is gone when this function returns, but the scene is not yet in place: the target
  // changes when the factory is released or destroyed.
  kel::kelSceneapi_oo wrapper(factory);
  wrapper.beginGroup("g");
  wrapper.endGroup();
}

// Runs fn in a child process and returns its exit code (or 128 + signal).
int inChild(const std::function<int()> &fn) {
  // Text still buffered at the fork would be copied into the child, whose own flush would then
  // write it a second time.
  std::fflush(nullptr);
  // A child takes the redirected descriptors, the dropped user and the file size limit with it
  // when it ends, so none of them reaches later tests. Its results come back through the exit code
  // alone; a failed gtest expectation in there would not count in the parent.
  pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = fn();
    } catch (...) {
      // Differs from the codes the tests return (0, 2, 3, 10, 11, 12), so an escaped exception can
      // be told from a failed check.
      code = 99;
    }
    std::fflush(nullptr);
    // _exit skips exit handlers and static destructors, which belong to the parent's test run. It
    // also skips the stdio flush, hence the explicit one before it. Objects local to fn, such as a
    // factory, were already destroyed when fn returned.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (9), for example, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Points fd at a file for the whole process, so it is called inside inChild. Truncating lets loops
// reuse one file and still compare its whole text. The tests call it before changing user, because
// the open descriptor stays usable afterwards.
void redirect(int fd, const std::string &path) {
  int to = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(to, fd);
  close(to);
}

// Returns 0 when fn throws std::runtime_error with the message, else 2 or 3.
int expectRuntimeError(const std::function<void()> &fn, const std::string &message) {
  try {
    fn();
  } catch (const std::runtime_error &e) {
    // 2 stands for a wrong message. Exceptions of other types pass through and become 99 in
    // inChild.
    return e.what() == message ? 0 : 2;
  }
  // Nothing was thrown at all.
  return 3;
}

// Gives each test a fresh folder. Many tests compare its complete listing, so an extra file, such
// as a forgotten temporary or a log placed there, changes the result.
class SceneFile : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scene_file_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and is
    // read after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the folder with mode 0700. Children that run as user 65534 must be able to
    // enter it, and to create files in it, so that a refusal comes from the case under test.
    chmod(dir_.c_str(), 0777);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::all);
    fs::remove_all(dir_);
  }
  // Joins without normalising, so at("folder/") keeps its trailing slash, which one of the open
  // cases relies on.
  std::string at(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(SceneFile, SceneStartsWithTheFramingLinesTheBannerAndTheVersion) {
  const std::string target = at("scene.vdx");
  {
    // No releaseApi() here: the end of the block destroys the factory, and that alone must
    // complete the file.
    kel::LightFileFactory factory(target);
    writeScene(factory);
  }
  EXPECT_EQ(readFile(target), kStart + kGroup);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"scene.vdx"});
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(target).permissions(),
            static_cast<fs::perms>(0666 & ~mask)); // as a newly created file
}

TEST_F(SceneFile, HeaderOnlyThroughWriteHeader) {
  const std::string target = at("bare.vdx");
  {
    kel::LightFileFactory factory(target);
    // Calls the API without the wrapper. The file then holds just the group, which shows that the
    // framing lines, banner and version come from the wrapper. Both createApi() calls must write
    // to the same scene.
    factory.createApi()->beginGroup("g", 1);
    factory.createApi()->endGroup();
  }
  EXPECT_EQ(readFile(target), kGroup);
}

using Temporary = kel::LightFileFactory::Temporary;

struct TemporaryCase {
  const char *name;
  Temporary temporary;
};
// The unnamed file is the one Export uses; the named one is what a system
// without unnamed files gets.
const TemporaryCase kTemporaries[] = {{"unnamed temporary", Temporary::Unnamed},
                                      {"named temporary", Temporary::Named}};

TEST_F(SceneFile, EarlierFileIsReplacedOnlyWhenTheSceneIsComplete) {
  const std::string target = at("scene.vdx");
  for (const TemporaryCase &c : kTemporaries) {
    SCOPED_TRACE(c.name);
    writeFile(target, "earlier");
    // The new file must take over this mode; 0640 differs from the 0644 that a new file gets under
    // the common mask 022.
    chmod(target.c_str(), 0640);
    kel::LightFileFactory factory(target, c.temporary);
    writeScene(factory);
    EXPECT_EQ(readFile(target), "earlier");
    // An unnamed temporary has no folder entry, so there is no path to report and the listing
    // shows just the target.
    if (c.temporary == Temporary::Unnamed) {
      EXPECT_EQ(factory.temporaryPath(), "");
      EXPECT_EQ(listing(dir_), std::set<std::string>{"scene.vdx"});
    } else {
      // The named temporary is a hidden file beside the target, since a rename can replace a file
      // only within one file system.
      const std::string temporary = factory.temporaryPath();
      ASSERT_EQ(temporary.rfind(dir_ + "/.scene.vdx.", 0), 0u) << temporary;
      EXPECT_EQ(listing(dir_),
                (std::set<std::string>{"scene.vdx", fs::path(temporary).filename()}));
    }
    factory.releaseApi();
    EXPECT_EQ(readFile(target), kStart + kGroup);
    EXPECT_EQ(factory.temporaryPath(), "");
    EXPECT_EQ(listing(dir_), std::set<std::string>{"scene.vdx"});
    EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0640));
    // A second release and the destructor close nothing more.
    EXPECT_NO_THROW(factory.releaseApi());
    EXPECT_EQ(factory.createApi(), nullptr);
  }
}

// An export abandoned half-way: the group is opened, never closed.
void writeHalfScene(kel::LightFileFactory &factory) {
  // The wrapper's destructor runs with the group still open and adds no closing brace; the
  // standard output test below checks that exact text.
  kel::kelSceneapi_oo wrapper(factory);
  wrapper.beginGroup("g");
}

TEST_F(SceneFile, DiscardKeepsTheEarlierFileAndLeavesNoTemporary) {
  const std::string target = at("scene.vdx");
  // Megabytes of an array reach the temporary file before the discard.
  const std::vector<float> big(3 * 1000000, 0.5f);
  for (const TemporaryCase &c : kTemporaries) {
    for (bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", earlier file" : ", no earlier file"));
      // The target outlives each pass that had an earlier file, so it is removed before the next
      // one.
      fs::remove(target);
      if (earlier)
        writeFile(target, "earlier");
      {
        kel::LightFileFactory factory(target, c.temporary);
        EXPECT_EQ(factory.hadEarlierFile(), earlier);
        {
          kel::kelSceneapi_oo wrapper(factory);
          wrapper.beginGroup("g");
          // The count is in elements of three floats: 1,000,000 elements are 3,000,000 floats, or
          // 12,000,000 bytes.
          const ArrayRef points{big.data(), 1000000};
          factory.createApi()->setAttribute("p", arrayOf(ValueKind::Float3), &points);
        }
        if (c.temporary == Temporary::Named) {
          // The array is already in the folder's file at this point, so the discard has something
          // real to remove.
          EXPECT_GT(fs::file_size(factory.temporaryPath()), big.size() * sizeof(float));
        }
        EXPECT_TRUE(factory.discard());
        EXPECT_EQ(factory.temporaryPath(), "");
        EXPECT_EQ(factory.createApi(), nullptr);
        // Nothing is left to close or replace afterwards.
        EXPECT_TRUE(factory.discard());
        EXPECT_NO_THROW(factory.releaseApi());
      }
      if (earlier) {
        EXPECT_EQ(readFile(target), "earlier");
      }
      EXPECT_EQ(listing(dir_),
                earlier ? std::set<std::string>{"scene.vdx"} : std::set<std::string>{});
    }
  }
}

TEST_F(SceneFile, DiscardAfterAReleaseLeavesTheSceneInPlace) {
  const std::string target = at("scene.vdx");
  writeFile(target, "earlier");
  kel::LightFileFactory factory(target);
  writeScene(factory);
  factory.releaseApi();
  EXPECT_FALSE(factory.discard()); // the scene already took the target's place
  EXPECT_EQ(readFile(target), kStart + kGroup);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"scene.vdx"});
}

TEST_F(SceneFile, DiscardOfAnOutputWrittenDirectlyStopsWriting) {
  // Standard output and devices get the bytes as they are written: a discard
  // can only stop there, and says that the target was reached.
  const std::string out = at("stdout");
  const std::string err = at("stderr");
  int code = inChild([&] {
    redirect(1, out);
    redirect(2, err);
    kel::LightFileFactory factory("-");
    writeHalfScene(factory);
    if (factory.discard())
      return 12;
    // The factory sent descriptor 1 to standard error when it took "-", and that still holds after
    // the discard, so this line must land in err and not behind the scene.
    std::printf("stray\n");
    std::fflush(stdout);
    factory.releaseApi();
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(out), kStart + "\ngroup \"g\" {\n");
  EXPECT_EQ(readFile(err), "stray\n");

  kel::LightFileFactory device("/dev/null");
  writeHalfScene(device);
  EXPECT_FALSE(device.discard());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(SceneFile, OpenFailuresLeaveNothingBehind) {
  writeFile(at("plain"), "x");
  fs::create_directory(at("folder"));
  // A link that names itself, so resolving it fails with ELOOP.
  fs::create_symlink("loop", at("loop"));
  // The path is expected in the exception and the system's reason on standard error; the two are
  // checked separately.
  struct OpenCase {
    std::string path;
    std::string reason;
  };
  const std::vector<OpenCase> cases = {
      {at("missing/scene.vdx"), "No such file or directory"},
      {at("folder"), "Is a directory"},
      {at("folder/"), "Is a directory"},
      {at("plain/scene.vdx"), "Not a directory"},
      {at("loop"), "Too many levels of symbolic links"},
      {"", "No such file or directory"},
  };
  const auto before = listing(dir_);
  for (const OpenCase &c : cases) {
    testing::internal::CaptureStderr();
    try {
      kel::LightFileFactory factory(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "could not open file: \"" + c.path + "\"");
    }
    // Ends the capture, which must happen whether or not the constructor threw, because gtest
    // allows one capture of standard error at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "opening file: " + c.reason + "\n") << c.path;
    EXPECT_EQ(listing(dir_), before) << c.path;
    EXPECT_TRUE(fs::is_empty(at("folder"))) << c.path;
  }
  EXPECT_EQ(readFile(at("plain")), "x");
}

TEST_F(SceneFile, FileThatMayNotBeWrittenFailsAtOpen) {
  const std::string target = at("locked.vdx");
  writeFile(target, "earlier");
  // The folder is open to all, so a rename could replace this file all the same. The refusal has
  // to come from the file's own mode.
  chmod(target.c_str(), 0444);
  const std::string errors = at("stderr");
  int code = inChild([&] {
    redirect(2, errors);
    // The group goes first: once the process has given up user 0 it may no longer change its
    // group. 10 marks a failed switch.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 10;
    return expectRuntimeError([&] { kel::LightFileFactory factory(target); },
                              "could not open file: \"" + target + "\"");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(errors), "opening file: Permission denied\n");
  EXPECT_EQ(readFile(target), "earlier");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"locked.vdx", "stderr"}));
}

const std::string kRefusedReason =
    ": its folder does not allow the temporary file in which the scene is completed before it "
    "replaces the earlier file, which was left as it is; export to another folder, or make this "
    "one writable";

TEST_F(SceneFile, WritableFileInAFolderThatMayNotGrowIsRefused) {
  // Written in place, a full disk or a killed process would leave a cut scene
  // where the earlier file was.
  if (geteuid() != 0)
    GTEST_SKIP() << "writing as user 65534 needs root";
  fs::create_directory(at("shut"));
  const std::string target = at("shut/scene.vdx");
  writeFile(target, "earlier");
  chmod(target.c_str(), 0666);
  // The reverse of the locked file above: the file may be written, but mode 0555 lets nobody
  // except root add an entry to the folder.
  chmod(at("shut").c_str(), 0555);
  const std::string errors = at("stderr");
  for (const TemporaryCase &c : kTemporaries) {
    SCOPED_TRACE(c.name);
    int code = inChild([&] {
      redirect(2, errors);
      if (setgid(65534) != 0 || setuid(65534) != 0)
        return 10;
      return expectRuntimeError([&] { kel::LightFileFactory factory(target, c.temporary); },
                                "could not open file: \"" + target + "\"" + kRefusedReason);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(errors), "opening file: Permission denied\n");
    EXPECT_EQ(readFile(target), "earlier");
    EXPECT_EQ(listing(at("shut")), std::set<std::string>{"scene.vdx"});
  }
}

// A tmpfs of 16 KiB mounted on a fresh folder for the life of the object;
// mounted() is false where this process may not mount.
class SmallDisk {
public:
  explicit SmallDisk(const std::string &at) : at_(at) {
    fs::create_directory(at_);
    // mode=0777 lets other users write to the disk until a test shuts it.
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16k,mode=0777") == 0;
  }
  ~SmallDisk() {
    if (mounted_)
      umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }

private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(SceneFile, FullDiskKeepsTheEarlierFile) {
  const std::string disk = at("disk");
  SmallDisk small(disk);
  if (!small.mounted())
    GTEST_SKIP() << "mounting a small tmpfs needs root (mount: " << std::strerror(errno) << ")";
  const std::string target = disk + "/scene.vdx";
  // Kept off the small disk, which has no room for it when full and whose listing must show the
  // scene alone.
  const std::string errors = at("stderr");
  // Scenes that outgrow the disk on the way (a big array) and only when the
  // last buffered bytes are written.
  for (std::size_t size : {std::size_t{40000}, std::size_t{3} << 20}) {
    for (const TemporaryCase &c : kTemporaries) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      writeFile(target, "earlier");
      chmod(target.c_str(), 0666);
      int code = inChild([&] {
        redirect(2, errors);
        const std::string big(size, 'x');
        kel::LightFileFactory factory(target, c.temporary);
        {
          kel::kelSceneapi_oo wrapper(factory);
          wrapper.getApi()->writeRaw(big.c_str());
        }
        return expectRuntimeError([&] { factory.releaseApi(); }, "could not close file");
      });
      EXPECT_EQ(code, 0);
      EXPECT_EQ(readFile(errors), "closing file: No space left on device\n");
      EXPECT_EQ(readFile(target), "earlier");
      EXPECT_EQ(listing(disk), std::set<std::string>{"scene.vdx"});
    }
  }

  // The folder of the reported loss: shut, the file writable by all, the
  // export run by another user.
  if (geteuid() != 0)
    GTEST_SKIP() << "writing as user 65534 needs root";
  chmod(disk.c_str(), 0555);
  int code = inChild([&] {
    redirect(2, errors);
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 10;
    return expectRuntimeError([&] { kel::LightFileFactory factory(target); },
                              "could not open file: \"" + target + "\"" + kRefusedReason);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(target), "earlier");
  EXPECT_EQ(listing(disk), std::set<std::string>{"scene.vdx"});
}

TEST_F(SceneFile, FailedCloseKeepsTheEarlierFile) {
  // The file size limit makes the writes of the scene fail as a full disk
  // would; the buffered scene then fails to be written when it is closed.
  const std::string target = at("scene.vdx");
  const std::string errors = at("stderr");
  for (std::size_t size : {std::size_t{100000}, std::size_t{3} << 20}) {
    for (bool explicitRelease : {true, false}) {
      writeFile(target, "earlier");
      int code = inChild([&] {
        redirect(2, errors);
        // By default SIGXFSZ kills a process that writes past the limit. Ignored, the write fails
        // with EFBIG instead, which gives "File too large".
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16384, 16384};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
          return 10;
        const std::string big(size, 'x');
        kel::LightFileFactory factory(target);
        {
          kel::kelSceneapi_oo wrapper(factory);
          wrapper.getApi()->writeRaw(big.c_str());
        }
        if (!explicitRelease)
          return 0; // the destructor reports on standard error only
        return expectRuntimeError([&] { factory.releaseApi(); }, "could not close file");
      });
      EXPECT_EQ(code, 0) << size;
      EXPECT_EQ(readFile(errors), "closing file: File too large\n") << size;
      EXPECT_EQ(readFile(target), "earlier") << size;
      EXPECT_EQ(listing(dir_), (std::set<std::string>{"scene.vdx", "stderr"})) << size;
    }
  }
}

TEST_F(SceneFile, SymbolicLinksAreFollowed) {
  fs::create_directory(at("real"));
  fs::create_directory(at("links"));
  writeFile(at("real/scene.vdx"), "earlier");
  // A relative link counts from the folder that holds it, here links, and not from the working
  // directory.
  fs::create_symlink("../real/scene.vdx", at("links/scene.vdx"));
  fs::create_symlink(at("real/new.vdx"), at("links/dangling.vdx"));
  for (const char *name : {"links/scene.vdx", "links/dangling.vdx"}) {
    kel::LightFileFactory factory(at(name));
    writeScene(factory);
  }
  // Renaming onto the link's own path would have put a regular file here and left the real one
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(at("links/scene.vdx")));
  EXPECT_TRUE(fs::is_symlink(at("links/dangling.vdx")));
  EXPECT_EQ(readFile(at("real/scene.vdx")), kStart + kGroup);
  EXPECT_EQ(readFile(at("real/new.vdx")), kStart + kGroup);
  EXPECT_EQ(listing(at("real")), (std::set<std::string>{"new.vdx", "scene.vdx"}));
  EXPECT_EQ(listing(at("links")), (std::set<std::string>{"dangling.vdx", "scene.vdx"}));
}

// In a shared sticky folder (as /tmp) a link that another user made is not
// followed: it could name any file the exporting user may write.
TEST_F(SceneFile, ALinkPlantedInASharedFolderIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting another user's link needs root";
  chmod(dir_.c_str(), 01777);
  writeFile(at("secret"), "root only");
  fs::create_symlink(at("secret"), at("scene.vdx"));
  // lchown changes the owner of the link itself; chown would follow it and give away the secret
  // file.
  ASSERT_EQ(lchown(at("scene.vdx").c_str(), 65534, 65534), 0);
  EXPECT_EQ(expectRuntimeError([&] { kel::LightFileFactory factory(at("scene.vdx")); },
                               "could not open file: \"" + at("scene.vdx") +
                                   "\": is a symbolic link that another user made in a shared "
                                   "folder"),
            0);
  EXPECT_EQ(readFile(at("secret")), "root only");
  EXPECT_TRUE(fs::is_symlink(at("scene.vdx")));
}

TEST_F(SceneFile, DeviceIsWrittenNotReplaced) {
  {
    // A temporary renamed over the path would turn the device into a regular file.
    kel::LightFileFactory factory("/dev/null");
    writeScene(factory);
    EXPECT_NO_THROW(factory.releaseApi());
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(SceneFile, DashWritesToStandardOutputAndJoinsItToStandardError) {
  const std::string out = at("stdout");
  const std::string err = at("stderr");
  int code = inChild([&] {
    redirect(1, out);
    redirect(2, err);
    kel::LightFileFactory factory("-");
    writeScene(factory);
    std::printf("stray\n");
    // Flushed before the raw write so that the two lines keep their order in err. Together they
    // check both stdio and descriptor 1 itself.
    std::fflush(stdout);
    if (write(1, "fd1\n", 4) != 4)
      return 11;
    factory.releaseApi();
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(out), kStart + kGroup);
  EXPECT_EQ(readFile(err), "stray\nfd1\n");
}

TEST_F(SceneFile, DashOnAFullDeviceFailsToClose) {
  const std::string err = at("stderr");
  int code = inChild([&] {
    // Every write to /dev/full fails with ENOSPC; the error is expected from releaseApi(), not
    // while the scene is written.
    redirect(1, "/dev/full");
    redirect(2, err);
    kel::LightFileFactory factory("-");
    writeScene(factory);
    return expectRuntimeError([&] { factory.releaseApi(); }, "could not close file");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(err), "closing file: No space left on device\n");
}

} // namespace

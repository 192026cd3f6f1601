// The safe write keeps the earlier file through every failure, never writes
// through a link it did not make, never replaces the run's own files nor a
// device; the safe read opens only regular files, never blocks, and keeps
// to its limit.
#include "safefile.h"

#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::listing;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Exercises the safefile calls on real files in a temporary folder that each test gets anew. The
// tests compare the result and the reason text, then look at the disk itself through file
// contents, stat and folder listings, so that a leftover or a replaced node shows up. The registry
// of the run's inputs and outputs is shared state outside the fixture, so it is emptied before and
// after each test. Tests that need root for mounting or for changing owners skip that part
// otherwise.
class SafeFile : public ::testing::Test {
protected:
  void SetUp() override { safefile::clearRegistry(); }
  void TearDown() override { safefile::clearRegistry(); }
  TempDir dir{"safefile_test"};
};

TEST_F(SafeFile, WritesANewFileAndReplacesAnEarlierOneWholeKeepingItsMode) {
  const std::string path = (dir / "out.png").string();
  std::string reason;
  ASSERT_TRUE(safefile::writeFile(path, "first", reason)) << reason;
  EXPECT_EQ(readFile(path), "first");
  ::chmod(path.c_str(), 0640);
  // Without this the second write would be refused as another output of the same run.
  safefile::clearRegistry(); // a later run replaces it
  ASSERT_TRUE(safefile::writeFile(path, "second", reason)) << reason;
  EXPECT_EQ(readFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A single name in the folder shows that no temporary file stayed behind after either write.
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out.png"});
}

TEST_F(SafeFile, AnAbandonedOrFailedOutputLeavesTheEarlierFileAndNothingElse) {
  const std::string path = writeFile(dir / "out.png", "earlier");
  {
    // The inner scope makes the destructor run with bytes written but no commit, which has to
    // discard them.
    safefile::Output out;
    ASSERT_TRUE(out.open(path));
    ASSERT_TRUE(out.write("half"));
    EXPECT_TRUE(out.replacing());
  } // destroyed without commit
  EXPECT_EQ(readFile(path), "earlier");
  safefile::Output out;
  ASSERT_TRUE(out.open(path));
  ::close(out.fd()); // the system refuses every further write
  // Nothing may open a file between the close and this write: the freed descriptor number would be
  // given out again and the write could succeed on the wrong file.
  EXPECT_FALSE(out.write("bytes"));
  EXPECT_EQ(out.error(), EBADF);
  // A failed write is remembered, so commit must refuse and not put a partial file in place.
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(readFile(path), "earlier");
  // `out` is still alive here, so the folder has to be tidy without help from its destructor.
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out.png"});
}

TEST_F(SafeFile, AFullDiskKeepsTheEarlierFile) {
  const std::string disk = (dir / "disk").string();
  fs::create_directory(disk);
  // The limit of 16 KiB is far below the 1 MiB written later (1 << 20 bytes, 64 times as much), so
  // space runs out partway.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root (mount: " << std::strerror(errno) << ")";
  const std::string path = writeFile(disk + "/out.png", "earlier picture");
  std::string reason;
  // The checks from here on are EXPECT and not ASSERT, so a failing one still lets the test reach
  // the unmount.
  EXPECT_FALSE(safefile::writeFile(path, std::string(1 << 20, 'x'), reason));
  EXPECT_EQ(reason, std::strerror(ENOSPC));
  EXPECT_EQ(readFile(path), "earlier picture");
  // Must be read while the tmpfs is mounted; afterwards the path shows the empty folder beneath
  // it.
  EXPECT_EQ(listing(disk), std::set<std::string>{"out.png"});
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(SafeFile, DevicesAreWrittenAsThemselvesOrRefusedAndNeverRemoved) {
  struct stat before;
  ASSERT_EQ(::stat("/dev/full", &before), 0);
  std::string reason;
  // On Linux each write to /dev/full fails with ENOSPC, so this reason shows that the bytes went
  // to the device and not to a new file beside it.
  EXPECT_FALSE(safefile::writeFile("/dev/full", "bytes", reason));
  EXPECT_EQ(reason, std::strerror(ENOSPC));
  struct stat after;
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // The device number and inode together show that the node is the same one, not a replacement
  // under the same name.
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);

  EXPECT_TRUE(safefile::writeFile("/dev/null", "bytes", reason)) << reason;
  safefile::WriteOptions refuse;
  // The default options let the write to /dev/null through just above; Refuse turns the same call
  // into an error.
  refuse.special = safefile::WriteOptions::Special::Refuse;
  EXPECT_FALSE(safefile::writeFile("/dev/null", "bytes", reason, refuse));
  EXPECT_EQ(reason, "not a regular file");
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));

  fs::create_directory(dir / "folder");
  EXPECT_FALSE(safefile::writeFile((dir / "folder").string(), "bytes", reason));
  EXPECT_EQ(reason, "is a folder");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST_F(SafeFile, TheRunsInputsAndOutputsAreNeverReplacedUnderAnySpelling) {
  const std::string doc = writeFile(dir / "doc.json", "{}");
  // The folder has to exist for "sub/../doc.json" to resolve at all.
  fs::create_directory(dir / "sub");
  fs::create_hard_link(doc, dir / "hard.json");
  fs::create_symlink("doc.json", dir / "soft.json");
  // The label given here comes back in the refusal, as "is the input document".
  ASSERT_TRUE(safefile::protectInput(doc, "the input document"));
  std::string reason;
  // Comparing path strings would catch only the first spelling. The hard link is the hardest case:
  // it is an ordinary name that shares the document's inode, with no link to resolve.
  for (const fs::path &spelling :
       {fs::path(doc), dir / "sub/../doc.json", dir / "hard.json", dir / "soft.json"}) {
    EXPECT_FALSE(safefile::writeFile(spelling.string(), "png", reason)) << spelling;
    EXPECT_EQ(reason, "is the input document") << spelling;
  }
  EXPECT_EQ(readFile(doc), "{}");

  const std::string out = (dir / "out.png").string();
  // A successful write registers its own target, which is why the next one to the same path fails
  // without any protectInput.
  ASSERT_TRUE(safefile::writeFile(out, "one", reason)) << reason;
  EXPECT_FALSE(safefile::writeFile(out, "two", reason));
  EXPECT_EQ(reason, "is another output of this run");
  EXPECT_EQ(readFile(out), "one");
}

TEST_F(SafeFile, ALinkPlantedInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "planting another user's link needs root";
  // Mode 01777 is world-writable with the sticky bit, as /tmp usually has, which makes the folder
  // count as shared.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string secret = writeFile(dir / "secret", "root only");
  const fs::path planted = shared / "out.png";
  fs::create_symlink(secret, planted);
  // lchown changes the owner of the link itself; chown would follow it and give away the secret
  // file instead.
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  std::string reason;
  EXPECT_FALSE(safefile::writeFile(planted.string(), "png", reason));
  EXPECT_EQ(reason, "is a symbolic link that another user made in a shared folder");
  EXPECT_EQ(readFile(secret), "root only");
  EXPECT_TRUE(fs::is_symlink(planted));

  // The user's own link is followed: the file it names is replaced.
  const fs::path own = shared / "mine.png";
  fs::create_symlink(secret, own);
  EXPECT_TRUE(safefile::writeFile(own.string(), "png", reason)) << reason;
  EXPECT_EQ(readFile(secret), "png");
  EXPECT_TRUE(fs::is_symlink(own));
}

TEST_F(SafeFile, InsideAnOpenedFolderALinkIsNeverFollowedAndKeepKeepsTakenNames) {
  bool made = false;
  // Neither "a" nor "b_textures" exists yet, so the call has to make both levels, and `made`
  // reports it.
  const int folder = safefile::openFolder((dir / "a/b_textures").string(), true, 0777, &made);
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(made);
  const std::string outside = writeFile(dir / "outside", "outside");
  fs::create_symlink(outside, dir / "a/b_textures/link.png");
  writeFile(dir / "a/b_textures/taken.png", "earlier");
  std::string reason;
  // Unlike writeFile with a path, a write inside an opened folder refuses even the user's own
  // link.
  EXPECT_FALSE(safefile::writeFileIn(folder, "link.png", "new", reason));
  EXPECT_EQ(reason, "is a symbolic link");
  safefile::WriteOptions keep;
  keep.existing = safefile::WriteOptions::Existing::Keep;
  // With Keep, a taken name gives EEXIST whether a link or a file holds it, so a caller can tell
  // it from other failures and try another name.
  for (const char *name : {"link.png", "taken.png"}) {
    safefile::Output out;
    EXPECT_FALSE(out.openIn(folder, name, keep)) << name;
    EXPECT_EQ(out.error(), EEXIST) << name;
  }
  // The first two names lead out of the folder, the third goes down into another one, and the
  // empty one names nothing.
  for (const char *name : {"../escape.png", "..", "a/b.png", ""}) {
    EXPECT_FALSE(safefile::writeFileIn(folder, name, "new", reason, keep)) << name;
    EXPECT_EQ(reason, "not a name inside its folder");
  }
  EXPECT_TRUE(safefile::writeFileIn(folder, "fresh.png", "new", reason, keep)) << reason;
  ::close(folder);
  EXPECT_EQ(readFile(outside), "outside");
  EXPECT_EQ(readFile(dir / "a/b_textures/taken.png"), "earlier");
  EXPECT_EQ(readFile(dir / "a/b_textures/fresh.png"), "new");
  EXPECT_EQ(listing(dir / "a/b_textures"),
            (std::set<std::string>{"fresh.png", "link.png", "taken.png"}));
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a", "outside"}));
}

TEST_F(SafeFile, APrivateFolderIsMadeClosedAndAnOpenOrForeignOneRefused) {
  std::string reason;
  const std::string path = (dir / "private").string();
  int fd = safefile::openPrivateFolder(path, reason);
  ASSERT_GE(fd, 0) << reason;
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(path.c_str(), 0755);
  // The folder made above is refused once others can read it, although the owner is unchanged.
  EXPECT_LT(safefile::openPrivateFolder(path, reason), 0);
  EXPECT_EQ(reason, "is open to other users (mode 0755)");
  // The mode goes back to 0700 before the next call, so being a link is the only ground left for
  // refusing.
  fs::create_directory_symlink(path, dir / "link");
  ::chmod(path.c_str(), 0700);
  EXPECT_LT(safefile::openPrivateFolder((dir / "link").string(), reason), 0);
  EXPECT_EQ(reason, "is not a folder of its own (a link or a file)");
  // Root could open the folder whoever owns it, so a refusal here has to come from comparing
  // owners. The mode is still 0700, which rules out the earlier reason.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_LT(safefile::openPrivateFolder(path, reason), 0);
    EXPECT_EQ(reason, "belongs to another user (uid 65534)");
  }
}

TEST_F(SafeFile, ReadingTakesOnlyRegularFilesWithinTheLimitAndNeverBlocks) {
  const std::string file = writeFile(dir / "tex.png", "0123456789");
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes, reason;
  safefile::Identity id;
  // The limit is inclusive: the file has 10 bytes and passes with 10, while the table below
  // refuses it with 9.
  ASSERT_TRUE(safefile::readFile(file, bytes, reason, 10, &id)) << reason;
  EXPECT_EQ(bytes, "0123456789");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(id, safefile::identityOf(st));

  // A plain open of the pipe for reading would wait for a writer, and /dev/zero has no end, so
  // both must be turned away by their type before any reading.
  const struct {
    std::string path;
    std::string reason;
  } refused[] = {
      {file, "larger than the limit of 9 bytes"},
      {dir.path().string(), "is a folder"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {(dir / "missing").string(), std::strerror(ENOENT)},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto &c : refused) {
    EXPECT_FALSE(safefile::readFile(c.path, bytes, reason, 9)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The link points to a regular file in the same folder, so only its being a link can cause the
  // refusal.
  fs::create_symlink(file, dir / "link.png");
  EXPECT_LT(safefile::openForReadingIn(folder, "link.png", st, reason), 0);
  EXPECT_LT(safefile::openForReadingIn(folder, "pipe", st, reason), 0);
  EXPECT_EQ(reason, "not a regular file");
  const int fd = safefile::openForReadingIn(folder, "tex.png", st, reason);
  EXPECT_GE(fd, 0) << reason;
  ::close(fd);
  ::close(folder);
}

} // namespace

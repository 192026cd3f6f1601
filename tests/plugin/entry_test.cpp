// The plugin library's entry, driven directly: loaded with dlopen and given
// the in-memory host's services, as the host application would.
#include "memhost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

// Loads the library afresh for each test and talks to it through its single entry function.
// Message 1 starts the plugin with a path and a function table, 2 has it register its commands,
// and 3 gives back one reference. The hosts record what the plugin registers, so the tests read
// the results from them.
class Plugin : public ::testing::Test {
protected:
  // A failed assertion here skips the test's body but not TearDown, which is why TearDown checks
  // both pointers before it uses them. RTLD_NOW makes a missing symbol fail at this point and not
  // in the middle of a test.
  void SetUp() override {
    handle_ = dlopen(PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    entry_ = reinterpret_cast<hostapi::EntryFunction>(dlsym(handle_, "c4d_main"));
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    // Let go of every reference so that the next test starts afresh, and
    // destroy the commands while their code is still loaded.
    if (entry_)
      for (int i = 0; i < references_; ++i)
        entry_(3, nullptr, nullptr, nullptr);
    // Both hosts are emptied, since a failing test may have registered with either one. A
    // command's destructor is code of the library, so dlclose has to come last.
    host_.releaseCommands();
    host_.releaseMessages();
    other_.releaseCommands();
    other_.releaseMessages();
    if (handle_)
      dlclose(handle_);
  }

  int send(int message, void *p1 = nullptr, void *p2 = nullptr) {
    return entry_(message, p1, p2, nullptr);
  }
  // Counts accepted starts only, so that TearDown sends message 3 once for each. A test that sends
  // message 3 itself must lower references_ by hand.
  int start(const char *path, hostapi::FunctionTable &table) {
    const int result = send(1, const_cast<char *>(path), &table);
    if (result == 1)
      ++references_;
    return result;
  }
  // The id travels as the pointer's own value; it is not the address of a number.
  int pluginMessage(std::intptr_t id) { return send(6, reinterpret_cast<void *>(id), nullptr); }

  void *handle_ = nullptr;
  hostapi::EntryFunction entry_ = nullptr;
  int references_ = 0;
  // The second host exists to show that a later start does not switch the plugin over: anything
  // registered there would be a failure.
  memhost::MemHost host_, other_;
  // The tables hold the addresses of the hosts, which are therefore declared before them. 21000 is
  // accepted as the version, and the test of the old host uses the number just below it.
  hostapi::FunctionTable table_{21000, 0, &host_};
  hostapi::FunctionTable otherTable_{21000, 0, &other_};
};

} // namespace

TEST_F(Plugin, StartRegistersTheFourCommandsInOrderAndTheChangeListener) {
  ASSERT_EQ(start("/plugins/trevask/libtrevask.so", table_), 1);
  EXPECT_EQ(send(2), 1);
  struct Expected {
    std::int32_t id;
    const char *name, *help, *icon;
  };
  // The icon paths come from the directory of the library given at the start:
  // /plugins/trevask/libtrevask.so leads to /plugins/trevask/res/render.png. Nothing has to exist
  // there for this test.
  const Expected expected[] = {
      {1033591, "Render", "Render in Trevask", "/plugins/trevask/res/render.png"},
      {1034393, "Update", "Update Trevask scene", "/plugins/trevask/res/update.png"},
      {1034420, "Export", "Export to .vdx", "/plugins/trevask/res/export.png"},
      {1034421, "Live sync", "Keep Trevask in sync", "/plugins/trevask/res/livesync.png"},
  };
  const auto &commands = host_.commands();
  // The counts are asserted because the loop below reads the entries 0 to 3 without further
  // checks.
  ASSERT_EQ(commands.size(), 4u);
  ASSERT_EQ(host_.messages().size(), 1u);
  EXPECT_TRUE(host_.messages()[0].accepted);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(commands[i].id, expected[i].id);
    EXPECT_EQ(commands[i].name, expected[i].name);
    EXPECT_EQ(commands[i].help, expected[i].help);
    EXPECT_EQ(commands[i].iconFile, expected[i].icon);
    EXPECT_EQ(commands[i].info, 0);
    EXPECT_TRUE(commands[i].accepted);
    // The host's queries get the plugin's constant answers.
    hostapi::CommandData &command = *commands[i].command;
    EXPECT_EQ(command.getState(nullptr, nullptr), 0x40000000);
    EXPECT_FALSE(command.executeSubId(nullptr, 0));
    EXPECT_FALSE(command.executeOptionId(nullptr, 0));
    EXPECT_FALSE(command.restoreLayout(nullptr));
    EXPECT_TRUE(command.hostQuery());
    EXPECT_TRUE(command.getScriptName().empty());
    EXPECT_TRUE(command.message(0, nullptr));
  }
}

TEST_F(Plugin, ExportCommandRunsTheExportFlow) {
  ASSERT_EQ(start("/plugins/trevask/libtrevask.so", table_), 1);
  ASSERT_EQ(send(2), 1);
  hostapi::CommandData *exportCommand = host_.command(1034420);
  ASSERT_NE(exportCommand, nullptr);
  memhost::MemDocument doc;
  // A cancelled selector: the flow asks once and writes nothing; the command
  // still reports success.
  host_.answerSaveCancel();
  EXPECT_TRUE(exportCommand->execute(&doc, nullptr));
  ASSERT_EQ(host_.saveRequests().size(), 1u);
  EXPECT_EQ(host_.saveRequests()[0].title, "Export to .vdx");
  EXPECT_EQ(host_.saveRequests()[0].forcedSuffix, "vdx");
  EXPECT_EQ(host_.saveRequests()[0].startName, "%USERDATA%/untitled.vdx");
  EXPECT_EQ(host_.console(),
            std::vector<std::string>{"Trevask Export: cancelled, nothing written."});

  // An export draws its progress on the status bar and clears it at the end.
  doc.addObject(hostapi::kObjectNull, "a");
  // The cancelled run above had an empty document. These two objects give the progress something
  // to count.
  doc.addObject(hostapi::kObjectNull, "b");
  std::vector<double> bar;
  std::vector<std::string> texts;
  host_.onStatusBar = [&](double percent) { bar.push_back(percent); };
  host_.onStatusText = [&](const std::string &text) { texts.push_back(text); };
  const std::string path = ::testing::TempDir() + "entry_test_export.vdx";
  host_.answerSave(path);
  EXPECT_TRUE(exportCommand->execute(&doc, nullptr));
  // Each of the two objects is worth half the bar, so it goes from 0 to 50 to 100. The first 0 is
  // drawn at the start, together with the line that names the target.
  EXPECT_EQ(bar, (std::vector<double>{0, 0, 50, 100}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Trevask: exporting to " + path, "a", "a", "b"}));
  EXPECT_EQ(host_.statusClears(), 1);
  // The console still holds the line of the cancelled run at index 0, so this export's own lines
  // begin at index 1.
  ASSERT_EQ(host_.console().size(), 3u);
  EXPECT_EQ(host_.console()[1], "Trevask Export: scene written to \"" + path + "\".");
  std::remove(path.c_str());
}

TEST_F(Plugin, OldHostIsRefusedAndNothingIsRegistered) {
  // One below the version the other tests use, with a working host behind it, so the number alone
  // causes the refusal.
  hostapi::FunctionTable old{20999, 0, &host_};
  EXPECT_EQ(start("/plugins/trevask/libtrevask.so", old), -3);
  EXPECT_EQ(start(nullptr, table_), -3);                            // no path
  EXPECT_EQ(send(1, const_cast<char *>("/p/lib.so"), nullptr), -3); // no table
  // Message 2 answers 1 even though no start was accepted. Its answer says nothing about
  // registration, so the host's lists are checked instead.
  EXPECT_EQ(send(2), 1);
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_TRUE(host_.iconFiles().empty());
}

TEST_F(Plugin, SecondStartMessageKeepsTheFirstTableAndPath) {
  ASSERT_EQ(start("/first/libtrevask.so", table_), 1);
  // The second start is answered like the first and adds a reference, but its path and table are
  // ignored: the icons below come from /first and the other host stays empty.
  EXPECT_EQ(start("/second/libtrevask.so", otherTable_), 1);
  EXPECT_EQ(send(2), 1);
  EXPECT_TRUE(other_.commands().empty());
  EXPECT_EQ(host_.iconFiles(),
            (std::vector<std::string>{"/first/res/render.png", "/first/res/update.png",
                                      "/first/res/export.png", "/first/res/livesync.png"}));
  // One reference down: the plugin is still there.
  EXPECT_EQ(send(3), 1);
  // Message 3 was sent past the helper, so the count is corrected here. Two starts less one
  // release leave 1, the next start makes it 2, and TearDown gives back those two.
  --references_;
  // A reference is still held, so this start too leaves the first table in place.
  EXPECT_EQ(start("/third/libtrevask.so", otherTable_), 1);
  EXPECT_EQ(send(2), 1);
  EXPECT_TRUE(other_.commands().empty());
}

TEST_F(Plugin, MessagesAndPluginMessagesGetTheirAnswers) {
  ASSERT_EQ(start("/plugins/trevask/libtrevask.so", table_), 1);
  EXPECT_EQ(send(4), 5);
  // The answer depends on the id inside message 6: 0 and 1 are accepted, while 1003 gets the same
  // -1 as the unknown message 99.
  EXPECT_EQ(pluginMessage(0), 1);
  EXPECT_EQ(pluginMessage(1), 1);
  EXPECT_EQ(pluginMessage(1003), -1);
  EXPECT_EQ(send(5), -1);
  EXPECT_EQ(send(99), -1);
}

TEST_F(Plugin, ExportsOnlyItsEntryAndModuleDeclaration) {
  // The symbol is a data object and not a function, so the address from dlsym is used directly as
  // a pointer to the declaration. It stays valid only while the library is loaded.
  const auto *declaration = static_cast<const hostapi::ModuleDeclaration *>(
      dlsym(handle_, hostapi::kModuleDeclarationSymbol));
  ASSERT_NE(declaration, nullptr);
  EXPECT_STREQ(declaration->id, "net.zentho.trevask8");
  std::vector<std::string> dependencies;
  // The list carries no length; a null pointer marks its end.
  for (const char *const *d = declaration->dependencies; *d; ++d)
    dependencies.emplace_back(*d);
  EXPECT_EQ(dependencies, (std::vector<std::string>{"net.maxon.core.framework",
                                                    "net.maxon.c4d.cinema.framework"}));
  // The exporter and the host interface stay inside.
  for (const char *hidden : {"_ZN8Exporter9runExportEPN7hostapi8DocumentE",
                             "_ZN7hostapi16setFunctionTableEPKNS_13FunctionTableE"})
    EXPECT_EQ(dlsym(handle_, hidden), nullptr) << hidden;
}

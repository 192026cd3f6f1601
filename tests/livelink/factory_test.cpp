// kel::RepeatLinkFactory against the scripted live library: choice of a
// renderer, launch and polls, connection and the error texts.
#include "RepeatLinkFactory.h"
#include "case_names.h"
#include "fake_tree.h"
#include "kelScene_api.h"

#include <algorithm>
#include <gtest/gtest.h>

using testtree::FakeInstallation;

namespace {

// Puts version, process and port directly under the instance element. A port of 0 is still written
// out, which differs from leaving the element away: with 0 the renderer can be chosen and leads to
// the scan, while an instance lacking the element is dropped from the choice.
std::string instance(int version, int pid, int port) {
  return "<instance><version_major>" + std::to_string(version) + "</version_major><process_id>" +
         std::to_string(pid) + "</process_id><livelink_port>" + std::to_string(port) +
         "</livelink_port></instance>";
}

// An empty vector still gives a well-formed document with a root and no children, so listing({})
// stands for a library that answers but knows no renderer, unlike the unclosed text used for a
// malformed listing.
std::string listing(const std::vector<std::string> &instances) {
  std::string text = "<instances>";
  for (const std::string &i : instances)
    text += i;
  return text + "</instances>";
}

// The active set element has no children, which the cases treat as a renderer holding no scene.
// The nesting matters: a bare root without child elements does not count as empty.
const std::string kEmptyScene = "<scene><models><set modelset=\"active\"/></models></scene>";

// A scene holding the named element at the given depth (the root counts as 1),
// inside an element with the given modelset attribute at depth 3 (none: "").
std::string sceneWith(const std::string &name, int depth, const std::string &modelset = "active") {
  std::string open, close;
  const char *tags[] = {"scene", "models", "set", "node", "leaf", "deeper"};
  // Opens depth - 1 ancestors so that the item itself lands at the requested depth: depth 4 opens
  // scene, models and set, and the item goes inside set. With depth 3 the loop ends after models,
  // so no modelset attribute is written whatever was passed. The six tags allow a depth of up to
  // 7.
  for (int level = 1; level < depth; ++level) {
    open += std::string("<") + tags[level - 1];
    if (level == 3 && !modelset.empty())
      open += " modelset=\"" + modelset + "\"";
    open += ">";
    // Prepending puts the closing tags in the reverse order of the opening ones; appending would
    // give text that is not well-formed.
    close = std::string("</") + tags[level - 1] + ">" + close;
  }
  return open + "<item name=\"" + name + "\"><part/></item>" + close;
}

std::vector<std::string> connects(const FakeLiveScript &script) {
  std::vector<std::string> result;
  // Searching backwards from position 0 can match at the start of the entry alone, so disconnect
  // entries are not picked up.
  for (const std::string &call : script.calls)
    if (call.rfind("connect ", 0) == 0)
      result.push_back(call);
  return result;
}

// The connects of a scan over the whole live-link port range.
std::vector<std::string> fullScan() {
  std::vector<std::string> scan;
  // Both ends belong to the range, which makes eleven attempts in ascending order.
  for (int port = 3141; port <= 3151; ++port)
    scan.push_back("connect 127.0.0.1 " + std::to_string(port) + " 1");
  return scan;
}

// Compares whole entries, so it suits calls logged without arguments, such as listInstances;
// asking for attach would not count "attach 11".
long count(const FakeLiveScript &script, const std::string &call) {
  return std::count(script.calls.begin(), script.calls.end(), call);
}

// One row says what the library reports, how the factory is set up and which renderer it must
// pick. The scenes are keyed by process id; an id missing there makes the fake's sceneInfo return
// null.
struct ChoiceCase {
  const char *what;
  std::vector<std::string> instances;
  std::map<std::int64_t, std::string> scenes;
  std::string sceneName;
  bool acceptAny;
  int minVersion, maxVersion;
  int expectedPort; // 0: nothing chosen
  bool expectedMatch;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ChoiceCase &c, std::ostream *os) {
  *os << c.what;
}

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

// Runs one createApi per row and judges the choice by the connect log as well as by the returned
// pointer, since a connection to the right port could also come from the scan.
TEST_P(Choice, ConnectsToTheExpectedRenderer) {
  const ChoiceCase &c = GetParam();
  FakeInstallation installation;
  FakeLiveScript &script = installation.script();
  script.listings = {listing(c.instances)};
  script.sceneInfos = c.scenes;
  script.refuseAttach = {13}; // process 13 never lets the interface attach
  // Accepting just the expected port means that a wrong choice ends in a refused connect and a
  // null api. With an expected port of 0 the row opens no port, so the scan has nothing to find
  // either.
  if (c.expectedPort != 0)
    script.acceptingPorts = {c.expectedPort};
  // Declared after the installation, so it is destroyed before it, while the fake library's
  // surroundings still exist.
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(c.minVersion, c.maxVersion);
  factory.setSceneName(c.sceneName);
  factory.setAcceptAnyInstance(c.acceptAny);
  factory.setRetryCount(1); // nothing chosen: no executable, so the launch fails
  kelScene_api *api = factory.createApi();
  if (c.expectedPort == 0) {
    EXPECT_EQ(api, nullptr);
    EXPECT_EQ(factory.errorText(),
              "Failed to connect. Unabled to launch Trevask. Please check your Trevask "
              "installation.");
    EXPECT_EQ(connects(script), fullScan()) << "a failed launch still scans the ports";
  } else {
    EXPECT_NE(api, nullptr);
    EXPECT_EQ(factory.errorText(), "");
    // Exactly one attempt may be logged: the listed port is used directly, and a single scan entry
    // would make the comparison fail.
    EXPECT_EQ(connects(script), std::vector<std::string>{"connect localhost " +
                                                         std::to_string(c.expectedPort) + " 4"});
  }
  // Checked after failures too; the rows that expect port 0 expect no match.
  EXPECT_EQ(factory.matchedScene(), c.expectedMatch);
}

// Named, at depth 4 and in an active modelset, so it makes a renderer busy without matching the
// name doc that the update rows look for.
const std::string kOther = sceneWith("other", 4);

// An empty sceneName is a render, which needs an empty renderer; a name is an update, which
// prefers that scene. Without acceptAny an update can still take an empty renderer: in the
// malformed row process 11 is passed over for the empty 12 on 3142. In the inactive-modelset row
// doc on process 12 does not count, so acceptAny yields the newest, version 9 on 3141. The last
// row reads " 9" as 9 and "3150x" as 3150. Rows for versions 6 and 7 lower the minimum to 5, or
// the version range would exclude them before the depth of the search mattered.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(
        ChoiceCase{"render takes the newest empty",
                   {instance(8, 11, 3141), instance(9, 12, 3142)},
                   {{11, kEmptyScene}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"render among equal versions takes the first listed",
                   {instance(9, 11, 3141), instance(9, 12, 3142)},
                   {{11, kEmptyScene}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3141,
                   false},
        ChoiceCase{"render never takes a renderer holding a scene",
                   {instance(9, 11, 3141)},
                   {{11, kOther}},
                   "",
                   false,
                   8,
                   9,
                   0,
                   false},
        ChoiceCase{"render ignores the scene name of a busy renderer",
                   {instance(9, 11, 3141), instance(8, 12, 3142)},
                   {{11, sceneWith("doc", 4)}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"update prefers the matching scene over a newer renderer",
                   {instance(9, 11, 3141), instance(8, 12, 3142)},
                   {{11, kOther}, {12, sceneWith("doc", 4)}},
                   "doc",
                   true,
                   8,
                   9,
                   3142,
                   true},
        ChoiceCase{"update without a match takes the newest of any scene",
                   {instance(8, 11, 3141), instance(9, 12, 3142)},
                   {{11, kOther}, {12, kEmptyScene}},
                   "doc",
                   true,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"names are compared whole and case-sensitively",
                   {instance(9, 11, 3141)},
                   {{11, sceneWith("Doc", 4) + sceneWith("doc2", 4)}},
                   "doc",
                   false,
                   8,
                   9,
                   0,
                   false},
        ChoiceCase{"an inactive modelset hides its scene",
                   {instance(9, 11, 3141), instance(8, 12, 3142)},
                   {{11, kOther}, {12, sceneWith("doc", 4, "hidden")}},
                   "doc",
                   true,
                   8,
                   9,
                   3141,
                   false},
        ChoiceCase{"an element without a modelset attribute does not hide",
                   {instance(9, 11, 3141), instance(8, 12, 3142)},
                   {{11, kOther}, {12, sceneWith("doc", 4, "")}},
                   "doc",
                   true,
                   8,
                   9,
                   3142,
                   true},
        ChoiceCase{"version 7 searches four levels",
                   {instance(7, 11, 3141)},
                   {{11, sceneWith("doc", 4)}},
                   "doc",
                   false,
                   5,
                   9,
                   3141,
                   true},
        ChoiceCase{"version 7 does not search five levels",
                   {instance(7, 11, 3141)},
                   {{11, sceneWith("doc", 5)}},
                   "doc",
                   false,
                   5,
                   9,
                   0,
                   false},
        ChoiceCase{"version 6 searches three levels",
                   {instance(6, 11, 3141)},
                   {{11, sceneWith("doc", 3)}},
                   "doc",
                   false,
                   5,
                   9,
                   3141,
                   true},
        ChoiceCase{"version 6 does not search four levels",
                   {instance(6, 11, 3141)},
                   {{11, sceneWith("doc", 4)}},
                   "doc",
                   false,
                   5,
                   9,
                   0,
                   false},
        ChoiceCase{"version 10 is outside 8 to 9",
                   {instance(10, 11, 3141), instance(8, 12, 3142)},
                   {{11, kEmptyScene}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"a renderer refusing the attachment is skipped",
                   {instance(9, 13, 3141), instance(8, 12, 3142)},
                   {{13, kEmptyScene}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"a renderer without scene information is skipped",
                   {instance(9, 14, 3141), instance(8, 12, 3142)},
                   {{12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"a malformed scene is neither empty nor matching",
                   {instance(9, 11, 3141), instance(8, 12, 3142)},
                   {{11, "<scene><models><set name=\"doc\">"}, {12, kEmptyScene}},
                   "doc",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"a root without child elements is not empty",
                   {instance(9, 11, 3141)},
                   {{11, "<scene/>"}},
                   "",
                   false,
                   8,
                   9,
                   0,
                   false},
        ChoiceCase{"an instance lacking its port is left out",
                   {"<instance><version_major>9</version_major><process_id>11</process_id>"
                    "</instance>",
                    instance(8, 12, 3142)},
                   {{11, kEmptyScene}, {12, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3142,
                   false},
        ChoiceCase{"values are found below the instance element",
                   {"<instance><info><version_major> 9</version_major></info><process_id>11"
                    "</process_id><net><livelink_port>3150x</livelink_port></net></instance>"},
                   {{11, kEmptyScene}},
                   "",
                   false,
                   8,
                   9,
                   3150,
                   false}),
    [](const auto &param) { return testsupport::caseName(param.param.what); });

// GoogleTest builds a new fixture for each test, so each gets an installation of its own. Its
// executable is absent until a test calls installExecutable, and without it a launch fails.
class Factory : public ::testing::Test {
protected:
  FakeInstallation installation;
  // Must stay declared after installation: members are initialised in declaration order, and this
  // reference is taken from it.
  FakeLiveScript &script = installation.script();
};

// Neither renderer is usable, each for another reason. Process 13 refuses the attachment, so there
// is nothing to detach; process 14 attaches but has no scene information, so it must be detached
// before the factory goes on.
TEST_F(Factory, AttachRefusedGoesOnWithoutDetachAndMissingInfoDetaches) {
  script.listings = {listing({instance(9, 13, 3141), instance(9, 14, 3142)})};
  script.refuseAttach = {13};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setRetryCount(1);
  EXPECT_EQ(factory.createApi(), nullptr);
  // The whole log is compared, so an extra, missing or reordered call fails the test. The absence
  // of destroy at the end also shows that the library stays loaded after a failure.
  std::vector<std::string> expected = {"initialize", "id 1",      "listInstances", "attach 13",
                                       "attach 14",  "sceneInfo", "detach"};
  const std::vector<std::string> scan = fullScan();
  expected.insert(expected.end(), scan.begin(), scan.end());
  EXPECT_EQ(script.calls, expected);
}

// The listing is cut off before its closing tags and must be treated like one without renderers.
// The executable is installed here, so the launch succeeds and the flow gets past it to the scan.
TEST_F(Factory, MalformedListingIsEmptySoItLaunchesAndWithRetryCountOneScansAtOnce) {
  installation.installExecutable();
  script.listings = {"<instances><instance>"};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setRetryCount(1);
  EXPECT_EQ(factory.createApi(), nullptr);
  // A retry count of 1 is used up by the listing read before the launch, so no poll follows.
  EXPECT_EQ(count(script, "listInstances"), 1);
  EXPECT_EQ(connects(script), fullScan());
  // This text, rather than the one about launching, shows that the launch itself went well and the
  // connection was what failed.
  EXPECT_EQ(factory.errorText(), "Failed to connect. Could not connect on any known port. Please "
                                 "check your Trevask installation and Live Link settings.");
}

TEST_F(Factory, ScanStopsAtTheFirstPortThatAnswers) {
  installation.installExecutable();
  script.acceptingPorts = {3145, 3146};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  // A count of 0 behaves like 1 here: one listing is read before the launch and none after it.
  factory.setRetryCount(0);
  EXPECT_NE(factory.createApi(), nullptr);
  EXPECT_EQ(count(script, "listInstances"), 1);
  EXPECT_EQ(connects(script).back(), "connect 127.0.0.1 3145 1");
  // Ports 3141 to 3144 refuse and 3145 accepts, which makes five attempts; 3146 would accept too
  // but must not be tried.
  EXPECT_EQ(connects(script).size(), 5u);
}

TEST_F(Factory, PollsAfterTheLaunchUntilTheRendererShowsUp) {
  installation.installExecutable();
  // The first listing is read before the launch and leads to it, the second by the first poll, and
  // the third by the second poll, which finds process 11. That gives the three listInstances calls
  // expected below, far fewer than the retry count of 20 allows.
  script.listings = {listing({}), listing({}), listing({instance(9, 11, 3147)})};
  script.sceneInfos = {{11, kEmptyScene}};
  script.acceptingPorts = {3147};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setRetryCount(20);
  factory.setRetryWait(1);
  EXPECT_NE(factory.createApi(), nullptr);
  EXPECT_EQ(count(script, "listInstances"), 3);
  // The renderer came from a listing, so it is reached through its own port and no scan takes
  // place.
  EXPECT_EQ(connects(script), std::vector<std::string>{"connect localhost 3147 4"});
}

TEST_F(Factory, PollsAtMostRetryCountMinusOneTimesThenScans) {
  installation.installExecutable();
  // The fake repeats its last listing, so this one entry keeps each poll empty.
  script.listings = {listing({})};
  script.acceptingPorts = {3141};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setRetryCount(4);
  factory.setRetryWait(1);
  EXPECT_NE(factory.createApi(), nullptr);
  // The retry count covers the listing before the launch as well: 1 + 3 polls = 4.
  EXPECT_EQ(count(script, "listInstances"), 4);
  EXPECT_EQ(connects(script), std::vector<std::string>{"connect 127.0.0.1 3141 1"});
}

TEST_F(Factory, AChosenPortThatRefusesIsNotFollowedByAScan) {
  // Port 3200 lies outside the scanned 3141 to 3151, and two ports inside that range accept. A
  // scan after the refusal would therefore succeed and return an api, which the null check would
  // notice.
  script.listings = {listing({instance(9, 11, 3200)})};
  script.sceneInfos = {{11, kEmptyScene}};
  script.acceptingPorts = {3141, 3142};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  EXPECT_EQ(factory.createApi(), nullptr);
  EXPECT_EQ(connects(script), std::vector<std::string>{"connect localhost 3200 4"});
  EXPECT_EQ(factory.errorText(), "Failed to connect. Could not connect on any known port. Please "
                                 "check your Trevask installation and Live Link settings.");
}

TEST_F(Factory, AChosenRendererWithoutPortLeadsToTheScan) {
  // The renderer is listed with port 0 and holds an empty scene, so it is chosen, but there is no
  // port to connect to. The log must hold no attempt on port 0: the scan starts at once, 3141
  // refuses and 3142 answers.
  script.listings = {listing({instance(9, 11, 0)})};
  script.sceneInfos = {{11, kEmptyScene}};
  script.acceptingPorts = {3142};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  EXPECT_NE(factory.createApi(), nullptr);
  EXPECT_EQ(connects(script),
            (std::vector<std::string>{"connect 127.0.0.1 3141 1", "connect 127.0.0.1 3142 1"}));
}

// The two error texts checked here end with a line break, unlike those for a failed launch or
// connection.
TEST_F(Factory, MissingInterfacesGiveTheirTexts) {
  script.noQueryApi = true;
  {
    kel::RepeatLinkFactory factory;
    EXPECT_EQ(factory.createApi(), nullptr);
    EXPECT_EQ(factory.errorText(),
              "Failed to connect. Could not get a query api. Please check your Trevask "
              "installation.\n");
  }
  // A failed flow leaves the library loaded, so it is released by hand to let the second factory
  // start from a newly initialised one.
  kel_release_live();
  // noQueryApi is still set, so both interfaces are missing now. The expected text names the scene
  // api, which means that its absence is reported ahead of the query api's.
  script.noSceneApi = true;
  kel::RepeatLinkFactory factory;
  EXPECT_EQ(factory.createApi(), nullptr);
  EXPECT_EQ(factory.errorText(),
            "Failed to connect. Could not get a scene api. Please check your Trevask "
            "installation.\n");
}

// Uses a bare TempTree instead of the fixture, so there is no live library to load. The error text
// is the same as for a library that has no scene api.
TEST(FactoryWithoutInstallation, CouldNotGetASceneApiAndNothingLogged) {
  testtree::TempTree tree;
  kel::RepeatLinkFactory factory;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(factory.createApi(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(factory.errorText(), "Failed to connect. Could not get a scene api. Please check your "
                                 "Trevask installation.\n");
  // Looking for an installation must leave the tree as it was and create no folder in it.
  EXPECT_FALSE(testtree::fs::exists(tree.root() + "/Library"));
}

TEST_F(Factory, ConnectedApiIsKeptThenDisconnectedAndUnloaded) {
  script.listings = {listing({instance(9, 11, 3141)})};
  script.sceneInfos = {{11, kEmptyScene}};
  script.acceptingPorts = {3141};
  {
    // The inner scope ends the factory's life before the log is compared. Its destructor runs
    // after releaseApi, so the single disconnect and destroy in the expected list show that it
    // does not close things a second time.
    kel::RepeatLinkFactory factory;
    factory.setVersionRange(8, 9);
    kelScene_api *api = factory.createApi();
    ASSERT_NE(api, nullptr);
    // While connected, a second call hands back the same pointer; the count below shows that it
    // does not even read the listing again.
    EXPECT_EQ(factory.createApi(), api);
    EXPECT_EQ(count(script, "listInstances"), 1);
    factory.releaseApi();
    // Checked inside the scope, so it is releaseApi that unloads the library and not the
    // destructor.
    EXPECT_EQ(kel_live_loader(), nullptr);
  }
  // The attachment for reading the scene is detached before the connect, and the link is
  // disconnected before the library is destroyed.
  const std::vector<std::string> expected = {"initialize",
                                             "id 1",
                                             "listInstances",
                                             "attach 11",
                                             "sceneInfo",
                                             "detach",
                                             "connect localhost 3141 4",
                                             "disconnect",
                                             "destroy"};
  EXPECT_EQ(script.calls, expected);
}

TEST_F(Factory, AfterAFailureTheLibraryStaysLoadedForTheNextFlow) {
  script.listings = {listing({instance(9, 11, 3200)})};
  script.sceneInfos = {{11, kEmptyScene}};
  {
    kel::RepeatLinkFactory factory;
    EXPECT_EQ(factory.createApi(), nullptr);
  }
  // The first factory is already gone, so the loaded library does not depend on the object that
  // loaded it.
  EXPECT_NE(kel_live_loader(), nullptr);
  script.acceptingPorts = {3200};
  {
    kel::RepeatLinkFactory factory;
    EXPECT_NE(factory.createApi(), nullptr);
    EXPECT_EQ(factory.errorText(), "");
  }
  // Two flows share one initialize. The single destroy comes from the second factory, which had
  // connected and goes out of scope without a call to releaseApi.
  EXPECT_EQ(count(script, "initialize"), 1);
  EXPECT_EQ(count(script, "destroy"), 1);
}

} // namespace

namespace {

// No executable is installed and the test lists no renderer, so the scan is the one way left to
// reach the port.
TEST_F(Factory, AFailedLaunchStillFindsARendererListeningOnTheRange) {
  script.acceptingPorts = {3145};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  EXPECT_NE(factory.createApi(), nullptr) << factory.errorText();
  EXPECT_EQ(count(script, "listInstances"), 1) << "no polls after a failed launch";
  EXPECT_EQ(connects(script).back(), "connect 127.0.0.1 3145 1");
  const auto &reached = factory.reached();
  EXPECT_EQ(reached.version, "9") << "the version of the installation whose library reached it";
  // A port that answers the scan tells nothing about its process, so the pid stays 0 until a
  // listing supplies it.
  EXPECT_EQ(reached.pid, 0);
  EXPECT_EQ(reached.port, 3145);
  EXPECT_FALSE(reached.launched);
  EXPECT_TRUE(reached.foundByPortScan);
}

// The first flow finds process 21 in the first listing and launches nothing. The second meets an
// empty listing, launches, and finds process 22 by polling, which is what sets launched.
TEST_F(Factory, ReachedNamesTheListedRendererAndWhetherItWasLaunched) {
  script.listings = {listing({instance(8, 21, 3144)})};
  script.sceneInfos = {{21, kEmptyScene}};
  script.acceptingPorts = {3144};
  {
    // Scoped so that the first factory has ended before the library is released and the script is
    // reset under it.
    kel::RepeatLinkFactory factory;
    factory.setVersionRange(8, 9);
    ASSERT_NE(factory.createApi(), nullptr);
    const auto &reached = factory.reached();
    EXPECT_EQ(reached.version, "8");
    EXPECT_EQ(reached.pid, 21);
    EXPECT_EQ(reached.port, 3144);
    EXPECT_FALSE(reached.launched);
    EXPECT_FALSE(reached.foundByPortScan);
  }
  kel_release_live();
  installation.installExecutable();
  script.reset();
  // The order matters: if the first listing already held process 22, it would be chosen without a
  // launch and launched would stay false.
  script.listings = {listing({}), listing({instance(9, 22, 3147)})};
  script.sceneInfos = {{22, kEmptyScene}};
  script.acceptingPorts = {3147};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setRetryWait(1);
  ASSERT_NE(factory.createApi(), nullptr);
  EXPECT_TRUE(factory.reached().launched);
  EXPECT_EQ(factory.reached().pid, 22);
  EXPECT_EQ(factory.reached().version, "9");
}

using Result = kel::RepeatLinkFactory::DeliveryCheck::Result;

// Kept at namespace scope because ConfirmCase stores a bare pointer into these strings through
// c_str(), and the strings have to outlive the cases.
const std::string kShowsDoc =
    "<scene><models><set modelset=\"active\"><node name=\"doc\"/></set></models></scene>";
const std::string kShowsTree =
    "<scene><models><set modelset=\"active\"><node name=\"tree\"/></set></models></scene>";

struct ConfirmCase {
  const char *what;
  // The listings after the one the choice reads; process 11 on port 3141 was
  // chosen.
  std::vector<std::string> listingsAfterTheSend;
  const char *sceneInfo; // of process 11; null: no answer
  Result result;
  std::string sceneShown;
  std::string why;
  // In the table this is 0 where the outcome is settled, Confirmed or NotDelivered, and 1 where it
  // stays NotConfirmed and the check has waited.
  int waitedSeconds;
};
void PrintTo(const ConfirmCase &c, std::ostream *os) {
  *os << c.what;
}

class Confirm : public ::testing::TestWithParam<ConfirmCase> {};

// Connects first, then lets confirmDelivery close the link and ask through the query api. The
// result is compared field by field, and afterwards the log is searched for the order of the
// steps.
TEST_P(Confirm, AsksTheRendererReachedWhatItShows) {
  const ConfirmCase &c = GetParam();
  FakeInstallation installation;
  FakeLiveScript &script = installation.script();
  // The choice reads this first listing; the row's own listings are appended behind it, so the
  // check is the first to see them.
  script.listings = {listing({instance(9, 11, 3141)})};
  script.listings.insert(script.listings.end(), c.listingsAfterTheSend.begin(),
                         c.listingsAfterTheSend.end());
  // With a null sceneInfo the choice passes over process 11 as well. Port 3141 lies in the scanned
  // range, so the scan reaches it, and the process number in the expected text comes from the
  // later listing.
  if (c.sceneInfo != nullptr)
    script.sceneInfos = {{11, c.sceneInfo}};
  script.acceptingPorts = {3141};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setSceneName("doc");
  // Needed for the rows in which the renderer shows another scene; with the name alone it would
  // not be chosen from the listing.
  factory.setAcceptAnyInstance(true);
  ASSERT_NE(factory.createApi(), nullptr);
  const auto check = factory.confirmDelivery("doc", 300);
  EXPECT_EQ(check.result, c.result);
  EXPECT_EQ(check.sceneShown, c.sceneShown);
  EXPECT_EQ(check.why, c.why);
  EXPECT_EQ(check.waitedSeconds, c.waitedSeconds);
  // The link was closed before asking, and the library is unloaded again.
  const auto disconnect = std::find(script.calls.begin(), script.calls.end(), "disconnect");
  // An assertion that stops the test, because the iterator serves as a range bound in the next
  // lines.
  ASSERT_NE(disconnect, script.calls.end());
  // The search covers the calls before the disconnect and returns its end when nothing is found,
  // so equality means that the library was not destroyed first.
  EXPECT_EQ(std::find(script.calls.begin(), disconnect, "destroy"), disconnect);
  EXPECT_NE(std::find(disconnect, script.calls.end(), "listInstances"), script.calls.end());
  EXPECT_EQ(kel_live_loader(), nullptr);
  // The factory is still alive here, so the unloading is the work of confirmDelivery and not of
  // the destructor.
  EXPECT_EQ(script.calls.back(), "destroy");
}

const std::string kStillListed = listing({instance(9, 11, 3141)});

// Clear evidence against the scene gives NotDelivered: the process has left the listing, shows a
// scene of another name or gives no answer. An unreadable description or an empty scene leaves the
// question open and gives NotConfirmed. In the row about the missing process the script would
// still report doc for process 11, so the listing has to be consulted before the scene.
INSTANTIATE_TEST_SUITE_P(
    Cases, Confirm,
    ::testing::Values(
        ConfirmCase{
            "shows the scene", {kStillListed}, kShowsDoc.c_str(), Result::Confirmed, "doc", "", 0},
        ConfirmCase{"gone from the listing",
                    {listing({instance(9, 12, 3142)})},
                    kShowsDoc.c_str(),
                    Result::NotDelivered,
                    "",
                    "the renderer (process 11, port 3141) is gone",
                    0},
        ConfirmCase{"shows another scene",
                    {kStillListed},
                    kShowsTree.c_str(),
                    Result::NotDelivered,
                    "tree",
                    "the renderer shows another scene: \"tree\"",
                    0},
        ConfirmCase{"never answers",
                    {kStillListed},
                    nullptr,
                    Result::NotDelivered,
                    "",
                    "the renderer (process 11, port 3141) does not answer",
                    0},
        ConfirmCase{"answers with no readable description",
                    {kStillListed},
                    "OK trevask 9\n",
                    Result::NotConfirmed,
                    "",
                    "the renderer (process 11, port 3141) does not show the scene \"doc\"",
                    1},
        ConfirmCase{"shows no scene yet",
                    {kStillListed},
                    kEmptyScene.c_str(),
                    Result::NotConfirmed,
                    "",
                    "the renderer (process 11, port 3141) does not show the scene \"doc\"",
                    1}),
    [](const auto &param) { return testsupport::caseName(param.param.what); });

TEST_F(Factory, ConfirmingARendererFoundByTheScanLooksItUpByItsPort) {
  script.acceptingPorts = {3145};
  // The choice reads the empty listing, the launch fails and the scan reaches 3145 without a
  // process id. The check then reads the second listing and matches port 3145 to process 31.
  script.listings = {listing({}), listing({instance(9, 31, 3145)})};
  script.sceneInfos = {{31, kShowsDoc}};
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  ASSERT_NE(factory.createApi(), nullptr);
  ASSERT_TRUE(factory.reached().foundByPortScan);
  const auto check = factory.confirmDelivery("doc", 300);
  EXPECT_EQ(check.result, Result::Confirmed);
  EXPECT_EQ(factory.reached().pid, 31) << "learnt from the listing";

  kel_release_live();
  script.reset();
  script.acceptingPorts = {3145};
  // The listing stays empty, so port 3145 cannot be matched to a process. That is no proof against
  // delivery, hence NotConfirmed after a wait instead of NotDelivered.
  script.listings = {listing({})};
  kel::RepeatLinkFactory unlisted;
  unlisted.setVersionRange(8, 9);
  ASSERT_NE(unlisted.createApi(), nullptr);
  const auto notAsked = unlisted.confirmDelivery("doc", 300);
  EXPECT_EQ(notAsked.result, Result::NotConfirmed);
  EXPECT_EQ(notAsked.waitedSeconds, 1);
  EXPECT_EQ(notAsked.why, "no listed renderer has port 3145, so it cannot be asked");
}

// Calling confirmDelivery after a failed createApi is allowed and answers with a result of its
// own; reached() then holds an empty version.
TEST_F(Factory, NothingReachedIsNotDelivered) {
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  EXPECT_EQ(factory.createApi(), nullptr);
  EXPECT_EQ(factory.reached().version, "");
  const auto check = factory.confirmDelivery("doc", 300);
  EXPECT_EQ(check.result, Result::NotDelivered);
  EXPECT_EQ(check.why, "no renderer was reached");
}

} // namespace

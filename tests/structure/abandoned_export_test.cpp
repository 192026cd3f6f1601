// The Export flow when a translator fails half-way: the scene written so far
// is thrown away, the user's earlier file stays as it was, and the report
// says that nothing was written.
#include "c4dloader.h"
#include "files.h"
#include "hostapi.h"
#include "memhost.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A host object that behaves as the in-memory object it wraps until the walk
// asks for its animation tracks, after its mesh and its children were sent.
class FailingObject final : public hostapi::Object {
public:
  // Keeps a reference to the wrapped object, which must outlive this one, and its own copy of the
  // callback.
  FailingObject(memhost::MemObject &inner, std::function<void()> fail)
      : inner_(inner), fail_(std::move(fail)) {}

  std::int32_t getType() const override { return inner_.getType(); }
  hostapi::String getName() const override { return inner_.getName(); }
  hostapi::Object *next() const override { return inner_.next(); }
  hostapi::Object *down() const override { return inner_.down(); }
  std::uint64_t guid() const override { return inner_.guid(); }
  std::uint32_t getDirty(std::uint32_t flags) const override { return inner_.getDirty(flags); }
  bool getInt(std::int32_t id, std::int32_t &out) const override { return inner_.getInt(id, out); }
  bool getFloat(std::int32_t id, double &out) const override { return inner_.getFloat(id, out); }
  bool getVector(std::int32_t id, hostapi::Vector &out) const override {
    return inner_.getVector(id, out);
  }
  bool getString(std::int32_t id, hostapi::String &out) const override {
    return inner_.getString(id, out);
  }
  bool getFilename(std::int32_t id, hostapi::Filename &out) const override {
    return inner_.getFilename(id, out);
  }
  bool getLink(std::int32_t id, const hostapi::Document *doc, hostapi::Node *&out) const override {
    return inner_.getLink(id, doc, out);
  }
  bool getGradient(std::int32_t id, const hostapi::Gradient *&out) const override {
    return inner_.getGradient(id, out);
  }
  // Returns the wrapper instead of forwarding: the wrapped object's answer could lead the walk to
  // an object whose firstTrack() does not run the callback.
  hostapi::Object *toObject() override { return this; }
  hostapi::Tag *toTag() override { return nullptr; }
  hostapi::Material *toMaterial() override { return nullptr; }
  hostapi::Track *toTrack() override { return nullptr; }

  hostapi::Tag *firstTag() const override { return inner_.firstTag(); }
  hostapi::Object *cache() const override { return inner_.cache(); }
  hostapi::Object *deformCache() const override { return inner_.deformCache(); }
  hostapi::Matrix getMl() const override { return inner_.getMl(); }
  hostapi::Matrix getMg() const override { return inner_.getMg(); }
  hostapi::Vector getAbsPos() const override { return inner_.getAbsPos(); }
  hostapi::Vector getAbsRot() const override { return inner_.getAbsRot(); }
  hostapi::Vector getAbsScale() const override { return inner_.getAbsScale(); }
  hostapi::Vector getRelPos() const override { return inner_.getRelPos(); }
  hostapi::Vector getRelRot() const override { return inner_.getRelRot(); }
  hostapi::Vector getRelScale() const override { return inner_.getRelScale(); }
  std::int32_t rotationOrder() const override { return inner_.rotationOrder(); }
  std::uint32_t stateBits() const override { return inner_.stateBits(); }
  hostapi::Node *layer() const override { return inner_.layer(); }
  const hostapi::Vector *points() const override { return inner_.points(); }
  std::int32_t pointCount() const override { return inner_.pointCount(); }
  const hostapi::Polygon *polygons() const override { return inner_.polygons(); }
  std::int32_t polygonCount() const override { return inner_.polygonCount(); }
  std::unique_ptr<hostapi::CornerNormals> createCornerNormals() const override {
    return inner_.createCornerNormals();
  }
  // The callback runs before the wrapped object is asked, so one that throws ends the call here,
  // and one that returned would leave the object behaving like the wrapped one.
  hostapi::Track *firstTrack() const override {
    fail_();
    return inner_.firstTrack();
  }

private:
  memhost::MemObject &inner_;
  std::function<void()> fail_;
};

// The in-memory document with a failing object in front of its own objects.
class DocumentWithFailure final : public hostapi::Document {
public:
  DocumentWithFailure(memhost::MemDocument &doc, hostapi::Object &first)
      : doc_(doc), first_(first) {}

  std::int32_t getType() const override { return doc_.getType(); }
  hostapi::String getName() const override { return doc_.getName(); }
  hostapi::Node *next() const override { return doc_.next(); }
  // Gives the same object as firstObject(), so a walk that goes through the generic node interface
  // meets the failing object too.
  hostapi::Node *down() const override { return &first_; }
  std::uint64_t guid() const override { return doc_.guid(); }
  std::uint32_t getDirty(std::uint32_t flags) const override { return doc_.getDirty(flags); }
  bool getInt(std::int32_t id, std::int32_t &out) const override { return doc_.getInt(id, out); }
  bool getFloat(std::int32_t id, double &out) const override { return doc_.getFloat(id, out); }
  bool getVector(std::int32_t id, hostapi::Vector &out) const override {
    return doc_.getVector(id, out);
  }
  bool getString(std::int32_t id, hostapi::String &out) const override {
    return doc_.getString(id, out);
  }
  bool getFilename(std::int32_t id, hostapi::Filename &out) const override {
    return doc_.getFilename(id, out);
  }
  // Ignores the caller's document, which may be this wrapper, and hands the in-memory document
  // itself to the lookup. FailingObject::getLink() passes on what it was given.
  bool getLink(std::int32_t id, const hostapi::Document *, hostapi::Node *&out) const override {
    return doc_.getLink(id, &doc_, out);
  }
  bool getGradient(std::int32_t id, const hostapi::Gradient *&out) const override {
    return doc_.getGradient(id, out);
  }
  hostapi::Object *toObject() override { return nullptr; }
  hostapi::Tag *toTag() override { return nullptr; }
  hostapi::Material *toMaterial() override { return nullptr; }
  hostapi::Track *toTrack() override { return nullptr; }

  // Without this replaced head of the list the walk would start at the plain in-memory object and
  // nothing would fail. The rest of the list follows through FailingObject::next().
  hostapi::Object *firstObject() const override { return &first_; }
  hostapi::Time getTime() const override { return doc_.getTime(); }
  void setTime(hostapi::Time time) override { doc_.setTime(time); }
  hostapi::Time getMinTime() const override { return doc_.getMinTime(); }
  hostapi::Filename getFolder() const override { return doc_.getFolder(); }
  hostapi::Filename getFileName() const override { return doc_.getFileName(); }
  void executePasses() override { doc_.executePasses(); }
  std::vector<hostapi::Node *> getSelection() const override { return doc_.getSelection(); }
  hostapi::Material *firstMaterial() const override { return doc_.firstMaterial(); }

private:
  memhost::MemDocument &doc_;
  hostapi::Object &first_;
};

using structtest::addTriangle;
using testsupport::listing;
using testsupport::readFile;

// Gives each test a host, a function table and an empty directory of its own, so a directory
// listing shows exactly what the export left behind. The table is registered in SetUp() and has to
// be withdrawn in TearDown(), before the fixture and the table in it are destroyed.
class AbandonedExport : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/abandoned_export_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    hostapi::setFunctionTable(&table_);
  }
  void TearDown() override {
    hostapi::setFunctionTable(nullptr);
    fs::remove_all(dir_);
  }

  memhost::MemHost host_;
  hostapi::FunctionTable table_{21000, 0, &host_};
  std::string dir_;
};

TEST_F(AbandonedExport, TranslatorFailureKeepsTheEarlierFileAndSaysSo) {
  struct Case {
    const char *what;
    bool earlierFile;
    std::function<void()> fail;
    std::string reason;
  };
  // The first message ends in a newline that the report must drop. The second case throws an int,
  // which carries no text and is not a std::exception, so it takes a catch-all handler and a
  // general wording.
  const std::vector<Case> cases = {
      {"library error, earlier file", true,
       [] { throw std::runtime_error("the track list was lost\n"); }, "the track list was lost"},
      {"other error, no earlier file", false, [] { throw 7; }, "an unexpected error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir_ + "/scene.vdx";
    // The directory is shared by the rounds: without this the file of the first would still be
    // there in the second, which expects an empty listing.
    fs::remove(target);
    if (c.earlierFile)
      std::ofstream(target, std::ios::binary) << "earlier";

    memhost::MemDocument doc;
    doc.setFileName("broken.c4d");
    memhost::MemObject &broken = addTriangle(doc, "broken");
    addTriangle(doc, "child", &broken);
    addTriangle(doc, "after");
    FailingObject failing(broken, c.fail);
    DocumentWithFailure document(doc, failing);
    doc.setTime(hostapi::Time(1.0));

    Exporter exporter;
    host_.answerSave(target);
    // The host's console keeps its lines across the rounds, so only those from this index on
    // belong to this one: 0 in the first round, 1 in the second after the single line of the
    // first.
    const std::size_t consoleBefore = host_.console().size();
    // True although the export failed: the exception must not leave runExport(), and the failure
    // shows in the report and on the console.
    EXPECT_TRUE(exporter.runExport(&document));

    // The walk got as far as the failing object's children.
    EXPECT_EQ(exporter.report.objects, 2);
    // The meshes of "broken" and "child"; a count of 3 would mean that the walk went on to
    // "after".
    EXPECT_EQ(exporter.report.meshes, 2);
    // The pointer must be cleared on the failure path as well, or it would outlast the export it
    // belonged to.
    EXPECT_EQ(exporter.wrapper, nullptr);
    // The time set before the export is put back even though an exception cut the export short.
    EXPECT_EQ(doc.getTime().get(), 1.0);

    if (c.earlierFile) {
      EXPECT_EQ(readFile(target), "earlier");
      // Lists the whole directory, so a half-written file left under another name would fail the
      // test too.
      EXPECT_EQ(listing(dir_), std::set<std::string>{"scene.vdx"});
    } else {
      EXPECT_TRUE(listing(dir_).empty());
    }
    const std::string kept = c.earlierFile ? "the earlier file \"" + target + "\" was kept"
                                           : std::string("no file was made");
    // Compares the whole list of new lines, so exactly one may appear. In the second round it ends
    // in "the export stopped: an unexpected error; no file was made."
    EXPECT_EQ(
        std::vector<std::string>(host_.console().begin() + consoleBefore, host_.console().end()),
        std::vector<std::string>{"Trevask Export: nothing written: the export stopped: " +
                                 c.reason + "; " + kept + "."});
  }
}

} // namespace

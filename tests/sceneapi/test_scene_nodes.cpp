// The scene API wrapper and the scene nodes (options module, animation,
// camera), checked through the text they make the writer produce.
#include "LightAnimation.h"
#include "LightCamera.h"
#include "LightFactory.h"
#include "LightNode.h"
#include "kelScene_api_file.h"
#include "kelSceneapi_oo.h"
#include "scene_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// A factory on a memory stream; its header is one marker line.
class MemoryFactory : public kel::LightFactory {
public:
  // The writer gets the stream of out_, so out_ must be constructed first. Members are initialized
  // in the order of their declaration, which is why out_ stands before writer_.
  MemoryFactory() : writer_(std::make_unique<kelScene_api_file>(out_.file(), true)) {}
  kelScene_api *createApi() override { return writer_.get(); }
  void writeHeader(kel::kelSceneapi_oo &wrapper) override {
    ++headers;
    // Remembered so that a test can check that the wrapper hands over itself and not some other
    // object.
    headerWrapper = &wrapper;
    writer_->writeRaw("HEADER\n");
  }
  // From here on createApi() returns null, since it passes on whatever writer_ holds.
  void releaseApi() override { writer_.reset(); }

  std::string text() { return out_.text(); }
  int headers = 0;
  kel::kelSceneapi_oo *headerWrapper = nullptr;

private:
  // Declared before writer_ and therefore destroyed after it: the stream outlives the writer that
  // uses it.
  MemoryOutput out_;
  std::unique_ptr<kelScene_api_file> writer_;
};

// Models a factory that has no writer to offer. The counter shows whether the wrapper asked for a
// header although there was nothing to write it to.
class NoApiFactory : public kel::LightFactory {
public:
  kelScene_api *createApi() override { return nullptr; }
  void writeHeader(kel::kelSceneapi_oo &) override { ++headers; }
  void releaseApi() override {}
  int headers = 0;
};

// The marker line takes the place of the factory's header, which leaves the banner and the version
// as the wrapper's own part of the start.
const std::string kStart = "HEADER\n#print \"Trevask SceneApi oo 10.1.0  (built Mon Apr 29 "
                           "12:01:33 2019)\"\nversion 9\n\n";

// What the wrapper's operations add after the start of the scene.
std::string written(const std::function<void(kel::kelSceneapi_oo &)> &ops) {
  // The factory is declared first so that it outlives the wrapper. The text is read while the
  // wrapper still exists, so the result is what the operations wrote and nothing from its
  // destruction.
  MemoryFactory factory;
  kel::kelSceneapi_oo wrapper(factory);
  // Its length is where the operations' output begins. Comparing it with kStart on each call makes
  // sure that the part cut off is the expected one.
  const std::string start = factory.text();
  EXPECT_EQ(start, kStart);
  ops(wrapper);
  return factory.text().substr(start.size());
}

// Printed in the order of the array. Index 12 is the first number of the last group of four, the
// one the animation test changes.
constexpr double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const std::string kIdentityText = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";

// ---------------------------------------------------------------------------
// Wrapper

TEST(SceneWrapper, StartOfEveryScene) {
  // The constructor does all of this by itself: it asks for the header once, passes itself along,
  // and then adds the banner and the version.
  MemoryFactory factory;
  kel::kelSceneapi_oo wrapper(factory);
  EXPECT_EQ(factory.text(), kStart);
  EXPECT_EQ(factory.headers, 1);
  EXPECT_EQ(factory.headerWrapper, &wrapper);
  EXPECT_EQ(wrapper.getApi(), factory.createApi());
  EXPECT_STREQ(kel::kBanner, "Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)");
}

// With a null API the constructor must skip the header, setters and beginGroup() answer false, and
// apply() answers 0. newId() still counts, as its number does not come from the writer.
TEST(SceneWrapper, FactoryWithoutApiLeavesAnUnusableButHarmlessWrapper) {
  NoApiFactory factory;
  kel::kelSceneapi_oo wrapper(factory);
  EXPECT_EQ(wrapper.getApi(), nullptr);
  EXPECT_EQ(factory.headers, 0);
  EXPECT_FALSE(wrapper.setBool("b", 1));
  EXPECT_FALSE(wrapper.beginGroup("g"));
  EXPECT_EQ(wrapper.newId(), 1);
  kel::DefaultRTModule module;
  EXPECT_EQ(wrapper.apply(module), 0);
  kel::LightCamera camera("c");
  EXPECT_EQ(wrapper.apply(camera), 0);
  kel::FBXAnimation animation("a", false, 0, 1);
  EXPECT_EQ(wrapper.apply(animation), 0);
  // These two return nothing to check. Getting through them without touching the null API is the
  // test.
  wrapper.error("e");
  wrapper.transform(kIdentity);
}

// Identifiers and shaders have separate counters: after the identifiers 1 and 2 the first shader
// is still 1. The shader counter does not depend on the shader's name.
TEST(SceneWrapper, IdsAndShaderNumbersStartAtOneForEveryApi) {
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              EXPECT_EQ(w.newId(), 1);
              EXPECT_EQ(w.newId(), 2);
              EXPECT_EQ(w.defineShader("kel_advanced"), 1);
              w.endShader();
              EXPECT_EQ(w.defineShader("kel_advanced"), 2);
              w.endShader();
              // Setting an API restarts both counters, even when it is the one already in use, so
              // the next identifier and the next shader are 1 again.
              w.setApi(w.getApi());
              EXPECT_EQ(w.newId(), 1);
              EXPECT_EQ(w.defineShader("texture2_rgb"), 1);
              w.endShader();
            }),
            "id 1\nid 2\n"
            "#define shader 1 kel_advanced {\n}\n"
            "#define shader 2 kel_advanced {\n}\n"
            "id 1\n"
            "#define shader 1 texture2_rgb {\n}\n");
}

TEST(SceneWrapper, TypedOperations) {
  const double d3[] = {1, 2, 3.5};
  const float f3[] = {0.5f, 1, 2};
  const std::vector<double> doubles = {0.25};
  const std::vector<float> floats = {1.5f, 2};
  const std::vector<std::int32_t> ints = {3, 4};
  // Seven floats hold two whole triples and one value left over. The expected block has 6 values
  // in 6 * 4 = 24 bytes, so the seventh is dropped without an error.
  const std::vector<float> seven = {1, 2, 3, 4, 5, 6, 7};
  kel::Matrix16 m;
  std::copy(kIdentity, kIdentity + 16, m.begin());
  const std::vector<kel::Matrix16> matrices = {m};
  // The data used by the operations lives in the enclosing test and is captured by reference, so
  // these cases must not outlive it.
  struct Case {
    const char *what;
    std::function<void(kel::kelSceneapi_oo &)> op;
    std::string text;
  };
  // Some conversions are easy to overlook: any nonzero bool gives "on", an infinite float gives
  // -1, and a single double has 16 decimals while a double3 uses the short form. Numeric arrays
  // are binary blocks, given here by type letter, count, data and size in bytes, but matrix arrays
  // are plain text.
  const std::vector<Case> cases = {
      {"bool on", [](auto &w) { EXPECT_TRUE(w.setBool("b", 7)); }, "\"b\" on,\n"},
      {"bool off", [](auto &w) { w.setBool("b", 0); }, "\"b\" off,\n"},
      {"int", [](auto &w) { w.setInt("i", -3); }, "\"i\" -3,\n"},
      {"float", [](auto &w) { w.setFloat("f", 100.0f); }, "\"f\" 100,\n"},
      {"float out of range", [](auto &w) { w.setFloat("f", INFINITY); }, "\"f\" -1,\n"},
      {"double", [](auto &w) { w.setDouble("d", 0.5); }, "\"d\" 0.5000000000000000,\n"},
      {"double3", [&](auto &w) { w.setDouble3("p", d3); }, "\"p\" 1 2 3.5,\n"},
      {"float3", [&](auto &w) { w.setFloat3("c", f3); }, "\"c\" 0.5 1 2,\n"},
      {"string", [](auto &w) { w.setString("s", "startup.hdr"); }, "\"s\" \"startup.hdr\",\n"},
      {"double array", [&](auto &w) { w.setDoubleArray("a", doubles); },
       "\"a\" [ " + binaryBlock('r', 1, doubles.data(), 8) + "] ,\n"},
      {"float array", [&](auto &w) { w.setFloatArray("a", floats); },
       "\"a\" [ " + binaryBlock('f', 2, floats.data(), 8) + "] ,\n"},
      {"int array", [&](auto &w) { w.setIntArray("a", ints); },
       "\"a\" [ " + binaryBlock('i', 2, ints.data(), 8) + "] ,\n"},
      {"empty int array", [](auto &w) { w.setIntArray("a", {}); },
       "\"a\" [ " + binaryBlock('i', 0, "", 0) + "] ,\n"},
      {"matrix array", [&](auto &w) { w.setMatrixArray("a", matrices); },
       "\"a\" [ " + kIdentityText + " \n] ,\n"},
      {"float3 array of whole triples", [&](auto &w) { w.setFloat3Array("a", seven); },
       "\"a\" [ " + binaryBlock('c', 6, seven.data(), 24) + "] ,\n"},
      {"transform", [](auto &w) { w.transform(kIdentity); }, "transform " + kIdentityText + "\n"},
      {"transform replacing", [](auto &w) { w.transform(kIdentity, 1); },
       "set transform " + kIdentityText + "\n"},
      {"flags", [](auto &w) { w.flags(5); }, "flags 5\n"},
      {"progress", [](auto &w) { w.progress("Cube", 0.5f); }, "progress \"Cube\" 0.500\n\n"},
      {"group",
       [](auto &w) {
         EXPECT_TRUE(w.beginGroup("g"));
         w.endGroup();
       },
       "\ngroup \"g\" {\n}\n"},
      {"error", [](auto &w) { w.error("bad"); }, "#error \"bad\"\n"},
  };
  // written() builds a new factory and wrapper for each case, so an earlier case cannot affect a
  // later one.
  for (const Case &c : cases)
    EXPECT_EQ(written(c.op), c.text) << c.what;
}

TEST(SceneWrapper, CStringValuesAreRefused) {
  // The exception is caught inside the operation so that written() can still return. The empty
  // text proves that the refusal comes before any part of the attribute is written.
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              try {
                w.setCString("s", "value");
                ADD_FAILURE() << "no exception";
              } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "const char * are deprecated");
              }
            }),
            "");
}

// ---------------------------------------------------------------------------
// Options module

std::string optionsBlock(bool adjust, bool exporterValues, const std::string &useCamera = "") {
  // Builds the expected block from two switches. Most lines follow exporterValues, which selects
  // either the module's defaults or the values set in the ExporterValues test; the two adjust
  // lines follow their own switch. The order of the lines is part of what is checked.
  const char *on = "on", *off = "off";
  auto flag = [&](bool v) { return v ? on : off; };
  std::string s = "load \"kelrtopt.so\" {\n";
  s += std::string("\"import_mode\" on,\n");
  s += std::string("\"import_merge_groups\" ") + flag(!exporterValues) + ",\n";
  s += std::string("\"import_merge_objects\" ") + flag(!exporterValues) + ",\n";
  s += std::string("\"import_up_vector\" ") + (exporterValues ? "1" : "0") + ",\n";
  s += std::string("\"meter_scale\" ") + (exporterValues ? "100" : "1") + ",\n";
  s += std::string("\"import_keep_original\" ") + flag(exporterValues) + ",\n";
  s += std::string("\"import_center_geometry\" ") + flag(!exporterValues) + ",\n";
  // The same in both variants, as is import_mode: the exporter values and the defaults agree on
  // them.
  s += "\"import_snap_to_ground\" off,\n";
  s += std::string("\"import_adjust_camera\" ") + flag(adjust) + ",\n";
  s += std::string("\"import_adjust_environment\" ") + flag(adjust) + ",\n";
  // An empty name leaves the whole line out; it does not write an empty string.
  if (!useCamera.empty())
    s += "\"import_use_camera\" \"" + useCamera + "\",\n";
  s += std::string("\"ext\" ") + flag(!exporterValues) + ",\n}\n";
  return s;
}

// A module nobody has touched must write all its options, not just changed ones. Its name() is the
// file named in the load line, and apply() answers 1 when the block was written.
TEST(OptionsModule, DefaultsInOneLoadBlock) {
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              kel::DefaultRTModule module;
              EXPECT_EQ(module.name(), "kelrtopt.so");
              EXPECT_EQ(w.apply(module), 1);
            }),
            optionsBlock(true, false));
}

TEST(OptionsModule, ExporterValues) {
  for (bool matchedScene : {false, true}) {
    EXPECT_EQ(written([&](kel::kelSceneapi_oo &w) {
                kel::DefaultRTModule module;
                // Sets options whose value equals the default too, so the expected text does not
                // depend on what the defaults are.
                module.setImportMode(true);
                module.setMergeGroups(false);
                module.setMergeObjects(false);
                module.setUpVector(1);
                module.setMeterScale(100.0f);
                module.setKeepOriginal(true);
                module.setCenterGeometry(false);
                module.setSnapToGround(false);
                // A matched scene turns both adjustments off: with matchedScene true the block has
                // import_adjust_camera and import_adjust_environment off, and its other lines are
                // unchanged.
                module.setAdjustCamera(!matchedScene);
                module.setAdjustEnvironment(!matchedScene);
                module.setExt(false);
                w.apply(module);
              }),
              optionsBlock(!matchedScene, true));
  }
}

TEST(OptionsModule, CameraToUseStandsBeforeExt) {
  struct WithCamera : kel::DefaultRTModule {
    // Filled in from a derived class, so useCamera_ has to stay reachable there. The expected line
    // stands between import_adjust_environment and ext.
    WithCamera() { useCamera_ = "Camera.1"; }
  };
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              WithCamera module;
              w.apply(module);
            }),
            optionsBlock(true, false, "Camera.1"));
}

// ---------------------------------------------------------------------------
// Animation

std::string animationBlock(const std::string &middle, const std::string &stamps,
                           const std::string &matrices, const std::string &folder) {
  // The fixed numbers match the constructor arguments used in these tests: 0.5 is the start and 2
  // the duration as given, not an end time from which the start is subtracted. The argument middle
  // is for a line between the duration and the timestamps, and folder must bring its own quotes.
  return "animation \"fbx_animation\" \"pos\" {\n\"start_time\" 0.5,\n\"duration\" 2,\n" + middle +
         "\"timestamps\" [ " + stamps + "] ,\n\"matrices\" [ " + matrices +
         "] ,\n\"interpolate\" off,\n\"folder\" " + folder + ",\n}\n";
}

// Empty lists are written, not left out: the timestamps become a binary block with count 0, the
// matrices an empty pair of brackets, and the folder an empty quoted string.
TEST(AnimationNode, WithoutKeys) {
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              kel::FBXAnimation node("pos", false, 0.5f, 2.0f);
              EXPECT_EQ(w.apply(node), 1);
            }),
            animationBlock("", binaryBlock('i', 0, "", 0), "", "\"\""));
}

TEST(AnimationNode, KeysAndFolderAndRepeatedApply) {
  double moved[16];
  std::copy(kIdentity, kIdentity + 16, moved);
  // Makes the second matrix differ from the first, so swapped or repeated keys would show in the
  // text.
  moved[12] = 2.5;
  const std::int32_t stamps[] = {0, 33};
  // Two 4-byte timestamps give 8 bytes. Matrices are separated by a comma and a line break, and
  // the last one ends without the comma.
  const std::string block = animationBlock(
      "", binaryBlock('i', 2, stamps, 8),
      kIdentityText + " ,\n1 0 0 0 0 1 0 0 0 0 1 0 2.5 0 0 1 \n", "\"Cube/position\"");
  EXPECT_EQ(written([&](kel::kelSceneapi_oo &w) {
              kel::FBXAnimation node("pos", false, 0.5f, 2.0f);
              node.setFolder("Cube/position");
              node.addKey(0, kIdentity);
              node.addKey(33, moved);
              // The wrapper's apply() and the node's applyTo() must give the same block. Getting
              // it twice shows that writing does not use up the keys.
              w.apply(node);
              node.applyTo(w);
              EXPECT_EQ(node.matrices()[1][12], 2.5);
            }),
            block + block);
}

// addKey() appends to both lists, so they cannot differ in the ordinary way. The derived class
// adds a lone timestamp to reach the case.
TEST(AnimationNode, UnequalListsAreReportedInsideTheBlock) {
  struct Unequal : kel::FBXAnimation {
    Unequal() : FBXAnimation("pos", false, 0.5f, 2.0f) {
      addKey(0, kIdentity);
      addKey(1, kIdentity);
      timeStamps_.push_back(2);
    }
  };
  // Both lists are still written at their own length behind the error line: three timestamps in 3
  // * 4 = 12 bytes and two matrices. The mismatch neither stops the block nor shortens a list.
  const std::int32_t stamps[] = {0, 1, 2};
  EXPECT_EQ(
      written([](kel::kelSceneapi_oo &w) {
        Unequal node;
        w.apply(node);
      }),
      animationBlock("#error \"Number of timestamps(3) does not match number of matrices(2)\"\n",
                     binaryBlock('i', 3, stamps, 12),
                     kIdentityText + " ,\n" + kIdentityText + " \n", "\"\""));
}

// ---------------------------------------------------------------------------
// Camera

const std::string kEnvironment = "reflection map \"kel_envmap\" {\n"
                                 "\"texture\" \"startup.hdr\",\n"
                                 "\"format\" 3,\n"
                                 "\"radius\" 25,\n"
                                 "}\n";

// Fixes the order inside a camera: lens, environment, placement, then the optional tail. The
// environment is not a parameter because these cameras write it even when nothing was set.
std::string cameraBlock(const std::string &lens, const std::string &placement,
                        const std::string &tail) {
  return "\ncamera \"Camera\" {\n" + lens + kEnvironment + placement + tail + "}\n";
}

// What a camera has without any setter: perspective with a field of view of 60, looking from the
// origin along negative z with y up.
const std::string kPerspective = "projection \"perspective\"\nfov 60\n";
const std::string kPlacement = "position 0 0 0\ndirection 0 0 -1\nup 0 1 0\n";

// Each call fills a new camera on a new stream, and the 1 from apply() confirms that the camera
// was accepted.
std::string cameraText(const std::function<void(kel::LightCamera &)> &fill) {
  return written([&](kel::kelSceneapi_oo &w) {
    kel::LightCamera camera("Camera");
    fill(camera);
    EXPECT_EQ(w.apply(camera), 1);
  });
}

TEST(CameraNode, NameOnly) {
  EXPECT_EQ(cameraText([](auto &) {}), cameraBlock(kPerspective, kPlacement, ""));
}

// Gives a direction opposite to the default, so the test would notice if the setter had no effect.
// The matrix does not replace position, direction and up; it follows them as a transform line.
TEST(CameraNode, ExportValuesWithFixedPlacement) {
  EXPECT_EQ(cameraText([](kel::LightCamera &c) {
              c.setPosition(0, 0, 0);
              c.setDirection(0, 0, 1);
              c.setUp(0, 1, 0);
              c.setFov(45.5f);
              c.setMatrix(kIdentity);
              c.setProjection(0);
            }),
            cameraBlock("projection \"perspective\"\nfov 45.5\n",
                        "position 0 0 0\ndirection 0 0 1\nup 0 1 0\n",
                        "transform " + kIdentityText + "\n"));
}

// With an animation present the matrix set before it is not written, and the animation's block
// stands where the transform line would be. The position, direction and up lines stay.
TEST(CameraNode, AnimationsReplaceTheFixedPlacement) {
  auto animation = std::make_shared<kel::FBXAnimation>("pos", false, 0.5f, 2.0f);
  // The lambda captures the pointer by reference and so adds no owner. The camera's copy is the
  // only other share and ends inside cameraText().
  EXPECT_EQ(cameraText([&](kel::LightCamera &c) {
              c.setMatrix(kIdentity);
              c.addAnimation(animation);
            }),
            cameraBlock(kPerspective, kPlacement,
                        animationBlock("", binaryBlock('i', 0, "", 0), "", "\"\"")));
  EXPECT_EQ(animation.use_count(), 1); // the camera released its share
}

TEST(CameraNode, OptionalLines) {
  struct Case {
    const char *what;
    std::function<void(kel::LightCamera &)> fill;
    std::string lens, placement, tail;
  };
  const std::string up = "up 0 1 0\n";
  // Clipping is left out without an error when the near value is not above zero, the far value is
  // below it, or the near value is NaN. Setting four fov values switches the fov line to fov4
  // without a separate mode call, and an orthographic camera writes its window in place of a fov.
  const std::vector<Case> cases = {
      {"clipping reversed", [](auto &c) { c.setClipping(2, 1); }, kPerspective, kPlacement, ""},
      {"clipping from zero", [](auto &c) { c.setClipping(0, 5); }, kPerspective, kPlacement, ""},
      {"clipping NaN", [](auto &c) { c.setClipping(NAN, 5); }, kPerspective, kPlacement, ""},
      {"clipping", [](auto &c) { c.setClipping(0.1f, 1000); }, kPerspective, kPlacement,
       "clipping 0.1 1000\n"},
      {"look at", [](auto &c) { c.setLookAt(1, 2, 3); }, kPerspective,
       "position 0 0 0\ndirection 0 0 -1\nlook_at 1 2 3\nup 0 1 0\n", ""},
      {"four-value fov",
       [](auto &c) {
         c.setFov4({1, 2, 3, 4});
       },
       "projection \"perspective\"\nfov4 1 2 3 4\n", kPlacement, ""},
      {"no fov", [](auto &c) { c.setFovMode(2); }, "projection \"perspective\"\n", kPlacement, ""},
      {"orthographic",
       [](auto &c) {
         c.setProjection(1);
         c.setWindow({-1, 1, -1, 1});
       },
       "projection \"orthographic\"\nwindow -1 1 -1 1\n", kPlacement, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cameraText(c.fill), cameraBlock(c.lens, c.placement, c.tail)) << c.what;
}

// The writer does not take a camera while an object is open. The refusal has to come before the
// first line, environment included, and must leave the object open so that endObject() still
// closes it.
TEST(CameraNode, RefusedCameraWritesNothing) {
  EXPECT_EQ(written([](kel::kelSceneapi_oo &w) {
              w.getApi()->beginObject("o", 1);
              kel::LightCamera camera("Camera");
              EXPECT_EQ(w.apply(camera), 0);
              w.getApi()->endObject();
            }),
            "object \"o\" {\n}\n");
}

} // namespace

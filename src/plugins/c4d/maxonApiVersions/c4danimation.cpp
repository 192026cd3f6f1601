// Animation export: every admitted position, rotation and scale track of an
// object or a camera becomes one "fbx_animation" node, sampled every 1/30 s.
// Each key is the change of the transform since the first sample, carried
// into the animated component's place in the owner's chain of transforms.
#include "c4danimation.h"

#include "LightAnimation.h"
#include "c4dcontext.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelSceneapi_oo.h"

#include <algorithm>
#include <cstdio>
#include <string>

using hostapi::Matrix;
using hostapi::Vector;

// ---------------------------------------------------------------- tracks

namespace {

using namespace hostmath;

Matrix product(const Matrix &a, const Matrix &b, const Matrix &c) {
  return multiply(multiply(a, b), c);
}

// Sampling step and the longest key span sampled (one day: 2.6 million keys).
constexpr float kStep = 0.033333335f;
constexpr float kMaxSpan = 86400.0f;

float seconds(const hostapi::Time &time) {
  return static_cast<float>(time.get());
}

// A flag that cannot be read counts as 0, so both callers treat such a track as disabled.
std::int32_t trackParameter(const hostapi::Track &track) {
  std::int32_t value = 0;
  if (!track.getInt(hostapi::kTrackEnabled, value))
    value = 0;
  return value;
}

// Position of a component in the sorted order of a rotation order; every
// component ranks equal under an unknown order. Ids that name no component
// rank last.
int componentRank(std::int32_t order, std::int32_t id) {
  static constexpr int kRanks[7][3] = {
      // x, y, z
      {1, 2, 0}, // 0: z, x, y
      {0, 2, 1}, // 1: x, z, y
      {0, 1, 2}, // 2: x, y, z
      {1, 0, 2}, // 3: y, x, z
      {2, 0, 1}, // 4: y, z, x
      {2, 1, 0}, // 5: z, y, x
      {0, 1, 2}, // 6: x, y, z
  };
  // With equal ranks the stable sort changes nothing, so under an unknown order the tracks keep
  // the sequence they came in.
  if (order < 0 || order > 6)
    return 0;
  const int c = id - hostapi::kDescX;
  if (c < 0 || c > 2)
    return 3;
  return kRanks[order][c];
}

std::string trackName(const hostapi::Track &track) {
  hostapi::CString text(track.getName().getCStringCopy());
  return text ? std::string(text.get()) : std::string();
}

} // namespace

// Puts a track into the list for its parameter id and silently leaves out one that has no curve,
// is disabled or has no duration. The lists only borrow the pointers.
void classifyTrack(hostapi::Track *track, TrackList &scale, TrackList &rotation,
                   TrackList &position) {
  if (!track)
    return;
  const hostapi::Curve *curve = track->curve();
  if (!curve)
    return;
  const std::int32_t n = curve->keyCount();
  if (n < 1 || trackParameter(*track) == 0)
    return;
  // Written as a negated "greater than" so that a NaN time is rejected too. A single key, or
  // several at the same time, also fails here.
  if (!(seconds(curve->keyTime(n - 1)) > seconds(curve->keyTime(0))))
    return;
  switch (track->descId(0)) {
  case hostapi::kDescScale:
    scale.push_back(track);
    break;
  case hostapi::kDescRotation:
    rotation.push_back(track);
    break;
  case hostapi::kDescPosition:
    position.push_back(track);
    break;
  default:
    break;
  }
}

std::vector<std::shared_ptr<kel::FBXAnimation>>
buildAnimations(ExporterState &exporter, const char *ownerName, TrackList tracks, const char *label,
                std::int32_t rotationOrder, const Vector &position, const Vector &rotation,
                const Vector &scale, bool camera) {
  std::vector<std::shared_ptr<kel::FBXAnimation>> result;
  // A still frame already holds the tracks' values in its transforms.
  if (tracks.empty() || exporter.stillFrame)
    return result;

  std::stable_sort(tracks.begin(), tracks.end(),
                   [rotationOrder](hostapi::Track *a, hostapi::Track *b) {
                     return componentRank(rotationOrder, a->descId(1)) <
                            componentRank(rotationOrder, b->descId(1));
                   });

  const Matrix T = Move(position);
  const Matrix R = Rotation(rotation, rotationOrder);
  const Matrix S = Scale(scale);
  const Matrix Rx = Rotation({rotation.x, 0, 0}, rotationOrder);
  const Matrix Ry = Rotation({0, rotation.y, 0}, rotationOrder);
  const Matrix Rz = Rotation({0, 0, rotation.z}, rotationOrder);
  const Matrix invR = inverse(R), invS = inverse(S);
  const Matrix invRx = inverse(Rx), invRy = inverse(Ry), invRz = inverse(Rz);
  const Matrix M = Mirror();

  // The folder label: owner name, "/", channel label, in 1024 bytes.
  const std::string folderText =
      std::string(ownerName ? ownerName : "") + "/" + std::string(label ? label : "");
  char folder[1024];
  if (copyNameShortened(folder, sizeof folder, folderText.c_str()))
    exporter.noteShortenedName("animation folder", folder, folderText.size());

  for (auto it = tracks.rbegin(); it != tracks.rend(); ++it) {
    hostapi::Track &track = **it;
    const hostapi::Curve *curve = track.curve();
    const std::int32_t channel = track.descId(0);
    const std::int32_t componentId = track.descId(1);
    const std::string name = trackName(track);
    if (!curve)
      continue;
    const std::int32_t n = curve->keyCount();
    if (n <= 1 || trackParameter(track) == 0)
      continue;
    const float t0 = seconds(curve->keyTime(0));
    const float tL = seconds(curve->keyTime(n - 1));
    if (!(tL - t0 > 0))
      continue;

    const std::string where = "track \"" + name + "\" of \"" + folder + "\"";
    const int c = componentId - hostapi::kDescX;
    if (c < 0 || c > 2) {
      exporter.reportWarning("track-component-unknown",
                             where + " skipped: its component id " + std::to_string(componentId) +
                                 " is not x, y or z (1000, 1001, 1002)",
                             std::string(ownerName ? ownerName : ""));
      continue;
    }
    if (channel != hostapi::kDescPosition && channel != hostapi::kDescRotation &&
        channel != hostapi::kDescScale) {
      exporter.reportWarning("track-parameter-unknown",
                             where + " skipped: parameter id " + std::to_string(channel) +
                                 " is not position, rotation or scale",
                             std::string(ownerName ? ownerName : ""));
      continue;
    }
    if (!(tL - t0 <= kMaxSpan)) {
      char span[64];
      std::snprintf(span, sizeof span, "%g", static_cast<double>(tL - t0));
      exporter.reportWarning("track-span-too-long",
                             where + " skipped: its keys span " + span +
                                 " s, more than the 86400 s that are sampled",
                             std::string(ownerName ? ownerName : ""));
      continue;
    }

    // Placement of the component in the owner's chain of transforms.
    Matrix P;
    if (channel == hostapi::kDescPosition) {
      P = camera ? M : multiply(invR, invS);
    } else if (channel == hostapi::kDescScale) {
      P = camera ? product(M, T, R) : Matrix();
    } else if (camera) {
      P = c == 0   ? product(M, T, Rx)
          : c == 1 ? multiply(product(M, T, Rx), Ry)
                   : multiply(multiply(product(M, T, Rx), Ry), Rz);
    } else {
      P = c == 0   ? multiply(product(invRz, invRy, invRx), invS)
          : c == 1 ? product(invRz, invRy, invS)
                   : multiply(invRz, invS);
    }
    const auto sample = [&](float at) {
      return static_cast<float>(
          track.getValue(exporter.document, hostapi::Time(static_cast<double>(at))));
    };

    auto node = std::make_shared<kel::FBXAnimation>(name, false, t0, tL - t0);
    node->setFolder(folder);
    // One key per step of the span; the reservation is only a guess where the
    // times are too large to be stepped through.
    node->reserveKeys(static_cast<std::size_t>(std::min((tL - t0) / kStep, 65536.0f)) + 2);

    const float first = sample(t0);
    ComponentKeys keys(channel == hostapi::kDescPosition   ? ComponentKeys::Channel::Position
                       : channel == hostapi::kDescRotation ? ComponentKeys::Channel::Rotation
                                                           : ComponentKeys::Channel::Scale,
                       c, rotationOrder, P, first);
    bool stalled = false;
    float t = t0;
    do {
      const float value = t == t0 ? first : sample(t);
      node->addKey(static_cast<std::int32_t>((t - t0) * 1000.0f), keys.key(value));
      const float next = t + kStep;
      if (next == t) {
        stalled = true;
        break;
      }
      t = next;
    } while (tL >= t);

    if (stalled) {
      exporter.reportWarning("track-times-too-large",
                             where + " skipped: its key times are too large to be sampled "
                                     "every 1/30 s",
                             std::string(ownerName ? ownerName : ""));
      continue;
    }
    result.push_back(std::move(node));
  }
  return result;
}

void exportAnimations(ExporterState &exporter, const char *ownerName, TrackList tracks,
                      const char *label, std::int32_t rotationOrder, const Vector &position,
                      const Vector &rotation, const Vector &scale) {
  // The nodes are built before the wrapper is tested, so warnings and shortened names reach the
  // exporter even when there is nothing to write to. The last argument selects the object
  // placement, not the camera one.
  auto nodes = buildAnimations(exporter, ownerName, std::move(tracks), label, rotationOrder,
                               position, rotation, scale, false);
  if (!exporter.wrapper)
    return;
  for (auto &node : nodes) {
    node->applyTo(*exporter.wrapper);
    ++exporter.report.animationNodes;
  }
}

// Numeric ids of the host's node types, parameters and custom data that the
// translators read. The host defines them; we only name them.
#pragma once

#include <cstdint>

namespace hostapi {

// Object types.
constexpr std::int32_t kObjectPolygon = 5100;
constexpr std::int32_t kObjectLight = 5102;
constexpr std::int32_t kObjectCamera = 5103;
constexpr std::int32_t kObjectHair = 1017305;

// Tag types.
constexpr std::int32_t kTagTexture = 5616;
constexpr std::int32_t kTagHairMaterial = 1017729;
constexpr std::int32_t kTagPolygonSelection = 5673;
constexpr std::int32_t kTagNormal = 5711;
constexpr std::int32_t kTagUVW = 5671;

// Material and shader types.
constexpr std::int32_t kMaterialStandard = 5703;
constexpr std::int32_t kMaterialHair = 1017730;
constexpr std::int32_t kShaderColor = 5832;
constexpr std::int32_t kShaderBitmap = 5833;
constexpr std::int32_t kShaderGradient = 1011100;
constexpr std::int32_t kShaderGradientAlt = 1012158;

// Custom data types.
constexpr std::int32_t kDataGradient = 1000481;

// Document parameters.
constexpr std::int32_t kDocTime = 1000;
constexpr std::int32_t kDocStartTime = 1002;
constexpr std::int32_t kDocFolder = 1012;
constexpr std::int32_t kDocFileName = 1013;

// Object parameters.
constexpr std::int32_t kObjEditorVisibility = 901; // 0 on, 1 off, 2 inherit
constexpr std::int32_t kObjRenderVisibility = 902;
constexpr std::int32_t kObjUseColor = 907; // 1 own colour, 3 layer colour
constexpr std::int32_t kObjColor = 908;
constexpr std::uint32_t kObjStateBitHidden = 0x200; // polygon object contributes no mesh

// Layer parameters.
constexpr std::int32_t kLayerVisibleA = 1001;
constexpr std::int32_t kLayerVisibleB = 1002;
constexpr std::int32_t kLayerColor = 1009;

// Camera parameters.
constexpr std::int32_t kCameraFov = 1008; // radians

// Track parameters and description ids.
constexpr std::int32_t kTrackEnabled = 904;
constexpr std::int32_t kDescPosition = 903;
constexpr std::int32_t kDescRotation = 904;
constexpr std::int32_t kDescScale = 905;
constexpr std::int32_t kDescX = 1000;
constexpr std::int32_t kDescY = 1001;
constexpr std::int32_t kDescZ = 1002;

} // namespace hostapi

// Numeric ids of the host's node types, parameters, custom data and the
// values of its enumerated parameters, for everything in this tree that reads
// or writes host data (translators, in-memory host, JSON loader, asset
// importer, tests), and the ids the host issued for this plugin's commands.
// The host defines them; we only name them, once each.
#pragma once

#include <cstdint>

namespace hostapi {

// Object types.
constexpr std::int32_t kObjectPolygon = 5100;
constexpr std::int32_t kObjectLight = 5102;
constexpr std::int32_t kObjectCamera = 5103;
constexpr std::int32_t kObjectHair = 1017305;
constexpr std::int32_t kObjectNull = 5140; // a plain grouping object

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

// Texture tag parameters.
constexpr std::int32_t kTexOffsetU = 1000;
constexpr std::int32_t kTexOffsetV = 1001;
constexpr std::int32_t kTexTilesU = 1002;
constexpr std::int32_t kTexTilesV = 1003;
constexpr std::int32_t kTexProjection = 1004;  // a kProjection value
constexpr std::int32_t kTexRestriction = 1006; // the polygon selection's name
constexpr std::int32_t kTexWrap = 1007;
constexpr std::int32_t kProjectionFlat = 2;
constexpr std::int32_t kProjectionUVW = 6;

// Hair material tag parameters.
constexpr std::int32_t kHairTagMaterial = 1000;

// Standard material channels.
constexpr std::int32_t kChannelColor = 0;
constexpr std::int32_t kChannelLuminance = 1;
constexpr std::int32_t kChannelReflection = 3;
constexpr std::int32_t kChannelAlpha = 7;
constexpr std::int32_t kChannelSpecular = 8;
constexpr std::int32_t kChannelSpecularColor = 9;

// Standard material parameters.
constexpr std::int32_t kMatColor = 2100;
constexpr std::int32_t kMatColorBrightness = 2101;
constexpr std::int32_t kMatLuminanceColor = 2300;
constexpr std::int32_t kMatSpecularColor = 3100;
constexpr std::int32_t kMatColorShader = 8000;
constexpr std::int32_t kMatLuminanceShader = 8002;
constexpr std::int32_t kMatDataReflection = 65; // data container vector

// Hair material parameters.
constexpr std::int32_t kHairRootRadius = 3009;
constexpr std::int32_t kHairTipRadius = 3010;
constexpr std::int32_t kHairColorShader = 3000;
constexpr std::int32_t kHairColorGradient = 3139;

// Shader parameters.
constexpr std::int32_t kShaderColorValue = 1000;
constexpr std::int32_t kShaderBitmapFile = 1000;
constexpr std::int32_t kShaderGradientData = 1007;
constexpr std::int32_t kShaderGradientAltData = 10001;

// Light parameters and light kinds.
constexpr std::int32_t kLightColor = 90000;
constexpr std::int32_t kLightBrightness = 90001;
constexpr std::int32_t kLightKind = 90002; // a kLightKind value
constexpr std::int32_t kLightAreaSizeX = 100010;
constexpr std::int32_t kLightAreaSizeY = 100011;
constexpr std::int32_t kLightAreaSizeZ = 100012;
constexpr std::int32_t kLightPhotometric = 90046;
constexpr std::int32_t kLightPhotometricUnit = 90037;
constexpr std::int32_t kLightPhotometricIntensity = 90043;
constexpr std::int32_t kLightKindOmni = 0;
constexpr std::int32_t kLightKindSpot = 1;
constexpr std::int32_t kLightKindDistant = 3;
constexpr std::int32_t kLightKindArea = 8;

// Document parameters.
constexpr std::int32_t kDocTime = 1000;
constexpr std::int32_t kDocStartTime = 1002;
constexpr std::int32_t kDocFolder = 1012;
constexpr std::int32_t kDocFileName = 1013;
constexpr std::int32_t kDocFrameRate = 1026; // frames per second, an int

// Parameters of every node.
constexpr std::int32_t kNodeName = 900;

// Object parameters.
constexpr std::int32_t kObjEditorVisibility = 901; // 0 on, 1 off, 2 inherit
constexpr std::int32_t kObjRenderVisibility = 902;
constexpr std::int32_t kObjUseColor = 907; // 1 own colour, 3 layer colour
constexpr std::int32_t kObjColor = 908;
constexpr std::uint32_t kObjStateBitHidden = 0x200; // polygon object contributes no mesh
constexpr std::int32_t kRotationOrderHPB = 6;       // heading, pitch, bank (orders 0 to 6)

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

// The ids issued for this plugin: its commands, and the live sync's listener
// for the host's change messages.
constexpr std::int32_t kCommandRender = 1033591;
constexpr std::int32_t kCommandUpdate = 1034393;
constexpr std::int32_t kCommandExport = 1034420;
constexpr std::int32_t kCommandLiveSync = 1034421;
constexpr std::int32_t kMessageLiveSync = 1034422;

} // namespace hostapi

// Materials and textures: texture tags, standard materials and their shaders
// reduced to a MaterialDescription, and the description written as a
// "kel_diffuse" or "kel_advanced" surface with an optional "texture2_rgb"
// texture.
#include "c4dmaterials.h"

#include "c4dcontext.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hostapi;

namespace {

// Records a shortened material name in the report once per command: the
// same material is read and written again for every part that carries it.
void noteShortenedMaterialName(ExporterState &exporter, const char *shortened,
                               std::size_t originalLength) {
  // The set is keyed by the shortened name, so two long names cut to the same bytes give one note,
  // with the length of whichever came first.
  if (exporter.report.shortenedMaterialNames.insert(shortened).second)
    exporter.noteShortenedName("material", shortened, originalLength);
}

// The name of the material numbered `number` under `baseName`: the base
// itself for 0, else "%s #%d", at most 1023 bytes. When the numbered name
// does not fit, the base is cut (at a character boundary) and the number
// kept, so that different materials never share a name.
std::string numberedName(ExporterState &exporter, const std::string &baseName, int number) {
  if (number == 0)
    return baseName;
  const std::string suffix = " #" + std::to_string(number);
  constexpr std::size_t kMaxName = 1023;
  if (baseName.size() + suffix.size() <= kMaxName)
    return baseName + suffix;
  // The limit handed to the copy includes the terminating zero. With " #12" (4 bytes) it is 1020,
  // so at most 1019 bytes of the base remain and the joined name ends at 1023 or less.
  char base[kMaxName + 1];
  copyNameShortened(base, kMaxName + 1 - suffix.size(), baseName.c_str());
  const std::string name = base + suffix;
  // The length reported is what the whole numbered name would have had: a 1023-byte base with "
  // #12" is noted as 1027.
  noteShortenedMaterialName(exporter, name.c_str(), baseName.size() + suffix.size());
  return name;
}

// True when `path` names a regular file we may read. The file is opened
// without blocking (a named pipe would otherwise wait for a writer) and
// closed at once.
bool readableFile(const std::string &path) {
  if (path.empty())
    return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat info {};
  // Opening a directory for reading succeeds too, so the type has to be checked. Asking the open
  // descriptor rather than the path makes the answer concern the very file that was opened.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

// Tries the path as given, then the document's "tex" folder, then the document's folder itself;
// the first readable file wins. For "/old/wood.png" and a document in "/proj" that is
// "/old/wood.png", "/proj/tex/wood.png", "/proj/wood.png". Both texture fields are reset first, so
// a later bitmap fully replaces what an earlier one left.
void resolveTexturePath(ExporterState &exporter, const Filename &fileName,
                        MaterialDescription &description) {
  const std::string &full = fileName.path();
  const std::string file = fileName.getFile().path();
  description.texturePath.clear();
  description.textureMissing = false;
  if (readableFile(full)) {
    description.texturePath = full;
    return;
  }
  const std::string &folder = exporter.documentFolder;
  if (!folder.empty() && !file.empty()) {
    std::string candidate = folder + "/tex/" + file;
    if (readableFile(candidate)) {
      description.texturePath = std::move(candidate);
      return;
    }
    candidate = folder + "/" + file;
    if (readableFile(candidate)) {
      description.texturePath = std::move(candidate);
      return;
    }
  }
  // Nothing was found: the original path is kept, so that emitMaterial still writes it and warns.
  // An empty path means no texture at all and does not count as missing.
  description.texturePath = full;
  description.textureMissing = !full.empty();
}

// The colour of knot 0 of a gradient parameter, when the node has one.
bool firstKnotColor(const Node &node, std::int32_t id, Vector &out) {
  // On false the caller's colour is untouched, so a gradient without knots leaves the diffuse
  // colour as it was.
  const Gradient *gradient = nullptr;
  if (!node.getGradient(id, gradient) || !gradient || gradient->knotCount() <= 0)
    return false;
  out = gradient->knotColor(0);
  return true;
}

void setDiffuse(MaterialDescription &description, const Vector &v) {
  description.diffuse[0] = v.x;
  description.diffuse[1] = v.y;
  description.diffuse[2] = v.z;
}

void setSpecular(MaterialDescription &description, const Vector &v) {
  description.specular[0] = v.x;
  description.specular[1] = v.y;
  description.specular[2] = v.z;
}

// Walks the material's shader list until readShader answers true, which only a readable colour
// shader does. Bitmaps and gradients on the way still write into the description, and a later one
// overwrites an earlier one. An empty list gives false.
bool visitShaders(ExporterState &exporter, Material &material, MaterialDescription &description) {
  bool answer = false;
  for (Node *shader = material.firstShader(); shader; shader = shader->next()) {
    answer = readShader(exporter, shader, description);
    if (answer)
      break;
  }
  return answer;
}

} // namespace

// Copies the converted host text into a 1024-byte name field; a longer text
// is cut to at most 1023 bytes at a character boundary and reported.
void copyMaterialName(ExporterState &exporter, char (&name)[1024], const hostapi::String &text) {
  CString converted(text.getCStringCopy(4));
  // No converted text leaves an empty name, for which emitMaterial substitutes "Display color".
  if (!converted) {
    name[0] = 0;
    return;
  }
  if (copyNameShortened(name, sizeof name, converted.get()))
    noteShortenedMaterialName(exporter, name, std::strlen(converted.get()));
}

// The colour for display: the layer's in mode 3, the object's own in mode 1. Any other mode, a
// missing layer or a failed read gives the grey 0.65.
Vector objectDisplayColor(const Object &object) {
  Vector color{0.65, 0.65, 0.65};
  std::int32_t mode = 0;
  if (!object.getInt(kObjUseColor, mode))
    return color;
  Vector read;
  if (mode == 3) {
    if (const Node *layer = object.layer(); layer && layer->getVector(kLayerColor, read))
      color = read;
  } else if (mode == 1) {
    if (object.getVector(kObjColor, read))
      color = read;
  }
  return color;
}

// False means the tag yields no material. The description may be partly filled by then, since the
// name is copied before the material's type is known: the warning below quotes it.
bool readTextureTag(ExporterState &exporter, Tag &tag, MaterialDescription &description) {
  if (tag.getType() != kTagTexture)
    return false;
  Material *material = tag.material();
  if (!material)
    return false;
  const String materialName = material->getName();
  if (materialName.empty())
    return false;
  copyMaterialName(exporter, description.name, materialName);
  if (material->getType() != kMaterialStandard) {
    exporter.reportWarning("material-not-standard",
                           std::string("texture tag \"") + tag.getName().bytes() +
                               "\" uses material \"" + description.name +
                               "\", which is not a standard material; it is left out",
                           description.name);
    return false;
  }
  if (!readStandardMaterial(exporter, *material, description))
    return false;

  description.textureTag = &tag;
  // From here on, a parameter the tag does not answer leaves the description's existing value in
  // place, so the caller's initial values act as the defaults.
  std::int32_t projection = 0;
  if (tag.getInt(kTexProjection, projection))
    description.projection = projection;
  description.textureMatrix = tag.textureMatrix();
  double value = 0;
  if (tag.getFloat(kTexOffsetU, value))
    description.offsetU = value;
  if (tag.getFloat(kTexOffsetV, value))
    description.offsetV = value;
  if (tag.getFloat(kTexTilesU, value))
    description.tilesU = value;
  if (tag.getFloat(kTexTilesV, value))
    description.tilesV = value;
  std::int32_t wrap = 0;
  if (tag.getInt(kTexWrap, wrap))
    description.wrap = wrap != 0;
  return true;
}

// Fills in colour, texture and specular from the enabled channels and tells whether the material
// gave enough to be used. Values already in the description survive wherever a channel or
// parameter cannot be read.
bool readStandardMaterial(ExporterState &exporter, Material &material,
                          MaterialDescription &description) {
  // With the alpha channel on, the shader list alone decides: the colour, luminance and specular
  // channels are not read.
  if (material.channelEnabled(kChannelAlpha))
    return visitShaders(exporter, material, description);

  bool shaderSeen = false;
  Vector color;
  Node *linked = nullptr;
  if (material.channelEnabled(kChannelColor)) {
    if (material.getVector(kMatColor, color))
      setDiffuse(description, color);
    double brightness = 0;
    if (material.getFloat(kMatColorBrightness, brightness)) {
      // Brightness scales the diffuse colour before the linked shader is read: 0.5 at brightness
      // 0.8 becomes about 0.4, while a colour taken from a shader afterwards replaces it unscaled.
      // The factor is rounded to float first, so the product is not the exact double result.
      const float factor = static_cast<float>(brightness);
      for (double &component : description.diffuse)
        component *= factor;
    }
    // Set by the channel itself, whether or not a shader is linked. The result of readShader is
    // ignored here, because a bitmap or gradient answers false even when it was used.
    shaderSeen = true;
    if (material.getLink(kMatColorShader, exporter.document, linked))
      readShader(exporter, linked, description);
  } else if (material.channelEnabled(kChannelLuminance) &&
             material.getVector(kMatLuminanceColor, color)) {
    setDiffuse(description, color);
    shaderSeen = true;
    if (material.getLink(kMatLuminanceShader, exporter.document, linked))
      readShader(exporter, linked, description);
  }

  Vector specular;
  // A specular colour that can be read settles the material at once. If the channel is on but the
  // read fails, the reflection branch is not tried and the decision falls to shaderSeen below.
  if (material.channelEnabled(kChannelSpecular) || material.channelEnabled(kChannelSpecularColor)) {
    if (material.getVector(kMatSpecularColor, specular)) {
      setSpecular(description, specular);
      return true;
    }
  } else if (material.channelEnabled(kChannelReflection)) {
    if (material.getVector(kMatSpecularColor, specular)) {
      setSpecular(description, specular);
      return true;
    }
    // The last source for reflection is the material's stored data, with black when that is
    // absent. Black keeps an untextured material on the plain "kel_diffuse" surface in
    // emitMaterial.
    Vector stored;
    if (!material.dataVector(kMatDataReflection, stored))
      stored = Vector{0, 0, 0};
    setSpecular(description, stored);
  }

  if (shaderSeen)
    return true;
  // Neither colour nor luminance was read, so the shader list has to supply a colour for the
  // material to be used.
  return visitShaders(exporter, material, description);
}

// True only when a colour shader gave its colour, which ends the search in visitShaders. Bitmap
// and gradient shaders store what they have and answer false, so the search goes on past them.
bool readShader(ExporterState &exporter, Node *shader, MaterialDescription &description) {
  if (!shader)
    return false;
  Vector color;
  switch (shader->getType()) {
  case kShaderColor:
    if (!shader->getVector(kShaderColorValue, color))
      return false;
    setDiffuse(description, color);
    return true;
  case kShaderBitmap: {
    Filename file;
    if (shader->getFilename(kShaderBitmapFile, file))
      resolveTexturePath(exporter, file, description);
    return false;
  }
  case kShaderGradient:
    if (firstKnotColor(*shader, kShaderGradientData, color))
      setDiffuse(description, color);
    return false;
  case kShaderGradientAlt:
    if (firstKnotColor(*shader, kShaderGradientAltData, color))
      setDiffuse(description, color);
    return false;
  default:
    return false;
  }
}

// Writes in dependency order: the texture, the surface that links it, then the material that is
// assigned the surface. Without an open scene it does nothing.
void emitMaterial(ExporterState &exporter, const MaterialDescription &description) {
  kelScene_api *const scene = exporter.sceneApi();
  if (!scene)
    return;

  // The numbered name is made (and counted) once per report.
  MaterialRegistry::Entry &entry = exporter.materialRegistry.entry(description);
  // An entry keeps its name for the whole report. Parts that share the material reuse it, and a
  // new serial makes the name again, so that a shortening is noted in the new report as well.
  if (entry.countedIn != exporter.report.serial) {
    entry.name = numberedName(exporter, description.name[0] ? description.name : "Display color",
                              entry.number);
    entry.countedIn = exporter.report.serial;
    exporter.report.materialNames.insert(entry.name);
  }
  const char *materialName = entry.name.c_str();

  ShaderText *texture = nullptr;
  if (!description.texturePath.empty()) {
    const bool flat = description.projection == kProjectionFlat;
    scene->beginShader(nullptr, "texture2_rgb");
    kelScene_api &api = *scene;
    sceneattr::setString(api, "texture", description.texturePath.c_str());
    sceneattr::setFloat3(api, "default_color", Vector{0, 0, 0});
    sceneattr::setBool(api, "wrap", description.wrap);
    sceneattr::setInt(api, "uv_projection", flat ? 5 : 4);
    sceneattr::setFloat(api, "scale_u", description.tilesU);
    sceneattr::setFloat(api, "scale_v", description.tilesV);
    sceneattr::setFloat(api, "shift_u", description.offsetU);
    sceneattr::setFloat(api, "shift_v", description.offsetV);
    if (flat) {
      // The inverse takes object positions into the texture's own frame, and 0.5 maps two units
      // there to one UV unit; the offset goes in the last four elements. For an unrotated texture
      // at x = 10 the inverse offset is -10, so a point at x = 12 gets 0.5 * 12 - 5 = 1.
      const Matrix n = hostmath::inverse(description.textureMatrix);
      const double toUv[16] = {0.5 * n.v1.x,  0.5 * n.v1.y,  0.5 * n.v1.z,  0,
                               0.5 * n.v2.x,  0.5 * n.v2.y,  0.5 * n.v2.z,  0,
                               0.5 * n.v3.x,  0.5 * n.v3.y,  0.5 * n.v3.z,  0,
                               0.5 * n.off.x, 0.5 * n.off.y, 0.5 * n.off.z, 1};
      sceneattr::setMatrix(api, "transform_obj_to_uv", toUv);
    } else {
      sceneattr::setInt(api, "uv_flags", 62);
    }
    scene->endShader();
    // Fetched before the surface shader is begun, since after that the last shader would be the
    // surface.
    texture = scene->lastShader();
    ++exporter.report.textures;
    exporter.report.textureFiles.insert(description.texturePath);
    if (description.textureMissing) {
      exporter.report.missingTextureFiles.insert(description.texturePath);
      exporter.reportWarning("texture-missing",
                             "texture file not found on disk: \"" + description.texturePath +
                                 "\" (material \"" + materialName +
                                 "\"); the path is written unchanged",
                             materialName);
    }
  }

  const double *s = description.specular;
  // A texture forces the advanced surface, because only that branch links one. Otherwise the
  // length of the specular vector decides: (0.001, 0, 0) is advanced, (0, 0, 0) is diffuse.
  const bool advanced = texture || std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]) > 1e-6;
  if (advanced) {
    scene->beginShader(nullptr, "kel_advanced");
    kelScene_api &api = *scene;
    sceneattr::setFloat3(api, "diffuse", description.diffuse);
    sceneattr::setFloat3(api, "specular", description.specular);
    sceneattr::setBool(api, "fresnel", true);
    sceneattr::setFloat(api, "roughness", 0);
    sceneattr::setFloat(api, "ior", 1.5);
    sceneattr::setBool(api, "glossy", true);
    sceneattr::setInt(api, "glossy_samples", 9);
    sceneattr::setFloat(api, "alpha", 1);
    if (texture)
      api.linkShader("diffuse", texture);
  } else {
    scene->beginShader(nullptr, "kel_diffuse");
    sceneattr::setFloat3(*scene, "diffuse", description.diffuse);
  }
  scene->endShader();
  ShaderText *surface = scene->lastShader();

  scene->beginMaterial(materialName, 1);
  scene->assignShader(ShaderRole::Surface, surface);
  scene->endMaterial();
  // Counts every material written, so one that several parts carry adds one each time, whereas its
  // name is recorded once per report.
  ++exporter.report.materials;
}

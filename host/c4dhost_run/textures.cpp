/*
 * Finds the image files behind a document's bitmap shaders and copies them into a folder beside
 * the scene file. textureUses walks the materials and records, for each bitmap, the shader, the
 * file found and that file's identity. collectTextures works from that list: it copies each
 * distinct file once, by identity rather than by path, and rewrites the shader's file name to one
 * relative to the scene's folder. Such names resolve when the scene's folder is the current one,
 * which inSceneFolder arranges around a call.
 */
#include "textures.h"

#include "host_ids.h"
#include "safefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace c4dhost {

namespace {

namespace fs = std::filesystem;

// Texture files larger than this are not copied.
constexpr std::uint64_t kMaxTextureBytes = std::uint64_t(1) << 31;

// The exporter's search: the path as given, then tex/ and the document's
// folder with the file's name; each candidate opened through the safe read.
// The first candidate that is there but refused gives the reason.
void findTexture(TextureUse &use, const std::string &folder) {
  std::vector<std::string> candidates;
  if (!use.file.empty())
    candidates.push_back(use.file);
  // The folder part of the name is dropped for the other two places: "maps/wood.png" is sought as
  // tex/wood.png and then wood.png under the document's folder.
  const std::string file = fs::path(use.file).filename().string();
  if (!folder.empty() && !file.empty()) {
    candidates.push_back(folder + "/tex/" + file);
    candidates.push_back(folder + "/" + file);
  }
  for (const std::string &candidate : candidates) {
    struct stat st {};
    // Other stat errors, such as a folder without permission, go on to the open below, so that its
    // reason is recorded.
    if (::stat(candidate.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      continue; // nothing there
    std::string why;
    const int fd = safefile::openForReading(candidate, st, why, kMaxTextureBytes);
    if (fd >= 0) {
      ::close(fd);
      use.found = candidate;
      use.identity = safefile::identityOf(st);
      // A refusal of an earlier candidate no longer matters once a later one opens.
      use.refused.clear();
      return;
    }
    if (use.refused.empty())
      use.refused = why;
  }
}

void collectShaders(memhost::MemShader &shader, const std::string &material,
                    const std::string &folder, std::vector<TextureUse> &out) {
  // A shader comes before its children in the list. The entry keeps a pointer to it, through which
  // collectTextures later changes the file name, so the document must outlive the list.
  if (shader.getType() == hostapi::kShaderBitmap) {
    hostapi::Filename file;
    if (shader.getFilename(hostapi::kShaderBitmapFile, file)) {
      TextureUse use{material, &shader, file.path(), {}, {}, {}};
      findTexture(use, folder);
      out.push_back(std::move(use));
    }
  }
  for (memhost::MemShader *child : shader.children())
    collectShaders(*child, material, folder, out);
}

// The scene file the Export's save dialog makes of `path`: ".vdx" added
// when missing.
std::string sceneFile(const std::string &path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".vdx") == 0)
    return path;
  return path + ".vdx";
}

// Two paths that lead to one file, through a link for instance, give the same key.
std::string keyOf(const safefile::Identity &id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

std::string identityKey(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  return keyOf(safefile::identityOf(st));
}

} // namespace

std::vector<TextureUse> textureUses(memhost::MemDocument &doc) {
  std::vector<TextureUse> out;
  for (memhost::MemMaterial *material : doc.materials())
    for (memhost::MemShader *shader : material->shaders())
      collectShaders(*shader, material->getName().bytes(), doc.folder(), out);
  return out;
}

bool collectTextures(memhost::MemDocument &doc, const std::string &scenePath, CollectResult &result,
                     std::string &reason) {
  std::error_code ec;
  // For "out/tree" the scene is out/tree.vdx under the current folder, and the textures go to
  // out/tree_textures.
  const fs::path scene = fs::absolute(sceneFile(scenePath), ec);
  const std::string folderName = scene.stem().string() + "_textures";
  result.folder = (scene.parent_path() / folderName).string();
  const std::vector<TextureUse> uses = textureUses(doc);
  bool any = false;
  for (const TextureUse &use : uses)
    any = any || !use.found.empty();
  // Missing files do not make the call fail; they are listed, and their shaders keep the name they
  // had.
  for (const TextureUse &use : uses)
    if (use.found.empty() && !use.file.empty()) {
      result.missing.push_back(use.file);
      if (!use.refused.empty())
        result.refused.emplace_back(use.file, use.refused);
    }
  // Leaves before the folder is made, so a document with no texture found gets no empty folder.
  if (!any)
    return true;
  bool made = false;
  const int folder = safefile::openFolder(result.folder, true, 0777, &made);
  if (folder < 0) {
    reason = result.folder + ": " + std::strerror(errno);
    return false;
  }
  // Source file (by identity) -> the name of its copy; names taken.
  std::map<std::string, std::string> copies;
  std::map<std::string, std::string> taken; // name -> source identity
  // Taken after the folder was opened or made, since identityKey answers with an empty string for
  // a path that does not exist.
  const std::string folderKey = identityKey(result.folder);
  bool ok = true;
  for (const TextureUse &use : uses) {
    if (use.found.empty())
      continue;
    const std::string key = keyOf(use.identity);
    std::string name;
    // A file used by several bitmaps is copied the first time, and the later ones share that
    // copy's name.
    if (const auto done = copies.find(key); done != copies.end()) {
      name = done->second;
    } else if (identityKey(fs::path(use.found).parent_path().string()) == folderKey) {
      // Already in the folder (an asset's embedded texture): no copy.
      name = fs::path(use.found).filename().string();
      copies.emplace(key, name);
      // Reserves the name, so that a different file met later with the same name gets a number.
      taken.emplace(name, key);
      ++result.inPlace;
    } else {
      const fs::path file = fs::path(use.found).filename();
      name = file.string();
      // With wood.png and wood-2.png already taken by other files, a third wood.png becomes
      // wood-3.png.
      for (int n = 2; taken.count(name) != 0; ++n)
        name = file.stem().string() + "-" + std::to_string(n) + file.extension().string();
      std::string bytes, why;
      if (!safefile::readFile(use.found, bytes, why, kMaxTextureBytes)) {
        // Changed since it was found: left where it is, as a refused one.
        result.missing.push_back(use.file);
        result.refused.emplace_back(use.file, why);
        continue;
      }
      if (!safefile::writeFileIn(folder, name, bytes, why)) {
        reason = result.folder + "/" + name + ": " + why;
        ok = false;
        break;
      }
      copies.emplace(key, name);
      taken.emplace(name, key);
      result.copied.push_back({"collected texture", result.folder + "/" + name,
                               static_cast<std::uint64_t>(bytes.size()), use.found});
    }
    // Relative and with a forward slash, as in "tree_textures/wood.png"; the folder's absolute
    // place stays out of the scene.
    use.shader->setFilename(hostapi::kShaderBitmapFile, folderName + "/" + name);
  }
  ::close(folder);
  // Nothing was copied into a folder made here, for instance because each read failed, so it goes
  // again if empty.
  if (made && result.copied.empty())
    safefile::removeIfEmpty(result.folder);
  return ok;
}

// A false answer has two meanings: the folder could not be entered and `body` did not run, or
// `body` ran and the earlier folder could not be entered again. The reason tells them apart.
bool inSceneFolder(const std::string &scenePath, const std::function<void()> &body,
                   std::string &reason) {
  std::error_code ec;
  const fs::path folder = fs::absolute(sceneFile(scenePath), ec).parent_path();
  // Holding the folder open lets fchdir return to it even if its path was renamed meanwhile.
  const int earlier = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (earlier < 0 || ::chdir(folder.c_str()) != 0) {
    reason = folder.string() + ": " + std::strerror(errno);
    if (earlier >= 0)
      ::close(earlier);
    return false;
  }
  body();
  const bool back = ::fchdir(earlier) == 0;
  ::close(earlier);
  if (!back) {
    reason = std::string("the earlier folder: ") + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace c4dhost

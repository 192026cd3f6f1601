#include "scene_read.h"

#include "asset_rules.h"

#include <assimp/postprocess.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace assetimport {

namespace {

std::string text(const aiString &s) {
  return std::string(s.C_Str(), s.length);
}

// "mesh "name"", or "mesh 3" for one without a name.
std::string meshName(const aiMesh &mesh, unsigned index) {
  return mesh.mName.length > 0 ? "mesh \"" + text(mesh.mName) + "\""
                               : "mesh " + std::to_string(index);
}

// Every node once (a node met again, a cycle, is not followed; the
// importer refuses it), with the null children taken out of each list.
// Returns the nodes; counts the null children in `nulls`.
std::vector<aiNode *> collectNodes(aiNode *root, std::size_t &nulls) {
  std::vector<aiNode *> nodes;
  if (!root)
    return nodes;
  std::unordered_set<const aiNode *> seen;
  std::vector<aiNode *> stack{root};
  while (!stack.empty()) {
    aiNode *node = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second)
      continue;
    nodes.push_back(node);
    if (!node->mChildren)
      continue;
    unsigned kept = 0;
    for (unsigned i = 0; i < node->mNumChildren; ++i)
      if (aiNode *child = node->mChildren[i]) {
        node->mChildren[kept++] = child;
        stack.push_back(child);
      }
    nulls += node->mNumChildren - kept;
    node->mNumChildren = kept;
    if (kept == 0) {
      delete[] node->mChildren;
      node->mChildren = nullptr;
    }
  }
  return nodes;
}

// Meshes without vertices and meshes without faces out of the scene and out
// of every node's list (indices beyond the meshes stay as they were, for the
// validation to refuse).
void dropEmptyMeshes(aiScene &scene, const std::vector<aiNode *> &nodes,
                     std::vector<ReadWarning> &warnings) {
  if (!scene.mMeshes)
    return;
  const unsigned count = scene.mNumMeshes;
  std::vector<unsigned> newIndex(count);
  unsigned kept = 0;
  for (unsigned i = 0; i < count; ++i) {
    aiMesh *mesh = scene.mMeshes[i];
    if (mesh && (!mesh->mVertices || mesh->mNumVertices == 0)) {
      warnings.push_back({"import-mesh-without-vertices",
                          meshName(*mesh, i) + " has no vertices; left out", text(mesh->mName)});
    } else if (mesh && (!mesh->mFaces || mesh->mNumFaces == 0)) {
      warnings.push_back({"import-point-cloud",
                          meshName(*mesh, i) + ": " + std::to_string(mesh->mNumVertices) +
                              " points without faces (a point cloud) left out",
                          text(mesh->mName)});
    } else {
      newIndex[i] = kept;
      scene.mMeshes[kept++] = mesh; // a null mesh stays, for the validation
      continue;
    }
    newIndex[i] = count; // left out
    delete mesh;
  }
  const std::size_t dropped = count - kept;
  if (dropped == 0)
    return;
  scene.mNumMeshes = kept;
  if (kept == 0) {
    delete[] scene.mMeshes;
    scene.mMeshes = nullptr;
  }
  for (aiNode *node : nodes) {
    if (!node->mMeshes)
      continue;
    unsigned k = 0;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
      const unsigned index = node->mMeshes[i];
      if (index >= count)
        node->mMeshes[k++] = index;
      else if (newIndex[index] < count)
        node->mMeshes[k++] = newIndex[index];
    }
    node->mNumMeshes = k;
    if (k == 0) {
      delete[] node->mMeshes;
      node->mMeshes = nullptr;
    }
  }
}

// The lights or cameras no node is named after, out of the scene's list
// while the validation runs (which wants a node for each), and back after
// it. The others keep their order, and so do the ones set aside.
template <class T> class SetAside {
public:
  SetAside(T **&items, unsigned &count, const std::unordered_set<std::string> &names)
      : items_(items), count_(count), array_(items), total_(count) {
    if (!items)
      return;
    std::vector<T *> named;
    for (unsigned i = 0; i < count; ++i) {
      T *item = items[i];
      if (!item || names.count(text(item->mName)))
        named.push_back(item);
      else
        aside_.push_back(item);
    }
    if (aside_.empty())
      return;
    for (unsigned i = 0; i < named.size(); ++i)
      items[i] = named[i];
    for (std::size_t i = 0; i < aside_.size(); ++i)
      items[named.size() + i] = aside_[i];
    count = static_cast<unsigned>(named.size());
    if (count == 0) {
      items = nullptr;
      emptied_ = true;
    }
  }
  SetAside(const SetAside &) = delete;
  SetAside &operator=(const SetAside &) = delete;
  // Refused: the importer freed the scene with what it held; the rest goes
  // here.
  ~SetAside() {
    if (restored_)
      return;
    for (T *item : aside_)
      delete item;
    if (emptied_)
      delete[] array_;
  }
  std::size_t size() const { return aside_.size(); }
  // Only while the scene lives.
  void restore() {
    items_ = array_;
    count_ = total_;
    restored_ = true;
  }

private:
  T **&items_;
  unsigned &count_;
  T **array_;
  unsigned total_;
  std::vector<T *> aside_;
  bool emptied_ = false; // the scene's list held only these
  bool restored_ = false;
};

// Meshes that no node uses once the null nodes are out: the nodes that
// held them are the ones lost. Each gets a node of its own below the root,
// named after it. Returns their names.
std::vector<std::string> adoptOrphanMeshes(aiScene &scene, const std::vector<aiNode *> &nodes) {
  std::vector<std::string> names;
  aiNode *root = scene.mRootNode;
  if (!root || !scene.mMeshes)
    return names;
  std::vector<bool> used(scene.mNumMeshes, false);
  for (const aiNode *node : nodes)
    for (unsigned i = 0; node->mMeshes && i < node->mNumMeshes; ++i)
      if (node->mMeshes[i] < used.size())
        used[node->mMeshes[i]] = true;
  std::vector<aiNode *> adopted;
  for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
    if (used[i] || !scene.mMeshes[i])
      continue;
    const std::string name = scene.mMeshes[i]->mName.length > 0 ? text(scene.mMeshes[i]->mName)
                                                                : "mesh " + std::to_string(i);
    auto *node = new aiNode(name);
    node->mParent = root;
    node->mNumMeshes = 1;
    node->mMeshes = new unsigned[1]{i};
    adopted.push_back(node);
    names.push_back("\"" + name + "\"");
  }
  if (adopted.empty())
    return names;
  auto **children = new aiNode *[root->mNumChildren + adopted.size()];
  for (unsigned i = 0; i < root->mNumChildren; ++i)
    children[i] = root->mChildren[i];
  for (std::size_t i = 0; i < adopted.size(); ++i)
    children[root->mNumChildren + i] = adopted[i];
  delete[] root->mChildren;
  root->mChildren = children;
  root->mNumChildren += static_cast<unsigned>(adopted.size());
  return names;
}

} // namespace

SceneRead readModel(Assimp::Importer &importer, const std::string &path, unsigned after) {
  SceneRead out;
  const aiScene *read = importer.ReadFile(path, 0);
  if (!read) {
    out.error = importer.GetErrorString();
    if (out.error.empty())
      out.error = "the asset library gave no reason";
    return out;
  }
  // The scene is the importer's until it is handed on; these repairs come
  // before any post-processing sees it.
  aiScene &scene = const_cast<aiScene &>(*read);
  std::size_t nulls = 0;
  const std::vector<aiNode *> nodes = collectNodes(scene.mRootNode, nulls);
  if (nulls > 0)
    out.warnings.push_back({"import-null-node",
                            std::to_string(nulls) + " null node" + (nulls == 1 ? "" : "s") +
                                " of the scene graph left out",
                            {}});
  // Empty meshes and point clouds go when something else stays: a file of
  // nothing else (a cut file often leaves only points, or nothing) is
  // refused as the library refuses it.
  const bool lightsOrCameras =
      (scene.mLights && scene.mNumLights > 0) || (scene.mCameras && scene.mNumCameras > 0);
  bool faces = false;
  for (unsigned i = 0; scene.mMeshes && i < scene.mNumMeshes && !faces; ++i)
    faces =
        scene.mMeshes[i] && scene.mMeshes[i]->mNumVertices > 0 && scene.mMeshes[i]->mNumFaces > 0;
  if (faces || lightsOrCameras)
    dropEmptyMeshes(scene, nodes, out.warnings);
  if (nulls > 0) {
    const std::vector<std::string> orphans = adoptOrphanMeshes(scene, nodes);
    std::string list;
    for (const std::string &name : orphans)
      list += (list.empty() ? "" : ", ") + name;
    if (!orphans.empty())
      out.warnings.push_back({"import-mesh-without-node",
                              std::to_string(orphans.size()) + " mesh" +
                                  (orphans.size() == 1 ? "" : "es") +
                                  " that no node uses once the null nodes are left out (" + list +
                                  "), each placed at the top level in a node of its own",
                              {}});
  }
  std::unordered_set<std::string> names;
  for (const aiNode *node : nodes)
    names.insert(text(node->mName));
  SetAside<aiLight> lights(scene.mLights, scene.mNumLights, names);
  SetAside<aiCamera> cameras(scene.mCameras, scene.mNumCameras, names);

  // A scene of lights or cameras without meshes passes.
  const bool incomplete =
      scene.mNumMeshes == 0 && lightsOrCameras && !(scene.mFlags & AI_SCENE_FLAGS_INCOMPLETE);
  if (incomplete)
    scene.mFlags |= AI_SCENE_FLAGS_INCOMPLETE;
  const aiScene *valid = importer.ApplyPostProcessing(kReadFlags);
  if (!valid) {
    out.error = importer.GetErrorString();
    return out;
  }
  if (incomplete)
    const_cast<aiScene &>(*valid).mFlags &= ~static_cast<unsigned>(AI_SCENE_FLAGS_INCOMPLETE);
  lights.restore();
  cameras.restore();
  if (after != 0 && !(valid = importer.ApplyPostProcessing(after))) {
    out.error = importer.GetErrorString();
    return out;
  }
  out.scene = valid;
  return out;
}

} // namespace assetimport

// The texture files a document's materials name, found on disk as the
// exporter finds them, and gathered beside a scene file (--collect-textures)
// so that the scene moves to another machine with them.
#pragma once

#include "memhost.h"
#include "report.h"
#include "safefile.h"

#include <string>
#include <vector>

namespace c4dhost {

// One bitmap of a material.
struct TextureUse {
  std::string material;
  memhost::MemShader *shader = nullptr;
  std::string file;  // as the document names it
  std::string found; // where it was found on disk; empty: missing
  // Why a file that is there was not taken (the safe read's reason: "is a
  // folder", "not a regular file", too large, no permission); empty when
  // found or when nothing is there.
  std::string refused;
  safefile::Identity identity; // of the file found, as opened
};

// Every bitmap shader of the document's materials (nested shaders
// included), in material order, each looked for as the exporter does: the
// path as given, else `tex/` and then the document's folder with the file's
// name. Each candidate is opened through the safe read (regular files of at
// most 2 GiB, without blocking), so that a folder, a device or a named pipe
// named as a texture is refused at once with the reason.
std::vector<TextureUse> textureUses(memhost::MemDocument &doc);

// What --collect-textures did.
struct CollectResult {
  std::string folder;               // <scene folder>/<scene name>_textures
  std::vector<ReportOutput> copied; // the copies written (collected texture)
  std::vector<std::string> missing; // files the document names that were not found or refused
  std::vector<std::pair<std::string, std::string>> refused; // of those, the refused: file, why
  std::size_t inPlace = 0; // files already in the folder, referenced without a copy
};

// Copies every texture the document uses into `<scene>_textures/` beside
// the scene file `scenePath` and points the bitmaps at the copies by a path
// relative to the scene's folder ("tree_textures/wood.png"); the Export
// then runs in that folder (chdirToScene), so that the plugin finds them
// and writes them as they are. Files of the same name from different
// folders get "-2", "-3", ... before their extension. A texture already in
// that folder is referenced without a copy. False with the reason when a
// copy could not be written.
bool collectTextures(memhost::MemDocument &doc, const std::string &scenePath, CollectResult &result,
                     std::string &reason);

// Runs `body` with the scene file's folder as the current folder, the
// earlier one restored after it. False (and `body` not run) when the folder
// cannot be entered.
bool inSceneFolder(const std::string &scenePath, const std::function<void()> &body,
                   std::string &reason);

} // namespace c4dhost

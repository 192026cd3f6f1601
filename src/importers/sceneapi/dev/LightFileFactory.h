// kel::LightFileFactory: writes a scene file (or standard output for "-")
// through the text scene writer, with the file's four framing lines.
#pragma once

#include "LightFactory.h"

#include <cstdio>
#include <memory>
#include <string>

class kelScene_api_file;

namespace kel {

class LightFileFactory : public LightFactory {
public:
  // Opens the output and makes the writer; throws std::runtime_error
  // ("could not open file: \"<path>\"") after perror("opening file").
  explicit LightFileFactory(const std::string &path);
  ~LightFileFactory() override;
  LightFileFactory(const LightFileFactory &) = delete;
  LightFileFactory &operator=(const LightFileFactory &) = delete;

  kelScene_api *createApi() override;
  void writeHeader(kelSceneapi_oo &wrapper) override;
  // Destroys the writer and closes the stream; throws std::runtime_error
  // ("could not close file") after perror("closing file") when closing failed.
  void releaseApi() override;

private:
  kelScene_api_file *writer_ = nullptr;
  std::FILE *file_ = nullptr;
  std::string path_;               // the target the user chose
  std::string tempPath_;           // the file written into, renamed over path_ on success
  std::string target_;             // path_ with symbolic links followed: the file replaced
  std::unique_ptr<char[]> buffer_; // the stream's buffer, freed after the close
};

} // namespace kel

// kel::LightFileFactory: writes a scene file (or standard output for "-")
// through the text scene writer, with the file's four framing lines.
#pragma once

#include "LightFactory.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class kelScene_api_file;

namespace kel {

// The error the factory raises on a failed open or close, with the system's
// error number behind it.
class FileError : public std::runtime_error {
public:
  FileError(const std::string &what, int error) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

private:
  int error_;
};

class LightFileFactory : public LightFactory {
public:
  // Opens the output and makes the writer; throws FileError
  // ("could not open file: \"<path>\"") after perror("opening file").
  explicit LightFileFactory(const std::string &path);
  ~LightFileFactory() override;
  LightFileFactory(const LightFileFactory &) = delete;
  LightFileFactory &operator=(const LightFileFactory &) = delete;

  kelScene_api *createApi() override;
  void writeHeader(kelSceneapi_oo &wrapper) override;
  // Destroys the writer and closes the stream; throws FileError
  // ("could not close file") after perror("closing file") when closing failed.
  void releaseApi() override;

  // Abandons an export that did not complete: destroys the writer, closes the
  // stream and removes the temporary file, so the target stays as it was (an
  // earlier file is kept, none is made). Never throws and prints nothing; a
  // later releaseApi or the destructor then has nothing left to do. Returns
  // true when nothing of the scene reached the target; false when the bytes
  // went straight to it (standard output, a device or pipe, a file written in
  // place), which then holds an incomplete scene, or when releaseApi already
  // put the scene in place.
  bool discard();
  // Whether the target was an existing file when the output was opened.
  bool hadEarlierFile() const { return hadEarlierFile_; }
  // Asked once the scene is complete on disk, just before it takes the
  // target's place: when it answers true the temporary file is removed and
  // releaseApi throws FileError with ECANCELED (printing nothing), so that a
  // cancel that came during the final flush still keeps the earlier file.
  void setCommitCheck(std::function<bool()> stop) { commitCheck_ = std::move(stop); }
  // The temporary file being written, renamed over the target on success;
  // empty when none (standard output, a file written in place, or after
  // releaseApi or discard).
  const std::string &temporaryPath() const { return tempPath_; }

private:
  kelScene_api_file *writer_ = nullptr;
  std::FILE *file_ = nullptr;
  std::string path_;               // the target the user chose
  std::string tempPath_;           // the file written into, renamed over path_ on success
  std::string target_;             // path_ with symbolic links followed: the file replaced
  std::unique_ptr<char[]> buffer_; // the stream's buffer, freed after the close
  bool hadEarlierFile_ = false;
  bool targetWritten_ = false; // scene bytes went to the target itself
  std::function<bool()> commitCheck_;
};

} // namespace kel

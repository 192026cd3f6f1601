// kel::LightFileFactory: writes a scene file (or standard output for "-")
// through the text scene writer, with the file's four framing lines.
#pragma once

#include "LightFactory.h"

#include <functional>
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
  // Where the scene is completed before it takes the target's place.
  enum class Temporary {
    // A file without a name in the target's folder where the system offers
    // one (it vanishes with the process, however that ends), else as Named.
    Unnamed,
    // A hidden file beside the target, named by temporaryPath().
    Named,
  };

  // Opens the output and makes the writer; throws FileError
  // ("could not open file: \"<path>\"", with the reason where it is not the
  // system's) after perror("opening file"). An earlier file whose folder
  // takes no temporary file is refused, so that it stays as it is.
  explicit LightFileFactory(const std::string &path, Temporary temporary = Temporary::Unnamed);
  ~LightFileFactory() override;
  LightFileFactory(const LightFileFactory &) = delete;
  LightFileFactory &operator=(const LightFileFactory &) = delete;

  kelScene_api *createApi() override;
  void writeHeader(kelSceneapi_oo &wrapper) override;
  // Destroys the writer and closes the output; a complete scene then takes
  // the target's place. Throws FileError ("could not close file")
  // after perror("closing file") when a write, the sync, the close or the
  // rename failed; the target then stays as it was.
  void releaseApi() override;

  // Abandons an export that did not complete: destroys the writer, closes the
  // output and removes the temporary file, so the target stays as it was (an
  // earlier file is kept, none is made). Never throws and prints nothing; a
  // later releaseApi or the destructor then has nothing left to do. Returns
  // true when nothing of the scene reached the target; false when the bytes
  // went straight to it (standard output, a device or pipe), which then
  // holds an incomplete scene, or when releaseApi already put the scene in
  // place.
  bool discard();
  // Whether the target was an existing file when the output was opened.
  bool hadEarlierFile() const { return hadEarlierFile_; }
  // The temporary file's path while one with a name exists, else empty. Its
  // characters stay where they are for the factory's lifetime, so that a
  // signal handler may unlink(temporaryPath().c_str()) before the process
  // ends at once.
  const std::string &temporaryPath() const { return tempPath_; }
  // Asked once the scene is complete on disk, just before it takes the
  // target's place: when it answers true the temporary file is removed and
  // releaseApi throws FileError with ECANCELED (printing nothing), so that a
  // cancel that came during the final flush still keeps the earlier file.
  void setCommitCheck(std::function<bool()> stop) { commitCheck_ = std::move(stop); }

private:
  bool createNamedTemporary(int &err);
  bool nameUnnamed(int &err);
  void closeOutput();

  kelScene_api_file *writer_ = nullptr;
  int fd_ = -1;
  std::string path_;     // the target the user chose
  std::string target_;   // path_ with symbolic links followed: the file replaced
  std::string tempPath_; // the named file written into, renamed over target_ on success
  bool unnamed_ = false; // the scene is written into a file without a name
  bool hadEarlierFile_ = false;
  bool targetWritten_ = false; // scene bytes went to the target itself
  std::function<bool()> commitCheck_;
};

} // namespace kel

// An installation tree whose live library is the scripted fake.
#pragma once

#include "fake_live.h"
#include "test_tree.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace testtree {

// Puts a copy of the fake live library at `path` and opens it, so that the
// loader, opening the same file, shares its script with the test.
class FakeLibrary {
public:
  explicit FakeLibrary(const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(FAKE_LIVE_LIBRARY, path, fs::copy_options::overwrite_existing);
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
      throw std::runtime_error(std::string("cannot open the fake live library: ") + ::dlerror());
    const auto access =
        reinterpret_cast<FakeLiveScriptAccess>(::dlsym(handle_, kFakeLiveScriptSymbol));
    if (access == nullptr)
      throw std::runtime_error("the fake live library has no script");
    script_ = access();
    script_->reset();
  }
  ~FakeLibrary() {
    kel_release_live();
    ::dlclose(handle_);
  }
  FakeLibrary(const FakeLibrary &) = delete;
  FakeLibrary &operator=(const FakeLibrary &) = delete;

  FakeLiveScript &script() { return *script_; }

private:
  void *handle_ = nullptr;
  FakeLiveScript *script_ = nullptr;
};

// Version 9 installed regularly, with its support folder and the fake library.
class FakeInstallation {
public:
  FakeInstallation()
      : folder_(tree_.install(9)), support_(tree_.support(9)),
        library_(folder_ + "keltrevasklive6.so") {}

  TempTree &tree() { return tree_; }
  const std::string &folder() const { return folder_; }
  FakeLiveScript &script() { return library_.script(); }
  // A renderer executable that starts and ends at once.
  void installExecutable() { writeFile(folder_ + "trevask", "#!/bin/sh\nexit 0\n", true); }

private:
  TempTree tree_;
  std::string folder_;
  std::string support_;
  FakeLibrary library_;
};

} // namespace testtree

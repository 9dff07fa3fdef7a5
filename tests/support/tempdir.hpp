#pragma once

#include <string>

namespace ravesk::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  /// `path()` joined with `name`.
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `data` to `path`, creating or truncating it, with mode `mode`.
void writeFile(const std::string& path, const std::string& data, unsigned mode = 0600);
/// The file's contents; fails the test when it cannot be read.
std::string readFile(const std::string& path);
/// The permission bits of `path`, or -1 when it does not exist.
int fileMode(const std::string& path);

}  // namespace ravesk::test

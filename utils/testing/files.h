// Test fixtures for files: a temporary folder removed at the end, and
// writing and reading whole files. Header-only, so that any test can use it
// without a link dependency.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace jw::testing {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "jw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to the file `name` inside the folder.
  void Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (creating its folders) with the given mode.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// A shell script at `path`: "#!/bin/sh", then `body`; executable. Answers `path`.
std::string WriteScript(const std::string& path, std::string_view body);
// The whole file, or "" when it cannot be read.
std::string ReadFileText(const std::string& path);

inline TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

inline TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

inline void TempDir::Write(std::string_view name, std::string_view content) const {
  WriteFile(*this / name, content);
}

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  return path;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace jw::testing

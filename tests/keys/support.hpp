// Helpers for the key tests: a temporary directory, running the OpenSSH and
// PuTTY tools, reading and writing files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace keys_test {

// A fresh directory under the system temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (no shell) with a time limit in seconds; SSH_AUTH_SOCK is
// removed from its environment and standard input is the named file
// (/dev/null by default).
RunResult run(const std::vector<std::string>& argv, int timeout_seconds = 30,
              const std::string& stdin_path = "/dev/null");

// Whether an executable file exists at the path.
bool have_tool(const std::string& path);

std::string read_file(const std::string& path);
// Writes the file with permission bits 0600.
void write_file(const std::string& path, const std::string& text);

// The first line without its line end.
std::string first_line(const std::string& text);

}  // namespace keys_test

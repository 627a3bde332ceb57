// A file of the test's own in the temporary directory.
#ifndef PADDLEBALL_TESTS_SUPPORT_TEMP_PATH_H_
#define PADDLEBALL_TESTS_SUPPORT_TEMP_PATH_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace paddleball::testing_support {

// The path of a new empty file in the temporary directory, named `stem`
// and six characters that no other file there has; empty when none could
// be made. Not the process id: the tests that run each in a PID namespace
// of its own all have the same few, and share the temporary directory.
inline std::string UniqueTempPath(const std::string& stem) {
  std::string path = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return {};
  close(fd);
  return path;
}

}  // namespace paddleball::testing_support

#endif  // PADDLEBALL_TESTS_SUPPORT_TEMP_PATH_H_

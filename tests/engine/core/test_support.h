// Helpers shared by the engine core tests: made-up engine settings, a captured engine log and a
// scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "brel.h"

namespace brel_test {

// Made-up values of the right lengths; never used outside the tests.
inline constexpr const char* kSalt =
    "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdI";
inline constexpr const char* kKeyText = "made-up-key-derivation-text-for-unit-tests-00001";
inline constexpr const char* kIvText = "made-up-iv-text!";
inline constexpr const char* kDefaultKey = "TestDefaultKey1";
inline constexpr const char* kDefaultIv = "TestDefaultIv1";

// Installs the made-up settings for the lifetime of the object.
class ScopedSecrets {
 public:
  ScopedSecrets() {
    BrelSecrets secrets{kSalt, kKeyText, kIvText, kDefaultKey, kDefaultIv};
    EXPECT_EQ(brel_setSecrets(&secrets), SALK_SUCCESS);
  }
  ~ScopedSecrets() { brel_clearSecrets(); }
  ScopedSecrets(const ScopedSecrets&) = delete;
  ScopedSecrets& operator=(const ScopedSecrets&) = delete;
};

// Sends the engine log to a temporary file at the given level; restores stderr and level 0.
class LogCapture {
 public:
  explicit LogCapture(int level) : file_(std::tmpfile()) {
    brel_setLogFile(file_);
    brel_setLogLevel(level);
  }
  ~LogCapture() {
    brel_setLogLevel(0);
    brel_setLogFile(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far (the engine flushes after each line).
  std::string Text() const {
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  FILE* file_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brel-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brel_test

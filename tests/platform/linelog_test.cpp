// The line log under rotation: writers on two threads while the file is
// renamed away and reopened again and again.
#include "platform/linelog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerWriter = 3000;
constexpr int kRotations = 30;

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LineLog, ReopenWhileTwoThreadsWriteSplitsAndLosesNoLine) {
  const fs::path dir = fs::temp_directory_path() / ("linelog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "events.log";
  platform::LineLog log;
  ASSERT_EQ(log.open(path.string()), 0);

  auto writer = [&log](char name) {
    for (int i = 0; i < kLinesPerWriter; ++i) {
      char line[64];
      const int length =
          std::snprintf(line, sizeof line, "writer %c line %05d of the run\n", name, i);
      std::fwrite(line, 1, static_cast<std::size_t>(length), log.stream());
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  for (int r = 0; r < kRotations; ++r) {
    fs::rename(path, dir / ("events.log." + std::to_string(r)));
    ASSERT_EQ(log.reopen(), 0);
  }
  a.join();
  b.join();
  log.close();

  const std::regex whole("writer [ab] line [0-9]{5} of the run");
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = readAll(entry.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends in a cut line";
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line); ++lines) {
      EXPECT_TRUE(std::regex_match(line, whole))
          << "a split line in " << entry.path() << ": " << line;
    }
  }
  EXPECT_EQ(lines, 2 * kLinesPerWriter) << "lines were lost or doubled";
  fs::remove_all(dir);
}

TEST(LineLog, ReopenOfAPathThatCannotBeOpenedKeepsTheOldFile) {
  const fs::path dir = fs::temp_directory_path() / ("linelog-keep-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  platform::LineLog log;
  ASSERT_EQ(log.open((dir / "sub" / "events.log").string()), 0);
  fs::rename(dir / "sub", dir / "moved");
  EXPECT_EQ(log.reopen(), ENOENT);
  std::fputs("still written\n", log.stream());
  log.close();
  EXPECT_EQ(readAll(dir / "moved" / "events.log"), "still written\n");
  fs::remove_all(dir);
}

}  // namespace

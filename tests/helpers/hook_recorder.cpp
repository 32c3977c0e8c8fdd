// A hook program for the tests: writes what it was given, as seen from
// inside, to hook-<pid>.rec in its working folder (the monitor's), and ends.
// One line each: "env NAME=value" per variable, the Cap and Sig lines of
// /proc/self/status, "fd N TARGET" per open descriptor and "group-leader
// yes|no". Written to a temporary name first, so that a reader sees whole
// records only.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string openDescriptors() {
  std::ostringstream out;
  DIR* const folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "fd ?\n";
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || std::stoi(entry->d_name) == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    out << "fd " << entry->d_name << ' ' << (length > 0 ? target : "?") << '\n';
  }
  closedir(folder);
  return out.str();
}

std::string statusLines() {
  std::ifstream status("/proc/self/status");
  std::ostringstream out;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cap", 0) == 0 || line.rfind("Sig", 0) == 0) out << line << '\n';
  }
  return out.str();
}

}  // namespace

int main() {
  std::ostringstream record;
  for (char** entry = environ; *entry != nullptr; ++entry) record << "env " << *entry << '\n';
  record << statusLines() << openDescriptors();
  record << "group-leader " << (getpgrp() == getpid() ? "yes" : "no") << '\n';
  const std::string name = "hook-" + std::to_string(getpid()) + ".rec";
  {
    std::ofstream out(name + ".part");
    out << record.str();
    if (!out.flush()) return 1;
  }
  return std::rename((name + ".part").c_str(), name.c_str()) == 0 ? 0 : 1;
}

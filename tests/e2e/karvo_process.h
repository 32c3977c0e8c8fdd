// Runs the real karvo binary from a temporary folder of its own and collects
// what it prints, with every wait bounded.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  int exitCode = -1;  // -1: did not end in time (then killed)
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::string workDir;
  std::string path;   // PATH for the child; empty keeps ours
  std::string input;  // written to stdin, which is then closed
  int timeoutMs = 15000;
  int uid = -1;  // when not -1 (and we are root): run as this user, without privileges
};

Outcome runProcess(const Launch& launch);

// The karvo under test: $KARVO_BINARY when set (the optimised build that
// users run), else the one built beside this suite.
std::string karvoBinary();

// True when this process may open a raw ICMP socket (root or CAP_NET_RAW).
bool rawSocketsPermitted();

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> lines(const std::string& text);

}  // namespace e2e

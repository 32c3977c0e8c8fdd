// Runs the real karvo binary from a temporary folder of its own and collects
// what it prints, with every wait bounded.
#pragma once

#include <sys/types.h>

#include <functional>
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
bool contains(const std::string& path, const std::string& needle);

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A log that is a FIFO: fills it to its last byte through a writer of its
// own, so that the next write of any size blocks (false when the FIFO has
// no reader); and reads what it holds now from a non-blocking reader.
bool fillFifo(const std::string& fifo);
std::string drainFifo(int reader);

// True when a thread of pid is inside the system call `call`, as /proc shows.
bool someThreadIn(pid_t pid, long call);

inline constexpr int kLimitMs = 15000;

// Polls every 20 ms until done() or limitMs passes; the last done().
bool eventually(const std::function<bool()>& done, int limitMs = kLimitMs);

// karvo (or a wrapper that execs it) running in `dir`, stdout and stderr in
// dir/karvo.out and dir/karvo.err unless stdout is given.
class Running {
 public:
  struct Start {
    std::vector<std::string> argv;
    std::string dir;
    bool stdinPipe = false;  // else /dev/null
    bool ownGroup = false;   // a process group of its own, as systemd gives
    int stdoutFd = -1;
  };

  explicit Running(const Start& start);
  ~Running();  // kills and reaps it when it still runs
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return readFile(dir_ + "/karvo.err"); }
  void pressEnter() const;
  void signal(int number) const;
  bool alive();

  // The exit code (128 + the signal that ended it), or -1 when it did not
  // end within limitMs.
  int exitCode(int limitMs = kLimitMs);

 private:
  std::string dir_;
  bool group_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ended_ = false;
  int code_ = -1;
};

}  // namespace e2e

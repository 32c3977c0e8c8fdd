// A simulated network and clock behind the workers' seam, and a log file the
// test can read back. Installed for the life of the object. Time passes only
// in sleeps and sends; datagrams in flight reach the socket at their times.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/workerio.h"

namespace fakes {

struct Datagram {
  std::vector<unsigned char> bytes;
  ULONG from;  // network byte order
};

class FakeWorkerIo : public platform::WorkerIo {
 public:
  FakeWorkerIo() { previous_ = platform::installWorkerIo(this); }
  ~FakeWorkerIo() override { platform::installWorkerIo(previous_); }
  FakeWorkerIo(const FakeWorkerIo&) = delete;
  FakeWorkerIo& operator=(const FakeWorkerIo&) = delete;

  std::uint64_t monotonicNs() override { return nowMs * 1000000u; }
  std::time_t calendarTime() override { return wallBase + static_cast<std::time_t>(nowMs / 1000); }
  // Datagrams that reached the socket while the sender sent are read first,
  // as the receiver would once the sender's step let go of the host; then
  // each datagram in flight is read at its time.
  void sleep(ULONG ms, HEV) override {
    sleeps.push_back(ms);
    const std::uint64_t end = nowMs + ms;
    receiveArrived();
    while (!inFlight.empty() && inFlight.begin()->first < end) {
      nowMs = std::max(nowMs, inFlight.begin()->first);
      inbound.push_back(inFlight.begin()->second);
      inFlight.erase(inFlight.begin());
      receiveArrived();
    }
    nowMs = end;
    if (onSleep) onSleep();
  }
  int sendto(int, const void* buffer, int length, const os2::sockaddr_in* to) override {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    sent.push_back({std::vector<unsigned char>(bytes, bytes + length), to->sin_addr});
    sentAtMs.push_back(nowMs);
    nowMs += msPerSend;
    if (onSend) onSend();
    // What arrives by the end of the send waits in the socket.
    while (!inFlight.empty() && inFlight.begin()->first <= nowMs) {
      inbound.push_back(inFlight.begin()->second);
      inFlight.erase(inFlight.begin());
    }
    const auto result = sendResults.find(to->sin_addr);
    if (result == sendResults.end()) return length;
    if (result->second < 0) lastError_ = -result->second;
    return result->second < 0 ? -1 : result->second;
  }
  int select(int, os2::fd_set*) override {
    if (selectError != 0) {
      lastError_ = selectError;
      return -1;
    }
    if (inbound.empty()) {
      lastError_ = os2::SOCEINTR;  // as when quit cancels the wait
      return -1;
    }
    return 1;
  }
  int recvfrom(int, void* buffer, int length, os2::sockaddr_in* from) override {
    if (recvError != 0) {
      lastError_ = recvError;
      return -1;
    }
    Datagram next = inbound.front();
    inbound.pop_front();
    if (onReceive) onReceive();
    const int size = std::min(length, static_cast<int>(next.bytes.size()));
    std::copy_n(next.bytes.begin(), size, static_cast<unsigned char*>(buffer));
    from->sin_addr = next.from;
    return size;
  }
  int sockErrno() override { return lastError_; }
  void psockErrno(const char* prefix) override { consoleLines.push_back(prefix); }

  std::uint64_t nowMs = 0;
  std::time_t wallBase = 1046768400;  // Tue Mar  4 09:00:00 2003 UTC
  std::uint64_t msPerSend = 0;
  std::map<ULONG, int> sendResults;  // by address: bytes sent, or -socket error
  int selectError = 0;               // when not 0, every select fails with it
  int recvError = 0;                 // when not 0, every recvfrom fails with it
  std::vector<Datagram> sent;
  std::vector<std::uint64_t> sentAtMs;  // the clock when each send began
  std::vector<ULONG> sleeps;
  std::deque<Datagram> inbound;                     // in the socket, unread
  std::multimap<std::uint64_t, Datagram> inFlight;  // reaching the socket at their times
  std::function<void()> receive;                    // reads what is in the socket
  std::vector<std::string> consoleLines;            // the prefixes of failed socket calls
  std::function<void()> onSleep;
  std::function<void()> onSend;  // runs inside sendto, before it returns
  std::function<void()> onReceive;

 private:
  void receiveArrived() {
    if (receive && !inbound.empty()) receive();
  }

  platform::WorkerIo* previous_;
  int lastError_ = 0;
};

// An unbuffered temporary file, as the monitor's log is.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()) { std::setbuf(file_, nullptr); }
  ~LogFile() { std::fclose(file_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::FILE* get() const { return file_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::rewind(file_);
    char line[256];
    while (std::fgets(line, sizeof line, file_) != nullptr) result.emplace_back(line);
    std::fseek(file_, 0, SEEK_END);
    return result;
  }

 private:
  std::FILE* file_;
};

// Runs a test in the time zone `zone` (a TZ value) and puts the zone back
// afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* current = std::getenv("TZ")) saved_ = current;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::string saved_;
};

// Runs a test in UTC.
class UtcZone : public TimeZone {
 public:
  UtcZone() : TimeZone("UTC") {}
};

}  // namespace fakes

// A private network for the monitor's end-to-end tests: the calling process
// moves into a network namespace of its own (inside a user namespace when it
// is not root), brings its loopback up and applies nftables rules there.
// Traffic never leaves that namespace, which ends with the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "platform/os2types.h"

namespace e2e {

// Why the private network cannot be had here ("" when it can): no nft
// binary, or no right to make a network namespace.
std::string privateNetworkUnavailable();

// A test whose karvo runs in a private network it makes: skipped, with the
// reason, where none can be had. Its folder holds a copy of karvo.
class PrivateNetworkTest : public testing::Test {
 protected:
  void SetUp() override;
  void hostList(const std::string& content) const;

  TempDir folder_;
};

// Moves the calling process into a new network namespace with loopback up.
// False (with the reason on stderr) when that fails.
bool enterPrivateNetwork();

// Runs `nft -f` on the given rules text; true on success.
bool applyNftRules(const std::string& rules);

// The monitor tests' table: an input and an output chain, empty.
extern const char* const kNftTables;
// A rule that drops the echo requests to address on their way in (the
// address falls silent), or on their way out (sends to it fail with EPERM).
std::string silenceRule(const char* address);
std::string failSendsRule(const char* address);

// The real karvo binary, started in dir with stdin on a pipe and its
// output in dir/karvo.out and dir/karvo.err.
class MonitorProcess {
 public:
  MonitorProcess(const std::string& dir, const std::vector<std::string>& args);
  ~MonitorProcess();  // kills and reaps a monitor still running
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The ICMP identifier of the k-th host of the list (from 1).
  USHORT hostId(int k) const;
  // Presses Enter; then waits up to limitMs for the end. Returns the exit code
  // (-1 when it did not end in time) and stores the time from Enter to exit.
  int pressEnterAndWait(int limitMs, std::chrono::milliseconds& tookMs);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Presses Enter, waits up to limitMs for the end and leaves the exit code
// and the time Enter took in dir/result. Always 0: a scenario's result.
int finishRun(const std::string& dir, MonitorProcess& monitor, int limitMs);

// Polls dir/karvo.log every 20 ms until `needle` occurs `times` times or
// limitMs passes; true when it did.
bool waitForLog(const std::string& dir, const std::string& needle, int times, int limitMs);

// Sends one 12-byte ICMP message of `type` carrying `id` and `seq` at the
// echo's places, from `source` to `destination` (dotted addresses inside the
// namespace), with its checksum right unless damageChecksum.
bool sendIcmp(const char* source, const char* destination, BYTE type, USHORT id, USHORT seq = 0,
              bool damageChecksum = false);

}  // namespace e2e

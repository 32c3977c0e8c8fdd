// Hosts of the list whose names did not resolve at start. In service mode
// they are looked up again every kLateLookupSeconds (the service may start
// before the network), on a thread of their own so that the main thread
// stays free to answer signals. One that resolves joins the host table
// with the next free identifier, and the console hears of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hostlist.h"
#include "platform/errand.h"

class LateHosts {
 public:
  struct Joining {
    std::string listPath;  // named with the line in the console lines
    USHORT identBase = 0;
    ULONG cycles = 1;
    Resolver resolve = resolveHost;
    std::chrono::milliseconds period{kLateLookupSeconds * 1000};
  };

  explicit LateHosts(HostDescList& table) : table_(table) {}
  LateHosts(const LateHosts&) = delete;
  LateHosts& operator=(const LateHosts&) = delete;

  // Takes the hosts to look up; their first round is due one period on.
  void await(std::vector<UnresolvedHost> hosts, Joining joining);

  bool empty() const { return hosts_.empty(); }

  // Readable once a round of lookups has ended; -1 while none runs.
  int readyDescriptor() const { return round_.readyDescriptor(); }

  // Milliseconds until the next round is due; -1 when no round waits.
  int msUntilDue() const;

  // Starts a round at once, when hosts wait and no round runs.
  void lookUpNow();

  // After a wake for readyDescriptor or msUntilDue: takes in the round
  // that ended, or starts the one that is due.
  void serve();

  struct Round;  // the texts looked up and their results, owned by the lookups too

 private:
  void startRound();
  void takeIn(const Round& round);

  HostDescList& table_;
  Joining joining_;
  std::vector<UnresolvedHost> hosts_;
  std::chrono::steady_clock::time_point due_{};
  std::shared_ptr<Round> current_;
  platform::Errand round_;  // last: a round still running is let go first
};

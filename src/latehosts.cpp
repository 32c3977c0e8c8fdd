/*
 * Looks up again, in rounds, the hosts whose names did not resolve, and puts those that do into
 * the host table. A wait uses msUntilDue, and serve then either takes in a finished round or
 * starts a due one. The lookup thread works on a Round of its own, so hosts_, due_ and the table
 * are touched only by the caller's thread.
 */
#include "latehosts.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "hosttext.h"

// results[i] answers texts[i], and resolve is a copy too, so the lookups read nothing of LateHosts
// itself.
struct LateHosts::Round {
  std::vector<std::string> texts;
  std::vector<Resolution> results;
  Resolver resolve = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void LateHosts::await(std::vector<UnresolvedHost> hosts, Joining joining) {
  hosts_ = std::move(hosts);
  joining_ = std::move(joining);
  due_ = Clock::now() + joining_.period;
}

// A due time already past gives 0, not a negative number that would read as "no round waits". The
// upper bound of 2^30 keeps the value within an int.
int LateHosts::msUntilDue() const {
  if (hosts_.empty() || round_.running()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

void LateHosts::lookUpNow() {
  if (!hosts_.empty() && !round_.running()) startRound();
}

void LateHosts::serve() {
  if (round_.collect()) {
    takeIn(*current_);
    current_.reset();
    // The period counts from the end of a round, so slow lookups do not make the next round due at
    // once.
    due_ = Clock::now() + joining_.period;
  } else if (msUntilDue() == 0) {
    startRound();
  }
}

void LateHosts::startRound() {
  auto round = std::make_shared<Round>();
  round->resolve = joining_.resolve;
  for (const UnresolvedHost& host : hosts_) round->texts.push_back(host.hostText);
  round->results.resize(round->texts.size());
  // The lookups hold the round themselves: a stop may let them go unfinished.
  if (round_.start([round] {
        for (std::size_t i = 0; i < round->texts.size(); ++i) {
          round->results[i] = round->resolve(round->texts[i].c_str());
        }
      }) != 0) {
    // Without a new due time msUntilDue would stay at 0 and the caller would retry without pause.
    due_ = Clock::now() + joining_.period;  // no thread now; perhaps next time
    return;
  }
  current_ = std::move(round);
}

// Matches results to hosts by index, so hosts_ must be as it was when startRound copied the texts.
// Hosts not put into still are dropped: those that joined, those found when the table is full, and
// those whose text was not looked up at all.
void LateHosts::takeIn(const Round& round) {
  std::vector<UnresolvedHost> still;
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    const UnresolvedHost& host = hosts_[i];
    const Resolution& found = round.results[i];
    const std::string shown = shownText(host.name.c_str());
    if (!found.resolved()) {
      if (found.lookedUp) {
        still.push_back(host);
      } else {
        std::fprintf(stderr, "karvo: %s line %lu (%s): %s; no longer looked up\n",
                     joining_.listPath.c_str(), host.line, shown.c_str(), found.failure);
      }
      continue;
    }
    if (table_.count() >= table_.capacity()) {
      std::fprintf(stderr, "karvo: host table full (%lu hosts): %s line %lu (%s) is not watched\n",
                   static_cast<unsigned long>(table_.capacity()), joining_.listPath.c_str(),
                   host.line, shown.c_str());
      continue;
    }
    // With identBase 0x1200 and three hosts in the table, the newcomer gets 0x1204.
    const auto ident = static_cast<USHORT>(joining_.identBase + table_.count() + 1);
    // Lives until the process ends, as every record: the workers may still
    // read it while the process goes down.
    HostDesc* const record = newHost(host.name.c_str(), ident, found, joining_.cycles);
    if (record == nullptr || !table_.append(record)) {
      delete record;
      // Not appended, so the table holds no pointer to the record; the host waits for another
      // round.
      still.push_back(host);
      continue;
    }
    std::fprintf(stderr, "karvo: now watching %s (%s line %lu)\n", shown.c_str(),
                 joining_.listPath.c_str(), host.line);
  }
  hosts_ = std::move(still);
}

// The notifier's round: reap, end the overstaying, start the queued; and the
// last rounds at the stop.
#include "notifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/console.h"

namespace {

// One line on stderr, in one write. The formats are this file's own.
template <class... Args>
void say(const char* format, Args... args) {
  char line[512];
  const int length = std::snprintf(line, sizeof line - 1, format, args...);
  if (length < 0) return;
  std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 2);
  line[size++] = '\n';
  platform::writeToErrorStream(line, size);
}

// Without a descriptor for a program (a kernel before pidfds) its end is
// looked for this often.
constexpr int kReapPollMs = 100;
// At the stop, after the kill, how long the programs get to be gone.
constexpr int kReapAfterKillMs = 1000;
// Rounds of the stop's loop; each waits for something, so the time limit
// ends it long before.
constexpr int kMostStopRounds = 100000;

int millisecondsUntil(Notifier::Clock::time_point then, Notifier::Clock::time_point now) {
  if (then <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace

Notifier::Notifier(std::string program, const std::string& logPath, const char* path,
                   NotifierLimits limits)
    : program_(std::move(program)),
      limits_(limits),
      environment_(path, logPath),
      events_(limits.queued) {}

Notifier::~Notifier() { finish(); }

int Notifier::runningCount() const {
  int count = 0;
  for (const Slot& slot : slots_) count += slot.program.running() ? 1 : 0;
  return count;
}

platform::AlsoWatch Notifier::watch() {
  int count = 0;
  bool pollForEnds = false;
  watched_[static_cast<std::size_t>(count++)] = events_.descriptor();
  for (const Slot& slot : slots_) {
    if (!slot.program.running()) continue;
    watched_[static_cast<std::size_t>(count++)] = slot.program.descriptor();
    pollForEnds = pollForEnds || slot.program.descriptor() < 0;
  }
  const Clock::time_point limit = nextLimit();
  int timeoutMs = limit == Clock::time_point::max() ? -1 : millisecondsUntil(limit, Clock::now());
  if (pollForEnds && (timeoutMs < 0 || timeoutMs > kReapPollMs)) timeoutMs = kReapPollMs;
  return platform::AlsoWatch{watched_.data(), count, timeoutMs};
}

Notifier::Clock::time_point Notifier::nextLimit() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Slot& slot : slots_) {
    if (!slot.program.running() || slot.phase == Slot::Phase::killed) continue;
    Clock::time_point limit = slot.startedAt + limits_.runFor;
    if (slot.phase == Slot::Phase::terminated) limit += limits_.termGrace;
    if (limit < next) next = limit;
  }
  return next;
}

void Notifier::serve() {
  reapEnded();
  const Clock::time_point now = Clock::now();
  endOverstaying(now);
  startQueued(now);
  sayDrops();
}

void Notifier::reapEnded() {
  for (Slot& slot : slots_) {
    if (!slot.program.running() || !slot.program.reap()) continue;
    // A program we ended was named when we ended it.
    if (slot.phase != Slot::Phase::running) continue;
    const int code = slot.program.exitCode();
    if (code > 128) {
      say("karvo: hook %s for a %s event was ended by signal %d", program_.c_str(),
          kindName(slot.kind), code - 128);
    } else if (code != 0) {
      say("karvo: hook %s for a %s event exited with status %d", program_.c_str(),
          kindName(slot.kind), code);
    }
  }
}

void Notifier::endOverstaying(Clock::time_point now) {
  for (Slot& slot : slots_) {
    if (!slot.program.running()) continue;
    const Clock::time_point termAt = slot.startedAt + limits_.runFor;
    if (slot.phase == Slot::Phase::running && now >= termAt) {
      say("karvo: hook %s for a %s event still runs after %g s: ending it", program_.c_str(),
          kindName(slot.kind), static_cast<double>(limits_.runFor.count()) / 1000);
      slot.program.terminate();
      slot.phase = Slot::Phase::terminated;
    }
    if (slot.phase == Slot::Phase::terminated && now >= termAt + limits_.termGrace) {
      slot.program.kill();
      slot.phase = Slot::Phase::killed;
    }
  }
}

void Notifier::startQueued(Clock::time_point now) {
  // Taken back before the queue is read: a post after the last take rings
  // again and is not missed.
  events_.answer();
  for (Slot& slot : slots_) {
    if (runningCount() >= limits_.running) return;
    if (slot.program.running()) continue;
    // A start that fails leaves the slot free for the next event.
    HookEvent event;
    while (!slot.program.running() && events_.take(event)) start(slot, event, now);
  }
}

void Notifier::start(Slot& slot, const HookEvent& event, Clock::time_point now) {
  const int error = slot.program.start(program_.c_str(), environment_.build(event));
  if (error != 0) {
    // A program that cannot run fails alike for every event: said once.
    if (error != lastStartError_) {
      say("karvo: can't run hook %s: %s", program_.c_str(), std::strerror(error));
    }
    lastStartError_ = error;
    return;
  }
  lastStartError_ = 0;
  slot.kind = event.kind;
  slot.startedAt = now;
  slot.phase = Slot::Phase::running;
}

void Notifier::sayDrops() {
  if (dropsSaid_ || events_.dropped() == 0) return;
  dropsSaid_ = true;
  say("karvo: hook %s falls behind: events dropped (the count follows at the stop)",
      program_.c_str());
}

void Notifier::finish() {
  if (finished_) return;
  finished_ = true;
  const Clock::time_point deadline = Clock::now() + limits_.stopGrace;
  for (int round = 0; round < kMostStopRounds; ++round) {
    serve();
    // startQueued leaves no slot free while an event is queued.
    if (runningCount() == 0) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    platform::AlsoWatch also = watch();
    const int leftMs = millisecondsUntil(deadline, now);
    if (also.timeoutMs < 0 || also.timeoutMs > leftMs) also.timeoutMs = leftMs;
    platform::waitForReadable(also.descriptors, also.count, also.timeoutMs);
  }
  for (Slot& slot : slots_) {
    if (!slot.program.running()) continue;
    say("karvo: hook %s for a %s event still runs at the stop: killing it", program_.c_str(),
        kindName(slot.kind));
    slot.program.kill();
  }
  const Clock::time_point reapBy = Clock::now() + std::chrono::milliseconds(kReapAfterKillMs);
  for (Slot& slot : slots_) {
    if (slot.program.running()) slot.program.killAndReap(millisecondsUntil(reapBy, Clock::now()));
  }
  HookEvent left;
  while (events_.take(left)) ++notRun_;
  if (const std::uint64_t dropped = events_.dropped() + notRun_; dropped != 0) {
    say("karvo: %llu hook events dropped", static_cast<unsigned long long>(dropped));
  }
}

// The notifier: runs the hook program once for every event the workers
// post, on the thread that waits for the stop (the main thread), so no
// thread of its own exists. It starts programs without waiting for them,
// at most a few at once, ends those that overstay, reaps every one, and
// at the stop gives those still running a last moment before it ends them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "eventqueue.h"
#include "hookevent.h"
#include "platform/programs.h"
#include "platform/stopsignals.h"

struct NotifierLimits {
  static constexpr int kMostRunning = 4;

  std::size_t queued = 256;                   // events waiting for a program: a full sweep's worth
  int running = kMostRunning;                 // programs at once, at most kMostRunning
  std::chrono::milliseconds runFor{30000};    // then the program gets SIGTERM,
  std::chrono::milliseconds termGrace{5000};  // and this later SIGKILL
  std::chrono::milliseconds stopGrace{5000};  // at the stop, for all of them together
};

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  // program: the path checked at start; logPath: what KARVO_LOG says; path:
  // the PATH programs get (null: none).
  Notifier(std::string program, const std::string& logPath, const char* path,
           NotifierLimits limits = {});
  // Ends programs still running (as finish does), so none outlives it.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // 0, or the errno of the failure.
  int open() { return events_.open(); }

  // Where the workers post; lives as long as the notifier.
  EventQueue& events() { return events_; }

  // What the waiting thread must watch for the notifier: readable
  // descriptors and the time until its next limit. Valid until the next
  // call.
  platform::AlsoWatch watch();

  // Reaps the programs that ended, ends those past their limit, starts the
  // next queued events while there is room, and says on stderr what went
  // wrong. Never waits. Call it when watch() woke the thread.
  void serve();

  // At the stop: goes on serving until every queued event has run and
  // every program has ended, for at most stopGrace; then kills what still
  // runs. Queued events that never ran count as dropped; the count, when
  // not 0, is said on stderr. Call it once, after the last post.
  void finish();

 private:
  struct Slot {
    enum class Phase { running, terminated, killed };  // the last two: for overstaying
    platform::ChildProgram program;
    HookEvent::Kind kind = HookEvent::Kind::start;
    Clock::time_point startedAt{};
    Phase phase = Phase::running;
  };

  void reapEnded();
  void endOverstaying(Clock::time_point now);
  void startQueued(Clock::time_point now);
  void start(Slot& slot, const HookEvent& event, Clock::time_point now);
  void sayDrops();
  Clock::time_point nextLimit() const;
  int runningCount() const;

  const std::string program_;
  const NotifierLimits limits_;
  HookEnvironment environment_;
  EventQueue events_;
  std::array<Slot, NotifierLimits::kMostRunning> slots_;
  std::array<int, NotifierLimits::kMostRunning + 1> watched_{};
  bool dropsSaid_ = false;
  int lastStartError_ = 0;    // said once until a start succeeds again
  std::uint64_t notRun_ = 0;  // events still queued when the stop ended
  bool finished_ = false;
};

#include "karvo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "arguments.h"
#include "eventlog.h"
#include "metricspage.h"
#include "nlos2bas/exception.h"
#include "nlos2bas/report.h"
#include "notifier.h"
#include "openfailure.h"
#include "paths.h"
#include "pinger.h"
#include "platform/dosprocess.h"
#include "platform/errand.h"
#include "platform/fileaccess.h"
#include "platform/programs.h"
#include "platform/rawsocket.h"
#include "platform/sockets.h"
#include "reportsites.h"

namespace {

constexpr int kIcmpFallback = 1;  // the protocol number when "icmp" is unknown
constexpr int kIcmp6Protocol = 58;
constexpr int kSocketErrnoBase = 10000;
// Queue room per watched host: its reply and, on a local address, the echo
// request the raw socket sees as well, each with the kernel's overhead.
constexpr int kReceiveRoomPerHost = 4096;

int icmpProtocol() {
  const os2::protoent* entry = os2::getprotobyname("icmp");
  return entry != nullptr ? entry->p_proto : kIcmpFallback;
}

// How long the stop line may wait for a log that takes nothing (a FIFO
// whose reader stopped reading) before the stop goes on without it.
constexpr int kStopLineLimitMs = 1000;

STATUS privilegeDropFailure() {
  const int error = errno;
  std::perror("Can't drop privileges");
  return static_cast<STATUS>(error);
}

ULONG processId() {
  PPIB pib = nullptr;
  DosGetInfoBlocks(nullptr, &pib);
  return pib != nullptr ? pib->pib_ulpid : 0;
}

}  // namespace

USHORT identBaseFor(ULONG processId) { return static_cast<USHORT>(processId << 8); }

Karvo::Karvo(RunSettings runSettings) : settings_(std::move(runSettings)), lateHosts_(hostList_) {}

namespace {

// False when the worker would not end; it is then left as it is.
template <class Worker>
bool endWorker(Worker*& worker) {
  if (worker == nullptr) return true;
  if (worker->kill() != 0 && worker->isRunning() != 0) return false;
  delete worker;
  worker = nullptr;
  return true;
}

}  // namespace

Karvo::~Karvo() {
  const bool senderEnded = endWorker(sender_);
  const bool receiverEnded = endWorker(receiver_);
  // A worker that could not be ended still reads the host table, which goes
  // with this object: the process ends here, before it does.
  if (!senderEnded || !receiverEnded) endLeavingWorkerRunning(EXIT_FAILURE);
}

bool Karvo::workerLeftRunning() const { return sender_ != nullptr || receiver_ != nullptr; }

void endLeavingWorkerRunning(int exitCode) {
  std::fflush(stdout);
  // No destructor and no exit handler runs: they would take down the log,
  // the host table and the library state under the live worker.
  std::_Exit(exitCode);
}

STATUS Karvo::init(char* programPath, ULONG interval, ULONG timeout) {
  const std::string directory = programDirectory(programPath);
  const USHORT identBase = identBaseFor(processId());
  const ULONG cycles = cyclesFor(interval, timeout);
  const int protocol = icmpProtocol();

  if (os2::sock_init() != 0) {
    os2::psock_errno("sock_init");
    return static_cast<STATUS>(os2::sock_errno());
  }
  if (const STATUS status = openSockets(programPath, protocol); status != 0) return status;
  // Opened while a privileged port may still be taken, and before anything
  // is logged: a port in use ends the start here.
  if (const STATUS status = openMetricsEndpoint(); status != 0) return status;
  // Only a hook makes karvo run programs, so only then is there something
  // to lock, and only then may its failure stop the start. It needs the
  // capabilities that the next step gives up.
  if (!settings_.hookPath.empty() && platform::forbidCapabilityRegain() != 0) {
    const int error = errno;
    std::perror("Can't keep hook programs from gaining capabilities");
    return static_cast<STATUS>(error);
  }
  // The raw socket was the one thing that needed network privileges. Run
  // as root (sudo in a user's folder), karvo opens its files as the owner
  // of their folder, which takes root's rights until they are open.
  if (platform::keepFileAccessOnly() != 0) return privilegeDropFailure();
  // Whoever may put files beside ours must not borrow root's rights
  // through them.
  guarded_ = platform::fileAccessBeyondUser();

  const bool ownHostList = settings_.hostListPath.empty();
  const std::string hostListPath = ownHostList ? directory + "karvo.ini" : settings_.hostListPath;
  std::FILE* const hostFile = platform::openTextInput(hostListPath, guarded_);
  if (hostFile == nullptr) {
    const int error = errno;
    sayCannotOpen(ownHostList ? "Can't open KARVO.INI" : "Can't open " + hostListPath, hostListPath,
                  guarded_, error);
    return static_cast<STATUS>(error);
  }
  const bool ownLog = settings_.logPath.empty();
  logPath_ = ownLog ? directory + "karvo.log" : settings_.logPath;
  if (const int error = eventLog_.open(logPath_, guarded_); error != 0) {
    sayCannotOpen(ownLog ? "Can't open KARVO.LOG" : "Can't open " + logPath_, logPath_, guarded_,
                  error);
    std::fclose(hostFile);
    return static_cast<STATUS>(error);
  }
  if (platform::dropPrivileges() != 0) {
    const STATUS status = privilegeDropFailure();
    std::fclose(hostFile);
    return status;
  }
  // main holds the signals from its first line; from here they are read.
  // Before any thread exists all the same, so that each inherits the held set.
  if (stopSignals_.hold() != 0) {
    const int error = errno;
    std::perror("Can't hold the stop signals");
    std::fclose(hostFile);
    return static_cast<STATUS>(error);
  }
  if (!settings_.hookPath.empty()) {
    notifier_ = std::make_unique<Notifier>(settings_.hookPath, logPath_, std::getenv("PATH"));
    if (const int error = notifier_->open(); error != 0) {
      errno = error;
      std::perror("Can't prepare the hook");
      std::fclose(hostFile);
      return static_cast<STATUS>(error);
    }
  }
  logFile_ = eventLog_.stream();
  std::setbuf(logFile_, nullptr);

  const HostListReading how{hostListPath, identBase, cycles, resolveHost, settings_.service};
  std::vector<UnresolvedHost> unresolved = readHostsAnsweringSignals(hostFile, how);
  std::fclose(hostFile);
  if (hostList_.count() == 0) {
    std::fputs("KARVO.INI - empty?\n", stderr);
    return kEmptyHostList;
  }
  // A name still to be looked up may yet turn out to be an IPv6 host.
  if (unresolved.empty()) closeUnneededIcmp6Socket();
  lateHosts_.await(std::move(unresolved), LateHosts::Joining{hostListPath, identBase, cycles});
  const std::time_t started = std::time(nullptr);
  started_ = started;
  writeStartLine(logFile_, started);
  EventQueue* const events = notifier_ ? &notifier_->events() : nullptr;
  if (events != nullptr) events->post(markEvent(HookEvent::Kind::start, started));
  if (settings_.service) {
    std::fprintf(stderr, "karvo: watching %lu hosts, log %s\n",
                 static_cast<unsigned long>(hostList_.count()), logPath_.c_str());
  }
  WorkerConfig config{icmpSock_, Pacing{interval, cycles, settings_.retries}, logFile_, hostList_,
                      events};
  config.icmp6Sock = icmp6Sock_;
  config.icmp6Error = icmp6Error_;
  config.datagramSockets = datagramSockets_;
  const STATUS status = startWorkers(config);
  if (metricsEndpoint_) {
    const int error = metricsEndpoint_->start(
        "/metrics", "text/plain; version=0.0.4; charset=utf-8", metricsPage, this);
    if (error != 0) {
      // The run goes on without its endpoint, as without a worker that could not start.
      errno = error;
      std::perror("karvo: can't serve metrics");
      metricsEndpoint_.reset();
    }
  }
  return status;
}

STATUS Karvo::openMetricsEndpoint() {
  const MetricsAddress& where = settings_.metrics;
  if (where.port == 0) return 0;
  metricsEndpoint_ = std::make_unique<platform::HttpEndpoint>();
  if (const int error = metricsEndpoint_->open(where.address, where.port); error != 0) {
    std::fprintf(stderr, "karvo: can't serve metrics on %s:%u: %s\n",
                 dottedAddress(where.address).c_str(), static_cast<unsigned>(where.port),
                 std::strerror(error));
    metricsEndpoint_.reset();
    return kMetricsEndpointFailure;
  }
  return 0;
}

namespace {

// A refusal that ICMP datagram sockets may get around.
bool refused(int socketError) {
  const int error = socketError - kSocketErrnoBase;
  return error == EPERM || error == EACCES;
}

}  // namespace

// The raw sockets need a privilege; where the system refuses them, ICMP
// datagram sockets may still be allowed to the user's group. Both families'
// sockets are opened here, before the privileges go, as the host list is
// read only after that; the ICMPv6 one closes again when no host needs it.
STATUS Karvo::openSockets(const std::string& programPath, int protocol) {
  icmpSock_ = os2::socket(os2::kAfInet, os2::kSockRaw, protocol);
  if (icmpSock_ < 0) {
    const int rawError = os2::sock_errno();
    if (refused(rawError)) icmpSock_ = os2::socket(os2::kAfInet, os2::kSockDgram, protocol);
    if (icmpSock_ < 0) {
      icmpSock_ = 0;
      std::fprintf(stderr, "socket: %s\n", std::strerror(rawError - kSocketErrnoBase));
      sayRawSocketRight(rawError, programPath);
      return static_cast<STATUS>(rawError);
    }
    datagramSockets_ = true;
    std::fputs("karvo: no raw socket; using ICMP datagram sockets\n", stderr);
  }
  const int type = datagramSockets_ ? os2::kSockDgram : os2::kSockRaw;
  icmp6Sock_ = os2::socket(os2::kAfInet6, type, kIcmp6Protocol);
  if (icmp6Sock_ < 0) icmp6Error_ = os2::sock_errno();
  // Room for the replies of a sweep over a full table; sized while the
  // process may still raise the system's ceiling.
  platform::sizeReceiveBuffer(icmpSock_, kReceiveRoomPerHost * kHostTableCapacity);
  if (icmp6Sock_ >= 0)
    platform::sizeReceiveBuffer(icmp6Sock_, kReceiveRoomPerHost * kHostTableCapacity);
  // The receiver drops everything but echo replies; the system can do that
  // before they are queued. Without the filter the monitor still works. A
  // datagram socket is given only the replies to its own requests anyway.
  if (!datagramSockets_) {
    platform::acceptOnlyEchoReplies(icmpSock_);
    if (icmp6Sock_ >= 0) platform::acceptOnlyEchoReplies6(icmp6Sock_);
  }
  // Round trips are measured to the system's receive time, which no
  // queueing or scheduling delay moves; without it, to the reading.
  platform::stampReceiveTimes(icmpSock_);
  if (icmp6Sock_ >= 0) platform::stampReceiveTimes(icmp6Sock_);
  return 0;
}

std::unique_ptr<platform::HttpEndpoint::PageSource> Karvo::metricsPage(void* karvo) {
  const auto& self = *static_cast<const Karvo*>(karvo);
  return std::make_unique<MetricsPage>(self.hostList_, MonitorFacts{KARVO_VERSION, self.started_});
}

void Karvo::closeUnneededIcmp6Socket() {
  if (icmp6Sock_ < 0) return;
  for (ULONG i = 0; i < hostList_.count(); ++i) {
    if (hostList_.at(i)->ipv6()) return;
  }
  os2::soclose(icmp6Sock_);
  icmp6Sock_ = -1;
}

// Reading waits for the writer of a FIFO and each name for its resolver,
// for as long as they take: on an errand, so that a stop still ends the
// program at once. Nothing is logged yet then, and the errand still fills
// the host table, so the process ends here without taking anything down.
std::vector<UnresolvedHost> Karvo::readHostsAnsweringSignals(std::FILE* hostFile,
                                                             const HostListReading& how) {
  std::vector<UnresolvedHost> unresolved;
  platform::Errand reading;
  if (reading.start([&] { unresolved = readHostList(hostFile, hostList_, how); }) != 0) {
    return readHostList(hostFile, hostList_, how);  // no thread: a stop waits for the end
  }
  for (;;) {
    const int ready = reading.readyDescriptor();
    switch (stopSignals_.next(false, platform::AlsoWatch{&ready, 1})) {
      case platform::Wake::stop:
        endLeavingWorkerRunning(0);
      case platform::Wake::reopen:
        reopenLog();
        break;
      case platform::Wake::input:
      case platform::Wake::other:
        if (reading.collect()) return unresolved;
        break;
    }
  }
}

void Karvo::reopenLog() {
  // The log was rotated: the next line goes to the new file. When the path
  // cannot be opened, writing stays with the old file.
  if (const int error = eventLog_.reopen(); error != 0) {
    sayCannotOpen("Can't reopen the log", logPath_, guarded_, error);
  }
}

platform::AlsoWatch Karvo::alsoWatch(std::array<int, platform::AlsoWatch::kMost>& watched) {
  int count = 0;
  int timeoutMs = -1;
  const auto sooner = [&timeoutMs](int ms) {
    if (ms >= 0 && (timeoutMs < 0 || ms < timeoutMs)) timeoutMs = ms;
  };
  if (notifier_) {
    const platform::AlsoWatch programs = notifier_->watch();
    for (int i = 0; i < programs.count; ++i) {
      watched[static_cast<std::size_t>(count++)] = programs.descriptors[i];
    }
    sooner(programs.timeoutMs);
  }
  if (const int ready = lateHosts_.readyDescriptor(); ready >= 0) {
    watched[static_cast<std::size_t>(count++)] = ready;
  }
  sooner(lateHosts_.msUntilDue());
  return platform::AlsoWatch{watched.data(), count, timeoutMs};
}

STATUS Karvo::run() {
  if (!settings_.service) {
    std::fputs("press Enter to exit...\n", stdout);
    // Whoever drives us through a pipe sees the prompt before we wait.
    std::fflush(stdout);
  }
  for (;;) {
    std::array<int, platform::AlsoWatch::kMost> watched{};
    switch (stopSignals_.next(!settings_.service, alsoWatch(watched))) {
      case platform::Wake::input:
        std::getchar();
        return 0;
      case platform::Wake::stop:
        return 0;
      case platform::Wake::reopen:
        reopenLog();
        // Whoever fixed a name server may say so this way too.
        lateHosts_.lookUpNow();
        break;
      case platform::Wake::other:
        // Each looks after its own descriptors and times and never waits.
        if (notifier_) notifier_->serve();
        lateHosts_.serve();
        break;
    }
  }
}

STATUS Karvo::done() {
  // No page is built while the run ends.
  if (metricsEndpoint_) metricsEndpoint_->stop();
  const STATUS status = stopWorkers();
  // A worker left running may be inside a write to the log (closing would
  // wait for its lock and then free the stream under it) or in a wait on
  // the socket (a closed number may be reused): both stay open then.
  if (workerLeftRunning()) {
    if (notifier_) notifier_->finish();
    return status;
  }
  if (logFile_ != nullptr) {
    const std::time_t stopped = std::time(nullptr);
    if (eventLog_.acceptsWithin(kStopLineLimitMs)) {
      writeStopLine(logFile_, stopped);
    } else {
      std::fprintf(stderr, "karvo: %s takes no more lines: the stop line is not written\n",
                   logPath_.c_str());
    }
    if (notifier_) notifier_->events().post(markEvent(HookEvent::Kind::stop, stopped));
  }
  // The hook programs may still read the log; it closes after them.
  if (notifier_) notifier_->finish();
  if (logFile_ != nullptr) eventLog_.close();
  if (icmpSock_ != 0) os2::soclose(icmpSock_);
  if (icmp6Sock_ >= 0) os2::soclose(icmp6Sock_);
  return status;
}

namespace {

constexpr const char* kInitFunction = "Karvo::init(char*,ULONG,ULONG)";
constexpr const char* kDoneFunction = "Karvo::done()";
// How long each worker gets to end before it is killed.
constexpr ULONG kStopLimitMs = 3000;

void reportStatus(const char* function, ULONG line, STATUS status, const char* message) {
  reportError(kMonitorModule, function, line, 1, 0, statusCode(status), statusOrigin(status),
              message, nullptr);
}

// Asks a worker to end, gives it the limit, then deletes it. A worker that
// neither ended nor could be killed (a log write that does not return) is
// left as it is, object and heap included: it may still run, and freeing
// them under it would let it write into freed memory. The pointer then
// stays set, which tells that a worker was left running.
template <class Worker>
STATUS stopWorker(Worker*& worker, ULONG quitLine, const char* quitText, ULONG waitLine,
                  const char* waitText) {
  STATUS status = worker->quit();
  if (status != 0) reportStatus(kDoneFunction, quitLine, status, quitText);
  status = worker->waitKill(kStopLimitMs);
  if (status != 0) {
    reportStatus(kDoneFunction, waitLine, status, waitText);
    return status;
  }
  delete worker;
  worker = nullptr;  // the destructor must not end it again
  return status;
}

}  // namespace

// The echo sender and the reply receiver start here, once the host table is
// complete. A worker that cannot be made is reported and the run goes on
// with the workers that exist.
STATUS Karvo::startWorkers(const WorkerConfig& config) {
  STATUS status = 0;
  try {
    sender_ = new (std::nothrow) SendPing(config);
    if (sender_ == nullptr) {
      reportStatus(kInitFunction, site::kLineSenderNew, 0, "new SendPing - ERROR");
    } else {
      status = sender_->resume();
      if (status != 0) {
        reportStatus(kInitFunction, site::kLineSenderResume, status, "psp->resume()");
      }
    }
    receiver_ = new (std::nothrow) RecvPing(config);
    if (receiver_ == nullptr) {
      reportStatus(kInitFunction, site::kLineReceiverNew, 0, "new RecvPing - ERROR");
    } else {
      status = receiver_->resume();
      if (status != 0) {
        reportStatus(kInitFunction, site::kLineReceiverResume, status, "prp->resume()");
      }
    }
  } catch (const SException& exception) {
    exception.report();
  }
  return status;
}

// The workers stop here, sender first, before the log and the socket are
// closed.
STATUS Karvo::stopWorkers() {
  STATUS status = 0;
  if (sender_ != nullptr) {
    status = stopWorker(sender_, site::kLineSenderQuit, "psp->quit()", site::kLineSenderWaitKill,
                        "psp->waitKill()");
  }
  if (receiver_ != nullptr) {
    status = stopWorker(receiver_, site::kLineReceiverQuit, "prp->quit()",
                        site::kLineReceiverWaitKill, "prp->waitKill()");
  }
  return status;
}

// The hook examples of examples/hooks, run as karvo runs them (no shell of
// ours, only the karvo variables and PATH) for a host whose text is made to
// break a careless script. The mail system, the desktop and the system log
// cannot be had in a test: stand-ins on PATH record what each command got.
// The web hook is real: curl and jq against a listener on 127.0.0.1.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"

namespace {

namespace fs = std::filesystem;

// The two substitutions would create the files x and y if a shell ever evaluated this text; the
// quotes and the backslash test a script's quoting and JSON escaping.
const std::string kHostile = "$(touch x) `touch y` \"q\" \\ 'z'";
const std::string kExamples = KARVO_SOURCE_DIR "/examples/hooks/";

// The variables of an appear after a 100 s outage, or of a DISappear whose
// send failed.
std::vector<std::string> appearAfterOutage() {
  // The values agree with each other: 09:01:40 is 100 s after 09:00:00, and epoch 1046768500 is
  // 100 above the 1046768400 of disappearWithCause().
  return {"KARVO_EVENT=appear",
          "KARVO_HOST=" + kHostile,
          "KARVO_ADDRESS=192.0.2.7",
          "KARVO_TIME=2003-03-04T09:01:40+00:00",
          "KARVO_EPOCH=1046768500",
          "KARVO_CAUSE=",
          "KARVO_DOWN_SINCE=2003-03-04T09:00:00+00:00",
          "KARVO_DOWN_SECONDS=100",
          "KARVO_LOG=/var/log/karvo/karvo.log"};
}

std::vector<std::string> disappearWithCause() {
  // KARVO_DOWN_SINCE and KARVO_DOWN_SECONDS are set but empty here, so a script has to take the
  // start of the outage from KARVO_TIME.
  return {"KARVO_EVENT=disappear",
          "KARVO_HOST=" + kHostile,
          "KARVO_ADDRESS=192.0.2.7",
          "KARVO_TIME=2003-03-04T09:00:00+00:00",
          "KARVO_EPOCH=1046768400",
          "KARVO_CAUSE=sock_errno = 10065",
          "KARVO_DOWN_SINCE=",
          "KARVO_DOWN_SECONDS=",
          "KARVO_LOG=/var/log/karvo/karvo.log"};
}

class HookExamples : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an empty
    // folder path.
    ASSERT_FALSE(folder_.path().empty());
    fs::create_directory(bin());
  }

  std::string bin() const { return folder_.file("bin"); }

  // A stand-in for command on PATH: writes each argument on a line of
  // command.args and its input to command.input.
  void standIn(const std::string& command) const {
    const std::string path = bin() + "/" + command;
    // Because "$@" is quoted, an argument with blanks stays on one line of the record; host text
    // that a script left unquoted would show up as several lines.
    e2e::writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                             folder_.file(command + ".args") + "\ncat > " +
                             folder_.file(command + ".input") + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs the script as karvo would: env -i leaves exactly these variables.
  e2e::Outcome run(const std::string& script, const std::vector<std::string>& variables) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + bin() + ":/usr/bin:/bin"};
    argv.insert(argv.end(), variables.begin(), variables.end());
    argv.push_back(script);
    const e2e::Outcome outcome = e2e::runProcess(e2e::Launch{argv, folder_.path(), "", ""});
    // x and y are what the substitutions in kHostile would create. This is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(fs::exists(folder_.file("x")) || fs::exists(folder_.file("y")))
        << "the host text was run as a command";
    return outcome;
  }

  std::string said(const std::string& file) const { return e2e::readFile(folder_.file(file)); }

  e2e::TempDir folder_;
};

TEST_F(HookExamples, MailGoesToSendmailWithTheHostTextOnlyInItsText) {
  standIn("sendmail");
  const e2e::Outcome outcome = run(kExamples + "mail.sh", appearAfterOutage());
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The exact match also proves that no host text got among the arguments.
  EXPECT_EQ(said("sendmail.args"), "-i\n--\nroot\n");
  EXPECT_EQ(said("sendmail.input"),
            "To: root\n"
            "Subject: karvo: " +
                kHostile +
                " is back after 100 s\n"
                "Auto-Submitted: auto-generated\n\n"
                "host:   " +
                kHostile +
                " (192.0.2.7)\n"
                "event:  appear at 2003-03-04T09:01:40+00:00\n"
                "down:   since 2003-03-04T09:00:00+00:00\n"
                "log:    /var/log/karvo/karvo.log\n");
}

TEST_F(HookExamples, DesktopNoticeKeepsTheHostTextInThePlainSummary) {
  standIn("notify-send");
  const e2e::Outcome outcome = run(kExamples + "desktop-notice.sh", disappearWithCause());
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The date comes from KARVO_TIME, as KARVO_DOWN_SINCE is empty for this event.
  EXPECT_EQ(said("notify-send.args"), "--app-name=karvo\n--urgency=critical\n--\n" + kHostile +
                                          " is gone\nsince 2003-03-04T09:00:00+00:00\n");
}

TEST_F(HookExamples, SyslogLineCarriesTheHostTextAsOneArgument) {
  standIn("logger");
  const e2e::Outcome outcome = run(kExamples + "syslog.sh", disappearWithCause());
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The whole message is one line of the record, so it arrived as a single argument despite its
  // blanks and quotes.
  EXPECT_EQ(said("logger.args"),
            "--tag\nkarvo\n--priority\ndaemon.warning\n--\n"
            "disappear 192.0.2.7 (" +
                kHostile + ") at 2003-03-04T09:00:00+00:00, sock_errno = 10065\n");
}

// Accepts one HTTP request on 127.0.0.1, answers 204 and gives its body.
class OneRequestListener {
 public:
  // The port stays 0 in address, so the kernel picks a free one and getsockname() reads it back.
  // If a step fails, port_ remains 0 and no thread starts. Listening begins before the constructor
  // returns, so a client may connect before serveOne() accepts.
  OneRequestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    body_ = std::async(std::launch::async, [this] { return serveOne(); });
  }
  // Waits before closing, since serveOne() still uses fd_. If no client ever connects, that takes
  // up to the 20 s of its first poll.
  ~OneRequestListener() {
    if (body_.valid()) body_.wait();
    if (fd_ >= 0) ::close(fd_);
  }
  OneRequestListener(const OneRequestListener&) = delete;
  OneRequestListener& operator=(const OneRequestListener&) = delete;

  int port() const { return port_; }
  // Blocks until the request is served. get() empties the future, so a second call gives "".
  std::string body() { return body_.valid() ? body_.get() : ""; }

 private:
  std::string serveOne() const {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, 20000) != 1) return "(no request)";
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    // Bounded: the headers, then as much body as they announce.
    for (int round = 0; round < 100; ++round) {
      pollfd readable{peer, POLLIN, 0};
      if (poll(&readable, 1, 5000) != 1) break;
      const ssize_t got = read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const auto end = request.find("\r\n\r\n");
      const auto field = request.find("Content-Length: ");
      // 4 skips the blank line's "\r\n\r\n" and 16 the length of "Content-Length: ". With the
      // headers ending at 150 and a length of 20, reading stops at 174 bytes.
      if (end != std::string::npos && field != std::string::npos &&
          request.size() >= end + 4 + std::stoul(request.substr(field + 16))) {
        break;
      }
    }
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = write(peer, answer.data(), answer.size());
    ::close(peer);
    const auto end = request.find("\r\n\r\n");
    // Without a complete header the raw bytes are returned, so a failed comparison shows what did
    // arrive.
    return end == std::string::npos ? request : request.substr(end + 4);
  }

  int fd_ = -1;
  int port_ = 0;
  // Valid only after a successful set-up and until body() takes the result.
  std::future<std::string> body_;
};

TEST_F(HookExamples, WebhookPostsJsonThatJqBuiltFromTheVariables) {
  for (const char* tool : {"curl", "jq"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << tool << " not found: install it (scripts/ensure-tools does as root)";
    }
  }
  OneRequestListener listener;
  ASSERT_NE(listener.port(), 0);
  std::string script = e2e::readFile(kExamples + "webhook.sh");
  const std::string placeholder = "https://hooks.example.com/karvo";
  // The port is known only at run time, so a copy of the example is edited. A changed URL in the
  // example fails here instead of making replace() throw.
  ASSERT_NE(script.find(placeholder), std::string::npos);
  script.replace(script.find(placeholder), placeholder.size(),
                 "http://127.0.0.1:" + std::to_string(listener.port()) + "/hook");
  e2e::writeFile(folder_.file("webhook.sh"), script);
  fs::permissions(folder_.file("webhook.sh"), fs::perms::owner_all);

  const e2e::Outcome outcome = run(folder_.file("webhook.sh"), appearAfterOutage());
  // Not fatal, so that the body is still compared when the script fails.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // epoch and down_seconds are JSON numbers, while the empty cause stays an empty string.
  EXPECT_EQ(listener.body(),
            "{\"event\":\"appear\",\"host\":\"$(touch x) `touch y` \\\"q\\\" \\\\ 'z'\","
            "\"address\":\"192.0.2.7\",\"time\":\"2003-03-04T09:01:40+00:00\","
            "\"epoch\":1046768500,\"cause\":\"\",\"down_since\":\"2003-03-04T09:00:00+00:00\","
            "\"down_seconds\":100}\n");
}

}  // namespace

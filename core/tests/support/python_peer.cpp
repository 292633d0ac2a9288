#include "support/python_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/test_time.h"

extern char** environ;

namespace quotarch::tests::support {

namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Waits for the child up to `timeout`; true when it has exited (its code stored in `code`).
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int& code) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      code = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

vexa::Expected<std::unique_ptr<PythonPeer>, std::string> PythonPeer::start(PeerOptions options) {
  std::unique_ptr<PythonPeer> peer(new PythonPeer());
  peer->script_ = options.script;
  const std::string script = std::string(QUOTARCH_SOURCE_DIR) + "/testing/peers/" + options.script;
  std::vector<std::string> argv_s = {
      QUOTARCH_TEST_PYTHON, script,
      "--control",          "stdio",
      "--lifetime",         std::to_string(options.lifetime.count())};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A socket pair rather than pipes: our writes use MSG_NOSIGNAL, so a dead peer gives an error
  // instead of SIGPIPE to the test binary.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return vexa::unexpected(errno_text("socketpair"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return vexa::unexpected("cannot start " + argv_s[0] + ": " + std::strerror(rc));
  }
  peer->pid_ = pid;
  peer->fd_ = sv[0];

  auto line = peer->read_line(scaled(options.start_timeout));
  if (!line) return vexa::unexpected("peer " + options.script + ": " + line.error());
  peer->info_ = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (!peer->info_.is_object() || !peer->info_.contains("port") ||
      !peer->info_["port"].is_number_unsigned()) {
    return vexa::unexpected("peer " + options.script + ": bad announcement: " + *line);
  }
  peer->port_ = peer->info_["port"].get<std::uint16_t>();
  if (auto ca = peer->info_.find("ca"); ca != peer->info_.end() && ca->is_string()) {
    peer->ca_path_ = ca->get<std::string>();
  }
  return peer;
}

PythonPeer::~PythonPeer() {
  stop();
}

vexa::Expected<std::string, std::string> PythonPeer::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return vexa::unexpected("no answer within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vexa::unexpected(errno_text("poll"));
    if (n == 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return vexa::unexpected(std::string("the peer exited"));
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

vexa::Expected<nlohmann::json, std::string> PythonPeer::command(std::string_view op,
                                                                nlohmann::json fields,
                                                                std::chrono::milliseconds timeout) {
  if (fd_ < 0) return vexa::unexpected(std::string("peer stopped"));
  fields["op"] = op;
  const std::string line = fields.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vexa::unexpected(errno_text("send to peer"));
    sent += static_cast<std::size_t>(n);
  }
  auto reply_line = read_line(scaled(timeout));
  if (!reply_line) return vexa::unexpected(std::string(op) + ": " + reply_line.error());
  auto reply = nlohmann::json::parse(*reply_line, nullptr, false);
  if (!reply.is_object()) return vexa::unexpected("bad reply: " + *reply_line);
  if (!reply.value("ok", false)) {
    return vexa::unexpected(std::string(op) + ": " + reply.value("error", std::string("failed")));
  }
  return reply.contains("result") ? reply["result"] : nlohmann::json();
}

int PythonPeer::stop() {
  if (pid_ < 0) return exit_code_;
  ::shutdown(fd_, SHUT_WR);  // end of the peer's control input: it stops by itself
  if (!wait_exit(pid_, scaled(std::chrono::seconds(10)), exit_code_)) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, scaled(std::chrono::seconds(5)), exit_code_)) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(60), exit_code_);
    }
  }
  ::close(fd_);
  fd_ = -1;
  pid_ = -1;
  return exit_code_;
}

}  // namespace quotarch::tests::support

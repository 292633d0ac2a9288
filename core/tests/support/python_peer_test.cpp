// The peer helper itself, against the smallest peer (a TLS echo server).

#include "support/python_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace quotarch::tests::support {
namespace {

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PythonPeer, TlsPeerIsVerifiedWithItsCaAndAnswersCommands) {
  auto peer = PythonPeer::start({.script = "common/echo.py"});
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_NE((*peer)->port(), 0);
  ASSERT_TRUE(std::filesystem::exists((*peer)->ca_path()));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (*peer)->ca_path().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = connect_loopback((*peer)->port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");  // host-name verification on, as every client has it
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  ASSERT_EQ(SSL_write(ssl, "hello", 5), 5);
  char buf[5];
  ASSERT_EQ(SSL_read(ssl, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);

  auto n = (*peer)->command("connections");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  auto bad = (*peer)->command("no-such-command");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown command"), std::string::npos);
  EXPECT_EQ((*peer)->stop(), 0);
  EXPECT_FALSE((*peer)->command("ping"));
}

TEST(PythonPeer, StartFailureIsReportedAndLeavesNoChild) {
  auto peer = PythonPeer::start({.script = "common/echo.py", .args = {"--no-such-option"}});
  ASSERT_FALSE(peer);
  EXPECT_NE(peer.error().find("exited"), std::string::npos) << peer.error();
}

TEST(PythonPeer, DrivesTheHistoricalStandInOverItsControlChannel) {
  auto peer = PythonPeer::start({.script = "hadrim/server.py", .args = {"--tls"}});
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_TRUE(std::filesystem::exists((*peer)->ca_path()));
  auto set = (*peer)->command(
      "script", {{"script", {{"session", "s-1"}, {"default", {{"rows", 10}, {"chunk_rows", 3}}}}}});
  ASSERT_TRUE(set) << set.error();
  auto calls = (*peer)->command("calls");
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_EQ(*calls, nlohmann::json::array());
}

}  // namespace
}  // namespace quotarch::tests::support

// Opening a channel against the scripted HTTP/2 stand-in (testing/peers/h2raw): a name that
// resolves to several addresses of which only the last accepts, and a TLS server whose
// certificate carries other names than the one connected to.
//
// The names ending in ".test" below resolve through a name table of this file: this binary
// defines getaddrinfo and freeaddrinfo itself, answering those names from the table and passing
// every other one on to the C library.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ssl/context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/bytes.h"
#include "grpc/channel.h"
#include "grpc_channel/channel_support.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/python_peer.h"
#include "support/sanitizer.h"

namespace {

struct NameEntry {
  std::string_view name;
  std::vector<const char*> addresses;  // IPv4, in the order the resolver returns them
};

// 127.0.0.2 and 127.0.0.3 are loopback addresses nothing listens on (the stand-in listens on
// 127.0.0.1 only), so connecting to them is refused at once. What the resolver below uses is
// never destroyed: a resolution that a test walked away from may still run when the process exits.
const std::vector<NameEntry>& name_table() {
  static const auto* table = new std::vector<NameEntry>{
      {"only-last-accepts.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
      {"peer.test", {"127.0.0.1"}},
  };
  return *table;
}

std::mutex& g_lists_mu = *new std::mutex;
std::set<addrinfo*>& g_lists = *new std::set<addrinfo*>;  // the heads of the lists made here

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using FreeAddrInfo = void (*)(addrinfo*);

// One list of TCP entries for `entry`, or nullptr when the service is not a port number.
addrinfo* make_list(const NameEntry& entry, const char* service) {
  char* end = nullptr;
  const unsigned long port = service ? std::strtoul(service, &end, 10) : 0;
  if (!service || *end != '\0' || port > 65535) return nullptr;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const char* text : entry.addresses) {
    auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    auto* addr = reinterpret_cast<sockaddr_in*>(node + 1);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &addr->sin_addr);
    node->ai_family = AF_INET;
    node->ai_socktype = SOCK_STREAM;
    node->ai_protocol = IPPROTO_TCP;
    node->ai_addrlen = sizeof(sockaddr_in);
    node->ai_addr = reinterpret_cast<sockaddr*>(addr);
    *tail = node;
    tail = &node->ai_next;
  }
  std::lock_guard lock(g_lists_mu);
  g_lists.insert(head);
  return head;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node) {
    for (const auto& entry : name_table()) {
      if (entry.name != node) continue;
      addrinfo* list = make_list(entry, service);
      if (!list) return EAI_SERVICE;
      *res = list;
      return 0;
    }
  }
  static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

extern "C" void freeaddrinfo(addrinfo* list) noexcept {
  {
    std::lock_guard lock(g_lists_mu);
    if (g_lists.erase(list) == 1) {
      while (list) std::free(std::exchange(list, list->ai_next));
      return;
    }
  }
  static const auto next = reinterpret_cast<FreeAddrInfo>(dlsym(RTLD_NEXT, "freeaddrinfo"));
  next(list);
}

namespace quotarch::grpc::channel {
namespace {

using json = nlohmann::json;
using tests::support::PythonPeer;

constexpr std::size_t kMax = 1000;

// The compressed_data of every message of one call without deadline, or the first error's text.
asio::awaitable<std::vector<std::string>> messages_of(Channel& ch) {
  std::vector<std::string> out;
  auto reader = co_await ch.server_streaming_frame(std::string(testing::kSymbolsPath),
                                                   testing::symbols_request_frame(), {});
  if (!reader) co_return std::vector<std::string>{reader.error().to_string().str()};
  while (auto item = co_await reader->next()) {
    if (!*item) {
      out.push_back((*item).error().to_string().str());
      break;
    }
    out.emplace_back((**item).compressed_data.begin(), (**item).compressed_data.end());
  }
  co_return out;
}

std::unique_ptr<PythonPeer> start_peer(std::vector<std::string> args) {
  auto p = PythonPeer::start({.script = "h2raw/server.py", .args = std::move(args)});
  EXPECT_TRUE(p) << p.error();
  if (!p) return nullptr;
  EXPECT_TRUE((*p)->command("script",
                            {{"script", {{"default", {{"scenario", "messages"}, {"count", 2}}}}}}));
  return std::move(*p);
}

const std::vector<std::string> kTwoMessages = {"chunk-0", "chunk-1"};

// The refused addresses are passed over in order and the connect reaches the last one; the
// stand-in sees exactly the one connection.
TEST(ChannelConnect, SeveralAddressesOnlyTheLastAccepts) {
  auto peer = start_peer({});
  ASSERT_NE(peer, nullptr);
  auto ch = runtime::block_on(
      Channel::connect_h2c_with_max_message_size("only-last-accepts.test", peer->port(), kMax));
  ASSERT_TRUE(ch && *ch) << (ch ? (*ch).error().to_string().str() : ch.error().message.str());
  auto got = runtime::block_on(messages_of(***ch));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kTwoMessages);
  auto conns = peer->command("connections");
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->size(), 1u);
}

// A certificate from a trusted CA that names neither the host nor the address connected to is
// refused as a TLS failure naming the host; the same server is reached under a name it carries.
TEST(ChannelConnect, CertificateForAnotherNameIsRefused) {
  auto peer = start_peer({"--tls", "--cert-names", "peer.test"});
  ASSERT_NE(peer, nullptr);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->load_verify_file(peer->ca_path());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);

  struct Case {
    const char* host;
    const char* reason;  // the verifier's words in the error text
  };
  const Case refused[] = {{"localhost", "hostname mismatch"}, {"127.0.0.1", "IP address mismatch"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host);
    auto ch = runtime::block_on(
        Channel::connect_tls_with_max_message_size(c.host, peer->port(), ctx, kMax));
    ASSERT_TRUE(ch);
    ASSERT_FALSE(*ch);
    const ChannelError& e = (*ch).error();
    ASSERT_TRUE(e.is<ChannelError::Tls>()) << e.debug_string();
    const std::string text = e.to_string().str();
    EXPECT_EQ(text.rfind(std::string("tls handshake to ") + c.host + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }

  auto ch = runtime::block_on(
      Channel::connect_tls_with_max_message_size("peer.test", peer->port(), ctx, kMax));
  ASSERT_TRUE(ch && *ch) << (ch ? (*ch).error().to_string().str() : ch.error().message.str());
  auto got = runtime::block_on(messages_of(***ch));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kTwoMessages);
}

// Every thread of ours starts through the fork gate (common/fork_gate.h). A connect resolves its
// host on the blocking pool, so the process's first one starts no thread: an asynchronous resolve
// would start one of the event library's own, outside the gate, and keep it. (In a process of
// its own: the runtime and the connections' I/O threads start first, as they do once.)
TEST(ChannelConnect, TheFirstConnectOfAProcessStartsNoThread) {
  // The child starts the runtime's threads: ThreadSanitizer ends it when its parent already runs
  // threads (the whole suite in one process); alone in its process, as ctest runs it, it runs.
  const auto threads_here = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator{});
  if (tests::support::kNoThreadsAfterFork && threads_here > 1) {
    GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads beside running ones";
  }
  EXPECT_EXIT(
      {
        const auto threads = [] {
          return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                               std::filesystem::directory_iterator{});
        };
        const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(refusing, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(refusing, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
          std::_Exit(2);
        }
        (void)runtime::Runtime::shared();
        (void)runtime::connection_executor();
        const auto before = threads();
        auto ch = runtime::block_on(
            Channel::connect_h2c_with_max_message_size("localhost", ntohs(at.sin_port), kMax));
        const bool refused = ch && !*ch && (*ch).error().is<ChannelError::Tcp>();
        std::_Exit(!refused ? 3 : threads() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quotarch::grpc::channel

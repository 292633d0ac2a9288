// The historical channels' TLS configuration, through real handshakes with the TLS stand-in:
// ALPN "h2", the built-in roots, the extra-roots file, and the server name that must be set per
// connection (a connection without one fails rather than trusting any certificate).

#include "hadrim/tls_config.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/python_peer.h"
#include "support/shared_peer.h"

namespace quotarch::hadrim {
namespace {


class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, const char* value) : name_(name) {
    // Copied at once, because the pointer from getenv may become invalid when setenv changes the
    // variable.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set, which is kept apart from set to an empty string: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

class TlsConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_.start({.script = "hadrim/server.py", .args = {"--tls"}});
  }
  static void TearDownTestSuite() { peer_.stop(); }
  void SetUp() override { ASSERT_TRUE(peer_.running()); }

  struct Outcome {
    bool ok = false;
    std::string alpn;
    std::string error;
  };

  // One handshake with the stand-in; `name` is set as the expected server name unless empty.
  static Outcome handshake(asio::ssl::context& ctx, const std::string& name) {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    asio::error_code ec;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer_->port()}, ec);
    if (ec) return {false, "", "connect: " + ec.message()};
    // An empty name skips the call altogether, so the handshake itself has to refuse a connection
    // without an expected name.
    if (!name.empty()) {
      // Has to precede the handshake, which sends the name and checks the certificate against it.
      auto set = set_tls_server_name(stream.native_handle(), name);
      if (!set) return {false, "", set.error().to_string()};
    }
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {false, "", ec.message()};
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // The protocol name is not null-terminated and belongs to the TLS session, so it is copied by
    // length while the stream is alive.
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    Outcome out{true, std::string(reinterpret_cast<const char*>(proto), len), ""};
    // An error here is ignored; the outcome is already fixed.
    stream.shutdown(ec);
    return out;
  }

  static inline tests::support::SharedPeer peer_;
};

TEST_F(TlsConfig, VerifiesTheChainAndTheNameAndOffersOnlyH2) {
  EXPECT_GT(builtin_trust_anchor_count(), 100u);
  struct Case {
    const char* what;
    bool extra_roots;  // the stand-in's CA through the extra-roots file
    std::string name;  // "" = never set
    bool ok;
  };
  const Case cases[] = {
      {"DNS name in the certificate", true, "localhost", true},
      {"IP address in the certificate", true, "127.0.0.1", true},
      {"bracketed IPv6 literal in the certificate", true, "[::1]", true},
      {"IP address not in the certificate", true, "::2", false},
      {"name not in the certificate", true, "example.com", false},
      {"no expected name set", true, "", false},
      {"stand-in CA not trusted by the built-in roots", false, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(kExtraTrustAnchorsVariable, c.extra_roots ? peer_->ca_path().c_str() : nullptr);
    auto ctx = build_tls_config();
    ASSERT_TRUE(ctx) << ctx.error().to_string();
    const Outcome out = handshake(**ctx, c.name);
    EXPECT_EQ(out.ok, c.ok) << out.error;
    if (c.ok) {
      EXPECT_EQ(out.alpn, "h2");
    } else {
      // Only a failed verification counts: a refused TCP connect would also give ok = false, but
      // with a different text.
      EXPECT_NE(out.error.find("certificate verify failed"), std::string::npos) << out.error;
    }
  }
}

TEST_F(TlsConfig, AnUnusableExtraRootsFileFailsTheBuild) {
  // One path does not exist and the other is a directory. Both must fail the build rather than
  // fall back quietly to the built-in roots.
  for (const char* path : {"no/such/ca.pem", "."}) {
    SCOPED_TRACE(path);
    ScopedEnv env(kExtraTrustAnchorsVariable, path);
    auto ctx = build_tls_config();
    ASSERT_FALSE(ctx);
    const auto* config = ctx.error().get_if<Error::Config>();
    ASSERT_NE(config, nullptr) << ctx.error().to_string();
    const auto* invalid =
        std::get_if<quotarch::error::ConfigErrorKind::InvalidValue>(&config->kind.value);
    ASSERT_NE(invalid, nullptr) << ctx.error().to_string();
    EXPECT_EQ(invalid->field, "VANTREL_HADRIM_CA_FILE");
    // rfind with position 0 tests for a prefix; the reason after the colon is left unchecked.
    EXPECT_EQ(invalid->message.view().rfind(std::string("cannot load trust anchors from ") + path + ": ", 0),
              0u)
        << invalid->message;
  }
  ScopedEnv empty(kExtraTrustAnchorsVariable, "");
  EXPECT_TRUE(build_tls_config());  // empty means unset
}

}  // namespace
}  // namespace quotarch::hadrim

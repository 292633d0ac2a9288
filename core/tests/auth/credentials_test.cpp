// Credentials: the two-line file form, trimming, full lower-casing, and the wiped password.

#include "auth/creds/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/creds/wiped_string.h"

namespace quotarch::auth::creds {
namespace {

std::string auth_message(const Error& e) {
  const auto* a = e.get_if<Error::Auth>();
  return a != nullptr && a->kind == error::AuthErrorKind::InvalidCredentials ? a->message.str()
                                                                             : e.to_string();
}

// The reason a credentials file could not be read, or what happened instead.
std::string unreadable_text(const Result<Credentials>& r) {
  if (r.has_value()) return "<read>";
  const auto* cfg = r.error().get_if<Error::Config>();
  const auto* io =
      cfg != nullptr && cfg->message.str() == "credentials file unreadable"
          ? std::get_if<error::ConfigErrorKind::Io>(&cfg->kind.value)
          : nullptr;
  return io != nullptr ? io->text.str() : r.error().to_string();
}

TEST(Credentials, ParseRejectsShortOrBlankFiles) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string two_lines = "creds.txt must contain at least 2 lines (email + password), got ";
  const Case cases[] = {
      {"", two_lines + "0"},
      {"a@b.c", two_lines + "1"},
      {"a@b.c\n", two_lines + "1"},
      {"\n", two_lines + "1"},
      {"a@b.c\rsecret\r", two_lines + "1"},  // a lone CR ends no line
      {"\n\n", "email (line 1) is empty"},
      {"\na@b.c\nsecret\n", "email (line 1) is empty"},  // blank lines are not skipped
      {"a@b.c\n \t\xE3\x80\x80\n", "password (line 2) is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Credentials::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(auth_message(r.error()), c.message);
  }
}

TEST(Credentials, ParseTrimsLowerCasesAndIgnoresLaterLines) {
  struct Case {
    std::string text;
    std::string email;
    std::string password;
  };
  const Case cases[] = {
      {"  User@Example.COM \nPa ss\n", "user@example.com", "Pa ss"},
      {"User@Example.COM\r\n\tPa ss \r\n", "user@example.com", "Pa ss"},
      {"a@b.c\nsecret\n\xFF\xFF garbage\nmore", "a@b.c", "secret"},
      // Non-ASCII capitals, the final sigma, and a no-break space trimmed.
      {"\xC2\xA0\xC3\x89LODIE.\xCE\xA3\xCE\xA3@X.GR\nP", "\xC3\xA9lodie.\xCF\x83\xCF\x82@x.gr",
       "P"},
      // A leading byte-order mark is dropped; one further on is text like any other.
      {"\xEF\xBB\xBF"
       "A@b.c\r\npw",
       "a@b.c", "pw"},
      {"a@b.c\n\xEF\xBB\xBF"
       "pw",
       "a@b.c",
       "\xEF\xBB\xBF"
       "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Credentials::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->email(), c.email);
    EXPECT_EQ(r->password(), c.password);
  }
}

TEST(Credentials, MakeAcceptsAnythingAndTrims) {
  auto empty = Credentials::make("", WipedString(""));
  EXPECT_EQ(empty.email(), "");
  EXPECT_EQ(empty.password(), "");
  auto c = Credentials::make(" A@B.C ", WipedString("\tSecret Word \n"));
  EXPECT_EQ(c.email(), "a@b.c");
  EXPECT_EQ(c.password(), "Secret Word");
}

class CredentialsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quotarch-creds-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(CredentialsFile, ReadsTheFileAndReportsUnreadableOnes) {
  const auto creds = write("creds.txt", "Me@Host.io\r\nhunter2\r\n");
  auto good = Credentials::from_file(creds);
  ASSERT_TRUE(good.has_value()) << good.error().to_string();
  EXPECT_EQ(good->email(), "me@host.io");
  EXPECT_EQ(good->password(), "hunter2");

  // A NUL in the name would make the system read creds.txt instead.
  const std::filesystem::path cut(creds.native() + std::string("\0.old", 5));
  for (const auto& path : {dir_ / "missing.txt", write("latin1.txt", "caf\xE9@x.y\npw\n"), cut}) {
    SCOPED_TRACE(path.string());
    const auto text = unreadable_text(Credentials::from_file(path));
    EXPECT_TRUE(text.starts_with("failed to read credentials file " + path.string() + ": "))
        << text;
  }
}

TEST_F(CredentialsFile, OnlyASmallRegularFileIsRead) {
  const std::string good = "a@b.c\npw\n";
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it to read would wait
  // Two good lines, then far more than any credentials file holds.
  const auto huge = write("huge.txt", good);
  std::filesystem::resize_file(huge, 200u << 20);
  const auto over =
      write("over.txt", good + std::string(kMaxCredentialsFileBytes - good.size() + 1, 'x'));
  const std::string too_large = "larger than " + std::to_string(kMaxCredentialsFileBytes) +
                                " bytes, the most a credentials file may hold";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir_, "not a regular file (a directory)"},
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {huge, too_large},
      {over, too_large},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(unreadable_text(Credentials::from_file(path)),
              "failed to read credentials file " + path.string() + ": " + why);
  }
  // The bound itself is read.
  const auto full =
      write("full.txt", good + std::string(kMaxCredentialsFileBytes - good.size(), 'x'));
  auto r = Credentials::from_file(full);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->password(), "pw");
}

TEST(WipedString, ClearZerosTheWholeCapacityAndMovesLeaveNothingBehind) {
  WipedString s("short");
  s.append(std::string(100, 'x'));  // grows: the old block was wiped and freed
  const char* buf = s.data();
  const std::size_t cap = s.capacity();
  ASSERT_GE(cap, 105u);
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i;

  WipedString a("secret");
  WipedString b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);  // NOLINT: the moved-from string holds no buffer
  EXPECT_EQ(b.view(), "secret");
  WipedString c(b);  // a copy is wiped storage of its own
  EXPECT_NE(c.data(), b.data());
  EXPECT_EQ(c, b);
}

}  // namespace
}  // namespace quotarch::auth::creds

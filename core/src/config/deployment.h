#pragma once

// Deployment values: where the vendor's services live and how this client names itself.
// The values below are placeholders; a deployment build supplies the real ones through the
// compile definitions of the same names (or at run time through the VANTREL_* environment
// overrides). Nothing here is a secret.

#include <cstdint>
#include <string_view>

namespace quotarch::config::deployment {

#ifndef QUOTARCH_DEPLOY_HADRIM_HOST
#define QUOTARCH_DEPLOY_HADRIM_HOST "hadrim.vantrel.invalid"
#endif
#ifndef QUOTARCH_DEPLOY_GALDOR_HOST
#define QUOTARCH_DEPLOY_GALDOR_HOST "galdor.vantrel.invalid"
#endif
#ifndef QUOTARCH_DEPLOY_STREVO_HOST_1
#define QUOTARCH_DEPLOY_STREVO_HOST_1 "strevo1.vantrel.invalid"
#endif
#ifndef QUOTARCH_DEPLOY_STREVO_HOST_2
#define QUOTARCH_DEPLOY_STREVO_HOST_2 "strevo2.vantrel.invalid"
#endif
#ifndef QUOTARCH_DEPLOY_STREVO_TEST_HOST
#define QUOTARCH_DEPLOY_STREVO_TEST_HOST "strevo-test.vantrel.invalid"
#endif
// The SHA-256 digest (64 hex digits) of the production streaming servers' DER
// SubjectPublicKeyInfo, one value for both hosts. The placeholder matches no key.
#ifndef QUOTARCH_DEPLOY_STREVO_SPKI_SHA256
#define QUOTARCH_DEPLOY_STREVO_SPKI_SHA256 \
  "0000000000000000000000000000000000000000000000000000000000000000"
#endif
// The SHA-256 digest (64 hex digits) of the flat-file servers' DER SubjectPublicKeyInfo (the
// streaming host names on the flat-file ports), one value for both hosts. The placeholder
// matches no key.
#ifndef QUOTARCH_DEPLOY_FLATFILES_SPKI_SHA256
#define QUOTARCH_DEPLOY_FLATFILES_SPKI_SHA256 \
  "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef QUOTARCH_DEPLOY_CLIENT_TYPE
#define QUOTARCH_DEPLOY_CLIENT_TYPE "quotarch-python1"
#endif

// The production historical server.
inline constexpr std::string_view kHadrimHost = QUOTARCH_DEPLOY_HADRIM_HOST;
// The production authentication server; the login URL is https://{host}{kGaldorAuthPath}.
inline constexpr std::string_view kGaldorHost = QUOTARCH_DEPLOY_GALDOR_HOST;
inline constexpr std::string_view kGaldorAuthPath = "/identity/terminal/auth_user";
// The two production streaming servers and the development/staging one.
inline constexpr std::string_view kStrevoHost1 = QUOTARCH_DEPLOY_STREVO_HOST_1;
inline constexpr std::string_view kStrevoHost2 = QUOTARCH_DEPLOY_STREVO_HOST_2;
inline constexpr std::string_view kStrevoTestHost = QUOTARCH_DEPLOY_STREVO_TEST_HOST;
// The pinned key digest of the two production streaming servers.
inline constexpr std::string_view kStrevoSpkiSha256 = QUOTARCH_DEPLOY_STREVO_SPKI_SHA256;
static_assert(kStrevoSpkiSha256.size() == 64, "the streaming key digest has 64 hex digits");
// The flat-file service: both streaming hosts, each on these two ports, and its pinned key.
inline constexpr std::uint16_t kFlatFilesPort1 = 12000;
inline constexpr std::uint16_t kFlatFilesPort2 = 12001;
inline constexpr std::string_view kFlatFilesSpkiSha256 = QUOTARCH_DEPLOY_FLATFILES_SPKI_SHA256;
static_assert(kFlatFilesSpkiSha256.size() == 64, "the flat-file key digest has 64 hex digits");
// The client type sent with every historical request: 16 characters naming this library.
inline constexpr std::string_view kClientType = QUOTARCH_DEPLOY_CLIENT_TYPE;

static_assert(kClientType.size() == 16, "the client type identifier has 16 characters");

}  // namespace quotarch::config::deployment

#pragma once

// `Credentials`: the login data, never shown to Python again. Client constructors copy it.

#include <string_view>

#include "auth/creds/credentials.h"
#include "module/catalogue.h"

namespace quotarch::python {

struct CredentialsObject {
  auth::creds::Credentials creds;

  static const ClassRow& catalogue_row();
};

// `Credentials::from_file` of the path text, read with the calling thread detached from the
// interpreter, so that a slow file system stalls no other Python thread. Call attached.
Result<auth::creds::Credentials> read_credentials_file(std::string_view path);

}  // namespace quotarch::python

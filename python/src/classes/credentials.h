#pragma once

// `Credentials`: the login data, never shown to Python again. Client constructors copy it.

#include "auth/creds/credentials.h"
#include "module/catalogue.h"

namespace quotarch::python {

struct CredentialsObject {
  auth::creds::Credentials creds;

  static const ClassRow& catalogue_row();
};

}  // namespace quotarch::python

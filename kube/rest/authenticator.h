// What each request carries to prove who we are: a bearer token (fixed, from
// a file that is re-read every minute, or from an exec plugin), basic
// authentication, or a client certificate from an exec plugin. Client
// certificates from the configuration are set up by the transport.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kube/rest/config.h"
#include "kube/rest/exec_credential.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

struct AuthData {
  std::string authorization = {};  // value of the Authorization header, or empty
  std::string cert_pem = {};       // client certificate of an exec plugin, or empty
  std::string key_pem = {};
};

class Authenticator {
 public:
  // How often a token file is read again.
  static constexpr std::chrono::seconds kTokenFileRefresh{60};

  explicit Authenticator(const Config& config);

  // Thread-safe; may read the token file or run the exec plugin.
  Result<AuthData> Current();
  // The server refused our credentials: true when fresh ones may help (the
  // exec plugin will be asked again, the token file re-read).
  bool Refresh();

 private:
  std::string BearerFromFile();

  std::string token_ = {};
  std::string token_file_ = {};
  std::string basic_ = {};
  std::unique_ptr<ExecCredentialProvider> exec_;

  std::mutex mu_;  // guards the token file cache
  std::string file_token_ = {};
  std::chrono::steady_clock::time_point file_read_at_{};
};

}  // namespace jw::kube::rest

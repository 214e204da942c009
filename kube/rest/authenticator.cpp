#include "kube/rest/authenticator.h"

#include "kube/rest/base64.h"
#include "kube/rest/read_file.h"
#include "utils/log/log.h"

namespace jw::kube::rest {
namespace {

std::string TrimSpace(std::string_view text) {
  const char* space = " \t\r\n";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
}

}  // namespace

Authenticator::Authenticator(const Config& config)
    : token_(config.bearer_token), token_file_(config.bearer_token_file) {
  if (!config.username.empty() || !config.password.empty()) {
    basic_ = "Basic " + Base64Encode(config.username + ":" + config.password);
  }
  if (config.exec) exec_ = std::make_unique<ExecCredentialProvider>(*config.exec);
}

std::string Authenticator::BearerFromFile() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (file_token_.empty() || now - file_read_at_ >= kTokenFileRefresh) {
    Result<std::string> data = ReadFile(token_file_);
    file_read_at_ = now;
    if (data && !TrimSpace(*data).empty()) {
      file_token_ = TrimSpace(*data);
    } else if (!data) {
      // Keep the last good token: the kubelet replaces the file atomically,
      // so a failed read is usually short-lived.
      log::Framework().Error("unable to read token file", "file", token_file_, "error",
                             data.error());
    }
  }
  return file_token_;
}

Result<AuthData> Authenticator::Current() {
  AuthData auth;
  std::string token = token_;
  if (!token_file_.empty()) {
    if (std::string from_file = BearerFromFile(); !from_file.empty()) token = from_file;
  }
  if (!token.empty()) {
    auth.authorization = "Bearer " + token;
    return auth;
  }
  if (exec_) {
    Result<ExecCredential> credential = exec_->Get();
    if (!credential) return Fail(credential.error());
    if (!credential->token.empty()) auth.authorization = "Bearer " + credential->token;
    auth.cert_pem = credential->client_certificate_data;
    auth.key_pem = credential->client_key_data;
    return auth;
  }
  auth.authorization = basic_;
  return auth;
}

bool Authenticator::Refresh() {
  if (!token_file_.empty()) {
    std::lock_guard lock(mu_);
    file_read_at_ = {};
    return true;
  }
  if (exec_ && token_.empty()) {
    exec_->Invalidate();
    return true;
  }
  return false;
}

}  // namespace jw::kube::rest

#include "kube/rest/authenticator.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/encoding/base64.h"
#include "utils/fs/fs.h"
#include "utils/log/log.h"
#include "utils/strings/strings.h"

namespace jw::kube::rest {
namespace {

// A line break in a token would end the Authorization header and start
// others; no control character belongs in a header value.
bool HasControlCharacter(std::string_view token) {
  return std::any_of(token.begin(), token.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// The error names where the token came from and never quotes it.
Result<AuthData> Bearer(std::string_view token, std::string_view source, AuthData auth = {}) {
  if (HasControlCharacter(token)) {
    return Fail(fmt::format("the bearer token from {} holds control characters", source));
  }
  auth.authorization = "Bearer " + std::string(token);
  return auth;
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
      file_token_ = std::string(TrimSpace(*data));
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
  if (!token_file_.empty()) {
    if (std::string from_file = BearerFromFile(); !from_file.empty()) {
      return Bearer(from_file, "the token file " + token_file_);
    }
  }
  if (!token_.empty()) return Bearer(token_, "the configuration");
  if (exec_) {
    Result<ExecCredential> credential = exec_->Get();
    if (!credential) return Fail(credential.error());
    auth.cert_pem = credential->client_certificate_data;
    auth.key_pem = credential->client_key_data;
    if (!credential->token.empty()) return Bearer(credential->token, "the exec plugin", auth);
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

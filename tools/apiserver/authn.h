// Who a request comes from: the administrator of the written kubeconfig, or a service
// account with a token the TokenRequest API issued.
//
// Service-account tokens are JWTs with the claims a real server puts in them (issuer,
// subject system:serviceaccount:NS:NAME, audiences, expiry, the account's name and uid),
// signed with HMAC-SHA256 by a key of the server. The key survives a restart
// (Server::RestartOptions), so agents keep their tokens across one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jw::apiserver {

struct UserInfo {
  std::string name;
  std::string uid;
  std::vector<std::string> groups;

  bool InGroup(std::string_view group) const;
};

// The kubeconfig's user: a member of system:masters, as a fresh cluster's admin.
UserInfo AdminUser();
// The user a service account authenticates as, with its groups.
UserInfo ServiceAccountUser(std::string_view ns, std::string_view name, std::string_view uid);
// Splits "system:serviceaccount:NS:NAME"; nullopt for any other user name.
std::optional<std::pair<std::string, std::string>> ServiceAccountOf(std::string_view user);

// The audience of tokens for this server, and the default of a TokenRequest.
inline constexpr std::string_view kTokenAudience = "https://kubernetes.default.svc.cluster.local";

struct TokenClaims {
  std::string ns;
  std::string name;
  std::string uid;  // of the service account
  std::vector<std::string> audiences;
  int64_t issued_at = 0;  // Unix seconds
  int64_t expires = 0;
};

class TokenIssuer {
 public:
  explicit TokenIssuer(std::string key) : key_(std::move(key)) {}

  std::string Issue(const TokenClaims& claims) const;
  // The claims of a token this issuer signed that is valid at `now`; nullopt for
  // anything else (bad form, bad signature, expired, or larger than any token it signs).
  std::optional<TokenClaims> Verify(std::string_view token, int64_t now) const;

 private:
  std::string Sign(std::string_view signed_part) const;
  std::string key_;
};

}  // namespace jw::apiserver

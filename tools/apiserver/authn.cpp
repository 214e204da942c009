/*
 * Turns service accounts into user identities and signed tokens, and back. TokenIssuer::Issue
 * packs the claims into a JSON Web Token and signs it with the issuer's key; Verify repeats the
 * signature over the received text and reads the claims once it matches. The user name built by
 * ServiceAccountUser serves as the token's subject, and ServiceAccountOf splits such a name again.
 */
#include "tools/apiserver/authn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "utils/encoding/base64.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

constexpr std::string_view kServiceAccountPrefix = "system:serviceaccount:";
// A token of ours is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxTokenSize = 8 << 10;

}  // namespace

bool UserInfo::InGroup(std::string_view group) const {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

UserInfo AdminUser() {
  return {"kubernetes-admin", "", {"system:masters", "system:authenticated"}};
}

// Namespace "default" and name "builder" give the user "system:serviceaccount:default:builder",
// also in the group "system:serviceaccounts:default". Neither part is checked for colons here.
UserInfo ServiceAccountUser(std::string_view ns, std::string_view name, std::string_view uid) {
  return {std::string(kServiceAccountPrefix) + std::string(ns) + ":" + std::string(name),
          std::string(uid),
          {"system:serviceaccounts", "system:serviceaccounts:" + std::string(ns),
           "system:authenticated"}};
}

// Accepts the prefix followed by exactly two nonempty parts, and gives nullopt for any other user.
// The uid is not in the name, so it can't be recovered.
std::optional<std::pair<std::string, std::string>> ServiceAccountOf(std::string_view user) {
  if (!user.starts_with(kServiceAccountPrefix)) return std::nullopt;
  user.remove_prefix(kServiceAccountPrefix.size());
  size_t colon = user.find(':');
  // Refuses "a", ":b", "a:" and "a:b:c" after the prefix.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == user.size() ||
      user.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair(std::string(user.substr(0, colon)), std::string(user.substr(colon + 1)));
}

std::string TokenIssuer::Sign(std::string_view signed_part) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The signature covers the encoded text, not the JSON, so Verify needs no canonical form of the
// payload.
std::string TokenIssuer::Issue(const TokenClaims& claims) const {
  json payload = {{"aud", claims.audiences},
                  {"exp", claims.expires},
                  {"iat", claims.issued_at},
                  {"nbf", claims.issued_at},
                  {"iss", kTokenAudience},
                  {"sub", ServiceAccountUser(claims.ns, claims.name, claims.uid).name},
                  {"kubernetes.io",
                   {{"namespace", claims.ns},
                    {"serviceaccount", {{"name", claims.name}, {"uid", claims.uid}}}}}};
  std::string signed_part =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(payload.dump());
  return signed_part + "." + Sign(signed_part);
}

std::optional<TokenClaims> TokenIssuer::Verify(std::string_view token, int64_t now) const {
  if (token.size() > kMaxTokenSize) return std::nullopt;
  size_t last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  std::string_view signed_part = token.substr(0, last_dot);
  std::string expected = Sign(signed_part);
  std::string_view signature = token.substr(last_dot + 1);
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must be compared first. Its
  // running time does not depend on where the bytes differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  size_t first_dot = signed_part.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto raw = Base64URLDecode(signed_part.substr(first_dot + 1));
  if (!raw) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which the object check below also
  // rejects.
  json payload = json::parse(*raw, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  // A missing claim or one of the wrong type throws, and counts as an invalid token.
  try {
    TokenClaims claims;
    const json& k8s = payload.at("kubernetes.io");
    claims.ns = k8s.at("namespace").get<std::string>();
    claims.name = k8s.at("serviceaccount").at("name").get<std::string>();
    claims.uid = k8s.at("serviceaccount").at("uid").get<std::string>();
    claims.audiences = payload.at("aud").get<std::vector<std::string>>();
    claims.issued_at = payload.at("iat").get<int64_t>();
    claims.expires = payload.at("exp").get<int64_t>();
    // Issued at 1000 and expiring at 1600, a token is accepted from 940 to 1599; the 60 seconds
    // allow for clocks that disagree.
    if (now >= claims.expires || now < claims.issued_at - 60) return std::nullopt;
    return claims;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace jw::apiserver

// The emulator's serving certificate: self-signed, generated at start (or kept in a folder
// so that a restarted emulator presents the same one).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace jw::apiserver {

struct TlsIdentity {
  std::string cert_pem;  // also the CA that clients trust
  std::string key_pem;
};

// A fresh EC P-256 key and a self-signed certificate for `hosts` (IP addresses and DNS
// names; 127.0.0.1 and localhost are always included), valid for `validity`.
Result<TlsIdentity> GenerateIdentity(const std::vector<std::string>& hosts,
                                     std::chrono::seconds validity = std::chrono::hours(24));

// Reads tls.crt and tls.key from `dir` when both exist and the certificate is still valid;
// otherwise generates an identity and writes it there (the key with mode 0600).
Result<TlsIdentity> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& hosts);

// Random bytes as lower-case hex (2 * `bytes` characters), from the system's CSPRNG.
Result<std::string> RandomHex(size_t bytes);

}  // namespace jw::apiserver

#include "kube/rest/config.h"

#include <fmt/format.h>

#include "version/version.h"

namespace jw::kube::rest {
namespace {

constexpr std::string_view kRedacted = "--- REDACTED ---";

std::string_view Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#else
  return "linux/unknown";
#endif
}

// Appends `key=value` when the value is set; secrets show only that they are.
void Field(std::string& out, std::string_view key, std::string_view value, bool secret = false) {
  if (value.empty()) return;
  if (!out.empty()) out += ", ";
  if (secret) {
    out += fmt::format("{}={}", key, kRedacted);
  } else {
    out += fmt::format("{}={:?}", key, value);
  }
}

}  // namespace

std::string DefaultUserAgent() {
  return fmt::format("jobwarden/{} ({})", version::Version, Platform());
}

std::string Config::DebugText() const {
  std::string out;
  Field(out, "host", host);
  Field(out, "api_path", api_path);
  Field(out, "bearer_token", bearer_token, true);
  Field(out, "bearer_token_file", bearer_token_file);
  Field(out, "username", username);
  Field(out, "password", password, true);
  if (tls.insecure) Field(out, "insecure", "true");
  Field(out, "server_name", tls.server_name);
  Field(out, "ca_file", tls.ca_file);
  // A CA is public, but in-memory blobs are long; say only that one is there.
  if (!tls.ca_data.empty()) Field(out, "ca_data", fmt::format("{} bytes", tls.ca_data.size()));
  Field(out, "cert_file", tls.cert_file);
  Field(out, "cert_data", tls.cert_data, true);
  Field(out, "key_file", tls.key_file);
  Field(out, "key_data", tls.key_data, true);
  if (exec) {
    // Arguments and environment of a plugin may hold secrets.
    Field(out, "exec_command", exec->command);
    Field(out, "exec_api_version", exec->api_version);
    if (!exec->args.empty()) Field(out, "exec_args", "set", true);
    if (!exec->env.empty()) Field(out, "exec_env", "set", true);
  }
  // A proxy URL may carry a user and password.
  Field(out, "proxy_url", proxy_url, proxy_url.find('@') != std::string::npos);
  Field(out, "user_agent", user_agent);
  return fmt::format("rest.Config{{{}}}", out);
}

}  // namespace jw::kube::rest

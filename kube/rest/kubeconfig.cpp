#include "kube/rest/kubeconfig.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "utils/encoding/base64.h"
#include "utils/fs/fs.h"
#include "utils/log/log.h"
#include "utils/strings/strings.h"

namespace jw::kube::rest {
namespace {

constexpr std::string_view kServiceAccountPath = "/var/run/secrets/kubernetes.io/serviceaccount";
constexpr std::string_view kExecV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kExecV1beta1 = "client.authentication.k8s.io/v1beta1";

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_dir;
  }
  return {};
}

// Reads one kubeconfig document; the first problem found is kept and stops
// the use of the result.
class DocumentReader {
 public:
  DocumentReader(std::string_view path) {
    if (!path.empty()) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
      base_dir_ = (ec ? std::filesystem::path(path) : abs).parent_path().string();
    }
  }

  const std::string& error() const { return error_; }

  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  std::string String(const YAML::Node& map, const char* key, std::string_view where) {
    YAML::Node node = map[key];
    if (!node || node.IsNull()) return {};
    if (!node.IsScalar()) {
      Fail(fmt::format("{} of {} must be a string", key, where));
      return {};
    }
    return node.Scalar();
  }

  bool Bool(const YAML::Node& map, const char* key, std::string_view where) {
    YAML::Node node = map[key];
    if (!node || node.IsNull()) return false;
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      Fail(fmt::format("{} of {} must be true or false", key, where));
    }
    return value;
  }

  // A file name, made absolute against the kubeconfig's directory.
  std::string Path(const YAML::Node& map, const char* key, std::string_view where) {
    return Resolve(String(map, key, where));
  }

  std::string Resolve(std::string path) const {
    if (path.empty() || path.front() == '/' || base_dir_.empty()) return path;
    return (std::filesystem::path(base_dir_) / path).lexically_normal().string();
  }

  // A base64 field, decoded.
  std::string Data(const YAML::Node& map, const char* key, std::string_view where) {
    std::string text = String(map, key, where);
    if (text.empty()) return {};
    Result<std::string> decoded = Base64Decode(text);
    if (!decoded) {
      Fail(fmt::format("{} of {}: {}", key, where, decoded.error().Message()));
      return {};
    }
    return *decoded;
  }

  // Calls `each(name, body)` for every `- name: x; <body_key>: {...}` entry.
  template <typename F>
  void NamedList(const YAML::Node& root, const char* list_key, const char* body_key, F each) {
    YAML::Node list = root[list_key];
    if (!list || list.IsNull()) return;
    if (!list.IsSequence()) {
      Fail(fmt::format("{} must be a list", list_key));
      return;
    }
    for (const YAML::Node& entry : list) {
      if (!entry.IsMap()) {
        Fail(fmt::format("every entry of {} must be a mapping", list_key));
        return;
      }
      std::string name = String(entry, "name", list_key);
      if (name.empty()) {
        Fail(fmt::format("an entry of {} has no name", list_key));
        return;
      }
      YAML::Node body = entry[body_key];
      if (body && !body.IsNull() && !body.IsMap()) {
        Fail(fmt::format("{} of {} \"{}\" must be a mapping", body_key, list_key, name));
        return;
      }
      each(name, body ? body : YAML::Node(YAML::NodeType::Map));
    }
  }

  std::optional<ExecConfig> Exec(const YAML::Node& user, std::string_view where) {
    YAML::Node node = user["exec"];
    if (!node || node.IsNull()) return std::nullopt;
    std::string exec_where = fmt::format("exec of {}", where);
    if (!node.IsMap()) {
      Fail(fmt::format("{} must be a mapping", exec_where));
      return std::nullopt;
    }
    ExecConfig exec;
    exec.command = String(node, "command", exec_where);
    // A command with a path is relative to the kubeconfig; a bare name is
    // looked up in PATH.
    if (exec.command.find('/') != std::string::npos) exec.command = Resolve(exec.command);
    exec.api_version = String(node, "apiVersion", exec_where);
    exec.install_hint = String(node, "installHint", exec_where);
    if (YAML::Node args = node["args"]; args && !args.IsNull()) {
      if (!args.IsSequence()) Fail(fmt::format("args of {} must be a list", exec_where));
      for (const YAML::Node& arg : args) {
        if (!arg.IsScalar()) {
          Fail(fmt::format("args of {} must be strings", exec_where));
          break;
        }
        exec.args.push_back(arg.Scalar());
      }
    }
    if (YAML::Node env = node["env"]; env && !env.IsNull()) {
      if (!env.IsSequence()) Fail(fmt::format("env of {} must be a list", exec_where));
      for (const YAML::Node& var : env) {
        if (!var.IsMap()) {
          Fail(fmt::format("env of {} must hold name/value pairs", exec_where));
          break;
        }
        exec.env.push_back(
            ExecEnvVar{String(var, "name", exec_where), String(var, "value", exec_where)});
      }
    }
    return exec;
  }

 private:
  std::string base_dir_;
  std::string error_;
};

Kubeconfig ReadDocument(const YAML::Node& root, DocumentReader& reader) {
  Kubeconfig config;
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) {
    reader.Fail("the document is not a mapping");
    return config;
  }
  config.current_context = reader.String(root, "current-context", "the config");
  reader.NamedList(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& n) {
    std::string where = fmt::format("cluster \"{}\"", name);
    Kubeconfig::Cluster c;
    c.server = reader.String(n, "server", where);
    c.certificate_authority = reader.Path(n, "certificate-authority", where);
    c.certificate_authority_data = reader.Data(n, "certificate-authority-data", where);
    c.insecure_skip_tls_verify = reader.Bool(n, "insecure-skip-tls-verify", where);
    c.tls_server_name = reader.String(n, "tls-server-name", where);
    c.proxy_url = reader.String(n, "proxy-url", where);
    config.clusters.emplace(name, std::move(c));
  });
  reader.NamedList(root, "users", "user", [&](const std::string& name, const YAML::Node& n) {
    std::string where = fmt::format("user \"{}\"", name);
    Kubeconfig::User u;
    u.token = reader.String(n, "token", where);
    u.token_file = reader.Path(n, "tokenFile", where);
    u.client_certificate = reader.Path(n, "client-certificate", where);
    u.client_certificate_data = reader.Data(n, "client-certificate-data", where);
    u.client_key = reader.Path(n, "client-key", where);
    u.client_key_data = reader.Data(n, "client-key-data", where);
    u.username = reader.String(n, "username", where);
    u.password = reader.String(n, "password", where);
    u.exec = reader.Exec(n, where);
    config.users.emplace(name, std::move(u));
  });
  reader.NamedList(root, "contexts", "context", [&](const std::string& name, const YAML::Node& n) {
    std::string where = fmt::format("context \"{}\"", name);
    config.contexts.emplace(name, Kubeconfig::Context{reader.String(n, "cluster", where),
                                                      reader.String(n, "user", where),
                                                      reader.String(n, "namespace", where)});
  });
  return config;
}

Error Invalid(std::string_view detail) {
  return Error(fmt::format("invalid configuration: {}", detail));
}

// Checks that a file the configuration names can be read.
Result<> Readable(const std::string& path, std::string_view what, std::string_view owner) {
  if (path.empty()) return {};
  if (Result<std::string> data = ReadFile(path); !data) {
    return Fail(Errorf("invalid configuration: unable to read {} {} for {}: {}", what, path, owner,
                       data.error()));
  }
  return {};
}

Result<> ValidateExec(const ExecConfig& exec, std::string_view owner) {
  if (exec.command.empty())
    return Fail(Invalid(fmt::format("exec plugin of {} has no command", owner)));
  if (exec.api_version != kExecV1 && exec.api_version != kExecV1beta1) {
    return Fail(Invalid(
        fmt::format("exec plugin of {} has invalid apiVersion \"{}\"", owner, exec.api_version)));
  }
  return {};
}

std::string WithScheme(const std::string& server, bool tls) {
  if (server.find("://") != std::string::npos) return server;
  return (tls ? "https://" : "http://") + server;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string path(list.substr(start, end - start));
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
    start = end + 1;
  }
  return paths;
}

}  // namespace

LoadEnvironment LoadEnvironment::FromProcess() {
  return LoadEnvironment{Getenv("KUBECONFIG"), Getenv("KUBERNETES_SERVICE_HOST"),
                         Getenv("KUBERNETES_SERVICE_PORT"), HomeDir(), ""};
}

std::string ServiceAccountDir(std::string_view root) {
  std::string dir(root);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + std::string(kServiceAccountPath);
}

Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view path) {
  DocumentReader reader(path);
  Kubeconfig config;
  try {
    config = ReadDocument(YAML::Load(std::string(text)), reader);
  } catch (const YAML::Exception& e) {
    reader.Fail(e.what());
  }
  if (!reader.error().empty()) {
    return Fail(fmt::format("error loading config file \"{}\": {}", path, reader.error()));
  }
  return config;
}

Result<Kubeconfig> ReadKubeconfig(std::string_view path) {
  Result<std::string> text = ReadFile(std::string(path));
  if (!text) return Fail(Errorf("error loading config file \"{}\": {}", path, text.error()));
  return ParseKubeconfig(*text, path);
}

void Kubeconfig::MergeFrom(const Kubeconfig& later) {
  if (current_context.empty()) current_context = later.current_context;
  clusters.insert(later.clusters.begin(), later.clusters.end());  // keeps existing keys
  users.insert(later.users.begin(), later.users.end());
  contexts.insert(later.contexts.begin(), later.contexts.end());
}

Result<Config> Kubeconfig::ToConfig(std::string_view context) const {
  if (Empty()) return Fail(ErrEmptyConfig);
  std::string context_name(context.empty() ? std::string_view(current_context) : context);
  if (context_name.empty()) return Fail(Invalid("no current context is set"));
  auto ctx = contexts.find(context_name);
  if (ctx == contexts.end()) {
    return Fail(Invalid(fmt::format("context \"{}\" does not exist", context_name)));
  }
  auto cluster = clusters.find(ctx->second.cluster);
  if (cluster == clusters.end()) {
    return Fail(Invalid(fmt::format("cluster \"{}\" of context \"{}\" does not exist",
                                    ctx->second.cluster, context_name)));
  }
  const Cluster& c = cluster->second;
  std::string cluster_owner = fmt::format("cluster \"{}\"", cluster->first);
  if (c.server.empty()) return Fail(Invalid(fmt::format("no server found for {}", cluster_owner)));
  if (auto ok = Readable(c.certificate_authority, "certificate-authority", cluster_owner); !ok) {
    return Fail(ok.error());
  }

  Config config;
  config.tls.insecure = c.insecure_skip_tls_verify;
  config.tls.server_name = c.tls_server_name;
  config.tls.ca_file = c.certificate_authority;
  config.tls.ca_data = c.certificate_authority_data;
  config.proxy_url = c.proxy_url;

  if (!ctx->second.user.empty()) {
    auto user = users.find(ctx->second.user);
    if (user == users.end()) {
      return Fail(Invalid(fmt::format("user \"{}\" of context \"{}\" does not exist",
                                      ctx->second.user, context_name)));
    }
    const User& u = user->second;
    std::string owner = fmt::format("user \"{}\"", user->first);
    for (auto [path, what] : {std::pair{&u.client_certificate, "client-certificate"},
                              std::pair{&u.client_key, "client-key"}}) {
      if (auto ok = Readable(*path, what, owner); !ok) return Fail(ok.error());
    }
    bool has_cert = !u.client_certificate.empty() || !u.client_certificate_data.empty();
    bool has_key = !u.client_key.empty() || !u.client_key_data.empty();
    if (has_cert != has_key) {
      return Fail(Invalid(fmt::format(
          "{} has a client {} but no client {}: both are needed for certificate authentication",
          owner, has_cert ? "certificate" : "key", has_cert ? "key" : "certificate")));
    }
    if (u.exec) {
      if (auto ok = ValidateExec(*u.exec, owner); !ok) return Fail(ok.error());
    }
    config.tls.cert_file = u.client_certificate;
    config.tls.cert_data = u.client_certificate_data;
    config.tls.key_file = u.client_key;
    config.tls.key_data = u.client_key_data;
    config.username = u.username;
    config.password = u.password;
    config.exec = u.exec;
    if (!u.token.empty()) {
      config.bearer_token = u.token;
    } else if (!u.token_file.empty()) {
      Result<std::string> token = ReadFile(u.token_file);
      if (!token) {
        return Fail(Errorf("invalid configuration: unable to read tokenFile {} for {}: {}",
                           u.token_file, owner, token.error()));
      }
      config.bearer_token = std::string(TrimSpace(*token));
      config.bearer_token_file = u.token_file;
    }
  }
  bool tls = config.tls.insecure || !config.tls.ca_file.empty() || !config.tls.ca_data.empty() ||
             !config.tls.cert_file.empty() || !config.tls.cert_data.empty();
  config.host = WithScheme(c.server, tls);
  return config;
}

Result<Config> LoadKubeconfigFiles(std::span<const std::string> paths, std::string_view context) {
  Kubeconfig merged;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;  // a list may name files not made yet
    Result<Kubeconfig> one = ReadKubeconfig(path);
    if (!one) return Fail(one.error());
    merged.MergeFrom(*one);
  }
  return merged.ToConfig(context);
}

Result<Config> InClusterConfig(const LoadEnvironment& env) {
  if (env.service_host.empty() || env.service_port.empty()) return Fail(ErrNotInCluster);
  std::string dir = ServiceAccountDir(env.root);
  std::string token_file = dir + "/token";
  Result<std::string> token = ReadFile(token_file);
  if (!token) return Fail(Errorf("unable to load in-cluster configuration: {}", token.error()));

  Config config;
  bool ipv6 = env.service_host.find(':') != std::string::npos;
  config.host = ipv6 ? fmt::format("https://[{}]:{}", env.service_host, env.service_port)
                     : fmt::format("https://{}:{}", env.service_host, env.service_port);
  config.bearer_token = std::string(TrimSpace(*token));
  config.bearer_token_file = token_file;
  std::string ca_file = dir + "/ca.crt";
  if (Result<std::string> ca = ReadFile(ca_file); ca) {
    config.tls.ca_file = ca_file;
  } else {
    // Without the CA the system's trusted authorities still apply.
    log::Framework().Error("unable to load in-cluster root ca", "file", ca_file, "error",
                           ca.error());
  }
  return config;
}

Result<Config> LoadDefault(const LoadEnvironment& env) {
  if (!env.kubeconfig.empty()) {
    std::vector<std::string> paths = SplitPathList(env.kubeconfig);
    return LoadKubeconfigFiles(paths);
  }
  Result<Config> in_cluster = InClusterConfig(env);
  if (in_cluster) return in_cluster;
  std::vector<std::string> home;
  if (!env.home.empty()) home.push_back(env.home + "/.kube/config");
  Result<Config> from_home = LoadKubeconfigFiles(home);
  // In a pod that could not read its account, that failure says more than an
  // empty configuration.
  if (!from_home && Is(from_home.error(), ErrEmptyConfig) &&
      !Is(in_cluster.error(), ErrNotInCluster)) {
    return Fail(in_cluster.error());
  }
  return from_home;
}

Result<Config> LoadDefault() {
  return LoadDefault(LoadEnvironment::FromProcess());
}

}  // namespace jw::kube::rest

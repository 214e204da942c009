// Finding the cluster: kubeconfig files and the pod's service account.
//
// LoadDefault() looks where every Kubernetes tool looks, in this order:
//   1. KUBECONFIG, when not empty: a colon-separated list of kubeconfig files,
//      merged (missing files are skipped; the first file that sets a value
//      wins, for clusters, users and contexts per name);
//   2. in a pod: KUBERNETES_SERVICE_HOST/_PORT with the service-account token
//      and CA under /var/run/secrets/kubernetes.io/serviceaccount;
//   3. $HOME/.kube/config.
// Relative file names in a kubeconfig are taken relative to the directory of
// the file that names them. Files that a kubeconfig names (CA, client
// certificate and key, token file) must be readable at load time.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kube/rest/config.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

// Where LoadDefault looks; FromProcess() reads the process environment. Tests
// build one by hand to point at temporary directories.
struct LoadEnvironment {
  std::string kubeconfig;  // value of KUBECONFIG
  std::string service_host;
  std::string service_port;
  std::string home;  // the user's home directory
  // Prepended to /var/run/secrets/kubernetes.io/serviceaccount.
  std::string root;

  static LoadEnvironment FromProcess();
};

// The service-account directory below `root`.
std::string ServiceAccountDir(std::string_view root = {});

Result<Config> LoadDefault();
Result<Config> LoadDefault(const LoadEnvironment& env);

// The configuration of a pod: fails with ErrNotInCluster when the service
// variables are not set.
Result<Config> InClusterConfig(const LoadEnvironment& env);
inline const Error ErrNotInCluster = Error::Sentinel(
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
    "must be defined");

// The message for a kubeconfig with nothing in it.
inline const Error ErrEmptyConfig =
    Error::Sentinel("invalid configuration: no configuration has been provided");

// Merges the files in order (missing ones skipped) and builds the Config of
// `context`, or of the merged current-context when `context` is empty.
Result<Config> LoadKubeconfigFiles(std::span<const std::string> paths,
                                   std::string_view context = {});

// One kubeconfig file as written, with relative paths already resolved.
struct Kubeconfig {
  struct Cluster {
    std::string server;
    std::string certificate_authority;
    std::string certificate_authority_data;  // decoded PEM
    bool insecure_skip_tls_verify = false;
    std::string tls_server_name;
    std::string proxy_url;
  };
  struct User {
    std::string token;
    std::string token_file;
    std::string client_certificate;
    std::string client_certificate_data;  // decoded PEM
    std::string client_key;
    std::string client_key_data;  // decoded PEM
    std::string username;
    std::string password;
    std::optional<ExecConfig> exec;
  };
  struct Context {
    std::string cluster;
    std::string user;
    std::string ns;
  };

  std::string current_context;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, User> users;
  std::map<std::string, Context> contexts;

  bool Empty() const {
    return current_context.empty() && clusters.empty() && users.empty() && contexts.empty();
  }
  // Adds what `later` sets and this one does not.
  void MergeFrom(const Kubeconfig& later);
  // The Config of `context` (current_context when empty).
  Result<Config> ToConfig(std::string_view context = {}) const;
};

// Parses YAML or JSON text; `path` names the file in errors and relative
// paths are resolved against its directory.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view path);
Result<Kubeconfig> ReadKubeconfig(std::string_view path);

}  // namespace jw::kube::rest

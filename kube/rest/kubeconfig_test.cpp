#include "kube/rest/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kube/rest/test_support.h"
#include "utils/encoding/base64.h"

namespace jw::kube::rest {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// A kubeconfig with one context "<name>" over cluster "<name>" and user "<name>".
std::string OneContext(std::string_view name, std::string_view cluster_body,
                       std::string_view user_body, bool current = true) {
  return fmt::format(R"(apiVersion: v1
kind: Config
{}clusters:
- name: {}
  cluster:
{}
users:
- name: {}
  user:
{}
contexts:
- name: {}
  context:
    cluster: {}
    user: {}
)",
                     current ? fmt::format("current-context: {}\n", name) : "", name, cluster_body,
                     name, user_body, name, name, name);
}

struct LoadCase {
  std::string name = {};
  std::map<std::string, std::string> files = {};  // relative to the temp dir
  // "$D" in these is replaced by the temp dir.
  std::string kubeconfig_env = {};
  bool in_cluster_env = false;
  std::string service_host = "10.96.0.1";
  std::string error = {};  // part of the expected error, or empty
  std::function<void(const Config&, const std::string& dir)> check = {};
};

std::string Expand(std::string text, const std::string& dir) {
  for (size_t pos; (pos = text.find("$D")) != std::string::npos;) text.replace(pos, 2, dir);
  return text;
}

TEST(LoadDefault, FindsTheConfigurationLikeEveryKubernetesTool) {
  const std::string token_user = "    token: tok-a";
  const std::string ca_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string sa = "root/var/run/secrets/kubernetes.io/serviceaccount/";
  const std::vector<LoadCase> cases = {
      {.name = "single kubeconfig with a token",
       .files = {{"a.yaml", OneContext("a", "    server: https://a.example:6443", token_user)}},
       .kubeconfig_env = "$D/a.yaml",
       .check =
           [](const Config& c, const std::string&) {
             EXPECT_EQ(c.host, "https://a.example:6443");
             EXPECT_EQ(c.bearer_token, "tok-a");
             EXPECT_FALSE(c.tls.insecure);
           }},
      {.name = "list merges: first file wins per value and per map key",
       .files = {{"a.yaml", OneContext("a", "    server: https://first:1", "    token: from-a")},
                 {"b.yaml", R"(current-context: b
clusters:
- name: a
  cluster: {server: "https://second:2"}
- name: b
  cluster: {server: "https://b:3"}
users:
- name: b
  user: {token: from-b}
contexts:
- name: b
  context: {cluster: b, user: b}
)"}},
       .kubeconfig_env = ":$D/missing.yaml:$D/a.yaml::$D/b.yaml:$D/a.yaml",
       .check =
           [](const Config& c, const std::string&) {
             EXPECT_EQ(c.host,
                       "https://first:1");  // current-context of a.yaml, cluster a of a.yaml
             EXPECT_EQ(c.bearer_token, "from-a");
           }},
      {.name = "context of the first file may use a user of a later one",
       .files = {{"a.yaml", R"(current-context: x
contexts:
- name: x
  context: {cluster: c, user: u}
)"},
                 {"b.yaml", OneContext("c", "    server: https://c:1",
                                       "    username: admin\n    password: pw")},
                 {"c.yaml", R"(users:
- name: u
  user: {username: later, password: pw2}
clusters:
- name: c
  cluster: {server: "https://ignored:9"})"}},
       .kubeconfig_env = "$D/a.yaml:$D/c.yaml:$D/b.yaml",
       .check =
           [](const Config& c, const std::string&) {
             EXPECT_EQ(c.host, "https://ignored:9");  // c.yaml comes before b.yaml
             EXPECT_EQ(c.username, "later");
             EXPECT_EQ(c.password, "pw2");
           }},
      {.name = "KUBECONFIG naming only missing files is an empty configuration",
       .kubeconfig_env = "$D/nope.yaml",
       .in_cluster_env = true,
       .error = "invalid configuration: no configuration has been provided"},
      {.name = "KUBECONFIG wins over the pod's service account",
       .files = {{"a.yaml", OneContext("a", "    server: https://a:1", token_user)},
                 {sa + "token", "sa-token"}},
       .kubeconfig_env = "$D/a.yaml",
       .in_cluster_env = true,
       .check = [](const Config& c, const std::string&) { EXPECT_EQ(c.host, "https://a:1"); }},
      {.name = "in a pod: service account token and CA",
       .files = {{sa + "token", "sa-token\n"}, {sa + "ca.crt", ca_pem}},
       .in_cluster_env = true,
       .check =
           [sa](const Config& c, const std::string& dir) {
             EXPECT_EQ(c.host, "https://10.96.0.1:443");
             EXPECT_EQ(c.bearer_token, "sa-token");
             EXPECT_EQ(c.bearer_token_file, dir + "/" + sa + "token");
             EXPECT_EQ(c.tls.ca_file, dir + "/" + sa + "ca.crt");
           }},
      {.name = "in a pod with an IPv6 service address",
       .files = {{sa + "token", "t"}},
       .in_cluster_env = true,
       .service_host = "fd00::1",
       .check =
           [](const Config& c, const std::string&) {
             EXPECT_EQ(c.host, "https://[fd00::1]:443");
             EXPECT_TRUE(c.tls.ca_file.empty());  // unreadable CA: system roots
           }},
      {.name = "in a pod without a token, and no home config: the token error is reported",
       .in_cluster_env = true,
       .error = "serviceaccount/token: no such file or directory"},
      {.name = "home kubeconfig when neither KUBECONFIG nor a pod",
       .files = {{"home/.kube/config",
                  OneContext("h", "    server: https://home:6443", token_user)}},
       .check = [](const Config& c,
                   const std::string&) { EXPECT_EQ(c.host, "https://home:6443"); }},
      {.name = "nothing anywhere",
       .error = "invalid configuration: no configuration has been provided"},
      {.name = "relative files resolve against the kubeconfig's directory",
       .files = {{"cfg/k.yaml",
                  OneContext("k",
                             "    server: https://k:1\n    certificate-authority: certs/ca.crt\n"
                             "    tls-server-name: api.test\n    proxy-url: http://proxy:3128",
                             "    client-certificate: ../pki/c.crt\n    client-key: ../pki/c.key")},
                 {"cfg/certs/ca.crt", ca_pem},
                 {"pki/c.crt", "cert"},
                 {"pki/c.key", "key"}},
       .kubeconfig_env = "$D/cfg/k.yaml",
       .check =
           [](const Config& c, const std::string& dir) {
             EXPECT_EQ(c.tls.ca_file, dir + "/cfg/certs/ca.crt");
             EXPECT_EQ(c.tls.cert_file, dir + "/pki/c.crt");
             EXPECT_EQ(c.tls.key_file, dir + "/pki/c.key");
             EXPECT_EQ(c.tls.server_name, "api.test");
             EXPECT_EQ(c.proxy_url, "http://proxy:3128");
           }},
      {.name = "a missing client certificate file is named",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1",
                             "    client-certificate: gone.crt\n    client-key: gone.key")}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "unable to read client-certificate $D/gone.crt for user \"k\": open $D/gone.crt: "
                "no such file"},
      {.name = "a missing CA file is named",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1\n    certificate-authority: /no/ca.crt",
                             token_user)}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "unable to read certificate-authority /no/ca.crt for cluster \"k\""},
      {.name = "token file, relative, read and remembered for re-reading",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1", "    tokenFile: secret/token")},
                 {"secret/token", "  file-token\n"}},
       .kubeconfig_env = "$D/k.yaml",
       .check =
           [](const Config& c, const std::string& dir) {
             EXPECT_EQ(c.bearer_token, "file-token");
             EXPECT_EQ(c.bearer_token_file, dir + "/secret/token");
           }},
      {.name = "inline data fields are base64-decoded; JSON parses too",
       .files =
           {{"k.json",
             fmt::format(
                 R"({{"current-context":"j","clusters":[{{"name":"j","cluster":{{"server":"https://j:1","certificate-authority-data":"{}","insecure-skip-tls-verify":false}}}}],
 "users":[{{"name":"j","user":{{"client-certificate-data":"{}","client-key-data":"{}"}}}}],
 "contexts":[{{"name":"j","context":{{"cluster":"j","user":"j"}}}}]}})",
                 Base64Encode(ca_pem), Base64Encode("CERT"), Base64Encode("KEY"))}},
       .kubeconfig_env = "$D/k.json",
       .check =
           [ca_pem](const Config& c, const std::string&) {
             EXPECT_EQ(c.tls.ca_data, ca_pem);
             EXPECT_EQ(c.tls.cert_data, "CERT");
             EXPECT_EQ(c.tls.key_data, "KEY");
           }},
      {.name = "invalid base64 names the field",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1\n    certificate-authority-data: '!!!'",
                             token_user)}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "certificate-authority-data of cluster \"k\": illegal base64 data"},
      {.name = "YAML that does not parse names the file",
       .files = {{"k.yaml", "clusters: [\n  - {name: x\n"}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "error loading config file \"$D/k.yaml\""},
      {.name = "wrong shapes are errors, not crashes",
       .files = {{"k.yaml", "clusters: {a: b}\n"}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "clusters must be a list"},
      {.name = "a kubeconfig that is a directory",
       .files = {{"dir/x", ""}},
       .kubeconfig_env = "$D/dir",
       .error = "error loading config file \"$D/dir\""},
      {.name = "current context that does not exist",
       .files = {{"k.yaml", "current-context: nope\n" +
                                OneContext("k", "    server: https://k:1", token_user, false)}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "invalid configuration: context \"nope\" does not exist"},
      {.name = "no current context",
       .files = {{"k.yaml", OneContext("k", "    server: https://k:1", token_user, false)}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "invalid configuration: no current context is set"},
      {.name = "cluster without server",
       .files = {{"k.yaml", OneContext("k", "    insecure-skip-tls-verify: true", token_user)}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "invalid configuration: no server found for cluster \"k\""},
      {.name = "certificate without key",
       .files = {{"k.yaml", OneContext("k", "    server: https://k:1",
                                       "    client-certificate-data: Q0VSVA==")}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "has a client certificate but no client key"},
      {.name = "exec plugin: command relative to the file, args, env, version",
       .files = {{"k.yaml",
                  OneContext("k", "    server: k.example:6443\n    insecure-skip-tls-verify: true",
                             R"(    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/get-token
      args: [--cluster, k]
      env:
      - {name: REGION, value: eu}
      installHint: install get-token)")}},
       .kubeconfig_env = "$D/k.yaml",
       .check =
           [](const Config& c, const std::string& dir) {
             EXPECT_EQ(c.host, "https://k.example:6443");  // scheme added for TLS settings
             ASSERT_TRUE(c.exec);
             EXPECT_EQ(c.exec->command, dir + "/bin/get-token");
             EXPECT_EQ(c.exec->args, (std::vector<std::string>{"--cluster", "k"}));
             ASSERT_EQ(c.exec->env.size(), 1u);
             EXPECT_EQ(c.exec->env[0].name, "REGION");
             EXPECT_EQ(c.exec->api_version, "client.authentication.k8s.io/v1beta1");
             EXPECT_EQ(c.exec->install_hint, "install get-token");
           }},
      {.name = "exec plugin with a bare command name keeps it for the PATH look-up",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1",
                             "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                             "      command: aws")}},
       .kubeconfig_env = "$D/k.yaml",
       .check = [](const Config& c, const std::string&) { EXPECT_EQ(c.exec->command, "aws"); }},
      {.name = "exec plugin of an unknown version",
       .files = {{"k.yaml",
                  OneContext("k", "    server: https://k:1",
                             "    exec:\n      apiVersion: client.authentication.k8s.io/v1alpha1\n"
                             "      command: x")}},
       .kubeconfig_env = "$D/k.yaml",
       .error = "invalid apiVersion \"client.authentication.k8s.io/v1alpha1\""},
  };

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, content] : c.files) WriteFile(dir / path, content);
    LoadEnvironment env;
    env.kubeconfig = Expand(c.kubeconfig_env, dir.path());
    if (c.in_cluster_env) {
      env.service_host = c.service_host;
      env.service_port = "443";
    }
    env.home = dir / "home";
    env.root = dir / "root";
    Result<Config> config = LoadDefault(env);
    if (!c.error.empty()) {
      ASSERT_FALSE(config) << config->DebugText();
      EXPECT_THAT(config.error().Message(), HasSubstr(Expand(c.error, dir.path())));
      continue;
    }
    ASSERT_TRUE(config) << config.error().Message();
    c.check(*config, dir.path());
  }
}

TEST(LoadDefault, EmptyConfigurationIsRecognisable) {
  TempDir dir;
  LoadEnvironment env;
  env.home = dir.path();
  Result<Config> config = LoadDefault(env);
  ASSERT_FALSE(config);
  EXPECT_TRUE(Is(config.error(), ErrEmptyConfig));
}

TEST(LoadKubeconfigFiles, SelectsAContextByName) {
  TempDir dir;
  WriteFile(dir / "k.yaml", OneContext("one", "    server: https://one:1", "    token: t1") + R"(
- name: two
  context: {cluster: one, user: one}
)");
  std::vector<std::string> paths = {dir / "k.yaml"};
  ASSERT_TRUE(LoadKubeconfigFiles(paths, "two"));
  Result<Config> missing = LoadKubeconfigFiles(paths, "three");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("context \"three\" does not exist"));
}

TEST(RestConfig, DebugTextHidesSecrets) {
  Config config;
  config.host = "https://k:1";
  config.bearer_token = "secret-token";
  config.password = "secret-password";
  config.username = "admin";
  config.tls.key_data = "secret-key";
  config.tls.cert_data = "secret-cert";
  config.proxy_url = "http://user:secret-proxy@proxy:1";
  config.exec = ExecConfig{.command = "get-token", .args = {"--secret-arg"}};
  std::string text = config.DebugText();
  EXPECT_THAT(text, HasSubstr("https://k:1"));
  EXPECT_THAT(text, HasSubstr("admin"));
  EXPECT_THAT(text, HasSubstr("get-token"));
  EXPECT_THAT(text, HasSubstr("REDACTED"));
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace jw::kube::rest

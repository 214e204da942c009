// deploy/ is a kustomization: it renders, its overlay points (namespace, image,
// instance label, procedure config map) change what an overlay says they
// change, and the server accepts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/apiserver/server.h"
#include "utils/testing/files.h"
#include "utils/testing/process.h"

namespace jw {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// JW_SOURCE_DIR has to be a string literal: it is joined with "/deploy" at compile time.
const std::string kDeploy = JW_SOURCE_DIR "/deploy";

// Walks PATH from left to right and answers the first executable kubectl, or an empty string, on
// which SetUp skips the test.
std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // `start` may equal the size: for "/usr/bin:" the second round starts at 9, where substr still
  // answers an empty string, and the loop then breaks because no colon is left.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty entries, as in "/usr/bin::/bin", are passed over; a shell would read them as the
    // current folder.
    if (!dir.empty() && ::access((dir + "/kubectl").c_str(), X_OK) == 0) return dir + "/kubectl";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// The documents of a rendered kustomization.
struct Rendered {
  std::vector<YAML::Node> docs;

  // The one object of this kind (and name, when given); a null node when absent.
  YAML::Node Find(const std::string& kind, const std::string& name_prefix = "") const {
    for (const YAML::Node& d : docs) {
      // Kinds are compared whole, so "ClusterRole" does not find a "ClusterRoleBinding". Names are
      // compared by prefix only: the first match in rendering order wins, and an empty prefix
      // matches any name.
      if (d["kind"].as<std::string>() != kind) continue;
      if (d["metadata"]["name"].as<std::string>().starts_with(name_prefix)) return d;
    }
    // Callers test the answer with IsMap(), which is false for this null node.
    return YAML::Node(YAML::NodeType::Null);
  }
};

// Renders deploy/ or an overlay with the installed kubectl and, after StartServer, talks to an API
// server emulator with the same helper. Tests that only render never start a server.
class KustomizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = FindKubectl();
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
  }

  testing::Outcome Kubectl(std::vector<std::string> args) {
    // Rendering needs no cluster, so the connection flags are added only once a server runs. They
    // go in front of the subcommand, where kubectl takes its global flags.
    if (server_) {
      args.insert(args.begin(), {"--kubeconfig", dir_ / "kubeconfig", "--cache-dir", dir_ / "cache",
                                 "--request-timeout", "20s"});
    }
    // HOME points to the temporary folder, so the default ~/.kube/config of whoever runs the test
    // is not picked up. The 60 seconds below exceed the 20 of one request, which lets kubectl
    // report a timed-out request itself.
    testing::Process p(kubectl_, args, {{"HOME", dir_.path()}, {"PATH", "/usr/bin:/bin"}});
    return p.Wait(std::chrono::seconds(60));
  }

  Rendered Render(const std::string& folder) {
    testing::Outcome out = Kubectl({"kustomize", folder});
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller still gets a Rendered, possibly with no documents, which is why tests assert on
    // its content before looking further.
    EXPECT_EQ(out.status, 0) << out.err;
    Rendered r;
    for (const YAML::Node& d : YAML::LoadAll(out.out)) r.docs.push_back(d);
    return r;
  }

  void StartServer() {
    // A bare cluster: the kustomization brings the Operation definition itself.
    auto server = apiserver::Server::Start(
        {.kubeconfig_path = dir_ / "kubeconfig", .with_definitions = false});
    ASSERT_TRUE(server) << server.error().Message();
    // From here on Kubectl passes the kubeconfig that the server was told to write.
    server_ = std::move(*server);
  }

  void TearDown() override {
    // The pointer is null in tests that only render and in skipped ones.
    if (server_) server_->Stop();
  }

  std::string kubectl_;
  // Declared before server_ and therefore destroyed after it: the folder with the kubeconfig
  // outlives the server.
  testing::TempDir dir_{"jw-kustomize"};
  std::unique_ptr<apiserver::Server> server_;
};

// What every rendering must hold, whatever the overlay: each namespaced object
// in `ns`, every object and the pods labelled with the instance, the pods
// selected by it, and the procedure mounted from the generated config map.
void ExpectOneInstance(const Rendered& r, const std::string& ns, const std::string& instance,
                       const std::string& procedure_text) {
  for (const YAML::Node& d : r.docs) {
    std::string what = d["kind"].as<std::string>() + " " + d["metadata"]["name"].as<std::string>();
    // Scope is told from the kind's name: ClusterRole, ClusterRoleBinding and the definition carry
    // no namespace. Another cluster-wide kind added to deploy/, such as a PriorityClass, would be
    // taken for a namespaced one and has to be listed here.
    bool cluster_wide = d["kind"].as<std::string>().starts_with("Cluster") ||
                        d["kind"].as<std::string>() == "CustomResourceDefinition";
    if (!cluster_wide) {
      // The "" given to as() stands in for a missing field, so the comparison fails with a
      // readable message where a plain as() would throw.
      EXPECT_EQ(d["metadata"]["namespace"].as<std::string>(""), ns) << what;
    }
    EXPECT_EQ(d["metadata"]["labels"]["service.ovix.io/instance"].as<std::string>(""), instance)
        << what;
  }
  YAML::Node workload = r.Find("StatefulSet");
  ASSERT_TRUE(workload.IsMap());
  // The selector and the pod template's labels have to change together: Kubernetes refuses a
  // StatefulSet whose selector does not match its own template.
  EXPECT_EQ(
      workload["spec"]["selector"]["matchLabels"]["service.ovix.io/instance"].as<std::string>(""),
      instance);
  YAML::Node pod = workload["spec"]["template"];
  EXPECT_EQ(pod["metadata"]["labels"]["service.ovix.io/instance"].as<std::string>(""), instance);

  YAML::Node binding = r.Find("ClusterRoleBinding");
  ASSERT_TRUE(binding.IsMap());
  // kustomize has to carry a new namespace or name prefix into references as well. They are
  // compared with the rendered objects instead of fixed names, so the same checks serve deploy/
  // and a prefixed overlay.
  EXPECT_EQ(binding["subjects"][0]["namespace"].as<std::string>(""), ns);
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(""),
            r.Find("ServiceAccount")["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(""),
            r.Find("ClusterRole")["metadata"]["name"].as<std::string>());
  EXPECT_EQ(pod["spec"]["serviceAccountName"].as<std::string>(""),
            r.Find("ServiceAccount")["metadata"]["name"].as<std::string>());

  // The config map's name is taken from the pod's volume, since a name prefix or a generator's
  // suffix can alter it.
  std::string procedure_map;
  for (const YAML::Node& v : pod["spec"]["volumes"]) {
    if (v["name"].as<std::string>() == "procedure")
      procedure_map = v["configMap"]["name"].as<std::string>("");
  }
  YAML::Node map = r.Find("ConfigMap", procedure_map);
  ASSERT_TRUE(map.IsMap()) << "the procedure volume names " << procedure_map
                           << ", which is not rendered";
  // Find accepts a prefix, so the full name is checked too. If the pod has no "procedure" volume,
  // procedure_map is empty and Find answers the first config map; this line then fails.
  EXPECT_EQ(map["metadata"]["name"].as<std::string>(), procedure_map);
  EXPECT_EQ(map["data"]["procedure.sh"].as<std::string>(""), procedure_text);
}

// One live pod per agent, run files that outlive it, and the lease that fences
// a pod that lingers.
TEST_F(KustomizationTest, RunsOnePodWithAPersistentRunFolderAndALease) {
  Rendered r = Render(kDeploy);
  YAML::Node workload = r.Find("StatefulSet");
  ASSERT_TRUE(workload.IsMap());
  // A Deployment may start a replacement while the old pod still runs; a StatefulSet replaces a
  // pod only once the old one is gone.
  EXPECT_FALSE(r.Find("Deployment").IsMap());
  EXPECT_EQ(workload["spec"]["replicas"].as<int>(), 1);
  YAML::Node claim = workload["spec"]["volumeClaimTemplates"][0];
  ASSERT_TRUE(claim.IsMap());
  const std::string volume = claim["metadata"]["name"].as<std::string>();
  YAML::Node pod = workload["spec"]["template"]["spec"];
  // The claim's name must not be taken by an ordinary pod volume as well, or the mount below would
  // have two candidates, one of which might not persist.
  for (const YAML::Node& v : pod["volumes"]) EXPECT_NE(v["name"].as<std::string>(), volume);
  YAML::Node container = pod["containers"][0];
  // The mount path becomes part of the text sought in the configuration. The newline after it
  // makes the match exact: with "/data", a line "logdir: /data2" does not pass.
  std::string mounted_at;
  for (const YAML::Node& m : container["volumeMounts"]) {
    if (m["name"].as<std::string>() == volume) mounted_at = m["mountPath"].as<std::string>();
  }
  // The run folder the configuration names is the claim's.
  EXPECT_THAT(r.Find("ConfigMap", "jobwarden-config")["data"]["jobwarden.yaml"].as<std::string>(),
              HasSubstr("logdir: " + mounted_at + "\n"));
  bool pod_name = false;
  for (const YAML::Node& e : container["env"]) {
    // The && also guards the second lookup: a variable with a plain value has no fieldRef, and
    // as() without a fallback would throw on it. The |= keeps an earlier match.
    pod_name |= e["name"].as<std::string>() == "POD_NAME" &&
                e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>() == "metadata.name";
  }
  EXPECT_TRUE(pod_name) << "the lease holder is named after the pod";

  YAML::Node role = r.Find("Role");
  ASSERT_TRUE(role.IsMap());
  // Leases are granted by a namespaced Role, not by the ClusterRole, so the right ends at the
  // agent's own namespace.
  EXPECT_EQ(role["metadata"]["namespace"].as<std::string>(), "ovix-system");
  EXPECT_EQ(role["rules"][0]["apiGroups"][0].as<std::string>(), "coordination.k8s.io");
  EXPECT_EQ(role["rules"][0]["resources"][0].as<std::string>(), "leases");
  // Compared as a sequence: neither an additional verb nor another order passes.
  EXPECT_EQ(role["rules"][0]["verbs"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"get", "create", "update", "watch"}));
  YAML::Node binding = r.Find("RoleBinding");
  ASSERT_TRUE(binding.IsMap());
  EXPECT_EQ(binding["roleRef"]["name"].as<std::string>(),
            role["metadata"]["name"].as<std::string>());
  EXPECT_EQ(binding["subjects"][0]["name"].as<std::string>(),
            r.Find("ServiceAccount")["metadata"]["name"].as<std::string>());
}

TEST_F(KustomizationTest, RendersOneInstanceWithTheExampleSettings) {
  Rendered r = Render(kDeploy);
  ASSERT_FALSE(r.docs.empty());
  // The config map has to carry the example script unchanged, so the expected text is read from
  // the script itself.
  ExpectOneInstance(r, "ovix-system", "example-instance",
                    testing::ReadFileText(kDeploy + "/examples/procedure.sh"));
  EXPECT_TRUE(r.Find("CustomResourceDefinition").IsMap());
  // The apply test expects the same tag from the server; both have to follow the image set in
  // deploy/.
  EXPECT_EQ(
      r.Find("StatefulSet")["spec"]["template"]["spec"]["containers"][0]["image"].as<std::string>(
          ""),
      "jobwarden:1.0.6");
}

// A second instance, as README.md shows it: an overlay that sets every overlay
// point and leaves the cluster-wide definition to the first.
TEST_F(KustomizationTest, AnOverlayMovesEveryOverlayPoint) {
  fs::create_directories(dir_ / "billing");
  dir_.Write("billing/procedure.sh", "#!/bin/sh\necho '{\"status\":\"success\"}'\n");
  // The path to deploy/ is written relative to the overlay, because kustomize refuses an absolute
  // folder as a resource. From /tmp/x/billing, /src/deploy becomes "../../../src/deploy". In the
  // text below, includeSelectors changes selectors and pod labels together, while includeTemplates
  // reaches the pod labels and leaves selectors alone. The generator names the config map as the
  // base does, without the prefix, or there would be nothing to replace.
  dir_.Write("billing/kustomization.yaml",
             "resources:\n  - " + fs::relative(kDeploy, dir_ / "billing").string() + R"(
namespace: billing
namePrefix: billing-
images:
  - name: jobwarden
    newName: registry.example.com/ovix/jobwarden
    newTag: 2.0.0
labels:
  - pairs: {service.ovix.io/instance: billing}
    includeSelectors: true
  - pairs: {dns.service.ovix.io/name: billing-jobwarden}
    includeTemplates: true
configMapGenerator:
  - name: jobwarden-procedure
    behavior: replace
    files: [procedure.sh]
patches:
  - patch: |-
      $patch: delete
      apiVersion: apiextensions.k8s.io/v1
      kind: CustomResourceDefinition
      metadata:
        name: operations.service.ovix.io
)");
  Rendered r = Render(dir_ / "billing");
  ASSERT_FALSE(r.docs.empty());
  ExpectOneInstance(r, "billing", "billing", "#!/bin/sh\necho '{\"status\":\"success\"}'\n");
  EXPECT_FALSE(r.Find("CustomResourceDefinition").IsMap());
  YAML::Node pod = r.Find("StatefulSet")["spec"]["template"];
  EXPECT_EQ(pod["spec"]["containers"][0]["image"].as<std::string>(""),
            "registry.example.com/ovix/jobwarden:2.0.0");
  EXPECT_EQ(pod["metadata"]["labels"]["dns.service.ovix.io/name"].as<std::string>(""),
            "billing-jobwarden");
  // Holds for every document only because the definition was deleted: kustomize does not prefix
  // the name of a CustomResourceDefinition.
  for (const YAML::Node& d : r.docs) {
    EXPECT_THAT(d["metadata"]["name"].as<std::string>(), StartsWith("billing-")) << d["kind"];
  }
}

// The optional metrics component: a Service in front of the agent's metrics
// port and a ServiceMonitor that selects that Service, for the instance of the
// kustomization that adds it (the example's, or an overlay's).
TEST_F(KustomizationTest, TheMetricsComponentScrapesTheInstanceOfItsKustomization) {
  // The component's Service, whatever prefix the kustomization gives names.
  auto metrics_service = [](const Rendered& r) {
    // Find compares the start of a name, which varies here; the end is the same in
    // "jobwarden-metrics" and "billing-jobwarden-metrics".
    for (const YAML::Node& d : r.docs) {
      if (d["kind"].as<std::string>() == "Service" &&
          d["metadata"]["name"].as<std::string>().ends_with("jobwarden-metrics"))
        return d;
    }
    return YAML::Node(YAML::NodeType::Null);
  };
  EXPECT_FALSE(metrics_service(Render(kDeploy)).IsMap()) << "deploy/ alone has none";
  struct Case {
    std::string folder, settings, ns, instance;
  };
  // Without settings the component's objects must agree with the namespace and instance deploy/
  // sets; with settings, both must follow the overlay.
  for (const Case& c : std::vector<Case>{
           {"plain", "", "ovix-system", "example-instance"},
           {"billing",
            "namespace: billing\nnamePrefix: billing-\nlabels:\n"
            "  - pairs: {service.ovix.io/instance: billing}\n    includeSelectors: true\n",
            "billing", "billing"},
       }) {
    // Names the case in each failure message. A failing ASSERT ends the whole test, so a later
    // case does not run.
    SCOPED_TRACE(c.folder);
    fs::create_directories(dir_ / c.folder);
    const std::string deploy = fs::relative(kDeploy, dir_ / c.folder).string();
    dir_.Write(c.folder + "/kustomization.yaml", "resources:\n  - " + deploy +
                                                     "\ncomponents:\n  - " + deploy +
                                                     "/components/metrics\n" + c.settings);
    Rendered r = Render(dir_ / c.folder);
    ASSERT_FALSE(r.docs.empty());
    YAML::Node service = metrics_service(r);
    YAML::Node monitor = r.Find("ServiceMonitor");
    ASSERT_TRUE(service.IsMap());
    ASSERT_TRUE(monitor.IsMap());
    EXPECT_EQ(service["metadata"]["namespace"].as<std::string>(""), c.ns);
    EXPECT_EQ(monitor["metadata"]["namespace"].as<std::string>(""), c.ns);

    // The Service selects the agent's pod and names its metrics port.
    YAML::Node pod = r.Find("StatefulSet")["spec"]["template"];
    // An empty selector would let the loop below pass without comparing anything.
    ASSERT_GT(service["spec"]["selector"].size(), 0u);
    for (const auto& entry : service["spec"]["selector"]) {
      const std::string key = entry.first.as<std::string>();
      // A Service picks a pod only if all its selector entries match, so one label missing from
      // the pod would leave it without endpoints.
      EXPECT_EQ(pod["metadata"]["labels"][key].as<std::string>(""), entry.second.as<std::string>())
          << key;
    }
    EXPECT_EQ(service["spec"]["selector"]["service.ovix.io/instance"].as<std::string>(""),
              c.instance);
    // targetPort refers to a container port by name, so the two names must agree and the number is
    // checked on the container's side.
    const std::string target = service["spec"]["ports"][0]["targetPort"].as<std::string>("");
    bool named = false;
    for (const YAML::Node& port : pod["spec"]["containers"][0]["ports"]) {
      if (port["name"].as<std::string>("") == target) {
        named = true;
        EXPECT_EQ(port["containerPort"].as<int>(0), 8080);
      }
    }
    EXPECT_TRUE(named) << "the pod has no port named " << target;

    // The ServiceMonitor selects that Service (and only this instance's) by
    // its labels and scrapes the port by its name.
    const YAML::Node match = monitor["spec"]["selector"]["matchLabels"];
    ASSERT_GT(match.size(), 0u);
    for (const auto& entry : match) {
      const std::string key = entry.first.as<std::string>();
      // A ServiceMonitor selects by the labels of the Service, not by those of the pod.
      EXPECT_EQ(service["metadata"]["labels"][key].as<std::string>(""),
                entry.second.as<std::string>())
          << key;
    }
    EXPECT_EQ(match["service.ovix.io/instance"].as<std::string>(""), c.instance);
    // An endpoint's port is the name of the Service's port, which may differ from the targetPort
    // followed above.
    EXPECT_EQ(monitor["spec"]["endpoints"][0]["port"].as<std::string>(""),
              service["spec"]["ports"][0]["name"].as<std::string>());
    EXPECT_EQ(monitor["spec"]["endpoints"][0]["path"].as<std::string>(""), "/metrics");
  }
}

// Goes through the life of a first installation: a server-side dry run, proof that it stored
// nothing, the real apply, and a second dry run that finds nothing to create.
TEST_F(KustomizationTest, TheServerAcceptsItInADryRunAndThenForReal) {
  StartServer();
  // The kustomization holds no Namespace: its namespace is made first, as in a cluster.
  testing::Outcome ns = Kubectl({"create", "namespace", "ovix-system"});
  ASSERT_EQ(ns.status, 0) << ns.out << ns.err;
  // With --dry-run=server the objects go through the server's own checks without being stored,
  // which a client-side dry run would not show.
  testing::Outcome dry = Kubectl({"apply", "--dry-run=server", "-k", kDeploy});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  for (const char* line :
       {"customresourcedefinition.apiextensions.k8s.io/operations.service.ovix.io created",
        "serviceaccount/jobwarden created",
        "clusterrole.rbac.authorization.k8s.io/jobwarden created",
        "clusterrolebinding.rbac.authorization.k8s.io/jobwarden created",
        "configmap/jobwarden-config created", "statefulset.apps/jobwarden-example created"}) {
    EXPECT_THAT(dry.out, HasSubstr(std::string(line) + " (server dry run)"));
  }
  // Asks for the very objects of the kustomization. --ignore-not-found turns missing ones into
  // silence and status 0, so empty output means that none was stored.
  testing::Outcome after_dry = Kubectl({"get", "-k", kDeploy, "-o", "name", "--ignore-not-found"});
  EXPECT_EQ(after_dry.status, 0) << after_dry.err;
  EXPECT_THAT(after_dry.out, IsEmpty()) << "a dry run stores nothing";

  testing::Outcome applied = Kubectl({"apply", "-k", kDeploy});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  // The newline right after "created" rules out the "(server dry run)" suffix, so this is the real
  // apply.
  EXPECT_THAT(applied.out, HasSubstr("statefulset.apps/jobwarden-example created\n"));
  // Reads the image back from the stored object, not from kubectl's report of the apply.
  testing::Outcome image = Kubectl({"get", "-n", "ovix-system", "statefulset", "jobwarden-example",
                                    "-o", "jsonpath={.spec.template.spec.containers[0].image}"});
  EXPECT_EQ(image.out, "jobwarden:1.0.6") << image.err;

  testing::Outcome again = Kubectl({"apply", "--dry-run=server", "-k", kDeploy});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  // "unchanged" shows that applying the same StatefulSet again yields no difference, even after
  // the server has stored it.
  EXPECT_THAT(again.out,
              HasSubstr("statefulset.apps/jobwarden-example unchanged (server dry run)"));
  // No object may be new the second time, which covers the kinds not named above.
  EXPECT_THAT(again.out, Not(HasSubstr("created")));
}

}  // namespace
}  // namespace jw

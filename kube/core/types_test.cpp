/*
 * Checks that pod and service specs pass from JSON text into typed records and back without loss.
 * The tests decode with FromJsonText, encode with ToJsonText and compare whole strings, then read
 * single members to prove that values landed in the right place. Copying, equality, diffs and
 * refusal of wrongly typed input are covered on the same records.
 */
#include "kube/core/types.h"

#include <gtest/gtest.h>

#include <string>

namespace jw::kube::core {
namespace {

// The comparison is on exact text, so the keys of the input must stand in the order the encoder
// writes them, and quantities must already be in canonical form. An amount written as 1.5 would
// come back as 1500m and fail here.
TEST(PodSpec, RoundTripsEveryKindOfField) {
  // Nested records, maps of quantities, numbers and strings for ports, an
  // inline embedded record (the ephemeral container's common part), explicit
  // zeros and false, object metadata inside a volume claim template.
  const std::string text =
      R"({"volumes":[{"name":"data","emptyDir":{"medium":"Memory","sizeLimit":"1Gi"}},)"
      R"({"name":"claim","ephemeral":{"volumeClaimTemplate":{"metadata":{"labels":{"a":"b"}},)"
      R"("spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"10Gi"}}}}}}],)"
      R"("containers":[{"name":"app","image":"nginx:1","command":["sh"],)"
      R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}],)"
      R"("env":[{"name":"X","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}],)"
      R"("resources":{"limits":{"cpu":"500m","memory":"128Mi"},"requests":{"cpu":"1500m"}},)"
      R"("livenessProbe":{"httpGet":{"path":"/","port":"http"},"initialDelaySeconds":0},)"
      R"("readinessProbe":{"tcpSocket":{"port":8080}},)"
      R"("securityContext":{"privileged":false,"runAsUser":1000}}],)"
      R"("ephemeralContainers":[{"name":"debug","image":"busybox","targetContainerName":"app"}],)"
      R"("restartPolicy":"Always","terminationGracePeriodSeconds":0,)"
      R"("nodeSelector":{"disk":"ssd"},"hostNetwork":true,)"
      R"("affinity":{"podAntiAffinity":{"requiredDuringSchedulingIgnoredDuringExecution":)"
      R"([{"labelSelector":{"matchExpressions":[{"key":"app","operator":"In","values":["x"]}]},)"
      R"("topologyKey":"kubernetes.io/hostname"}]}},)"
      R"("tolerations":[{"key":"k","operator":"Exists","effect":"NoSchedule"}],)"
      R"("overhead":{"cpu":"250m"}})";
  PodSpec spec;
  auto ok = record::FromJsonText(text, spec);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(record::ToJsonText(spec), text);

  ASSERT_EQ(spec.Containers.size(), 1u);
  const Container& app = spec.Containers[0];
  EXPECT_EQ(app.Ports[0].ContainerPortValue, 8080);
  EXPECT_EQ(app.Resources->Limits.at("memory"), resource::Quantity::MustParse("128Mi"));
  // A port keeps the form it had in the JSON: "http" stays a string, while 8080 in the next probe
  // stays a number.
  EXPECT_TRUE(app.LivenessProbe->Handler.HTTPGet->Port->IsString());
  EXPECT_EQ(app.ReadinessProbe->Handler.TCPSocket->Port->IntValue(), 8080);
  // The name sits beside targetContainerName in the JSON, yet decodes into the embedded common
  // record.
  EXPECT_EQ(spec.EphemeralContainers[0].EphemeralContainerCommon.Name, "debug");
  EXPECT_EQ(spec.TerminationGracePeriodSeconds, 0);
  EXPECT_EQ(spec.Volumes[1].VolumeSource.Ephemeral->VolumeClaimTemplate->Metadata->Labels.at("a"),
            "b");

  // Copies are independent; comparison sees a change deep inside.
  PodSpec copy = spec;
  EXPECT_TRUE(record::Equal(copy, spec));
  // This write goes through the nested Resources. If copying shared that object, the original
  // would change too, and the check for 500m below would fail.
  copy.Containers[0].Resources->Limits["cpu"] = resource::Quantity::MustParse("1");
  EXPECT_FALSE(record::Equal(copy, spec));
  EXPECT_EQ(spec.Containers[0].Resources->Limits.at("cpu").String(), "500m");
  auto lines = record::Diff(copy, spec);
  ASSERT_EQ(lines.size(), 1u);
  // The text before the first colon is the top-level C++ member name, not the JSON key, even
  // though the change lies deeper.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(':')), "Containers");
}

TEST(PodSpec, CanonicalisesQuantitiesAndRefusesWrongTypes) {
  PodSpec spec;
  ASSERT_TRUE(record::FromJsonText(R"({"overhead":{"cpu":"1.5","memory":1024}})", spec));
  // 1.5 becomes 1500m, and the bare number 1024 comes back as a quoted string.
  EXPECT_EQ(record::ToJsonText(spec), R"({"overhead":{"cpu":"1500m","memory":"1024"}})");
  EXPECT_FALSE(record::FromJsonText(R"({"containers":{"name":"x"}})", spec));
  EXPECT_FALSE(record::FromJsonText(R"({"hostNetwork":"yes"})", spec));
  EXPECT_FALSE(record::FromJsonText(R"({"priority":1.5})", spec));
}

TEST(ServiceSpec, RoundTripsPortsWithNamedAndNumberedTargets) {
  const std::string text =
      R"({"ports":[{"name":"http","protocol":"TCP","port":80,"targetPort":"web"},)"
      R"({"name":"metrics","port":9090,"targetPort":9091,"nodePort":30090}],)"
      R"("selector":{"app":"x"},"clusterIP":"None","type":"NodePort",)"
      R"("publishNotReadyAddresses":false,"sessionAffinityConfig":{"clientIP":{"timeoutSeconds":10}},)"
      R"("ipFamilies":["IPv4"]})";
  ServiceSpec spec;
  auto ok = record::FromJsonText(text, spec);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The second port gives no protocol and the output has none, so an absent field is not filled
  // with a default.
  EXPECT_EQ(record::ToJsonText(spec), text);
  EXPECT_EQ(spec.Ports[0].TargetPort->StrValue(), "web");
  EXPECT_EQ(spec.Ports[1].TargetPort->IntValue(), 9091);
  // The star precedes the value of a field that is reached through an arrow.
  EXPECT_EQ(record::ValueText(spec.Ports[1].TargetPort), "*9091");
}

}  // namespace
}  // namespace jw::kube::core

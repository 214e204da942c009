#include "kube/webhook/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/apiserver/test_client.h"
#include "utils/task/group.h"
#include "utils/testing/files.h"

namespace jw::kube::webhook {
namespace {

apiserver::testing::Connection To(int port, const std::string& ca) {
  apiserver::testing::Connection conn;
  conn.url = "https://127.0.0.1:" + std::to_string(port);
  conn.ca_pem = ca;
  return conn;
}

nlohmann::json ReviewOf(std::string_view uid, std::string_view operation, nlohmann::json object) {
  return {{"apiVersion", "admission.k8s.io/v1"},
          {"kind", "AdmissionReview"},
          {"request",
           {{"uid", uid},
            {"kind", {{"group", "service.ovix.io"}, {"version", "v1"}, {"kind", "Definition"}}},
            {"resource",
             {{"group", "service.ovix.io"}, {"version", "v1"}, {"resource", "definitions"}}},
            {"operation", operation},
            {"userInfo", {{"username", "admin"}}},
            {"object", std::move(object)}}}};
}

TEST(WebhookPath, FollowsTheConvention) {
  EXPECT_EQ(ValidatePath("service.ovix.io", "v1", "Definition"),
            "/validate-service-ovix-io-v1-definition");
}

// A self-signed certificate for 127.0.0.1 in `dir` (tls.crt, tls.key).
bool WriteIdentity(const testing::TempDir& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      dir / "tls.key" + "' -out '" + dir / "tls.crt" + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(WebhookServer, AnswersAdmissionReviewsOverTls) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteIdentity(dir));
  const std::string ca = testing::ReadFileText(dir / "tls.crt");

  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.cert_dir = dir.path();
  Server server(options);
  const std::string path = ValidatePath("service.ovix.io", "v1", "Definition");
  server.Register(path, [](const AdmissionRequest& request) -> Result<void> {
    auto object = nlohmann::json::parse(request.Object.Bytes());
    if (object.value("bad", false)) return Fail("definition " + request.Name + " is bad");
    return {};
  });
  auto port = server.Bind();
  ASSERT_TRUE(port) << port.error().Message();
  task::Group serving;
  serving.Go("webhook", [&](std::stop_token stop) { return server.Run(stop); });

  apiserver::testing::Client client(To(*port, ca));
  auto allowed = client.Post(path, ReviewOf("u-1", "CREATE", {{"spec", {}}}));
  ASSERT_EQ(allowed.code, 200) << allowed.body;
  auto answer = allowed.Json();
  EXPECT_EQ(answer["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ(answer["kind"], "AdmissionReview");
  EXPECT_EQ(answer["response"]["uid"], "u-1");
  EXPECT_EQ(answer["response"]["allowed"], true);

  auto review = ReviewOf("u-2", "CREATE", {{"bad", true}});
  review["request"]["name"] = "d";
  auto refused = client.Post(path, review);
  ASSERT_EQ(refused.code, 200) << refused.body;
  answer = refused.Json();
  EXPECT_EQ(answer["response"]["uid"], "u-2");
  EXPECT_EQ(answer["response"]["allowed"], false);
  EXPECT_EQ(answer["response"]["status"]["code"], 403);
  EXPECT_EQ(answer["response"]["status"]["message"], "definition d is bad");

  EXPECT_EQ(client.Post("/validate-other", ReviewOf("u", "CREATE", {})).code, 404);
  EXPECT_EQ(client.Get(path).code, 405);
  EXPECT_EQ(client.Do("POST", path, "not json").code, 400);

  EXPECT_TRUE(serving.Stop());
  EXPECT_NE(apiserver::testing::Client(To(*port, ca)).Post(path, ReviewOf("u", "CREATE", {})).code,
            200);
}

TEST(WebhookServer, RefusesToStartWithoutItsCertificate) {
  testing::TempDir dir;
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.cert_dir = dir.path();
  Server server(options);
  auto port = server.Bind();
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().Message().find(dir.path()), std::string::npos);
}

}  // namespace
}  // namespace jw::kube::webhook

// The fixture of the emulator's HTTP tests: a plain server, a client, and operations.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace jw::apiserver {

using nlohmann::json;
using testing::Client;
using testing::Connection;
using testing::WatchStream;

inline constexpr std::string_view kOps = "/apis/service.ovix.io/v1/namespaces/default/operations";

inline std::string OpPath(std::string_view name, std::string_view ns = "default") {
  return fmt::format("/apis/service.ovix.io/v1/namespaces/{}/operations/{}", ns, name);
}

// The double braces around a single pair make the default spec an object, {"procedure": "deploy"}.
// Empty labels are left out of the metadata altogether.
inline json Op(std::string_view name, json labels = json::object(),
               json spec = {{"procedure", "deploy"}}) {
  json meta = {{"name", name}};
  if (!labels.empty()) meta["labels"] = labels;
  return {{"apiVersion", "service.ovix.io/v1"},
          {"kind", "Operation"},
          {"metadata", meta},
          {"spec", spec}};
}

// Replaces a stored CustomResourceDefinition by `definition` (same name), as an update does:
// the service group's built-in definitions give way to one a test needs.
inline void ReplaceDefinition(Client& client, json definition) {
  const std::string path = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/" +
                           definition["metadata"]["name"].get<std::string>();
  // The update carries the stored object's current resourceVersion, which Kubernetes-style updates
  // compare to detect a concurrent change. The parameter is a copy, so the caller's definition
  // stays as it was.
  definition["metadata"]["resourceVersion"] =
      client.Get(path).Json()["metadata"]["resourceVersion"];
  auto replaced = client.Put(path, definition);
  ASSERT_EQ(replaced.code, 200) << replaced.body;
}

// Failure is recorded with EXPECT because ASSERT needs a void function; callers get null and must
// check for it, as SetUp does.
inline std::unique_ptr<Server> Start(Options options = {.tls = false}) {
  auto server = Server::Start(std::move(options));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().Message());
  return server ? std::move(*server) : nullptr;
}

inline Connection Conn(const Server& s) {
  return {s.URL(), s.Token(), s.CAPem()};
}

// The leading :: is needed, since a plain testing would find jw::apiserver::testing first.
// GoogleTest builds a new fixture for each test, so each starts with its own server. client_ is
// declared after server_ and is therefore destroyed first.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Start();
    ASSERT_TRUE(server_);
    client_ = std::make_unique<Client>(Conn(*server_));
  }

  void CreateNamespace(std::string_view name) {
    auto res = client_->Post(
        "/api/v1/namespaces",
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
    EXPECT_EQ(res.code, 201) << res.body;
  }

  // A wrong status marks the test as failed but does not stop it; the returned JSON is then
  // whatever the server answered.
  json Create(const json& body, std::string_view ns = "default") {
    auto res =
        client_->Post(fmt::format("/apis/service.ovix.io/v1/namespaces/{}/operations", ns), body);
    EXPECT_EQ(res.code, 201) << res.body;
    return res.Json();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

// The query is appended as is, so "resourceVersion=5" ends the path with
// "?watch=true&resourceVersion=5"; special characters must already be encoded.
inline std::string WatchPath(std::string_view query) {
  return fmt::format("{}?watch=true&{}", kOps, query);
}

}  // namespace jw::apiserver

// Test helper: the kinds' JSON fixtures (testdata/) with their record types.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "utils/testing/files.h"

namespace jw::apis::service::v1::testing {

inline const std::string kFixtureDir = JW_SOURCE_DIR "/apis/service/v1/testdata";

// Calls fn(T{}, file name, JSON text) for every fixture, T being the record
// type of the fixture's kind; returns the kinds it did not know.
template <typename Fn>
std::vector<std::string> ForEachFixture(Fn&& fn) {
  std::vector<std::string> unknown;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtureDir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = jw::testing::ReadFileText(entry.path().string());
    const std::string kind = nlohmann::json::parse(text).value("kind", "");
    bool known = false;
    auto visit = [&]<typename... T>() {
      ((kind == T::kRecordName ? (fn(T{}, name, text), known = true) : false), ...);
    };
    visit.template operator()<Cluster, ClusterList, Config, ConfigList, Definition, DefinitionList,
                              Endpoint, EndpointList, Environment, EnvironmentList, Instance,
                              InstanceList, Node, NodeList, Operation, OperationList, Provision,
                              ProvisionList, Settings, SettingsList, State, StateList>();
    if (!known) unknown.push_back(name);
  }
  return unknown;
}

}  // namespace jw::apis::service::v1::testing

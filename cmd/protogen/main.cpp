// protogen: writes the group's .proto files from the record declarations,
// and the manifest that cmd/protogen/regenerate turns into the registry's
// data (file names, messages in order, map entries).
//
//   protogen <proto root>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "apis/service/v1/proto_schema.h"

int main(int argc, char** argv) {
  namespace protos = jw::apis::service::v1::protos;
  if (argc != 2) {
    fmt::print(stderr, "usage: protogen <proto root>\n");
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / protos::kFileDir;
  std::filesystem::create_directories(dir);
  const auto files = protos::Files();
  nlohmann::json manifest = nlohmann::json::array();
  for (const auto& file : files) {
    std::ofstream(dir / file.name) << protos::FileText(file, files);
    nlohmann::json messages = nlohmann::json::array();
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& m : file.messages) {
      messages.push_back(m.name);
      for (const auto& e : m.entries) entries.push_back(e);
    }
    manifest.push_back({{"file", std::string(protos::kFileDir) + file.name},
                        {"messages", messages},
                        {"entries", entries}});
  }
  fmt::print("{}\n", manifest.dump(1));
  return 0;
}

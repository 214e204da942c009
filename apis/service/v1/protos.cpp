/*
 * Answers lookups of the group's protobuf descriptors from the tables in protos_data.inc. Message
 * lookups go through a map from full name to descriptor, built from those tables on first use;
 * file lookups and the name lists walk kFiles directly. Table order matters: a message's position
 * in its file becomes its index.
 */
#include "apis/service/v1/protos.h"

#include <fmt/format.h>

#include <map>
#include <string>

namespace jw::apis::service::v1::protos {

namespace {

// Messages are listed by short name, entries by full name; BuildIndex relies on this difference.
struct FileData {
  std::string_view name;
  std::string_view descriptor;
  std::span<const std::string_view> messages;
  std::span<const std::string_view> entries;
};

// Taking the array by reference gives the length from its type, so zero bytes inside the
// descriptor do not cut it short.
template <std::size_t N>
std::string_view Bytes(const unsigned char (&data)[N]) {
  return std::string_view(reinterpret_cast<const char*>(data), N);
}

#include "apis/service/v1/protos_data.inc"

// g++ 12 misreads string concatenation here as an out-of-bounds copy.
std::string FullName(std::string_view message) {
  return fmt::format("{}.{}", kProtoPackage, message);
}

// The entry's message: the full name without its last component.
std::string_view Parent(std::string_view entry) {
  return entry.substr(0, entry.rfind('.'));
}

using IndexMap = std::map<std::string, DescriptorRef, std::less<>>;

IndexMap BuildIndex() {
  IndexMap m;
  for (const auto& file : kFiles) {
    for (std::size_t i = 0; i < file.messages.size(); ++i) {
      const std::string name = FullName(file.messages[i]);
      m[name] = DescriptorRef{file.name, file.descriptor, {static_cast<int>(i)}};
      // Map entries are nested in their message, in field order.
      int nested = 0;
      // Restarts for each message: the third message's first two entries get {2, 0} and {2, 1}.
      for (std::string_view entry : file.entries) {
        if (Parent(entry) != name) continue;
        m[std::string(entry)] =
            DescriptorRef{file.name, file.descriptor, {static_cast<int>(i), nested++}};
      }
    }
  }
  return m;
}

const IndexMap& Index() {
  // Built once, on the first call; C++ makes this initialization thread-safe.
  static const IndexMap index = BuildIndex();
  return index;
}

}  // namespace

std::optional<DescriptorRef> FindMessage(std::string_view full_name) {
  const auto& index = Index();
  auto it = index.find(full_name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Takes the short name. An unknown one yields an empty DescriptorRef, not an error.
DescriptorRef DescriptorOf(std::string_view message) {
  auto found = FindMessage(FullName(message));
  return found ? *found : DescriptorRef{};
}

std::optional<std::string_view> FindFile(std::string_view file_name) {
  for (const auto& file : kFiles) {
    if (file.name == file_name) return file.descriptor;
  }
  return std::nullopt;
}

std::vector<std::string_view> FileNames() {
  std::vector<std::string_view> names;
  for (const auto& file : kFiles) names.push_back(file.name);
  return names;
}

// Returns owned strings because the full names are put together here; the order is that of the
// files, then of their messages.
std::vector<std::string> MessageNames() {
  std::vector<std::string> names;
  for (const auto& file : kFiles) {
    for (std::string_view m : file.messages) {
      names.push_back(FullName(m));
    }
  }
  return names;
}

std::vector<std::string_view> MapEntryNames() {
  std::vector<std::string_view> names;
  for (const auto& file : kFiles)
    names.insert(names.end(), file.entries.begin(), file.entries.end());
  return names;
}

}  // namespace jw::apis::service::v1::protos

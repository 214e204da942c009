// The protobuf registry of the group: what a protobuf runtime would be told
// at start, answered without one.
//
// Every message of the group is known by its full name (the proto package
// "jobwarden.service.v1", a dot and the record's name), every map type by
// its entry message's full name ("jobwarden.service.v1.InstanceSpec.
// CredentialsEntry"), and every source file by its name
// ("jobwarden/protos/service/v1/operation.proto") with its gzipped
// FileDescriptorProto. The .proto files live in apis/service/v1/protos/;
// cmd/protogen/regenerate writes them and the data compiled in here.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace jw::apis::service::v1::protos {

inline constexpr std::string_view kProtoPackage = "jobwarden.service.v1";

// Where a message's descriptor is: its file's gzipped FileDescriptorProto
// and the path of indexes to it ({message} or {message, nested entry}).
struct DescriptorRef {
  std::string_view file_name;
  std::string_view file_descriptor;
  std::vector<int> index;
};

// A message or map entry by full name.
std::optional<DescriptorRef> FindMessage(std::string_view full_name);
// A file's gzipped FileDescriptorProto by file name.
std::optional<std::string_view> FindFile(std::string_view file_name);

// Everything registered, in file and message order.
std::vector<std::string_view> FileNames();
std::vector<std::string> MessageNames();
std::vector<std::string_view> MapEntryNames();

// The descriptor of the record type T (a message of the group).
// The descriptor of a message of the group by its own name ("Operation").
DescriptorRef DescriptorOf(std::string_view message);

// The descriptor of the record type T (a message of the group).
template <typename T>
DescriptorRef Descriptor() {
  return DescriptorOf(T::kRecordName);
}

}  // namespace jw::apis::service::v1::protos

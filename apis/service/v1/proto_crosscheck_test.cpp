// Our encoding against the reference protobuf library: libprotobuf loads
// the descriptors protoc compiled from apis/service/v1/protos, parses what we write for every
// fixture, finds no field it does not know and writes the same bytes back;
// we read its bytes to the same record. Also keeps the committed .proto
// files and the registry's descriptors in step with the records.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apis/service/v1/proto_schema.h"
#include "apis/service/v1/protos.h"
#include "apis/service/v1/test_fixtures.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {
namespace {

namespace pb = google::protobuf;

const std::string kProtoRoot = JW_SOURCE_DIR "/apis/service/v1/protos";

// libprotobuf's view of our files (protoc's descriptor set, imports
// first), built once.
struct Pool {
  Pool() {
    pb::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(jw::testing::ReadFileText(JW_SERVICE_PROTOS_PB)));
    for (const auto& file : set.file()) EXPECT_NE(pool.BuildFile(file), nullptr) << file.name();
    for (auto name : protos::FileNames()) files.push_back(pool.FindFileByName(std::string(name)));
  }
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory;
  std::vector<const pb::FileDescriptor*> files;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

// Fields the parser did not know, anywhere in the message.
bool HasUnknownFields(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return true;
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (HasUnknownFields(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (HasUnknownFields(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

std::string Deterministic(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

TEST(ProtoCrossCheck, LibprotobufReadsAndWritesOurBytes) {
  Pool& pool = ThePool();
  auto unknown = testing::ForEachFixture([&]<typename T>(T rec, const std::string& name,
                                                         const std::string& text) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(record::FromJsonText(text, rec));
    const std::string full = std::string(protos::kProtoPackage) + "." + std::string(T::kRecordName);
    const pb::Descriptor* desc = pool.pool.FindMessageTypeByName(full);
    ASSERT_NE(desc, nullptr) << full;
    std::unique_ptr<pb::Message> msg(pool.factory.GetPrototype(desc)->New());

    const std::string ours = record::proto::Marshal(rec);
    ASSERT_TRUE(msg->ParseFromString(ours));
    EXPECT_FALSE(HasUnknownFields(*msg)) << msg->DebugString();
    EXPECT_EQ(Deterministic(*msg), ours);

    // Map entries in libprotobuf's own order decode to the same record.
    T back;
    ASSERT_TRUE(record::proto::Unmarshal(msg->SerializeAsString(), back));
    EXPECT_THAT(record::Diff(back, rec), ::testing::IsEmpty());
  });
  EXPECT_THAT(unknown, ::testing::IsEmpty());
}

// The committed .proto files are what the record declarations give.
TEST(ProtoCrossCheck, ProtoFilesMatchTheRecords) {
  const auto files = protos::Files();
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(
        jw::testing::ReadFileText(kProtoRoot + "/" + std::string(protos::kFileDir) + file.name),
        protos::FileText(file, files))
        << "run cmd/protogen/regenerate";
  }
}

std::string Gunzip(std::string_view data) {
  pb::io::ArrayInputStream raw(data.data(), static_cast<int>(data.size()));
  pb::io::GzipInputStream gzip(&raw, pb::io::GzipInputStream::GZIP);
  std::string out;
  const void* chunk = nullptr;
  int size = 0;
  while (gzip.Next(&chunk, &size)) out.append(static_cast<const char*>(chunk), size);
  return out;
}

// The registry answers as libprotobuf's pool would: files, messages, map
// entries and their indexes, and descriptors equal to the compiled files.
TEST(ProtoCrossCheck, RegistryMatchesTheCompiledFiles) {
  Pool& pool = ThePool();
  std::vector<std::string> messages, entries;
  for (const pb::FileDescriptor* file : pool.files) {
    ASSERT_NE(file, nullptr);
    SCOPED_TRACE(file->name());
    EXPECT_TRUE(file->name().ends_with("protos/service/v1/" +
                                       file->name().substr(file->name().rfind('/') + 1)));
    auto gz = protos::FindFile(file->name());
    ASSERT_TRUE(gz.has_value());
    pb::FileDescriptorProto registered, compiled;
    ASSERT_TRUE(registered.ParseFromString(Gunzip(*gz))) << "run cmd/protogen/regenerate";
    file->CopyTo(&compiled);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(registered, compiled))
        << "run cmd/protogen/regenerate";

    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* m = file->message_type(i);
      messages.push_back(m->full_name());
      auto ref = protos::FindMessage(m->full_name());
      ASSERT_TRUE(ref.has_value()) << m->full_name();
      EXPECT_EQ(ref->file_name, file->name());
      EXPECT_EQ(ref->file_descriptor, *gz);
      EXPECT_EQ(ref->index, std::vector<int>{i});
      for (int j = 0; j < m->nested_type_count(); ++j) {
        const pb::Descriptor* e = m->nested_type(j);
        ASSERT_TRUE(e->options().map_entry()) << e->full_name();
        entries.push_back(e->full_name());
        auto entry = protos::FindMessage(e->full_name());
        ASSERT_TRUE(entry.has_value()) << e->full_name();
        EXPECT_EQ(entry->index, (std::vector<int>{i, j}));
      }
    }
  }
  EXPECT_EQ(protos::MessageNames(), messages);
  EXPECT_THAT(protos::MapEntryNames(), ::testing::ElementsAreArray(entries));
  EXPECT_FALSE(protos::FindMessage("jobwarden.service.v1.Nothing").has_value());
  EXPECT_EQ(protos::Descriptor<OperationSpec>().index, std::vector<int>{2});
  EXPECT_EQ(protos::Descriptor<OperationSpec>().file_name,
            "jobwarden/protos/service/v1/operation.proto");
}

}  // namespace
}  // namespace jw::apis::service::v1

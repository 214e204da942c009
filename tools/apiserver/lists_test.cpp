// Lists as a real server serves them: every page of a paged list at the first page's
// resource version, a continue token that outlived the window answered 410, and the
// list's resourceVersion and resourceVersionMatch.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace jw::apiserver {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Connection;
using ::testing::ElementsAre;

constexpr std::string_view kOps = "/apis/service.ovix.io/v1/namespaces/default/operations";

// The default procedure matters: the paging test changes it on one object and expects "deploy" on
// the older page.
json Op(std::string_view name, std::string_view procedure = "deploy") {
  return {{"apiVersion", "service.ovix.io/v1"},
          {"kind", "Operation"},
          {"metadata", {{"name", name}}},
          {"spec", {{"procedure", procedure}}}};
}

// Keeps the order of the answer, which ElementsAre then checks along with the names.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> names;
  for (const json& item : list["items"]) names.push_back(item["metadata"]["name"]);
  return names;
}

// Percent-encodes all but letters, digits, '-' and '_', so '=' becomes %3D. The cast to unsigned
// char is needed because std::isalnum is undefined for negative values, and it keeps the hex at
// two digits.
std::string EncodeQuery(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Each test gets its own server holding b, c, d and e, so version changes and expired windows
// don't leak from one test to the next.
class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::Start({.tls = false});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // server_ or client_.
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(Connection{server_->URL(), "", ""});
    // The names start at "b" so that a test can later create "a", which sorts before all of them.
    for (std::string name : {"b", "c", "d", "e"}) Create(Op(name));
  }
  // Uses EXPECT because the ASSERT macros return without a value and so can't be used in a
  // function that returns json.
  json Create(const json& op) {
    auto res = client_->Post(kOps, op);
    EXPECT_EQ(res.code, 201) << res.body;
    return res.Json();
  }
  // The query goes into the URL as it is, so callers must encode values such as the continue token
  // first. An empty query lists everything.
  json Page(std::string_view query) {
    auto res = client_->Get(fmt::format("{}?{}", kOps, query));
    EXPECT_EQ(res.code, 200) << query << ": " << res.body;
    return res.Json();
  }

  // Declared before client_, so it is destroyed after it and the client never outlives its server.
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(ListsTest, EveryPageShowsTheFirstPagesMoment) {
  json first = Page("limit=2");
  ASSERT_THAT(Names(first), ElementsAre("b", "c"));
  std::string rv = first["metadata"]["resourceVersion"];
  std::string token = first["metadata"]["continue"];

  // Between the pages: one created after the cursor, one before it, one deleted, one changed.
  Create(Op("cc"));
  // Sorts before the cursor, so the second page would miss it anyway; "cc" sorts after "c" and
  // would show up if the page read the latest state.
  Create(Op("a"));
  // These two are ASSERTs because the checks on the second page prove nothing unless the delete
  // and the patch really took effect.
  ASSERT_EQ(client_->Delete(std::string(kOps) + "/e").code, 200);
  ASSERT_EQ(client_
                ->Do("PATCH", std::string(kOps) + "/d", R"({"spec":{"procedure":"later"}})",
                     "application/merge-patch+json")
                .code,
            200);

  json second = Page("limit=2&continue=" + EncodeQuery(token));
  // The deleted "e" is still there and the new "cc" is not: the page is rebuilt as of the first
  // page's version.
  EXPECT_THAT(Names(second), ElementsAre("d", "e"));
  EXPECT_EQ(second["metadata"]["resourceVersion"], rv);
  EXPECT_EQ(second["items"][0]["spec"]["procedure"], "deploy") << "as it was then";
  // Two of four items were on the first page and two are here, so nothing is left to continue to.
  EXPECT_FALSE(second["metadata"].contains("continue"));
  // A fresh list sees everything since.
  EXPECT_THAT(Names(Page("")), ElementsAre("a", "b", "c", "cc", "d"));

  // A token from before what the server remembers is too old.
  json again = Page("limit=2");
  // Moves the store past the token's version before the window is dropped, so the token points at
  // a state that is no longer the latest.
  Create(Op("f"));
  server_->ExpireWindow();
  auto expired =
      client_->Get(fmt::format("{}?limit=2&continue={}", kOps,
                               EncodeQuery(again["metadata"]["continue"].get<std::string>())));
  EXPECT_EQ(expired.code, 410);
  EXPECT_EQ(expired.Json()["reason"], "Expired");
  EXPECT_THAT(expired.Json()["message"].get<std::string>(),
              ::testing::StartsWith("The provided continue parameter is too old to display a "
                                    "consistent list result."));
}

TEST_F(ListsTest, ResourceVersionAndMatchAreReadAsByARealServer) {
  // The version at which only b, c, d and e exist; creating "f" next makes the old and the latest
  // state differ by one name.
  std::string before = Page("")["metadata"]["resourceVersion"];
  Create(Op("f"));
  // Read after the last write of this test, so it is the number the 504 message must report as
  // current.
  int64_t now = server_->ResourceVersion();

  // With Exact the answer must leave out "f" and report the old version as its own. The same
  // version without a match lets "f" in.
  json exact = Page("resourceVersion=" + before + "&resourceVersionMatch=Exact");
  EXPECT_THAT(Names(exact), ElementsAre("b", "c", "d", "e"));
  EXPECT_EQ(exact["metadata"]["resourceVersion"], before);
  EXPECT_THAT(Names(Page("resourceVersion=" + before)), ElementsAre("b", "c", "d", "e", "f"))
      << "NotOlderThan: the latest will do";
  EXPECT_THAT(Names(Page("resourceVersion=0")), ElementsAre("b", "c", "d", "e", "f"));

  struct Case {
    std::string query;
    int code;
    std::string message;
  };
  const std::string options = "ListOptions.meta.k8s.io \"\" is invalid: ";
  // The type is spelled out because a bare nested brace list gives the compiler nothing to deduce
  // Case from. The last entry is slow: the server waits about three seconds for a version 100
  // ahead before it answers 504.
  for (const Case& c : std::initializer_list<Case>{
           {"resourceVersion=abc", 400, "invalid resource version: abc"},
           {"resourceVersionMatch=Exact", 422,
            options + "resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden unless "
                      "resourceVersion is provided"},
           {"resourceVersion=0&resourceVersionMatch=Exact", 422,
            options + "resourceVersionMatch: Forbidden: resourceVersionMatch \"exact\" is "
                      "forbidden for resourceVersion \"0\""},
           {"resourceVersion=1&resourceVersionMatch=Sometimes", 422,
            options + "resourceVersionMatch: Unsupported value: \"Sometimes\": supported values: "
                      "\"Exact\", \"NotOlderThan\", \"\""},
           {fmt::format("resourceVersion={}", now + 100), 504,
            fmt::format("Too large resource version: {}, current: {}", now + 100, now)},
       }) {
    auto res = client_->Get(fmt::format("{}?{}", kOps, c.query));
    EXPECT_EQ(res.code, c.code) << c.query << ": " << res.body;
    // Compares the whole message, so any change of wording in ListVersion or in the shared error
    // text shows up here.
    EXPECT_EQ(res.Json()["message"], c.message) << c.query;
  }

  // The version that Exact served above is now out of reach. With no continue token involved, this
  // checks the store's own error rather than the one for expired tokens.
  server_->ExpireWindow();
  auto gone =
      client_->Get(fmt::format("{}?resourceVersion={}&resourceVersionMatch=Exact", kOps, before));
  EXPECT_EQ(gone.code, 410);
  EXPECT_EQ(gone.Json()["reason"], "Expired");
}

}  // namespace
}  // namespace jw::apiserver

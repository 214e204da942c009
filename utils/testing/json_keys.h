// A strict reading of one JSON document for tests of what collectors accept:
// a key that appears twice in one object is reported, where an ordinary
// parser would silently keep one of the two.
//
//   auto dups = jw::testing::DuplicateKeys(line);
//   ASSERT_TRUE(dups.has_value()) << "not JSON";
//   EXPECT_THAT(*dups, IsEmpty());
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jw::testing {

namespace internal {

class KeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> duplicates;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!objects_.back().insert(key).second) duplicates.push_back(key);
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> objects_;
};

}  // namespace internal

// The keys that repeat within an object of `text` (empty when none), or
// nothing when `text` is not one JSON document.
inline std::optional<std::vector<std::string>> DuplicateKeys(std::string_view text) {
  internal::KeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return std::nullopt;
  return check.duplicates;
}

}  // namespace jw::testing

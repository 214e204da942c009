// Label and field selectors of list and watch requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error/error.h"

namespace jw::apiserver {

// An object's labels, sorted by key.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Parsed labelSelector: equality (=, ==, !=), set-based (in, notin), existence (key, !key)
// and numeric comparisons (>, <); all requirements must hold.
class LabelSelector {
 public:
  static Result<LabelSelector> Parse(std::string_view text);

  bool Empty() const { return requirements_.empty(); }
  bool Matches(const Labels& labels) const;

 private:
  struct Requirement {
    enum class Op { Exists, NotExists, Equals, NotEquals, In, NotIn, GreaterThan, LessThan };
    std::string key;
    Op op = Op::Exists;
    std::vector<std::string> values;
  };
  std::vector<Requirement> requirements_;
};

// Parsed fieldSelector over metadata.name and metadata.namespace (=, ==, !=).
class FieldSelector {
 public:
  static Result<FieldSelector> Parse(std::string_view text);

  bool Empty() const { return terms_.empty(); }
  bool Matches(std::string_view ns, std::string_view name) const;

 private:
  struct Term {
    bool name = true;  // metadata.name, else metadata.namespace
    bool equal = true;
    std::string value;
  };
  std::vector<Term> terms_;
};

}  // namespace jw::apiserver

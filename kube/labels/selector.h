// Label selectors: which labels a resource must carry to be selected.
//
//   auto selector = labels::SelectorFromMatchLabels({{"service.ovix.io/operator", "db-1"}});
//   selector.Matches(op.GetLabels());   // every match label present with its value
//   selector.String();                  // "service.ovix.io/operator=db-1", for list/watch
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::kube::labels {

using Set = std::map<std::string, std::string>;

class Selector {
 public:
  // Selects everything.
  Selector() = default;

  bool Matches(const Set& labels) const;
  bool Empty() const { return match_labels_.empty(); }
  // The query form: "k1=v1,k2=v2" in key order; "" selects everything.
  std::string String() const;

 private:
  friend Result<Selector> SelectorFromMatchLabels(const Set& match_labels);
  Set match_labels_;
};

// A selector requiring each key to carry its value. Keys and values are
// checked against the label syntax of the API (an optional DNS-subdomain
// prefix and "/", then a name of at most 63 characters; values at most 63
// characters of alphanumerics, '-', '_' and '.', starting and ending with an
// alphanumeric).
Result<Selector> SelectorFromMatchLabels(const Set& match_labels);

}  // namespace jw::kube::labels

// Test support: a network namespace of the test's own, joined to this one by
// a pair of virtual interfaces, so that agents whose metrics and readiness
// ports are fixed run side by side.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/e2e/process.h"

namespace jw::e2e {

// The test's side of the link is <prefix>.1, the namespace's side <prefix>.2,
// and the namespace routes everything through the test's side. Needs root.
class NetworkNamespace {
 public:
  NetworkNamespace(const std::string& tag, const std::string& prefix);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Empty when the namespace is up.
  const std::string& error() const { return error_; }

  // `program` with `args`, run inside the namespace.
  std::unique_ptr<Process> Start(const std::string& program, std::vector<std::string> args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& cwd) const;

 private:
  std::string name_, link_, error_;
};

}  // namespace jw::e2e

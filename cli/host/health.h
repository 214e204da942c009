// What the liveness endpoint "/healthz" asks: checks that the program adds
// while its machinery runs and removes before that machinery goes.
//
//   auto health = std::make_shared<HealthChecks>();
//   auto framework = host::New(options, health);      // the server answers /healthz from it
//   ...
//   HealthChecks::Registration checked =
//       health->Add("manager", [&mgr] { return mgr.CheckHealth(); });
//   mgr.Start(stop);   // `checked` goes before `mgr` does
//
// With no check added (start-up, shutdown) the program counts as alive:
// start-up has deadlines of its own.
#pragma once

#include <functional>
#include <list>
#include <shared_mutex>
#include <string>

#include "utils/error/error.h"

namespace jw::cli::host {

class HealthChecks {
  struct Named {
    std::string name;
    std::function<Result<void>()> check;
  };

 public:
  using Check = std::function<Result<void>()>;

  // Removes its check when it goes, after any run of that check has ended.
  class Registration {
   public:
    Registration() = default;
    ~Registration() { Release(); }
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class HealthChecks;
    Registration(HealthChecks* owner, std::list<Named>::iterator entry)
        : owner_(owner), entry_(entry) {}
    void Release();

    HealthChecks* owner_ = nullptr;
    std::list<Named>::iterator entry_;
  };

  HealthChecks() = default;
  HealthChecks(const HealthChecks&) = delete;
  HealthChecks& operator=(const HealthChecks&) = delete;

  // Adds `check` under `name` until the registration goes, which must not
  // outlive this object.
  [[nodiscard]] Registration Add(std::string name, Check check);

  // Runs every check; the first failure as "<name>: <error>".
  Result<void> Run() const;

 private:
  // Runs hold the lock shared, so that a removal waits for them.
  mutable std::shared_mutex mu_;
  std::list<Named> checks_;
};

}  // namespace jw::cli::host

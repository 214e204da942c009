/*
 * Keeps named liveness checks in a list guarded by one mutex: adding and releasing take it
 * exclusively, while Run holds it shared and stops at the first failure.
 */
#include "cli/host/health.h"

#include <mutex>
#include <utility>

namespace jw::cli::host {

HealthChecks::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

HealthChecks::Registration& HealthChecks::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

// A check must not release a registration or add one, since the run calling it still holds the
// lock.
void HealthChecks::Registration::Release() {
  if (owner_ == nullptr) return;
  std::unique_lock lock(owner_->mu_);
  owner_->checks_.erase(entry_);
  owner_ = nullptr;
}

HealthChecks::Registration HealthChecks::Add(std::string name, Check check) {
  std::unique_lock lock(mu_);
  checks_.push_back(Named{std::move(name), std::move(check)});
  // List iterators survive changes to other entries, so each registration can later erase its own.
  return Registration(this, std::prev(checks_.end()));
}

Result<void> HealthChecks::Run() const {
  std::shared_lock lock(mu_);
  for (const Named& named : checks_) {
    if (auto healthy = named.check(); !healthy) {
      return Fail(Errorf("{}: {}", named.name, healthy.error()));
    }
  }
  return {};
}

}  // namespace jw::cli::host

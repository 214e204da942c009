// Every kind of name the house style knows, each spelled as it should be:
// scripts/check-naming must pass it.
#define FIXTURE_LIMIT 3

namespace fixture {

constexpr int kMaxWatches = FIXTURE_LIMIT;

enum class Phase { kWaiting, kRunning };

struct Run {
  int pid = 0;
  Phase phase = Phase::kWaiting;
};

class Watcher {
 public:
  // Accessors may be spelled like the value they return.
  int count() const { return watch_count_; }
  bool IsRunning() const { return watch_count_ > 0 && watch_count_ <= kMaxWatches; }
  void Watch(const Run& run) { watch_count_ += run.pid > 0 ? 1 : 0; }

 private:
  int watch_count_ = 0;
};

int CountWatches(const Watcher& watcher) {
  const int counted = watcher.count();
  return counted;
}

}  // namespace fixture

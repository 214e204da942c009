// Two names outside the house style: a lowerCamel method and a private
// member without its trailing underscore. scripts/check-naming must name both.
namespace fixture {

class Watcher {
 public:
  bool isRunning() const { return watchCount > 0; }

 private:
  int watchCount = 0;
};

}  // namespace fixture

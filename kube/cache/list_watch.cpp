/*
 * Lets the watcher list and watch through a resource client. A list call returns one page as
 * undecoded text, and a watch call returns a stream that the caller owns and reads event by event.
 * A failed call hands its error straight back, so retrying is left to the caller. The namespace is
 * set once and goes with each request.
 */
#include "kube/cache/list_watch.h"

namespace jw::kube::cache {
namespace {

class ResourceEventStream : public EventStream {
 public:
  explicit ResourceEventStream(rest::WatchStream stream) : stream_(std::move(stream)) {}
  Result<std::optional<rest::WatchEvent>> Next(std::stop_token stop) override {
    return stream_.Next(stop);
  }

 private:
  rest::WatchStream stream_;
};

class ResourceListWatch : public ListWatch {
 public:
  ResourceListWatch(std::shared_ptr<rest::RESTClient> client, rest::Resource resource,
                    std::string namespace_name)
      : client_(std::move(client), std::move(resource)), namespace_(std::move(namespace_name)) {}

  Result<std::string> List(const rest::ListOptions& options, std::stop_token stop) override {
    // A JSON client: the answer is JSON text.
    auto page = client_.ListRaw(namespace_, options, stop);
    if (!page) return Fail(page.error());
    // A page can be large, so its text is moved out of the answer.
    return std::move(page->bytes);
  }

  Result<std::unique_ptr<EventStream>> Watch(const rest::WatchOptions& options,
                                             std::stop_token stop) override {
    auto stream = client_.Watch(namespace_, options, stop);
    if (!stream) return Fail(stream.error());
    // The stream moves into the wrapper and lives as long as the caller holds the returned
    // pointer.
    return std::unique_ptr<EventStream>(std::make_unique<ResourceEventStream>(std::move(*stream)));
  }

 private:
  const rest::ResourceClient client_;
  const std::string namespace_;
};

}  // namespace

std::shared_ptr<ListWatch> NewResourceListWatch(std::shared_ptr<rest::RESTClient> client,
                                                rest::Resource resource,
                                                std::string namespace_name) {
  return std::make_shared<ResourceListWatch>(std::move(client), std::move(resource),
                                             std::move(namespace_name));
}

}  // namespace jw::kube::cache

// What the watcher needs of the API server, and nothing more: one page of a
// list, and a stream of watch events. The real one talks to the server
// through a resource client; tests script one.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "kube/rest/resource_client.h"
#include "kube/rest/watch.h"
#include "utils/error/error.h"

namespace jw::kube::cache {

class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; nothing when the server closed the stream or `stop` was
  // requested; an error when the connection broke.
  virtual Result<std::optional<rest::WatchEvent>> Next(std::stop_token stop) = 0;
};

class ListWatch {
 public:
  virtual ~ListWatch() = default;
  // One page as the server's JSON text:
  // {"metadata": {"continue", "resourceVersion"}, "items": [...]}. The
  // watcher reads the items out of the text and decodes each one once.
  virtual Result<std::string> List(const rest::ListOptions& options, std::stop_token stop) = 0;
  virtual Result<std::unique_ptr<EventStream>> Watch(const rest::WatchOptions& options,
                                                     std::stop_token stop) = 0;
};

// Lists and watches `resource` in `namespace_name` (empty: all namespaces).
std::shared_ptr<ListWatch> NewResourceListWatch(std::shared_ptr<rest::RESTClient> client,
                                                rest::Resource resource,
                                                std::string namespace_name);

}  // namespace jw::kube::cache

// Requests to the API server with credentials, retries and status errors.
//
// RESTClient sends one request at a time per call and may be shared by any
// number of threads. A 2xx answer gives its body; any other answer becomes a
// status error (kube/errors), a request that got no answer a transport error
// (TransportError payload). Retries, bounded by Config::retry:
//   - a 429 answer, for every method, after its Retry-After;
//   - for reads (GET): refused or dropped connections, 503 answers and 5xx
//     answers with a Retry-After, with exponential back-off and jitter;
//   - one more try with fresh credentials after a 401, when the credentials
//     come from a token file or an exec plugin.
// The observer of the Config sees every attempt.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/errors/status.h"
#include "kube/rest/authenticator.h"
#include "kube/rest/config.h"
#include "kube/rest/transport.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

struct RestRequest {
  std::string_view method = "GET";
  std::string path = {};  // from the API root: "/api/v1/namespaces/x/pods?limit=5"
  std::string_view body = {};
  std::string_view content_type = {};
  std::string_view accept = {};  // the media types of the answer; empty: JSON
  RequestContext context = {};  // what the request is about, for error texts
  std::stop_token stop = {};
  // Whole-exchange limit; nullopt means the Config's timeout.
  std::optional<std::chrono::milliseconds> timeout = {};
};

class RESTClient {
 public:
  static Result<std::shared_ptr<RESTClient>> New(Config config);

  // The body of a 2xx answer.
  Result<std::string> Do(const RestRequest& request);

  // Opens a streamed answer (a watch). Retries like Do while no 2xx answer
  // has come; the stream itself is never retried.
  Result<std::unique_ptr<BodyStream>> Stream(const RestRequest& request);

  const Config& config() const { return config_; }
  const std::string& base_url() const { return transport_->base_url(); }

 private:
  RESTClient(Config config, std::shared_ptr<Transport> transport);

  // Sends the request, retrying as described above; gives the last answer.
  Result<Transport::Opened> Exchange(const RestRequest& request, bool stream);
  void Observe(std::string_view method, int code) const;

  Config config_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Authenticator> authenticator_;
};

}  // namespace jw::kube::rest

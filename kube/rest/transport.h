// HTTP to one API server over libcurl.
//
// A Transport keeps a pool of curl handles, each holding its open
// connections, so that consecutive requests reuse connections and TLS
// sessions; any number of threads may send requests at once. It applies the
// TLS settings, user agent and compression of a Config and the credentials
// of each request; it does not retry and does not interpret status codes
// (RESTClient does both).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/rest/authenticator.h"
#include "kube/rest/config.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

struct HttpRequest {
  std::string_view method = "GET";
  std::string url = {};  // absolute
  std::string_view body = {};
  std::string_view content_type = {};    // of the body
  std::string_view accept = {};          // empty: application/json
  std::chrono::milliseconds timeout{0};  // whole exchange; zero means none
  std::stop_token stop = {};
};

// Whether an HTTP status code is a success (2xx).
inline bool Is2xx(long code) { return code >= 200 && code < 300; }

struct HttpResponse {
  int code = 0;
  std::string body = {};
  int retry_after_seconds = -1;  // Retry-After header in seconds, -1 when absent
};

// Payload of errors of requests that got no HTTP answer.
struct TransportError {
  int curl_code = 0;
  bool connect_failed = false;  // nothing was sent
  bool canceled = false;        // stopped through the request's stop token
};

// The request was stopped through its stop token.
inline const Error ErrCanceled = Error::Sentinel("request canceled");

// True for failures worth trying again for a read: refused or dropped
// connections, empty answers.
bool IsTransientTransportError(const Error& err);

// A response body read piece by piece while it arrives (watches). Next() waits
// for data, the end of the body or a stop request, whichever comes first; a
// stop request from another thread ends the wait at once.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next complete line without its line feed; nothing at the end of the
  // body or when `stop` is requested. A body that ends inside a line, or a
  // broken connection, is an error.
  virtual Result<std::optional<std::string>> NextLine(std::stop_token stop) = 0;
};

class Transport {
 public:
  // Reads the CA and client certificate files named in `config`.
  static Result<std::shared_ptr<Transport>> New(const Config& config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The base URL: host and path prefix, without a trailing slash.
  const std::string& base_url() const { return base_url_; }

  // One exchange; the whole body is read.
  Result<HttpResponse> RoundTrip(const HttpRequest& request, const AuthData& auth);

  // Sends the request and waits for the status line and headers (bounded by
  // `header_timeout`). A 2xx answer gives a stream of its body; any other
  // answer is read whole and returned as the response.
  struct Opened {
    int code = 0;
    std::unique_ptr<BodyStream> stream;  // set for 2xx answers
    HttpResponse response;               // set otherwise
  };
  Result<Opened> Open(const HttpRequest& request, const AuthData& auth,
                      std::chrono::milliseconds header_timeout);

 public:
  struct Impl;  // shared with open streams

 private:
  Transport(std::shared_ptr<Impl> impl, std::string base_url);

  std::shared_ptr<Impl> impl_;
  std::string base_url_ = {};
};

}  // namespace jw::kube::rest

/*
 * Turns a request description into a body or an open stream, looking up credentials for each
 * attempt. Do and Stream both go through Exchange, which loops over the transport until an answer
 * is final; they then convert an answer outside 2xx into a status error. Inside the loop a Retrier
 * decides whether another attempt is due and how long to wait, while a 401 takes a separate path
 * that renews the credentials. The retry state belongs to one call, so concurrent calls do not
 * share a budget.
 */
#include "kube/rest/rest_client.h"

#include <condition_variable>
#include <mutex>
#include <random>

#include "kube/meta/status.h"
#include "kube/runtime/protobuf.h"
#include "utils/log/log.h"

namespace jw::kube::rest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool IsRead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// Sleeps unless `stop` is requested first; false when stopped.
bool SleepFor(milliseconds delay, std::stop_token stop) {
  // A Retry-After of 0 arrives here as a zero delay: there is no wait, but a stop already
  // requested still counts.
  if (delay.count() <= 0) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local variable and the predicate stays false through spurious wake-ups,
  // so the wait ends by the deadline or by the stop token.
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

// Counts attempts and computes delays between them.
class Retrier {
 public:
  Retrier(const RetryPolicy& policy, std::string_view method)
      : policy_(policy), read_(IsRead(method)) {}

  std::optional<milliseconds> AfterTransportError(const Error& err) {
    // A write whose connection broke may already have taken effect, so it is not sent again.
    if (!read_ || !IsTransientTransportError(err)) return std::nullopt;
    return Next(-1);
  }

  std::optional<milliseconds> AfterAnswer(int code, int retry_after) {
    // A write is repeated on 429 alone, since a 5xx may follow a change that was already applied.
    // A negative retry_after means the header was absent: a plain 500 is then final, while a 503
    // on a read is still retried.
    bool retry = code == 429 || (read_ && (code == 503 || (code >= 500 && retry_after >= 0)));
    if (!retry) return std::nullopt;
    return Next(retry_after);
  }

 private:
  std::optional<milliseconds> Next(int retry_after) {
    if (attempt_ >= policy_.max_retries) return std::nullopt;
    milliseconds delay;
    if (retry_after >= 0) {
      delay = std::min<milliseconds>(std::chrono::seconds(retry_after), policy_.max_retry_after);
    } else {
      // The delay doubles per attempt: with 5 ms initially and a cap of 20 ms the bases are 5, 10,
      // 20, 20. Limiting the shift to 20 keeps the factor at or below 1048576, however large
      // max_retries is.
      delay = policy_.initial_backoff * (1LL << std::min(attempt_, 20));
      delay = std::min(delay, policy_.max_backoff);
      // Jitter spreads the retries of many clients: between 1/2 and 3/2 of the delay.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_real_distribution<double> factor(0.5, 1.5);
      delay =
          milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * factor(rng)));
    }
    ++attempt_;
    return delay;
  }

  // Refers to the Config held by the client, so a Retrier must not outlive that client.
  const RetryPolicy& policy_;
  bool read_;
  int attempt_ = 0;
};

}  // namespace

// The authenticator is built from the member because the parameter has been moved from by then;
// config_ must stay declared before it.
RESTClient::RESTClient(Config config, std::shared_ptr<Transport> transport)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      authenticator_(std::make_unique<Authenticator>(config_)) {}

Result<std::shared_ptr<RESTClient>> RESTClient::New(Config config) {
  Result<std::shared_ptr<Transport>> transport = Transport::New(config);
  if (!transport) return Fail(transport.error());
  return std::shared_ptr<RESTClient>(new RESTClient(std::move(config), std::move(*transport)));
}

void RESTClient::Observe(std::string_view method, int code) const {
  if (config_.observer) config_.observer(method, code);
}

Result<Transport::Opened> RESTClient::Exchange(const RestRequest& request, bool stream) {
  HttpRequest http;
  http.method = request.method;
  http.url = transport_->base_url() + request.path;
  http.body = request.body;
  http.content_type = request.content_type;
  http.accept = request.accept;
  http.timeout = request.timeout.value_or(config_.timeout);
  http.stop = request.stop;

  Retrier retrier(config_.retry, request.method);
  bool refreshed = false;
  for (;;) {
    // Asked for on each pass, so the attempt after a refresh carries the renewed credentials.
    Result<AuthData> auth = authenticator_->Current();
    if (!auth) return Fail(Errorf("{} {}: {}", request.method, http.url, auth.error()));
    Clock::time_point start = Clock::now();
    Result<Transport::Opened> answer;
    if (stream) {
      answer = transport_->Open(http, *auth, config_.timeout);
    } else if (Result<HttpResponse> response = transport_->RoundTrip(http, *auth); response) {
      answer = Transport::Opened{response->code, nullptr, std::move(*response)};
    } else {
      answer = Fail(response.error());
    }
    Observe(request.method, answer ? answer->code : 0);
    log::Trace("api request", "method", request.method, "url", http.url, "code",
               answer ? answer->code : 0, "duration", Clock::now() - start);

    std::optional<milliseconds> delay;
    if (!answer) {
      delay = retrier.AfterTransportError(answer.error());
      if (!delay) return answer;
    } else if (Is2xx(answer->code)) {
      return answer;
    } else if (answer->code == 401 && !refreshed && authenticator_->Refresh()) {
      // Allows one renewal per call: a second 401 falls through to AfterAnswer, which declines it.
      // The renewal neither waits nor uses up the retry budget.
      refreshed = true;
      continue;
    } else {
      delay = retrier.AfterAnswer(answer->code, answer->response.retry_after_seconds);
      if (!delay) return answer;
    }
    if (!SleepFor(*delay, request.stop)) {
      return Fail(Error::Wrap(fmt::format("{} {}: request canceled", request.method, http.url),
                              {ErrCanceled}));
    }
  }
}

namespace {
// A server answers a request that accepts protobuf with a Status in the
// protobuf envelope; the status errors read its JSON form.
std::string StatusText(std::string body) {
  if (!body.starts_with(runtime::kProtobufMagic)) return body;
  meta::Status status;
  if (!runtime::DecodeObject(body, "Status", status)) return body;
  // The envelope, not the message, carries the type that marks a Status.
  status.TypeMeta.Kind = "Status";
  status.TypeMeta.APIVersion = "v1";
  return status.ToJsonText();
}

RequestContext WithVerb(RequestContext context, std::string_view method) {
  if (context.verb.empty()) context.verb = method;
  return context;
}
}  // namespace

Result<std::string> RESTClient::Do(const RestRequest& request) {
  Result<Transport::Opened> answer = Exchange(request, false);
  if (!answer) return Fail(answer.error());
  if (!Is2xx(answer->code)) {
    // An absent Retry-After is negative here and becomes 0 in the error.
    return Fail(ErrorFromResponse(answer->code, StatusText(answer->response.body),
                                  WithVerb(request.context, request.method),
                                  std::max(0, answer->response.retry_after_seconds)));
  }
  return std::move(answer->response.body);
}

Result<std::unique_ptr<BodyStream>> RESTClient::Stream(const RestRequest& request) {
  Result<Transport::Opened> answer = Exchange(request, true);
  if (!answer) return Fail(answer.error());
  if (!answer->stream) {
    return Fail(ErrorFromResponse(answer->code, answer->response.body,
                                  WithVerb(request.context, request.method),
                                  std::max(0, answer->response.retry_after_seconds)));
  }
  return std::move(answer->stream);
}

}  // namespace jw::kube::rest

/*
 * Sends HTTP requests to one server through libcurl and returns either the whole answer
 * (RoundTrip) or a body read line by line (Open). New checks the configuration, loads the PEM data
 * and builds the base URL; the Impl it fills is shared by the transport and its open streams.
 * RoundTrip borrows a pooled easy and multi handle, sets the request's options with Configure,
 * drives them with Perform and puts them back. Open makes handles of its own, waits for the
 * headers, then hands out the stream for a 2xx code or reads the rest for another one. DNS and TLS
 * session data are shared between the handles under locks.
 */
#include "kube/rest/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <vector>

#include "utils/fs/fs.h"

namespace jw::kube::rest {
namespace {

using Clock = std::chrono::steady_clock;

// A line of a streamed body longer than this is not a watch event.
constexpr size_t kMaxLine = 64u << 20;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl needs its global setup before other calls; the once flag makes concurrent first calls of
// Transport::New wait for a single setup.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write callback for RoundTrip. libcurl takes a return value other than the size offered as a
// write error and ends the transfer, so the full count goes back.
size_t AppendToString(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Progress callback, which libcurl runs about once a second when a transfer is idle, so a cancel
// may take that long to be seen. A nonzero return ends the transfer with
// CURLE_ABORTED_BY_CALLBACK, which TransportFailure turns into a canceled error.
int AbortWhenStopped(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

void AppendHeader(Slist& list, const std::string& header) {
  curl_slist* next = curl_slist_append(list.get(), header.c_str());
  // The append returns the head of the list, which is the same pointer when the list was not
  // empty. Ownership is given up before reset, because reset would otherwise free the very list it
  // is about to hold.
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// Builds the header list of one request. libcurl keeps only the pointer to it, so the caller must
// hold the list until the transfer is over.
Slist RequestHeaders(const HttpRequest& request, const AuthData& auth) {
  Slist headers;
  AppendHeader(headers, fmt::format("Accept: {}", request.accept.empty()
                                                      ? std::string_view("application/json")
                                                      : request.accept));
  // Large bodies would otherwise wait for "100 Continue".
  AppendHeader(headers, "Expect:");
  if (!request.content_type.empty()) {
    AppendHeader(headers, fmt::format("Content-Type: {}", request.content_type));
  }
  if (!auth.authorization.empty()) {
    AppendHeader(headers, "Authorization: " + auth.authorization);
  }
  return headers;
}

// Seconds the server asks to wait, or -1 when the last answer has no Retry-After header. "120"
// gives 120, while "-5" or a number too large for an int gives 1. It reads from the easy handle,
// so it must run before that handle is given to another request.
int RetryAfter(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return -1;
  std::string_view value(header->value);
  int seconds = -1;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // An HTTP date instead of seconds: wait a second.
  if (ec != std::errc() || seconds < 0) return 1;
  return seconds;
}

// Builds the error for a failed transfer. The text in the error buffer is preferred as the more
// specific one; libcurl's general text for the code stands in when the buffer is empty.
Error TransportFailure(const HttpRequest& request, CURLcode code, const char* detail) {
  TransportError payload;
  payload.curl_code = code;
  payload.connect_failed = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                           code == CURLE_COULDNT_RESOLVE_PROXY;
  payload.canceled = code == CURLE_ABORTED_BY_CALLBACK;
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  std::string message = fmt::format("{} {}: {}", request.method, request.url,
                                    payload.canceled ? "request canceled" : text);
  std::vector<Error> causes;
  // Lets callers recognise a cancellation by its cause as well as by the payload's flag.
  if (payload.canceled) causes.push_back(ErrCanceled);
  return Error::WithPayload(std::move(message), payload, std::move(causes));
}

}  // namespace

// True for failures where the connection could not be made or broke underway. Timeouts, TLS
// failures and names that do not resolve fall to the default and give false, and so do errors
// without a TransportError payload.
bool IsTransientTransportError(const Error& err) {
  const TransportError* t = As<TransportError>(err);
  if (t == nullptr || t->canceled) return false;
  switch (t->curl_code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// State shared by all requests of one transport. New fills the settings before the first handle is
// made; later only the pool and the share handle change, each under its own locks.
struct Transport::Impl {
  std::string user_agent;
  std::string ca;  // PEM blobs
  std::string cert;
  std::string key;
  bool insecure = false;
  std::string proxy;
  // libcurl does not copy this list, so it has to live as long as the handles made by NewHandle.
  Slist connect_to;  // for a TLS server name other than the host
  std::chrono::milliseconds connect_timeout{0};

  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enum, so a DNS lookup does
  // not wait for a TLS session lookup.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // A handle of the pool with the multi handle that drives it; the
  // connection stays in that multi handle's cache between requests.
  struct Pooled {
    Easy easy;
    Multi multi;
  };
  std::mutex pool_mu;
  std::vector<Pooled> pool;

  ~Impl() {
    // libcurl refuses to free a share handle that easy handles still use. The pool would be
    // destroyed only after this body, so it is emptied here first. Open streams cannot be in the
    // way, as each keeps the Impl alive.
    pool.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[data].unlock();
  }

  // Without a share handle requests still work, as NewHandle skips the option; they just share
  // nothing. The address of this object goes to libcurl as the lock data, so the Impl must not
  // move afterwards.
  void InitShare() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void SetBlob(CURL* easy, CURLoption option, const std::string& data) {
    // The copy flag makes libcurl keep its own bytes, so the string may go away after the call.
    curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, option, &blob);
  }

  // Options that stay the same for every request of this transport.
  Easy NewHandle() {
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* h = easy.get();
    // Keeps libcurl from using signals for timeouts, which is not workable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Zero does not mean unlimited here: libcurl then uses its own default connect timeout.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    // 2 makes libcurl check that the certificate names the host in the URL; this is why New puts
    // the configured server name into the base URL.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
    if (!ca.empty()) {
      // The configured authority alone: without these, libcurl also trusts
      // every authority of the system's bundle and folder.
      SetBlob(h, CURLOPT_CAINFO_BLOB, ca);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!cert.empty()) {
      SetBlob(h, CURLOPT_SSLCERT_BLOB, cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!key.empty()) {
      SetBlob(h, CURLOPT_SSLKEY_BLOB, key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    return easy;
  }

  // Takes the handle returned last, whose connection is the likeliest to be still open. A new one
  // is made after the lock is released, so other requests do not wait for its setup. Either member
  // may be null when libcurl fails, which the caller must check.
  Pooled Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        Pooled handle = std::move(pool.back());
        pool.pop_back();
        return handle;
      }
    }
    return Pooled{NewHandle(), Multi(curl_multi_init())};
  }

  // The pool has no upper limit; it grows to the largest number of requests that ran at the same
  // time.
  void Release(Pooled handle) {
    std::lock_guard lock(pool_mu);
    pool.push_back(std::move(handle));
  }

  // Options of one request. Every option that differs between requests is
  // set here, so nothing of an earlier request on the same handle remains.
  static void Configure(CURL* h, const HttpRequest& request, const AuthData& auth,
                        curl_slist* headers, std::string* sink, char* error_buffer) {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    // Limits the whole transfer, including the body of a stream; zero means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.body.empty() && (request.method == "GET" || request.method == "DELETE")) {
      // Also used for DELETE without a body: it clears the POST state of an earlier request, and
      // the custom method below then changes the verb.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // The size is given because the body is a view that need not end in a zero byte and may
      // contain some. libcurl does not copy the bytes, so the body must stay in place until the
      // transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    // PUT, for example, is sent as a POST transfer with only its verb replaced. The null for the
    // plain methods removes the verb of an earlier request. The temporary string lasts until the
    // call returns, and libcurl copies it.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                     request.method == "GET" || request.method == "POST"
                         ? nullptr
                         : std::string(request.method).c_str());
    if (request.stop.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopped);
      // libcurl keeps this pointer, so the request must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
    } else {
      // Turns off a callback left by an earlier request, whose stop token may no longer exist.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    }
    if (!auth.cert_pem.empty()) {
      SetBlob(h, CURLOPT_SSLCERT_BLOB, auth.cert_pem);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      SetBlob(h, CURLOPT_SSLKEY_BLOB, auth.key_pem);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }
};

namespace {

// The body of one streamed answer, driven through a curl multi handle so
// that a wait can be interrupted (curl_multi_wakeup) from a stop callback.
class CurlBodyStream : public BodyStream {
 public:
  // The stream must stay at one address from here on: the request's views point into its own
  // strings, and Start gives libcurl its address for the callbacks.
  CurlBodyStream(std::shared_ptr<Transport::Impl> owner, const HttpRequest& request, Slist headers,
                 Easy easy, Multi multi)
      : owner_(std::move(owner)),
        request_(request),
        method_(request.method),
        body_(request.body),
        headers_(std::move(headers)),
        easy_(std::move(easy)),
        multi_(std::move(multi)) {
    // The transfer outlives the caller's strings.
    request_.method = method_;
    request_.body = body_;
    // The header list already holds the content type, so the view into the caller's string is
    // dropped.
    request_.content_type = {};
  }

  // The easy handle has to leave the multi handle before either is freed, and the members are
  // destroyed only after this body.
  ~CurlBodyStream() override {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }

  // Adds the transfer to the multi handle without sending anything; the first Pump does that. The
  // stream's callbacks are set after Configure because Configure installs the string sink, here
  // with a null target.
  Result<> Start(const AuthData& auth) {
    CURL* h = easy_.get();
    error_[0] = '\0';
    Transport::Impl::Configure(h, request_, auth, headers_.get(), nullptr, error_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlBodyStream::OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlBodyStream::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // Stopping is done through the multi handle.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) return Fail("unable to start request");
    added_ = true;
    return {};
  }

  // Drives the transfer until the headers are in (or it ended).
  Result<> AwaitHeaders(std::stop_token stop, Clock::time_point deadline) {
    // The wake-up is the multi call that other threads may make. One that comes before the poll
    // makes the next poll return at once, so a stop between the check and the wait is not lost.
    // The callback's destructor waits for a running call, so it cannot touch a destroyed stream.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_.get()); });
    while (!headers_done_ && !done_) {
      if (stop.stop_requested())
        return Fail(TransportFailure(request_, CURLE_ABORTED_BY_CALLBACK, ""));
      if (Clock::now() >= deadline) {
        return Fail(TransportFailure(request_, CURLE_OPERATION_TIMEDOUT,
                                     "no answer from the server in time"));
      }
      if (auto ok = Pump(deadline); !ok) return ok;
    }
    // A failure after the headers is not reported here: the caller gets the code first, and
    // ReadAll or NextLine returns the error later.
    if (done_ && result_ != CURLE_OK && !headers_done_) {
      return Fail(TransportFailure(request_, result_, error_));
    }
    return {};
  }

  // Reads the rest of a (non-2xx) answer.
  Result<HttpResponse> ReadAll(std::stop_token stop, Clock::time_point deadline) {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_.get()); });
    while (!done_) {
      if (stop.stop_requested())
        return Fail(TransportFailure(request_, CURLE_ABORTED_BY_CALLBACK, ""));
      if (Clock::now() >= deadline) {
        return Fail(
            TransportFailure(request_, CURLE_OPERATION_TIMEDOUT, "the answer did not end in time"));
      }
      if (auto ok = Pump(deadline); !ok) return Fail(ok.error());
    }
    if (result_ != CURLE_OK) return Fail(TransportFailure(request_, result_, error_));
    return HttpResponse{code_, buffer_.substr(consumed_), RetryAfter(easy_.get())};
  }

  int code() const { return code_; }

  // Returns the next line without its line end, or nullopt at the end of the body or after a stop.
  // Lines already received are handed out before a stop is looked at, and a stop is not an error
  // here, unlike in AwaitHeaders.
  Result<std::optional<std::string>> NextLine(std::stop_token stop) override {
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_.get()); });
    for (;;) {
      if (std::optional<std::string> line = TakeLine()) return line;
      // TakeLine found no line end, so the unread bytes are one unfinished line. The limit,
      // 67108864 bytes, keeps a body without line ends from filling the memory.
      if (buffer_.size() - consumed_ > kMaxLine) {
        return Fail(fmt::format("{} {}: a line of the answer is longer than {} bytes",
                                request_.method, request_.url, kMaxLine));
      }
      if (done_) return Finish();
      if (stop.stop_requested()) return std::nullopt;
      // No deadline: a watch may stay silent for long, so only a stop, the end of the transfer or
      // the request's own timeout ends the wait.
      if (auto ok = Pump(Clock::time_point::max()); !ok) return Fail(ok.error());
    }
  }

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    auto* stream = static_cast<CurlBodyStream*>(self);
    stream->buffer_.append(data, size * count);
    return size * count;
  }

  // libcurl calls this for each header line, with bytes that have no ending zero. The blank line
  // closes a header block, and by then the response code is known.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* stream = static_cast<CurlBodyStream*>(self);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(stream->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // not an interim "100 Continue"
        stream->code_ = static_cast<int>(code);
        stream->headers_done_ = true;
      }
    }
    return size * count;
  }

  // One round of the transfer: move what is ready, else wait for the socket
  // (at most a second, or until woken).
  Result<> Pump(Clock::time_point deadline) {
    // Remembers the size so that bytes added by OnData during this round can be noticed below.
    size_t before = buffer_.size();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return Fail(fmt::format("curl: {}", curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
        // The transfer ended before OnHeader saw a final answer. With a failed result the flag
        // stays false, which makes AwaitHeaders report the error.
        if (!headers_done_) {
          long code = 0;
          curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
          code_ = static_cast<int>(code);
          headers_done_ = code_ >= 200 && result_ == CURLE_OK;
        }
      }
    }
    // New body bytes or the end go back to the caller before any wait, so a complete line is not
    // held up by the poll.
    if (done_ || buffer_.size() != before) return {};
    auto wait = std::chrono::milliseconds(1000);
    if (deadline != Clock::time_point::max()) {
      // With 300 ms left the poll waits 300 ms, with 5 s left 1000 ms. A deadline already passed
      // gives 0 instead of a negative number, and the caller's loop then reports the timeout.
      wait =
          std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                     std::chrono::milliseconds(0), wait);
    }
    mc = curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return Fail(fmt::format("curl: {}", curl_multi_strerror(mc)));
    return {};
  }

  // Cuts one line from the unread part of the buffer; nullopt means that no complete line is
  // there, while a blank line comes back as an empty string. From "a\r\nbc" it returns "a" and
  // sets consumed_ to 3.
  std::optional<std::string> TakeLine() {
    size_t end = buffer_.find('\n', consumed_);
    if (end == std::string::npos) {
      // Read bytes are removed only when no complete line is left and they fill more than half of
      // the buffer, so taking many short lines does not shift the rest each time. With "bc" left
      // of 5 bytes, 3 * 2 > 5 holds and the buffer becomes "bc".
      if (consumed_ > 0 && consumed_ * 2 > buffer_.size()) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
      }
      return std::nullopt;
    }
    std::string line = buffer_.substr(consumed_, end - consumed_);
    consumed_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Tells a clean end from a cut one. A rest of blanks is accepted, but a rest such as {"a" is an
  // error of 4 bytes, so half an event is not mistaken for the end.
  Result<std::optional<std::string>> Finish() {
    if (result_ != CURLE_OK) return Fail(TransportFailure(request_, result_, error_));
    std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return Fail(fmt::format("{} {}: the answer ended inside a line ({} bytes without a line end)",
                              request_.method, request_.url, rest.size()));
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last, after the easy handle that uses the share.
  std::shared_ptr<Transport::Impl> owner_;  // keeps the share handle alive
  HttpRequest request_;
  // Own copies of the method and body, which the views in request_ point to.
  std::string method_;
  std::string body_;
  Slist headers_;
  Easy easy_;
  Multi multi_;
  char error_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int code_ = 0;
  std::string buffer_;
  // Offset of the first byte in buffer_ that has not been handed out as part of a line.
  size_t consumed_ = 0;
};

struct ParsedHost {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

Result<ParsedHost> ParseHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("curl_url failed");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("invalid server URL \"{}\": {}", url, curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    // The text belongs to libcurl and must be freed with its own function, after the copy.
    curl_free(value);
    return out;
  };
  ParsedHost parsed{part(CURLUPART_SCHEME), part(CURLUPART_HOST),
                    part(CURLUPART_PORT, CURLU_DEFAULT_PORT), part(CURLUPART_PATH)};
  if (parsed.scheme != "https" && parsed.scheme != "http") {
    return Fail(fmt::format("invalid server URL \"{}\": scheme must be http or https", url));
  }
  return parsed;
}

// Makes path parts that can be joined directly: "/" becomes empty, "k8s/" becomes "/k8s".
std::string TrimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace

Transport::Transport(std::shared_ptr<Impl> impl, std::string base_url)
    : impl_(std::move(impl)), base_url_(std::move(base_url)) {}

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::New(const Config& config) {
  GlobalInit();
  if (config.host.empty()) return Fail("invalid configuration: no server host is set");
  Result<ParsedHost> parsed = ParseHost(config.host);
  if (!parsed) return Fail(parsed.error());

  bool has_ca = !config.tls.ca_data.empty() || !config.tls.ca_file.empty();
  // Insecure mode turns certificate checks off, so a configured authority would have no effect;
  // the contradiction is refused instead.
  if (config.tls.insecure && has_ca) {
    return Fail("specifying a root certificates file with the insecure flag is not allowed");
  }

  auto impl = std::make_shared<Impl>();
  impl->user_agent = config.user_agent.empty() ? DefaultUserAgent() : config.user_agent;
  impl->insecure = config.tls.insecure;
  impl->proxy = config.proxy_url;
  impl->connect_timeout = config.connect_timeout;
  // The references point into the configuration and the pointer into the new Impl, so an entry is
  // only good inside this function.
  struct Source {
    const std::string& data;
    const std::string& file;
    std::string* into;
    const char* what;
  };
  for (const Source& s :
       {Source{config.tls.ca_data, config.tls.ca_file, &impl->ca, "CA file"},
        Source{config.tls.cert_data, config.tls.cert_file, &impl->cert, "client certificate file"},
        Source{config.tls.key_data, config.tls.key_file, &impl->key, "client key file"}}) {
    // Inline data wins over a file. With neither, the string stays empty and NewHandle leaves that
    // option alone.
    if (!s.data.empty()) {
      *s.into = s.data;
    } else if (!s.file.empty()) {
      // Read once; a file that changes later does not affect this transport.
      Result<std::string> data = ReadFile(s.file);
      if (!data) return Fail(Errorf("unable to read {} {}: {}", s.what, s.file, data.error()));
      *s.into = std::move(*data);
    }
  }

  std::string host = parsed->host;
  if (!config.tls.server_name.empty() && config.tls.server_name != parsed->host) {
    // Verify (and send SNI for) the server name while connecting to the host.
    AppendHeader(impl->connect_to, fmt::format("{}:{}:{}:{}", config.tls.server_name, parsed->port,
                                               parsed->host, parsed->port));
    host = config.tls.server_name;
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port. One that
  // already has them is left as it is.
  bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  std::string base =
      fmt::format("{}://{}{}{}:{}{}{}", parsed->scheme, ipv6 ? "[" : "", host, ipv6 ? "]" : "",
                  parsed->port, TrimSlashes(parsed->path), TrimSlashes(config.api_path));
  impl->InitShare();
  return std::shared_ptr<Transport>(new Transport(std::move(impl), std::move(base)));
}

namespace {

// What curl_easy_perform does, less its look at the multi handle's wake-up
// socket before anything is sent: the transfer is driven at once and waited
// for only when it has to wait.
CURLcode Perform(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // No running transfer means the only one added has ended. Its result is copied now, since the
    // message is no longer valid once the handle is removed.
    if (mc == CURLM_OK && running == 0) {
      int queued = 0;
      if (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg != nullptr) {
        result = msg->data.result;
      }
      break;
    }
    // At most a second, as curl_easy_perform: its timers run in perform.
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      // Multi errors are mapped to easy codes so that RoundTrip has one kind of failure to report.
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
      break;
    }
  }
  // Frees the easy handle for its next request; the connection stays in the multi handle's cache.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

// Runs one request to its end on the calling thread. Any HTTP code is a success here; only a
// transfer that failed gives an error, and a partly received body is then dropped.
Result<HttpResponse> Transport::RoundTrip(const HttpRequest& request, const AuthData& auth) {
  Impl::Pooled handle = impl_->Acquire();
  if (!handle.easy || !handle.multi) return Fail("curl initialisation failed");
  CURL* easy = handle.easy.get();
  Slist headers = RequestHeaders(request, auth);
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  Impl::Configure(easy, request, auth, headers.get(), &response.body, error);
  CURLcode rc = Perform(handle.multi.get(), easy);
  if (rc != CURLE_OK) {
    Error err = TransportFailure(request, rc, error);
    // The handle is kept after a failure too, as the next Configure sets up a new request on it.
    impl_->Release(std::move(handle));
    return Fail(err);
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.code = static_cast<int>(code);
  // Read before the release, after which another thread may start a request on this handle.
  response.retry_after_seconds = RetryAfter(easy);
  impl_->Release(std::move(handle));
  return response;
}

Result<Transport::Opened> Transport::Open(const HttpRequest& request, const AuthData& auth,
                                          std::chrono::milliseconds header_timeout) {
  // Not taken from the pool: a stream may stay open for long, and it owns its handles until it is
  // destroyed, which also closes the connection.
  Easy easy = impl_->NewHandle();
  Multi multi(curl_multi_init());
  if (!easy || !multi) return Fail("curl initialisation failed");
  auto stream = std::make_unique<CurlBodyStream>(impl_, request, RequestHeaders(request, auth),
                                                 std::move(easy), std::move(multi));
  if (auto ok = stream->Start(auth); !ok) return Fail(ok.error());
  // A timeout of zero or less means waiting for the headers without a limit.
  Clock::time_point deadline =
      header_timeout.count() > 0 ? Clock::now() + header_timeout : Clock::time_point::max();
  if (auto ok = stream->AwaitHeaders(request.stop, deadline); !ok) return Fail(ok.error());
  Opened opened;
  opened.code = stream->code();
  if (Is2xx(opened.code)) {
    opened.stream = std::move(stream);
    return opened;
  }
  // The same deadline covers the headers and this body: with 30 s in all and headers after 10 s,
  // 20 s are left. The stream is destroyed on return, so the caller gets only the finished
  // response.
  Result<HttpResponse> rest = stream->ReadAll(request.stop, deadline);
  if (!rest) return Fail(rest.error());
  opened.response = std::move(*rest);
  return opened;
}

}  // namespace jw::kube::rest

/*
 * Runs blocking HTTP requests on one reused libcurl handle and reads streaming GETs on background
 * threads. Client::Do points the handle at a fresh Response, performs the transfer and reports a
 * transport failure as code 0. For a WatchStream, Run drives the transfer on the stream's own
 * thread, OnData cuts the bytes into lines, and Next takes them on the caller's thread. Lines,
 * status and end flag are shared under mu_, with cv_ waking the waiting callers.
 */
#include "tools/apiserver/test_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace jw::apiserver::testing {
namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once even when threads race here. It must run before a
// handle is created, as curl_easy_init would otherwise do the global setup itself.
void EnsureInit() { static CurlInit init; }

void Configure(CURL* h, const Connection& conn) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (!conn.ca_pem.empty()) {
    // CURL_BLOB_COPY makes libcurl keep its own copy, so this local blob may go out of scope
    // before the transfer.
    curl_blob blob{const_cast<char*>(conn.ca_pem.data()), conn.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  // The status line and the closing blank line also arrive here and are skipped for want of a
  // colon. A repeated header keeps its last value.
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = std::string(value);
  }
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist Headers(const Connection& conn, std::string_view content_type, const std::vector<std::string>& extra) {
  curl_slist* list = nullptr;
  if (!conn.token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + conn.token).c_str());
  if (!content_type.empty()) list = curl_slist_append(list, ("Content-Type: " + std::string(content_type)).c_str());
  // A name without a value removes the header: libcurl then sends larger bodies at once instead of
  // waiting for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  for (const std::string& h : extra) list = curl_slist_append(list, h.c_str());
  return Slist(list);
}

}  // namespace

struct Client::State {
  CURL* handle = nullptr;
  ~State() {
    if (handle) curl_easy_cleanup(handle);
  }
};

Client::Client(Connection conn) : conn_(std::move(conn)), state_(std::make_unique<State>()) {
  EnsureInit();
  state_->handle = curl_easy_init();
  Configure(state_->handle, conn_);
}

Client::~Client() = default;

Response Client::Do(std::string_view method, std::string_view path, std::string_view body,
                    std::string_view content_type, const std::vector<std::string>& headers) {
  CURL* h = state_->handle;
  Response res;
  std::string url = conn_.url + std::string(path);
  std::string method_text(method);
  // libcurl does not copy the header list, the body or the output pointers, so they must live
  // until curl_easy_perform returns and are set anew on each call.
  Slist list = Headers(conn_, body.empty() ? "" : content_type, headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  // Options persist on the handle. After a POST, HTTPGET switches the body off again, and clearing
  // the custom verb leaves libcurl's own GET.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    // POSTFIELDS attaches the body while the custom verb above still names the method, such as PUT
    // or PATCH.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res.headers);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    res.code = 0;
    res.body = curl_easy_strerror(rc);
    return res;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.code);
  return res;
}

WatchStream::WatchStream(Connection conn, std::string path)
    : conn_(std::move(conn)), path_(std::move(path)) {
  EnsureInit();
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

WatchStream::~WatchStream() {
  thread_.request_stop();
  {
    // Run clears multi_ under this lock before it frees the handle, so the wakeup cannot reach a
    // freed one. Without the wakeup, the join could wait out the poll's 1000 ms.
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  thread_.join();
}

size_t WatchStream::OnData(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<WatchStream*>(self_ptr);
  {
    std::lock_guard lock(self->mu_);
    // A provisional status while data flows; Run stores the real response code when the transfer
    // ends.
    if (self->code_ == 0) self->code_ = 200;
    self->partial_.append(data, size * n);
    size_t nl;
    // A chunk may end inside a line: "a\nb" queues "a" and keeps "b" until its newline arrives.
    while ((nl = self->partial_.find('\n')) != std::string::npos) {
      self->lines_.push_back(self->partial_.substr(0, nl));
      self->partial_.erase(0, nl + 1);
    }
  }
  self->cv_.notify_all();
  return size * n;
}

void WatchStream::Run(std::stop_token stop) {
  CURL* h = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Configure(h, conn_);
  std::string url = conn_.url + path_;
  Slist list = Headers(conn_, "", {});
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi, h);
  {
    std::lock_guard lock(mu_);
    multi_ = multi;
  }
  int running = 1;
  while (running > 0 && !stop.stop_requested()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  {
    std::lock_guard lock(mu_);
    code_ = code;
    // A last line without a newline is queued in the same locked step that sets ended_, so Next
    // cannot see the end and miss it.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<nlohmann::json> WatchStream::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  // Queued lines are still handed out after the end. A line that is not valid JSON comes back as a
  // discarded value, not as nullopt.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return nlohmann::json::parse(line, nullptr, false);
}

bool WatchStream::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

long WatchStream::Code() {
  std::lock_guard lock(mu_);
  return code_;
}

}  // namespace jw::apiserver::testing

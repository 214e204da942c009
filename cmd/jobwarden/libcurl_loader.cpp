// libcurl, loaded when the agent first talks to the cluster rather than when
// the process starts.
//
// libcurl brings some thirty shared libraries with it (TLS, Kerberos, LDAP,
// SSH, RTMP and their own dependencies). Mapping and relocating them, and the
// constructors some of them run, cost more than everything else the agent
// does before its readiness endpoint answers. The agent is linked with
// --as-needed and this file defines the libcurl functions that kube/rest
// calls: each resolves the real function with dlopen/dlsym on its first call
// and forwards to it. curl_global_init is the first call the transport makes,
// after the readiness server was started.
//
// When libcurl cannot be loaded, the functions answer like a libcurl that
// failed (CURLE_FAILED_INIT, null handles), so the transport reports an error
// instead of the process crashing; the loader's reason goes to standard error
// once.
//
// The variadic setopt and getinfo functions forward the one argument with the
// type that libcurl itself reads for the option (its number range tells it).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

void* Library() {
  static void* const handle = [] {
    void* h = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", kLibcurl, ::dlerror());
    return h;
  }();
  return handle;
}

// The real function named `name`, or null when libcurl or the symbol is missing.
template <typename Fn>
Fn* Real(const char* name) {
  void* library = Library();
  return library == nullptr ? nullptr : reinterpret_cast<Fn*>(::dlsym(library, name));
}

// Each stub looks its function up once.
#define JW_REAL(fn) static auto* const real = Real<decltype(fn)>(#fn)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  JW_REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  JW_REAL(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  JW_REAL(curl_easy_cleanup);
  if (real) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  JW_REAL(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  JW_REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(args, curl_off_t));
  } else {
    code = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every CURLINFO result is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  JW_REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode code = real(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

const char* curl_easy_strerror(CURLcode code) {
  JW_REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl is not available";
}

CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin,
                           int request, struct curl_header** hout) {
  JW_REAL(curl_easy_header);
  return real ? real(easy, name, index, origin, request, hout) : CURLHE_NOT_BUILT_IN;
}

void curl_free(void* p) {
  JW_REAL(curl_free);
  if (real) real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  JW_REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  JW_REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLSH* curl_share_init(void) {
  JW_REAL(curl_share_init);
  return real ? real() : nullptr;
}

// CURLSHOPT_SHARE and _UNSHARE take an int (curl_lock_data), the lock
// functions a function pointer, CURLSHOPT_USERDATA a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  JW_REAL(curl_share_setopt);
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = real(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = real(share, option, va_arg(args, void (*)()));
      break;
    default:
      code = real(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  JW_REAL(curl_share_cleanup);
  return real ? real(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init(void) {
  JW_REAL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  JW_REAL(curl_multi_add_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  JW_REAL(curl_multi_remove_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  JW_REAL(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  JW_REAL(curl_multi_poll);
  return real ? real(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  JW_REAL(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  JW_REAL(curl_multi_info_read);
  return real ? real(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  JW_REAL(curl_multi_strerror);
  return real ? real(code) : "libcurl is not available";
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  JW_REAL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url(void) {
  JW_REAL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  JW_REAL(curl_url_cleanup);
  if (real) real(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  JW_REAL(curl_url_get);
  return real ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  JW_REAL(curl_url_set);
  return real ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  JW_REAL(curl_url_strerror);
  return real ? real(code) : "libcurl is not available";
}

}  // extern "C"

#pragma once
// The libcurl core that the HTTP front ends of http.h share: library set-up,
// handles, header lists, the options every request carries, and the text of
// a failed transfer. Internal to src/platform.
//
// libcurl (and the many libraries it brings: TLS, LDAP, SSH, Kerberos, ...)
// is opened at the first request, not when the client starts, since most
// runs of the client make none. Every call into it goes through curl().

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::http::detail {

// The libcurl functions this client calls.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_reset)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// libcurl opened and set up once, thread-safely; the failure is kept and
// answered to every later call.
base::Result<const CurlApi*> load_curl();

// The table, for code that holds a handle (made only after load_curl()
// succeeded).
const CurlApi& curl();

struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle; libcurl's global set-up runs once, thread-safely.
base::Result<CurlHandle> new_handle();

// "Name: value" lines as a libcurl list; an empty list is nullptr.
base::Result<HeaderList> header_list(const std::vector<std::string>& headers);

// Collects the outcome of a series of curl_easy_setopt calls.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* curl) : curl_(curl) {}
  template <class T>
  OptionSetter& set(CURLoption option, T value) {
    ok_ = ok_ && curl().easy_setopt(curl_, option, value) == CURLE_OK;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* curl_;
  bool ok_ = true;
};

// What every request of this client carries: the address, no signals, no
// proxy of the environment or of anything else, HTTP/1.1, close-on-exec
// sockets, the connection and whole-call time limits (zero total: none), and
// libcurl's own failure text in `error_buffer` (CURL_ERROR_SIZE bytes).
void set_shared_policy(OptionSetter& set, const std::string& url, std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds total_timeout, char* error_buffer);

// "the request failed: <libcurl's text> (<detail>)"
std::string describe_failure(CURLcode code, const char* error_buffer);

}  // namespace platform::http::detail

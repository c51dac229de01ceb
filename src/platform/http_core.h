#pragma once
// The libcurl core that the HTTP front ends of http.h share: library set-up,
// handles, header lists, the options every request carries, and the text of
// a failed transfer. Internal to src/platform.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::http::detail {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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
    ok_ = ok_ && curl_easy_setopt(curl_, option, value) == CURLE_OK;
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

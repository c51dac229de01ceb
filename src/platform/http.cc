#include "platform/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "config/build_settings.h"

namespace platform::http {
namespace {

base::Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_FAILED_INIT;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return base::err("the HTTP client could not be initialised");
  return base::ok();
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  uint64_t max_body = 0;
  uint64_t received = 0;
  bool started = false;
  long status = 0;
  // Set when the transfer was stopped by us rather than by libcurl.
  std::optional<std::string> stop_reason;

  base::Result<void> start_response() {
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> content_length;
    if (length >= 0) content_length = static_cast<uint64_t>(length);
    if (content_length && *content_length > max_body) return base::err("the response body is too large");
    return sink->on_response(status, content_length);
  }
};

size_t write_trampoline(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // The body of a redirect that libcurl follows is not the response.
    if (code >= 300 && code < 400) return n;
    if (!t->started) {
      if (auto r = t->start_response(); !r) {
        t->stop_reason = r.error();
        return 0;
      }
    }
    if (n > t->max_body - t->received) {
      t->stop_reason = "the response body is too large";
      return 0;
    }
    t->received += n;
    if (auto r = t->sink->on_data(std::string_view(data, n)); !r) {
      t->stop_reason = r.error();
      return 0;
    }
    return n;
  } catch (...) {
    t->stop_reason = "the response could not be handled";
    return 0;
  }
}

// Every descriptor of the client is close-on-exec, libcurl's sockets too.
curl_socket_t open_socket_trampoline(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CollectSink : public BodySink {
 public:
  base::Result<void> on_response(long status, std::optional<uint64_t> content_length) override {
    status_ = status;
    if (content_length) body_.reserve(static_cast<size_t>(*content_length));
    return base::ok();
  }
  base::Result<void> on_data(std::string_view chunk) override {
    body_.append(chunk);
    return base::ok();
  }
  std::string take() { return std::move(body_); }

 private:
  long status_ = 0;
  std::string body_;
};

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  return url.size() > kPrefix.size() && base::ascii::starts_with_ignore_case(url, kPrefix);
}


std::string test_build_ca_file() {
  if constexpr (config::build::kTestBuild) return config::build::kTestCaFile;
  return {};
}

base::Result<HttpsResult> https_get(std::string_view url, const HttpsOptions& options, BodySink& sink) {
  if (!is_https_url(url)) return base::err("the address is not an https address");
  TRY_VOID(global_init());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::err("the HTTP client could not be initialised");
  CURL* c = curl.get();
  const std::string url_text(url);

  Transfer transfer;
  transfer.curl = c;
  transfer.sink = &sink;
  transfer.max_body = options.max_body_bytes;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return base::err("the request could not be built");
    headers.release();
    headers.reset(next);
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  bool set_ok = true;
  auto set = [&](CURLcode code) { set_ok = set_ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, url_text.c_str()));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  if (!options.ca_file.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()));
  // Neither a proxy setting of the environment nor of anything else is used.
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())));
  if (options.stall_timeout.count() > 0) {
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count())));
  }
  set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes)));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_trampoline));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_trampoline));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer));
  if (headers) set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  if (!set_ok) return base::err("the request could not be built");

  const CURLcode code = curl_easy_perform(c);
  if (transfer.stop_reason) return base::err(*transfer.stop_reason);
  if (code != CURLE_OK) {
    std::string message = "the request failed: ";
    message += curl_easy_strerror(code);
    if (error_buffer[0] != '\0') {
      message += " (";
      message += error_buffer;
      message += ")";
    }
    return base::err(std::move(message));
  }
  if (!transfer.started) {
    if (auto r = transfer.start_response(); !r) return std::move(r).take_error();
  }
  return HttpsResult{transfer.status, transfer.received};
}

base::Result<HttpsBody> https_get_body(std::string_view url, const HttpsOptions& options) {
  CollectSink sink;
  TRY(HttpsResult result, https_get(url, options, sink));
  return HttpsBody{result.status, sink.take()};
}

}  // namespace platform::http

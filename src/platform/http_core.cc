#include "platform/http_core.h"

#include <sys/socket.h>

#include <mutex>

namespace platform::http::detail {
namespace {

base::Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_FAILED_INIT;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return base::err("the HTTP client could not be initialised");
  return base::ok();
}

// Every descriptor of the client is close-on-exec, libcurl's sockets too.
curl_socket_t open_socket_trampoline(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

base::Result<CurlHandle> new_handle() {
  TRY_VOID(global_init());
  CurlHandle curl(curl_easy_init());
  if (!curl) return base::err("the HTTP client could not be initialised");
  return curl;
}

base::Result<HeaderList> header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return base::err("the request could not be built");
    list.release();
    list.reset(next);
  }
  return list;
}

void set_shared_policy(OptionSetter& set, const std::string& url, std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds total_timeout, char* error_buffer) {
  set.set(CURLOPT_URL, url.c_str());
  set.set(CURLOPT_NOSIGNAL, 1L);
  // Neither a proxy setting of the environment nor of anything else is used.
  set.set(CURLOPT_PROXY, "");
  set.set(CURLOPT_NOPROXY, "*");
  set.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  set.set(CURLOPT_OPENSOCKETFUNCTION, open_socket_trampoline);
  set.set(CURLOPT_ERRORBUFFER, error_buffer);
}

std::string describe_failure(CURLcode code, const char* error_buffer) {
  std::string message = "the request failed: ";
  message += curl_easy_strerror(code);
  if (error_buffer[0] != '\0') {
    message += " (";
    message += error_buffer;
    message += ")";
  }
  return message;
}

}  // namespace platform::http::detail

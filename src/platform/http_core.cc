/*
 * Opens libcurl at run time, keeps its functions in a table, and builds what the HTTP front ends
 * need from it. The first call to loaded() opens the library and does its global set-up; the
 * outcome, good or bad, stays for the life of the process. new_handle() goes through load_curl(),
 * which reports a failed set-up, whereas curl() hands out the table unchecked, so a handle has to
 * be obtained before other calls are made.
 */
#include "platform/http_core.h"

#include <dlfcn.h>
#include <sys/socket.h>


namespace platform::http::detail {
namespace {

struct Loaded {
  CurlApi api{};
  std::string fault;  // empty once loaded and set up
};

// Looks up one function and stores it with the type of the table's field. The cast is unchecked,
// so the field's signature must match the library's.
template <class F>
bool find(void* library, const char* name, F*& out) {
  out = reinterpret_cast<F*>(dlsym(library, name));
  return out != nullptr;
}

Loaded open_curl() {
  Loaded loaded;
  // The library the client was built against, by its run-time name.
  void* library = dlopen(MORVANE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, in which case the library's name stands in for the reason.
    const char* why = dlerror();
    loaded.fault = std::string("the HTTP client could not be initialised: ") + (why ? why : MORVANE_CURL_SONAME);
    return loaded;
  }
  CurlApi& a = loaded.api;
  // The chain stops at the first missing name and leaves the later fields null; the fault set
  // below keeps load_curl() from handing out such a table.
  const bool all = find(library, "curl_global_init", a.global_init) && find(library, "curl_easy_init", a.easy_init) &&
                   find(library, "curl_easy_setopt", a.easy_setopt) &&
                   find(library, "curl_easy_perform", a.easy_perform) &&
                   find(library, "curl_easy_getinfo", a.easy_getinfo) &&
                   find(library, "curl_easy_reset", a.easy_reset) &&
                   find(library, "curl_easy_cleanup", a.easy_cleanup) &&
                   find(library, "curl_easy_strerror", a.easy_strerror) &&
                   find(library, "curl_slist_append", a.slist_append) &&
                   find(library, "curl_slist_free_all", a.slist_free_all);
  // The library stays open for the life of the process.
  if (!all) {
    loaded.fault = "the HTTP client could not be initialised: " MORVANE_CURL_SONAME " lacks a function";
  } else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.fault = "the HTTP client could not be initialised";
  }
  return loaded;
}

// Every descriptor of the client is close-on-exec, libcurl's sockets too.
curl_socket_t open_socket_trampoline(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Opened once, on first use, whatever thread asks first.
const Loaded& loaded() {
  // Threads that arrive during the first call wait for it to finish. A failure is not tried again.
  static const Loaded once = open_curl();
  return once;
}

}  // namespace

base::Result<const CurlApi*> load_curl() {
  if (!loaded().fault.empty()) return base::err(loaded().fault);
  return &loaded().api;
}

// Does not look at the fault: after a failed load the table can hold null functions.
const CurlApi& curl() { return loaded().api; }

base::Result<CurlHandle> new_handle() {
  TRY(const CurlApi* api, load_curl());
  CurlHandle handle(api->easy_init());
  if (!handle) return base::err("the HTTP client could not be initialised");
  return handle;
}

base::Result<HeaderList> header_list(const std::vector<std::string>& headers) {
  HeaderList list;
  for (const std::string& h : headers) {
    // Appending to a null list starts one. On failure libcurl leaves the old list as it was, still
    // owned by `list` and freed on return.
    curl_slist* next = curl().slist_append(list.get(), h.c_str());
    if (next == nullptr) return base::err("the request could not be built");
    // Append returns the same head once the list has one, so ownership is released first; reset
    // alone would free the list it is about to keep.
    list.release();
    list.reset(next);
  }
  return list;
}

void set_shared_policy(OptionSetter& set, const std::string& url, std::chrono::milliseconds connect_timeout,
                       std::chrono::milliseconds total_timeout, char* error_buffer) {
  set.set(CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsound with several threads.
  set.set(CURLOPT_NOSIGNAL, 1L);
  // Neither a proxy setting of the environment nor of anything else is used.
  set.set(CURLOPT_PROXY, "");
  set.set(CURLOPT_NOPROXY, "*");
  set.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  set.set(CURLOPT_OPENSOCKETFUNCTION, open_socket_trampoline);
  // libcurl keeps this pointer rather than a copy, so the buffer must last as long as the handle
  // may write to it.
  set.set(CURLOPT_ERRORBUFFER, error_buffer);
}

std::string describe_failure(CURLcode code, const char* error_buffer) {
  std::string message = "the request failed: ";
  message += curl().easy_strerror(code);
  // libcurl may fail without writing a detail, so callers pass a buffer that starts zeroed; the
  // parentheses are then left out.
  if (error_buffer[0] != '\0') {
    message += " (";
    message += error_buffer;
    message += ")";
  }
  return message;
}

}  // namespace platform::http::detail

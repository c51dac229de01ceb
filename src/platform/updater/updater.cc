/*
 * Finds, downloads, verifies and starts updates of the client at the page's request. A command is
 * routed to one method, which reads its arguments or settings on the calling thread, hands the
 * slow work to the options' run_blocking and answers through the request's resolver. A check that
 * finds a newer release records it in a table shared by the commands and gives the page its rid;
 * later commands name the release by that rid, so a check has to come first. The installer is held
 * in memory until its signature verifies, then written to a private folder. Installing starts that
 * file and posts the end of the process to the main thread.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/guarded.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "command/args.h"
#include "platform/process.h"
#include "platform/updater/minisign.h"

namespace platform {
namespace updater {
namespace {

constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::size_t kMaxManifestDepth = 64;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// An optional text member: absent or null is none; anything but a string
// is an error.
base::Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::err(std::string("the release manifest's \"") + member + "\" is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

base::Result<UpdaterConfig> read_updater_config(const nlohmann::json& settings) {
  if (!settings.is_object()) return base::err("the updater settings are not an object");
  UpdaterConfig config;
  auto endpoints = settings.find("endpoints");
  // A missing list and an empty one get the same message. A null or other value that is not a list
  // goes on to the next check and its own message.
  if (endpoints == settings.end() || (endpoints->is_array() && endpoints->empty())) {
    return base::err(std::string(kNoEndpoints));
  }
  if (!endpoints->is_array()) return base::err("the updater setting \"endpoints\" is not a list");
  for (const auto& endpoint : *endpoints) {
    // One bad entry refuses the whole list. The type test has to come first, because get_ref
    // throws on a value that is not a string.
    if (!endpoint.is_string() || !http::is_https_url(endpoint.get_ref<const std::string&>())) {
      return base::err("the updater setting \"endpoints\" holds an address that is not https");
    }
    // The listed order is kept, and fetch_manifest tries the addresses in that order.
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return base::err("the updater setting \"pubkey\" is missing");
  }
  // Only the type is checked here. The key is decoded in download_installer, so a malformed key
  // fails a download but not a check.
  config.pubkey = pubkey->get<std::string>();
  return config;
}

// Checks the members in order and returns the first problem found. Of "platforms", only the entry
// named by `target` is looked at, so a mistake in another platform's entry does not stop this one
// from updating.
base::Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view target) {
  // The depth is bounded so that no later walk of the value can exhaust the
  // stack.
  base::JsonReadOptions options;
  options.max_depth = kMaxManifestDepth;
  auto read = base::read_json(body, options);
  if (!read.ok() && read.error() == base::kJsonNestingTooDeep) {
    return base::err("the release manifest is nested too deeply");
  }
  if (!read.ok()) return base::err("the release manifest is not valid JSON");
  nlohmann::json doc = std::move(read->value);
  if (!doc.is_object()) return base::err("the release manifest is not a JSON object");

  ReleaseManifest manifest;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return base::err("the release manifest has no \"version\" text");
  }
  // The text is kept beside the parsed version: the parsed form is for comparing, the text is what
  // check_for_update reports to the page.
  manifest.version_text = version->get<std::string>();
  auto parsed = config::parse_semver(manifest.version_text);
  if (!parsed) return base::err("the release manifest's \"version\" is not a semantic version");
  manifest.version = std::move(*parsed);
  TRY(manifest.notes, optional_text(doc, "notes"));
  TRY(manifest.pub_date, optional_text(doc, "pub_date"));

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return base::err("the release manifest has no \"platforms\" object");
  }
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return base::err("the release manifest offers no release for " + std::string(target));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || !http::is_https_url(url->get_ref<const std::string&>())) {
    return base::err("the release manifest's \"url\" for " + std::string(target) + " is not an https address");
  }
  manifest.url = url->get<std::string>();
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string()) {
    return base::err("the release manifest has no \"signature\" for " + std::string(target));
  }
  manifest.signature = signature->get<std::string>();
  // Only the form can be checked now, as there is no installer yet. It lets a garbled signature
  // fail during the check instead of after a long download.
  if (auto well_formed = check_minisign_signature_base64(manifest.signature); !well_formed) {
    return base::err("the release manifest's \"signature\" is not a minisign signature: " + well_formed.error());
  }
  // The move has to stay last: `version`, `entry`, `url` and `signature` are iterators into `doc`
  // and must not be used once it has been moved from.
  manifest.raw = std::move(doc);
  return manifest;
}

// Writes the bytes to a new folder under `parent` and returns the file's path. On success the
// folder and file stay behind for the caller; on a failure after the folder exists, `fail` tries
// to remove both. The name must be a single path component, so that the file lands directly in
// that folder.
base::Result<std::string> write_private_executable(const std::string& parent, std::string_view name,
                                                   std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return base::err("the installer name is not a file name");
  }
  std::string dir = parent + "/morvane-update-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return base::err("the download folder could not be created: " + errno_text(errno));
  }
  // mkdtemp has by now replaced the six X's in `dir` with the real name, so the path must not be
  // built any earlier.
  const std::string path = dir + "/" + std::string(name);
  // The error number comes in as a value because close, unlink and rmdir may overwrite errno
  // before the message is made. The file goes first, since rmdir removes only an empty folder. An
  // `fd` of -1 means there is nothing to close.
  auto fail = [&](const std::string& what, int error, int fd) -> base::Error {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return base::err(what + ": " + errno_text(error));
  };
  if (chmod(dir.c_str(), 0700) != 0) return fail("the download folder could not be made private", errno, -1);
  // O_EXCL makes the call fail if the name already exists instead of reusing that file. O_CLOEXEC
  // keeps the descriptor out of programs that other threads may start during the write.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail("the installer could not be written", errno, -1);
  // The mode is set exactly, whatever the process's umask.
  if (fchmod(fd, 0700) != 0) return fail("the installer could not be written", errno, fd);
  size_t done = 0;
  // write may take fewer bytes than asked. With 10 bytes of which the first call takes 4, `done`
  // becomes 4 and the next call offers the remaining 6 from offset 4. A call interrupted by a
  // signal is repeated with the same range.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the installer could not be written", errno, fd);
    }
    done += static_cast<size_t>(n);
  }
  // Some storage errors show up only when the data is flushed, so the path is not returned before
  // this succeeds.
  if (fsync(fd) != 0) return fail("the installer could not be written", errno, fd);
  // The file has to be closed before it is run, since Linux refuses to execute a file that is open
  // for writing. After a failed close the descriptor is not closed again, as another thread may
  // already have been given the same number, hence the -1.
  if (close(fd) != 0) return fail("the installer could not be written", errno, -1);
  return path;
}

base::Result<void> start_detached(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  SpawnOptions options;
  options.program = path;
  // By convention the first argument is the program itself, so the caller's `args` begin at index
  // 1.
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.envp = env;
  options.cwd = std::filesystem::path("/");
  SpawnFailure failure;
  auto started = spawn_detached(options, &failure);
  if (started) return base::ok();
  // A zero here means that no system error was recorded, so there is no error text to add.
  if (failure.error == 0) return base::err("the installer could not be started");
  return base::err("the installer could not be started: " + errno_text(failure.error));
}

std::vector<std::string> default_installer_env() {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    // A variable that is not set is left out, while one set to nothing is still passed on, as in
    // "HOME=".
    if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void run_on_detached_thread(std::function<void()> work) {
  // An exception leaving a thread's function would end the whole process, hence the catch inside.
  // If the thread itself cannot be created, std::thread throws in the caller instead, outside this
  // try.
  std::thread([work = std::move(work)]() noexcept {
    try {
      work();
    } catch (...) {
      // The work answers its own call; nothing may leave the thread.
    }
  }).detach();
}

}  // namespace updater

namespace {

constexpr std::string_view kInstallerName = "morvane-update-installer";
constexpr std::string_view kStateUnavailable = "the updater state is unavailable";

// A download moves an entry to kDownloading, then to kDownloaded on success or back to kReady on
// failure. Only kDownloading blocks a new download, so a finished one may be repeated; an install
// needs kDownloaded.
enum class DownloadState { kReady, kDownloading, kDownloaded };

// One release offered to the page. `installer_path` stays empty until a download has succeeded.
struct PendingUpdate {
  std::string url;
  std::string signature;
  DownloadState state = DownloadState::kReady;
  std::string installer_path;
};

// Rids are handed out under the table's lock, counting up from 1: the first update found gets 1,
// the next gets 2, even when both checks found the same release.
struct UpdateTable {
  uint32_t next_rid = 1;
  std::map<uint32_t, PendingUpdate> updates;
};

// Builds the message for the page's listener, for example
// {"event":"Progress","data":{"chunkLength":4096}}. Without a `data` function the member is left
// out, as in {"event":"Finished"}. If the writer fails the result is empty, which `emit` drops.
std::string event_json(std::string_view event, const std::function<void(base::JsonWriter&)>& data) {
  base::JsonWriter w;
  w.begin_object().key("event").string(event);
  if (data) {
    w.key("data").begin_object();
    data(w);
    w.end_object();
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(text).value() : std::string();
}

void emit(const std::shared_ptr<WebviewRef>& webview, uint64_t channel, std::string json) {
  if (webview && !json.empty()) webview->emit_to_channel(channel, std::move(json));
}

// Answers the call once with what `body` produced; whatever it throws
// becomes a rejection.
void answer(const InvokeResolver& resolver, const std::function<base::Result<std::string>()>& body) {
  base::Result<std::string> result;
  try {
    result = body();
  } catch (...) {
    result = base::err("the updater failed unexpectedly");
  }
  // The answer is sent outside the try, so a throw while sending cannot lead to a second answer
  // for the same call.
  if (result) {
    invoke_return_result(resolver, InvokeAnswer::ok(std::move(result).value()));
  } else {
    invoke_return_result(resolver, InvokeAnswer::error_text(result.error()));
  }
}

void reject(const InvokeResolver& resolver, std::string_view message) {
  invoke_return_result(resolver, InvokeAnswer::error_text(message));
}

// The argument under `key`; a failure is the framework's argument text.
base::Result<const nlohmann::json*> arg_lookup(const InvokeRequest& request, std::string_view command,
                                               std::string_view key) {
  const Payload& payload = request.message.payload;
  auto found = command::arg_lookup(command, key, command::ArgsView{payload.json, payload.is_bytes});
  if (!found.ok()) return base::err(command::invalid_args(key, command, found.error()));
  return found;
}

base::Result<uint64_t> arg_unsigned(const InvokeRequest& request, std::string_view command, std::string_view key,
                                    uint64_t max, std::string_view expected) {
  TRY(const nlohmann::json* value, arg_lookup(request, command, key));
  // JSON integers may be stored as signed or unsigned, and both are accepted when not negative.
  // The unsigned test comes first, so a value above the int64_t range is never read as signed. For
  // a u32, 4294967295 passes, while -1, 4294967296 and 1.0 are refused.
  const bool non_negative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
  if (!non_negative || value->get<uint64_t>() > max) {
    return base::err(command::invalid_args(key, command,
                                           "invalid type: " + std::string(value->type_name()) + ", expected " +
                                               std::string(expected)));
  }
  return value->get<uint64_t>();
}

// The settings of the context, with the options' replacements.
base::Result<updater::UpdaterConfig> effective_config(const config::AppContext& context,
                                                      const UpdaterOptions& options) {
  // With no "updater" settings at all, the options can still supply everything from this empty
  // object. Settings of another type are left untouched, so that read_updater_config reports them
  // instead of a member assignment throwing.
  nlohmann::json settings = nlohmann::json::object();
  if (auto it = context.config.plugins.find("updater"); it != context.config.plugins.end()) settings = it->second;
  if (settings.is_object()) {
    if (options.endpoints) settings["endpoints"] = *options.endpoints;
    if (options.pubkey) settings["pubkey"] = *options.pubkey;
  }
  return updater::read_updater_config(settings);
}

// Holds the installer's bytes in memory while they arrive, so that exactly
// the verified bytes are the ones written out.
class DownloadSink : public http::BodySink {
 public:
  DownloadSink(std::shared_ptr<WebviewRef> webview, uint64_t channel)
      : webview_(std::move(webview)), channel_(channel) {}

  base::Result<void> on_response(long status, std::optional<uint64_t> content_length) override {
    // This precedes the "Started" event, so the page sees no start for an answer such as 404.
    if (status != 200) return base::err("the installer download answered with HTTP status " + std::to_string(status));
    if (content_length) bytes_.reserve(static_cast<size_t>(*content_length));
    emit(webview_, channel_, event_json("Started", [&](base::JsonWriter& w) {
           w.key("contentLength");
           if (content_length) {
             w.unsigned_integer(*content_length);
           } else {
             w.null();
           }
         }));
    return base::ok();
  }

  // `chunkLength` is the size of this piece, not a running total: pieces of 4096 and 1000 bytes
  // send 4096 and then 1000, and the listener has to add them up.
  base::Result<void> on_data(std::string_view chunk) override {
    bytes_.append(chunk);
    emit(webview_, channel_,
         event_json("Progress", [&](base::JsonWriter& w) { w.key("chunkLength").unsigned_integer(chunk.size()); }));
    return base::ok();
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::shared_ptr<WebviewRef> webview_;
  uint64_t channel_;
  std::string bytes_;
};

}  // namespace

// Held through a shared_ptr that each background closure copies, so the table and options outlive
// the plugin while work is still running. The options are const and are read from several threads
// without a lock; changing state belongs in `table` or an atomic.
struct UpdaterPlugin::Shared {
  explicit Shared(UpdaterOptions o) : options(std::move(o)) {}
  const UpdaterOptions options;
  base::Guarded<UpdateTable> table;
  // Set by the first install sequence; the process ends after it, so a
  // second one never starts another installer.
  std::atomic<bool> installing{false};
};

namespace {

// Returns the first manifest that is fetched with status 200 and parses, whatever its version;
// later endpoints are then not asked. If the first address times out, the second answers 404 and
// the third is good, the third wins. If all fail, only the last error is reported.
base::Result<updater::ReleaseManifest> fetch_manifest(const UpdaterOptions& options,
                                                      const std::vector<std::string>& endpoints) {
  std::string last_error = "Updater does not have any endpoints set.";
  for (const std::string& endpoint : endpoints) {
    auto body = http::https_get_body(endpoint, options.manifest_http);
    if (!body) {
      last_error = "the release manifest could not be fetched: " + body.error();
      continue;
    }
    if (body->status != 200) {
      last_error = "the release manifest answered with HTTP status " + std::to_string(body->status);
      continue;
    }
    auto manifest = updater::parse_release_manifest(body->body, options.target);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    return manifest;
  }
  return base::err(std::move(last_error));
}

base::Result<std::string> check_for_update(UpdaterPlugin::Shared& shared, const updater::UpdaterConfig& config,
                                           const config::SemVer& current) {
  TRY(updater::ReleaseManifest manifest, fetch_manifest(shared.options, config.endpoints));
  // Only a strictly newer release is an update: an equal or older one never is.
  if (config::compare_semver(manifest.version, current) <= 0) return std::string("null");
  const std::string raw = manifest.raw.dump();
  uint32_t rid = 0;
  {
    auto table = shared.table.lock();
    if (!table) return base::err(std::string(kStateUnavailable));
    // The rid is taken and the entry stored under one lock, so two checks at once cannot get the
    // same rid. The answer is written after the lock is released.
    rid = (*table)->next_rid++;
    (*table)->updates[rid] = PendingUpdate{manifest.url, manifest.signature, DownloadState::kReady, {}};
  }
  base::JsonWriter w;
  w.begin_object()
      .key("rid")
      .unsigned_integer(rid)
      .key("currentVersion")
      .string(current.to_string())
      .key("version")
      .string(manifest.version_text)
      .key("date")
      .optional_string(manifest.pub_date ? &*manifest.pub_date : nullptr)
      .key("body")
      .optional_string(manifest.notes ? &*manifest.notes : nullptr)
      .key("rawJson")
      .raw(raw)
      .end_object();
  return std::move(w).finish();
}

// Downloads, verifies and writes out the installer; answers its path.
base::Result<std::string> download_installer(const UpdaterOptions& options, const std::string& pubkey,
                                             const PendingUpdate& update, std::shared_ptr<WebviewRef> webview,
                                             uint64_t channel) {
  // The key is decoded before the request, so an unusable key fails without downloading anything.
  TRY(updater::MinisignPublicKey key, updater::decode_minisign_public_key(pubkey));
  DownloadSink sink(webview, channel);
  TRY(http::HttpsResult result, http::https_get(update.url, options.download_http, sink));
  (void)result;
  // This says only that the bytes have arrived. Verification and writing can still fail, so
  // success is told by the call's answer, not by this event.
  emit(webview, channel, event_json("Finished", nullptr));
  auto verified = updater::verify_minisign_base64(key, update.signature, sink.bytes());
  if (!verified) return base::err("the installer's signature was refused: " + verified.error());
  return updater::write_private_executable(options.download_parent, kInstallerName, sink.bytes());
}

// Blocking pool. Stops the connector (the client's exit handling) and starts
// the installer, then posts one closure to the main thread: end the process,
// or, when the installer could not start, reject and leave through the
// normal exit road with 101.
void install_sequence(AppHandle& app, UpdaterPlugin::Shared& shared, uint32_t rid, const InvokeResolver& resolver,
                      const MainPoster& post) {
  // The path is copied out so that the lock is not held while the connector stops and the
  // installer starts.
  std::string path;
  {
    auto table = shared.table.lock();
    if (!table) return reject(resolver, kStateUnavailable);
    auto it = (*table)->updates.find(rid);
    if (it == (*table)->updates.end()) return reject(resolver, "no pending update has the rid " + std::to_string(rid));
    if (it->second.state != DownloadState::kDownloaded) return reject(resolver, "the update has not been downloaded");
    path = it->second.installer_path;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the installer's place is refused just as a
  // missing file is.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return reject(resolver, "the downloaded installer is missing");
  }
  // exchange returns the old value: the first caller gets false and goes on, a later one gets true
  // and is rejected. The flag is never reset, so it has to come after the checks above; otherwise
  // one rejected call would block all later installs.
  if (shared.installing.exchange(true)) return reject(resolver, "an update is already being installed");
  // Stops the connector before the installer may replace the client's
  // files; the windows are closed on the main thread as the process ends.
  app.prepare_for_external_exit();
  auto started = updater::start_detached(path, {}, shared.options.installer_env);
  if (!started) {
    // The connector has already been stopped and the client cannot go on
    // serving the page: it rejects the call and leaves through the normal
    // exit road with the code of a fatal error.
    post([&app, resolver, error = started.error()] {
      reject(resolver, error);
      app.request_exit(101);
    });
    return;
  }
  // Nothing is sent to the resolver on this road, since the process is ending. The closure holds
  // `app` by reference, so the handle has to live until the main thread has run it.
  post([&app] { app.exit_process(0); });
}

}  // namespace

// A manifest may take up to 4 MiB (4u << 20 is 4194304 bytes) and two minutes, an installer up to
// 1 GiB and one hour. Fields not set here, such as `target`, `run_blocking` and `download_parent`,
// keep the defaults of UpdaterOptions.
UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  const std::string ca_file = http::test_build_ca_file();
  options.manifest_http.max_body_bytes = 4u << 20;
  options.manifest_http.total_timeout = std::chrono::milliseconds(120'000);
  options.manifest_http.headers = {"Accept: application/json"};
  options.manifest_http.ca_file = ca_file;
  options.download_http.max_body_bytes = 1u << 30;
  options.download_http.total_timeout = std::chrono::milliseconds(60 * 60 * 1000);
  options.download_http.headers = {"Accept: application/octet-stream"};
  options.download_http.ca_file = ca_file;
  options.installer_env = updater::default_installer_env();
  return options;
}

UpdaterPlugin::UpdaterPlugin(MainPoster post_to_main, UpdaterOptions options)
    : post_to_main_(std::move(post_to_main)), shared_(std::make_shared<Shared>(std::move(options))) {}

UpdaterPlugin::~UpdaterPlugin() = default;

// True means the command was recognised, even if the call is then rejected. On false the request
// has not been answered, and that is left to the caller.
bool UpdaterPlugin::handle(AppHandle& app, std::string_view command, InvokeRequest& request) {
  if (command == "check") {
    check(app, request);
  } else if (command == "download") {
    download(app, request, false);
  } else if (command == "install") {
    install(app, request);
  } else if (command == "download_and_install") {
    download(app, request, true);
  } else {
    return false;
  }
  return true;
}

void UpdaterPlugin::check(AppHandle& app, InvokeRequest& request) {
  const InvokeResolver resolver = request.resolver;
  auto settings = effective_config(app.context(), shared_->options);
  if (!settings) return reject(resolver, settings.error());
  // The version is copied here, so the background closure does not need `app`.
  const config::SemVer current = app.context().package_info.version;
  auto shared = shared_;
  try {
    shared_->options.run_blocking([shared, settings = std::move(settings).value(), current, resolver] {
      answer(resolver, [&] { return check_for_update(*shared, settings, current); });
    });
  } catch (...) {
    reject(resolver, "the update check could not be started");
  }
}

// Serves both "download" and "download_and_install"; `then_install` decides whether the same
// background job goes on to the install sequence.
void UpdaterPlugin::download(AppHandle& app, InvokeRequest& request, bool then_install) {
  const InvokeResolver resolver = request.resolver;
  const std::string_view command = then_install ? "download_and_install" : "download";
  auto rid_arg = arg_unsigned(request, command, "rid", UINT32_MAX, "u32");
  if (!rid_arg) return reject(resolver, rid_arg.error());
  auto channel_arg = arg_unsigned(request, command, "onEvent", UINT64_MAX, "a channel id");
  if (!channel_arg) return reject(resolver, channel_arg.error());
  const auto rid = static_cast<uint32_t>(*rid_arg);
  const uint64_t channel = *channel_arg;
  // Settings are read before the entry is marked as downloading, so a rejection here leaves its
  // state alone.
  auto settings = effective_config(app.context(), shared_->options);
  if (!settings) return reject(resolver, settings.error());

  PendingUpdate update;
  {
    auto table = shared_->table.lock();
    if (!table) return reject(resolver, kStateUnavailable);
    auto it = (*table)->updates.find(rid);
    if (it == (*table)->updates.end()) return reject(resolver, "no pending update has the rid " + std::to_string(rid));
    if (it->second.state == DownloadState::kDownloading) {
      return reject(resolver, "the update is already being downloaded");
    }
    // The state is tested and changed under the same lock, so of two calls for one rid only one
    // starts a download. The copy in `update` lets the transfer run without the lock.
    it->second.state = DownloadState::kDownloading;
    update = it->second;
  }
  // Returns false when the table cannot be locked. An empty path leaves the stored one as it is.
  // It captures nothing, so the closure below can carry its own copy to the other thread.
  auto set_state = [](Shared& shared, uint32_t id, DownloadState state, std::string path) {
    auto table = shared.table.lock();
    if (!table) return false;
    PendingUpdate& entry = (*table)->updates[id];
    entry.state = state;
    if (!path.empty()) entry.installer_path = std::move(path);
    return true;
  };

  auto shared = shared_;
  AppHandle* app_ptr = &app;
  MainPoster post = post_to_main_;
  auto work = [shared, rid, channel, update, pubkey = settings->pubkey, webview = request.message.webview, resolver,
               then_install, app_ptr, post, set_state] {
    base::Result<std::string> path;
    try {
      path = download_installer(shared->options, pubkey, update, webview, channel);
    } catch (...) {
      path = base::err("the update download failed unexpectedly");
    }
    if (!path) {
      // Going back to kReady lets the page try the same rid again.
      set_state(*shared, rid, DownloadState::kReady, {});
      return reject(resolver, path.error());
    }
    if (!set_state(*shared, rid, DownloadState::kDownloaded, std::move(path).value())) {
      return reject(resolver, kStateUnavailable);
    }
    if (!then_install) return invoke_return_result(resolver, InvokeAnswer::ok("null"));
    // By now the download is finished and recorded, so only the install step is refused.
    if (!post) return reject(resolver, "the update cannot be installed from here");
    install_sequence(*app_ptr, *shared, rid, resolver, post);
  };
  try {
    shared_->options.run_blocking(std::move(work));
  } catch (...) {
    // Without this the entry would stay in kDownloading, and each later download of this rid would
    // be rejected as already running.
    set_state(*shared_, rid, DownloadState::kReady, {});
    reject(resolver, "the update download could not be started");
  }
}

void UpdaterPlugin::install(AppHandle& app, InvokeRequest& request) {
  const InvokeResolver resolver = request.resolver;
  auto rid_arg = arg_unsigned(request, "install", "rid", UINT32_MAX, "u32");
  if (!rid_arg) return reject(resolver, rid_arg.error());
  // A missing poster is refused before work is queued. Whether the rid exists and has been
  // downloaded is checked later, in install_sequence.
  if (!post_to_main_) return reject(resolver, "the update cannot be installed from here");
  const auto rid = static_cast<uint32_t>(*rid_arg);
  auto shared = shared_;
  AppHandle* app_ptr = &app;
  MainPoster post = post_to_main_;
  try {
    shared_->options.run_blocking(
        [app_ptr, shared, rid, resolver, post] { install_sequence(*app_ptr, *shared, rid, resolver, post); });
  } catch (...) {
    reject(resolver, "the update could not be installed");
  }
}

}  // namespace platform

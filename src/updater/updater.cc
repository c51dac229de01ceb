/*
 * Turns page commands into a staged update. A check fetches and parses a release manifest and
 * stores a newer release in a table under a fresh rid; later calls name that rid to download,
 * verify and start the installer. Arguments and settings are read on the calling thread, then the
 * slow part goes through run_blocking and answers by the resolver. The table behind its lock
 * carries state between calls, and an atomic flag lets one install run at a time. An entry becomes
 * installable once its signature and signed version have been accepted.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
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
#include "platform/args.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "updater/minisign.h"

namespace updater {


namespace {

constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::size_t kMaxManifestDepth = 64;
// The digest a prehashed minisign signature signs.
constexpr std::size_t kBlake2b512Size = 64;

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

// Stops at the first fault, so one bad endpoint refuses the whole list instead of being skipped.
// The public key is checked here for being a string and no more; decoding it is left to
// Shared::config().
base::Result<UpdaterConfig> read_updater_config(const nlohmann::json& settings) {
  if (!settings.is_object()) return base::err("the updater settings are not an object");
  UpdaterConfig config;
  auto endpoints = settings.find("endpoints");
  // A missing member and an empty array share the no-endpoints message. A null or a lone string
  // falls through to the "not a list" error below.
  if (endpoints == settings.end() || (endpoints->is_array() && endpoints->empty())) {
    return base::err(std::string(kNoEndpoints));
  }
  if (!endpoints->is_array()) return base::err("the updater setting \"endpoints\" is not a list");
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string() || !platform::http::is_https_url(endpoint.get_ref<const std::string&>())) {
      return base::err("the updater setting \"endpoints\" holds an address that is not https");
    }
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return base::err("the updater setting \"pubkey\" is missing");
  }
  config.pubkey = pubkey->get<std::string>();
  return config;
}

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
  // The text is kept as written beside the parsed form: ordering uses the parsed value, while the
  // signed-version check is given this text.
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
  // The target has to match a member name exactly. Entries for other platforms are not looked at,
  // so a fault in one of them does not refuse the manifest.
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return base::err("the release manifest offers no release for " + std::string(target));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || !platform::http::is_https_url(url->get_ref<const std::string&>())) {
    return base::err("the release manifest's \"url\" for " + std::string(target) + " is not an https address");
  }
  manifest.url = url->get<std::string>();
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string()) {
    return base::err("the release manifest has no \"signature\" for " + std::string(target));
  }
  manifest.signature = signature->get<std::string>();
  // This looks at the form alone, because the installer's bytes are not there yet. A malformed
  // signature is thus found before the download, and fetch_manifest can still go on to the next
  // endpoint.
  if (auto well_formed = check_minisign_signature_base64(manifest.signature); !well_formed) {
    return base::err("the release manifest's \"signature\" is not a minisign signature: " + well_formed.error());
  }
  // The move comes last because platforms, entry, url and signature are iterators into doc.
  manifest.raw = std::move(doc);
  return manifest;
}

base::Result<PrivateDownload> PrivateDownload::create(const std::string& parent, std::string_view name) {
  // A slash or a dot name would make path_ point outside the new folder or at a folder itself. The
  // destructor unlinks path_ and then removes dir_, so the file has to sit directly inside.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return base::err("the installer's file name is not a plain name");
  }
  // mkdtemp replaces the six X characters in place, so this has to be a writable string, and it
  // holds the real folder name afterwards.
  std::string dir = parent + "/morvane-update-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return base::err("the download folder could not be created: " + errno_text(errno));
  }
  // From here on the object owns the folder, so an early return below removes it through the
  // destructor. If the open fails, path_ names no file and the unlink simply has no effect.
  PrivateDownload d;
  d.dir_ = dir;
  d.path_ = dir + "/" + std::string(name);
  if (chmod(dir.c_str(), 0700) != 0) return base::err("the download folder could not be made private: " + errno_text(errno));
  // Not executable until its signature has been checked.
  d.fd_ = open(d.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (d.fd_ < 0) return base::err("the installer could not be written: " + errno_text(errno));
  // The mode is set exactly, whatever the process's umask.
  if (fchmod(d.fd_, 0600) != 0) return base::err("the installer could not be written: " + errno_text(errno));
  return d;
}

// Leaves the source without a descriptor or mapping and with kept_ true, so its destructor does
// nothing. Otherwise moving the result out of create() would delete the folder the new owner still
// uses.
PrivateDownload::PrivateDownload(PrivateDownload&& o) noexcept
    : dir_(std::move(o.dir_)),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(std::exchange(o.size_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      kept_(std::exchange(o.kept_, true)) {}

// The order matters: rmdir works on an empty folder only, so the file is unlinked first. Errors
// are ignored, as a destructor has nobody to report them to.
PrivateDownload::~PrivateDownload() {
  unmap();
  if (fd_ >= 0) close(fd_);
  if (!kept_) {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
}

// munmap gets size_ as the length, so size_ must not have changed since the mapping was made.
// Clearing map_ turns a repeated call into a no-op.
void PrivateDownload::unmap() {
  if (map_ != nullptr) munmap(map_, size_);
  map_ = nullptr;
}

base::Result<void> PrivateDownload::write(std::string_view chunk) {
  if (fd_ < 0) return base::err("the installer could not be written: it is closed");
  // A single write may take less than it was offered. For a chunk of 10000 bytes where the first
  // call takes 4096, done becomes 4096 and the next call offers the remaining 5904 from that
  // offset. An interrupted call is repeated without moving done.
  size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err("the installer could not be written: " + errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Counted once the whole chunk is in the file. After a failed write the file may hold bytes that
  // size_ does not include, so the download has to be dropped rather than continued.
  size_ += chunk.size();
  return base::ok();
}

base::Result<void> PrivateDownload::finish_writing() {
  if (fd_ < 0 || fsync(fd_) != 0) return base::err("the installer could not be written: " + errno_text(errno));
  return base::ok();
}

// Maps the file on the first call and reuses that mapping later. The last write() must come before
// it: a later one would raise size_ and make the returned view longer than the mapping.
base::Result<std::string_view> PrivateDownload::mapped() {
  // mmap refuses a length of zero, so an empty file is answered without mapping anything.
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    void* m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return base::err("the installer could not be read back: " + errno_text(errno));
    map_ = m;
  }
  return std::string_view(static_cast<const char*>(map_), size_);
}

base::Result<std::string> PrivateDownload::keep_as_executable() {
  unmap();
  if (fd_ < 0 || fchmod(fd_, 0700) != 0) return base::err("the installer could not be written: " + errno_text(errno));
  // The member is cleared before closing, so the destructor cannot close the same number again if
  // close fails. In that case kept_ is still false and the file is removed. The descriptor has to
  // be gone before the installer starts, because Linux refuses to execute a file that is open for
  // writing.
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return base::err("the installer could not be written: " + errno_text(errno));
  kept_ = true;
  return path_;
}

base::Result<void> start_detached(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  platform::SpawnOptions options;
  options.program = path;
  // By convention the first argument is the program itself, so the caller's args start at index 1.
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.envp = env;
  // With the root as working folder, a relative path in args would not resolve against the
  // client's own folder.
  options.cwd = std::filesystem::path("/");
  platform::SpawnFailure failure;
  auto started = platform::spawn_detached(options, &failure);
  if (started) return base::ok();
  // An error of zero carries no system reason, and its text would read like a success, so the
  // message stands without one.
  if (failure.error == 0) return base::err("the installer could not be started");
  return base::err("the installer could not be started: " + errno_text(failure.error));
}

std::vector<std::string> default_installer_env() {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
    // An unset variable is left out, while one that is set but empty is passed on, for example as
    // "DISPLAY=". The values are those at the time of this call.
    if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void run_on_detached_thread(std::function<void()> work) {
  // Creating the thread can throw, and that reaches the caller before the work has run; check,
  // download and install catch it and reject their call. Nothing joins the thread, so whatever the
  // work captures must be owned by it or outlive it.
  std::thread([work = std::move(work)]() noexcept {
    try {
      work();
    } catch (...) {
      // The work answers its own call; nothing may leave the thread.
    }
  }).detach();
}

namespace {

constexpr std::string_view kInstallerName = "morvane-update-installer";
constexpr std::string_view kStateUnavailable = "the updater state is unavailable";

enum class DownloadState { kReady, kDownloading, kDownloaded };

struct PendingUpdate {
  std::string url;
  std::string signature;
  std::string version;  // the manifest's version text, which the signature must name
  // Goes from kReady to kDownloading when a download is accepted, then to kDownloaded on success
  // or back to kReady on failure. An install is accepted in kDownloaded alone.
  DownloadState state = DownloadState::kReady;
  // Empty until a first download has succeeded. It is meaningful only while the state is
  // kDownloaded, since a later failed download leaves the old text here.
  std::string installer_path;
};

struct UpdateTable {
  uint32_t next_rid = 1;
  // Entries are added by a check and are not erased, so a rid stays usable for further downloads
  // and installs while the plug-in's state lives.
  std::map<uint32_t, PendingUpdate> updates;
};

// With an empty data function the "data" member is left out altogether, which is how "Finished" is
// sent. A writer failure gives an empty string, which emit() drops, so a broken event does not
// stop the download.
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

void emit(const std::shared_ptr<platform::WebviewRef>& webview, uint64_t channel, std::string json) {
  if (webview && !json.empty()) webview->emit_to_channel(channel, std::move(json));
}

// Answers the call once with what `body` produced; whatever it throws
// becomes a rejection.
void answer(const platform::InvokeResolver& resolver, const std::function<base::Result<std::string>()>& body) {
  // The resolver is called outside the try block, so a failure while answering cannot lead to a
  // second answer for the same call.
  base::Result<std::string> result;
  try {
    result = body();
  } catch (...) {
    result = base::err("the updater failed unexpectedly");
  }
  if (result) {
    platform::invoke_return_result(resolver, platform::InvokeAnswer::ok(std::move(result).value()));
  } else {
    platform::invoke_return_result(resolver, platform::InvokeAnswer::error_text(result.error()));
  }
}

void reject(const platform::InvokeResolver& resolver, std::string_view message) {
  platform::invoke_return_result(resolver, platform::InvokeAnswer::error_text(message));
}

// The call's arguments as the argument readers take them.
const platform::Payload& args_of(const platform::InvokeRequest& request) { return request.message.payload; }

// The settings of the context, with the options' replacements.
base::Result<updater::UpdaterConfig> effective_config(const config::AppContext& context,
                                                      const UpdaterOptions& options) {
  // Works on a copy, leaving the context's settings untouched. Without an "updater" entry the
  // empty object lets the options supply both members. Settings that are not an object are passed
  // on unchanged for read_updater_config to refuse, since setting a named member on an array, for
  // instance, would throw.
  nlohmann::json settings = nlohmann::json::object();
  if (auto it = context.config.plugins.find("updater"); it != context.config.plugins.end()) settings = it->second;
  if (settings.is_object()) {
    if (options.endpoints) settings["endpoints"] = *options.endpoints;
    if (options.pubkey) settings["pubkey"] = *options.pubkey;
  }
  return updater::read_updater_config(settings);
}

// Writes the installer's bytes to its private file as they arrive and
// hashes them on the way, so memory stays flat whatever its size; the
// signature is then checked over exactly the bytes in that file.
class DownloadSink : public platform::http::BodySink {
 public:
  // The file is held by reference, so it must outlive the sink; download_installer declares it
  // first for that reason.
  DownloadSink(updater::PrivateDownload& file, std::shared_ptr<platform::WebviewRef> webview, uint64_t channel)
      : file_(file), webview_(std::move(webview)), channel_(channel), hash_(updater::kBlake2b512Size) {}

  base::Result<void> on_response(long status, std::optional<uint64_t> content_length) override {
    // Without this test the body of an error page would be written out as the installer.
    if (status != 200) return base::err("the installer download answered with HTTP status " + std::to_string(status));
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

  base::Result<void> on_data(std::string_view chunk) override {
    // The file comes first: a chunk that could not be stored is neither hashed nor reported, which
    // keeps the digest and the progress events in step with the file.
    TRY_VOID(file_.write(chunk));
    hash_.update(chunk);
    emit(webview_, channel_,
         event_json("Progress", [&](base::JsonWriter& w) { w.key("chunkLength").unsigned_integer(chunk.size()); }));
    return base::ok();
  }

  // Finishes the running hash, so it belongs after the last chunk and is called once per download.
  std::string digest() { return hash_.finish(); }

 private:
  updater::PrivateDownload& file_;
  std::shared_ptr<platform::WebviewRef> webview_;
  uint64_t channel_;
  platform::crypto::Blake2b hash_;
};

}  // namespace

struct UpdaterPlugin::Shared {
  explicit Shared(UpdaterOptions o) : options(std::move(o)) {}
  const UpdaterOptions options;
  base::Guarded<UpdateTable> table;
  // Held by an install sequence from its start until its installer failed
  // to start (the process ends once one runs), so two sequences never
  // overlap and no second installer starts after one ran.
  std::atomic<bool> installing{false};

  // The settings and the public key, read once (the context does not change
  // while the client runs). Main thread only.
  const base::Result<updater::UpdaterConfig>& config(const config::AppContext& context) {
    if (!config_) {
      config_ = effective_config(context, options);
      if (config_->ok()) key_ = updater::decode_minisign_public_key((*config_)->pubkey);
    }
    return *config_;
  }
  // The key of the settings read by config(); set once that succeeded.
  const base::Result<updater::MinisignPublicKey>& key() const { return key_; }

 private:
  std::optional<base::Result<updater::UpdaterConfig>> config_;
  // Written at most once, by config() on the main thread before download work is handed over. That
  // order is what lets the blocking work read it without a lock.
  base::Result<updater::MinisignPublicKey> key_;
};

namespace {

// The first endpoint whose manifest parses completely decides the result, even if its release is
// not newer; the ones after it are not asked. A fetch failure, a status other than 200 or a faulty
// manifest moves on, and if none succeeds the error of the last one tried is returned.
base::Result<updater::ReleaseManifest> fetch_manifest(const UpdaterOptions& options,
                                                      const std::vector<std::string>& endpoints) {
  std::string last_error = "Updater does not have any endpoints set.";
  for (const std::string& endpoint : endpoints) {
    auto body = platform::http::https_get_body(endpoint, options.manifest_http);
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
  // Serialized before the lock is taken, so a large manifest does not hold up other calls that
  // need the table.
  const std::string raw = manifest.raw.dump();
  uint32_t rid = 0;
  {
    auto table = shared.table.lock();
    if (!table) return base::err(std::string(kStateUnavailable));
    // Each check that finds an update gets its own rid, even for a release already in the table.
    // The first is 1, the next 2.
    rid = (*table)->next_rid++;
    (*table)->updates[rid] = PendingUpdate{manifest.url, manifest.signature, manifest.version_text, DownloadState::kReady, {}};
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
base::Result<std::string> download_installer(const UpdaterOptions& options,
                                             const base::Result<updater::MinisignPublicKey>& decoded_key,
                                             const PendingUpdate& update, std::shared_ptr<platform::WebviewRef> webview,
                                             uint64_t channel) {
  // An undecodable key ends the call here, before a folder is created or anything is fetched.
  if (!decoded_key) return base::err(decoded_key.error());
  const updater::MinisignPublicKey& key = decoded_key.value();
  // Removed with its folder on every way out but the last.
  TRY(updater::PrivateDownload file, updater::PrivateDownload::create(options.download_parent, kInstallerName));
  DownloadSink sink(file, webview, channel);
  TRY(platform::http::HttpsResult result, platform::http::https_get(update.url, options.download_http, sink));
  (void)result;
  TRY_VOID(file.finish_writing());
  // Tells the page that the bytes are on disk, not that they were accepted: the signature is
  // checked after this, and the call may still be rejected.
  emit(webview, channel, event_json("Finished", nullptr));
  const std::string digest = sink.digest();
  // Offers the verifier both forms of the data: the digest gathered during the transfer, and a
  // callback that maps the file when it is called. The callback refers to file, so data must not
  // outlive this function.
  const updater::SignedData data{digest, [&file] { return file.mapped(); }};
  auto verified = updater::verify_minisign_base64(key, update.signature, data);
  if (!verified) return base::err("the installer's signature was refused: " + verified.error());
  // A valid signature alone shows that the key signed this file, not which release it is. Without
  // this step an older signed installer listed under a higher version number would be accepted,
  // which would get past the comparison in check_for_update.
  if (auto version = updater::check_signed_version(*verified, update.version); !version) {
    return base::err("the installer's signature was refused: " + version.error());
  }
  return file.keep_as_executable();
}

// Blocking pool. Stops the connector (the client's exit handling) and starts
// the installer, then posts the end of the process to the main thread. An
// installer that cannot start only rejects the call: the client stays up,
// and the page may start the connector again or try the install once more.
void install_sequence(platform::AppHandle& app, UpdaterPlugin::Shared& shared, uint32_t rid,
                      const platform::InvokeResolver& resolver, const MainPoster& post) {
  // The path is copied out under the lock, which is released before the slow steps below, so other
  // calls can use the table while the connector stops.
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
  // The file may have gone since the download. lstat does not follow links, so a symbolic link in
  // its place also counts as missing.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return reject(resolver, "the downloaded installer is missing");
  }
  // exchange sets the flag and returns its old value in one step, so of two sequences arriving
  // together one sees false and goes on while the other sees true and is rejected. It comes after
  // the checks above, so their rejections have no flag to give back.
  if (shared.installing.exchange(true)) return reject(resolver, "an update is already being installed");
  // Stops the connector before the installer may replace the client's
  // files; the windows are closed on the main thread as the process ends.
  app.prepare_for_external_exit();
  auto started = updater::start_detached(path, {}, shared.options.installer_env);
  if (!started) {
    shared.installing.store(false);
    return reject(resolver, started.error());
  }
  // On success the resolver is left unanswered and installing stays true, as the process is about
  // to end. The closure holds app by reference, so app must still exist when the main thread runs
  // it.
  post([&app] { app.exit_process(0); });
}

}  // namespace

UpdaterOptions default_updater_options() {
  UpdaterOptions options;
  // 4 shifted left by 20 is 4194304 bytes. The manifest is held in memory as a whole, unlike the
  // installer, which is streamed to disk.
  options.manifest_http.max_body_bytes = 4u << 20;
  options.manifest_http.total_timeout = std::chrono::milliseconds(120'000);
  options.manifest_http.headers = {"Accept: application/json"};
  options.download_http.max_body_bytes = 1u << 30;
  // 60 * 60 * 1000 is 3600000 milliseconds, one hour for the complete transfer; a manifest gets
  // two minutes.
  options.download_http.total_timeout = std::chrono::milliseconds(60 * 60 * 1000);
  options.download_http.headers = {"Accept: application/octet-stream"};
  options.installer_env = updater::default_installer_env();
  return options;
}

UpdaterPlugin::UpdaterPlugin(MainPoster post_to_main, UpdaterOptions options)
    : post_to_main_(std::move(post_to_main)), shared_(std::make_shared<Shared>(std::move(options))) {}

// Work that is still running holds its own reference to Shared, so the table and options outlive
// the plug-in until that work ends.
UpdaterPlugin::~UpdaterPlugin() = default;

// True means the command was recognized, not that it succeeded: failures go to the resolver. For
// an unknown name the request is left unanswered and false is returned.
bool UpdaterPlugin::handle(platform::AppHandle& app, std::string_view command, platform::InvokeRequest& request) {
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

void UpdaterPlugin::check(platform::AppHandle& app, platform::InvokeRequest& request) {
  const platform::InvokeResolver resolver = request.resolver;
  const auto& settings = shared_->config(app.context());
  if (!settings) return reject(resolver, settings.error());
  const config::SemVer current = app.context().package_info.version;
  auto shared = shared_;
  try {
    // The settings are copied into the closure because config() may be called on the main thread
    // only, and shared keeps the table alive while the check runs.
    shared_->options.run_blocking([shared, settings = settings.value(), current, resolver] {
      answer(resolver, [&] { return check_for_update(*shared, settings, current); });
    });
  } catch (...) {
    reject(resolver, "the update check could not be started");
  }
}

void UpdaterPlugin::download(platform::AppHandle& app, platform::InvokeRequest& request, bool then_install) {
  const platform::InvokeResolver resolver = request.resolver;
  const std::string_view command = then_install ? "download_and_install" : "download";
  // The limit of UINT32_MAX makes the later cast to uint32_t lossless; a larger rid is rejected
  // instead of being cut down to that of another update.
  auto rid_arg = platform::arg_unsigned(command, "rid", args_of(request), UINT32_MAX, "u32");
  if (!rid_arg) return reject(resolver, rid_arg.error());
  auto channel_arg = platform::arg_unsigned(command, "onEvent", args_of(request), UINT64_MAX, "a channel id");
  if (!channel_arg) return reject(resolver, channel_arg.error());
  const auto rid = static_cast<uint32_t>(*rid_arg);
  const uint64_t channel = *channel_arg;
  const auto& settings = shared_->config(app.context());
  if (!settings) return reject(resolver, settings.error());

  PendingUpdate update;
  {
    auto table = shared_->table.lock();
    if (!table) return reject(resolver, kStateUnavailable);
    auto it = (*table)->updates.find(rid);
    if (it == (*table)->updates.end()) return reject(resolver, "no pending update has the rid " + std::to_string(rid));
    // Testing and changing the state under one lock is what keeps two calls from downloading the
    // same entry at once. An entry already in kDownloaded passes, and the new path then replaces
    // the old one.
    if (it->second.state == DownloadState::kDownloading) {
      return reject(resolver, "the update is already being downloaded");
    }
    it->second.state = DownloadState::kDownloading;
    // The work gets a copy, so it needs no lock while it downloads.
    update = it->second;
  }
  // An empty path leaves the stored one as it is. Indexing with [] would create a missing entry,
  // but the rid was found above and entries are not erased. False means that the table could not
  // be locked.
  auto set_state = [](Shared& shared, uint32_t id, DownloadState state, std::string path) {
    auto table = shared.table.lock();
    if (!table) return false;
    PendingUpdate& entry = (*table)->updates[id];
    entry.state = state;
    if (!path.empty()) entry.installer_path = std::move(path);
    return true;
  };

  auto shared = shared_;
  // A plain pointer without ownership: app must outlive the blocking work that uses it.
  platform::AppHandle* app_ptr = &app;
  MainPoster post = post_to_main_;
  auto work = [shared, rid, channel, update, webview = request.message.webview, resolver,
               then_install, app_ptr, post, set_state] {
    base::Result<std::string> path;
    try {
      path = download_installer(shared->options, shared->key(), update, webview, channel);
    } catch (...) {
      path = base::err("the update download failed unexpectedly");
    }
    if (!path) {
      // Back to kReady before the rejection goes out, so a page that tries again at once is not
      // told that a download is still running.
      set_state(*shared, rid, DownloadState::kReady, {});
      return reject(resolver, path.error());
    }
    if (!set_state(*shared, rid, DownloadState::kDownloaded, std::move(path).value())) {
      return reject(resolver, kStateUnavailable);
    }
    if (!then_install) return platform::invoke_return_result(resolver, platform::InvokeAnswer::ok("null"));
    // The entry is already kDownloaded at this point, so the verified installer stays on disk
    // although the call is rejected.
    if (!post) return reject(resolver, "the update cannot be installed from here");
    install_sequence(*app_ptr, *shared, rid, resolver, post);
  };
  try {
    shared_->options.run_blocking(std::move(work));
  } catch (...) {
    // The work did not start, so nothing else would take the entry out of kDownloading, and later
    // downloads of this rid would be refused.
    set_state(*shared_, rid, DownloadState::kReady, {});
    reject(resolver, "the update download could not be started");
  }
}

void UpdaterPlugin::install(platform::AppHandle& app, platform::InvokeRequest& request) {
  const platform::InvokeResolver resolver = request.resolver;
  auto rid_arg = platform::arg_unsigned("install", "rid", args_of(request), UINT32_MAX, "u32");
  if (!rid_arg) return reject(resolver, rid_arg.error());
  // Tested before any work is queued: without a way to reach the main thread, the client could not
  // be ended once the installer runs.
  if (!post_to_main_) return reject(resolver, "the update cannot be installed from here");
  const auto rid = static_cast<uint32_t>(*rid_arg);
  auto shared = shared_;
  platform::AppHandle* app_ptr = &app;
  MainPoster post = post_to_main_;
  try {
    shared_->options.run_blocking(
        [app_ptr, shared, rid, resolver, post] { install_sequence(*app_ptr, *shared, rid, resolver, post); });
  } catch (...) {
    reject(resolver, "the update could not be installed");
  }
}

}  // namespace updater

#pragma once
// The updater plug-in "updater": checks the release manifest, downloads the
// offered installer, verifies its minisign signature and starts it.
//
// Release manifest (JSON, fetched over HTTPS from the configured endpoint):
//   {"version":"0.1.11","notes":"...","pub_date":"2026-01-01T00:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://...","signature":"<Base64 of the .minisig file>"}}}
// "notes" and "pub_date" may be absent; other members are carried in
// "rawJson" and otherwise ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/semver.h"
#include "platform/http.h"
#include "platform/plugin.h"

namespace updater {

// The platform key of this build in release manifests.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";


// What the updater reads of its plug-in settings.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https addresses, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
};

// Reads "endpoints" and "pubkey" of the settings object; other members are
// not read (transport is always verified HTTPS, and downgrades are always
// refused). Errors are message texts.
base::Result<UpdaterConfig> read_updater_config(const nlohmann::json& settings);

struct ReleaseManifest {
  std::string version_text;
  config::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of the installer for `target`
  std::string signature;  // Base64 of its minisign signature file
  nlohmann::json raw;     // the whole manifest
};

// Reads a release manifest and its entry for `target`. Errors are message
// texts naming the member at fault.
base::Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view target);

// The installer's file while it is downloaded and checked: in a new private
// folder, not executable until kept. On any failure nothing is left behind.
//
// One thread at a time.
class PrivateDownload {
 public:
  // A fresh folder "morvane-update-XXXXXX" in `parent`, mode 0700, holding
  // the file `name` (a plain name), created exclusively with mode 0600.
  static base::Result<PrivateDownload> create(const std::string& parent, std::string_view name);
  PrivateDownload(PrivateDownload&& o) noexcept;
  PrivateDownload& operator=(PrivateDownload&&) = delete;
  PrivateDownload(const PrivateDownload&) = delete;
  // Removes the file and its folder unless they were kept.
  ~PrivateDownload();

  // Appends bytes to the file.
  base::Result<void> write(std::string_view chunk);
  // Flushes what was written to the disk.
  base::Result<void> finish_writing();
  // What was written, mapped read-only; valid until the file is kept or dropped.
  base::Result<std::string_view> mapped();
  // Makes the file executable (0700), closes it and keeps it; its path.
  base::Result<std::string> keep_as_executable();

 private:
  PrivateDownload() = default;
  void unmap();
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
  void* map_ = nullptr;
  bool kept_ = false;
};

// Starts `path` with argv {path, args...} and exactly the environment `env`,
// in a new session, detached (the client is not its parent), its standard
// streams on /dev/null, every other descriptor closed. Answers once the
// program is running (its exec succeeded) or why it could not start.
base::Result<void> start_detached(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env);

// The default installer environment: a fixed PATH, and HOME, DISPLAY,
// WAYLAND_DISPLAY and XDG_RUNTIME_DIR as the client has them.
std::vector<std::string> default_installer_env();

// Runs `work` on a detached thread of its own; `work` answers its call itself.
void run_on_detached_thread(std::function<void()> work);

struct UpdaterOptions {
  // Replace the "endpoints" and "pubkey" settings when set.
  std::optional<std::vector<std::string>> endpoints;
  std::optional<std::string> pubkey;
  platform::http::HttpsOptions manifest_http;
  platform::http::HttpsOptions download_http;
  // The folder that receives the private folder of a verified installer.
  std::string download_parent = "/tmp";
  std::vector<std::string> installer_env;
  std::string target = std::string(kUpdaterTarget);
  // Where the blocking work of a call runs.
  std::function<void(std::function<void()>)> run_blocking = run_on_detached_thread;
};

// The production options: manifests up to 4 MiB, installers up to 1 GiB,
// the system trust store.
UpdaterOptions default_updater_options();

// Posts a closure to the main thread (platform::post_to_main).
using MainPoster = std::function<void(std::function<void()>)>;

// Main thread: handle() and initialize(). The blocking part of "check",
// "download" and "install" runs through `run_blocking`; it shares only the
// update table (behind its lock) with the main thread, and answers through
// invoke_return_result. Installing (the connector stop, the installer start
// and its exec report) runs there too; once the installer runs it posts the
// end of the process to the main thread. An installer that cannot start
// rejects the call and the client stays up.
//
// Commands and results:
//   check -> null, or {"rid","currentVersion","version","date","body","rawJson"}
//   download {rid, onEvent} -> null; events {"event":"Started","data":{"contentLength":N|null}},
//     {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"} to channel onEvent
//   install {rid} -> ends the client once the installer runs
//   download_and_install {rid, onEvent}
// Every failure rejects the call with a message text.
class UpdaterPlugin : public platform::Plugin {
 public:
  explicit UpdaterPlugin(MainPoster post_to_main, UpdaterOptions options = default_updater_options());
  ~UpdaterPlugin() override;

  std::string_view name() const override { return "updater"; }
  bool handle(platform::AppHandle& app, std::string_view command, platform::InvokeRequest& request) override;

  struct Shared;

 private:
  void check(platform::AppHandle& app, platform::InvokeRequest& request);
  void download(platform::AppHandle& app, platform::InvokeRequest& request, bool then_install);
  void install(platform::AppHandle& app, platform::InvokeRequest& request);

  MainPoster post_to_main_;
  std::shared_ptr<Shared> shared_;  // shared with the blocking work of running calls
};

}  // namespace updater

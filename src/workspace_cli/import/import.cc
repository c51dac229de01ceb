/*
 * Carries an import from the connector check to the stored session keys: the chosen file is read
 * and converted, its summary is put to the user, the CLI is configured and the keys are kept in
 * memory. The first step to fail ends the import. Keys are stored last because the status returned
 * by the configure run decides which of them may stay.
 */
#include "workspace_cli/import/import.h"

#include <utility>

#include "workspace_cli/dialog_text.h"
#include "workspace_cli/import/file.h"
#include "workspace_cli/operations.h"

namespace workspace_cli {
namespace {

// From the picker to the converted document: the file the user chose,
// checked, read once and converted.
base::Result<ConvertedImport> choose_and_convert(const ConsentCaller& caller, std::string& canonical_out,
                                                 const ImportTiming& timing) {
  // A page that already left is shown nothing.
  TRY_VOID(check_consent_origin(caller));
  platform::FileDialog picker;
  picker.title = kImportPickerTitle;
  picker.filter = platform::FileFilter{kImportFilterName, {kImportFilterExtension}};
  picker.parent = caller.window;
  std::optional<std::string> answer = caller.dialogs->pick_file(picker);
  if (!answer) return base::err(kCancelled);
  TRY(std::string path, import_path_from_answer(*answer));
  // The page may have changed while the picker was open, so its origin is tested again before the
  // chosen path is resolved.
  TRY_VOID(check_consent_origin(caller));
  // Handed back through the reference so that the consent dialog names the same path that is
  // opened next.
  TRY(canonical_out, canonical_import_path(path));
  TRY(platform::UniqueFd fd, open_import_file(canonical_out));
  TRY(SecretText bytes, read_file_capped(std::move(fd), timing.file_cap));
  return convert_native_import(bytes.view());
}

}  // namespace

DialogBody import_consent_body(DialogBody environment, std::string_view canonical_path,
                               const DialogBody& consent_lines) {
  DialogBody out = std::move(environment);
  out.add("文件：").add_value(canonical_path).add("\n\n");
  out.add(consent_lines);
  out.add("\n");
  out.add(kImportConsentClosing);
  return out;
}

void retain_session_keys(std::map<std::string, std::string>& keys, const std::vector<EndpointStatus>& endpoints) {
  // The loop header has no increment: erase already returns the next entry, and stepping again
  // would skip one.
  for (auto it = keys.begin(); it != keys.end();) {
    const std::string variable = desktop_key_variable_name(it->first);
    bool kept = false;
    for (const auto& endpoint : endpoints) {
      // The name alone is not enough. If endpoint "a" now takes its key from another variable, the
      // key held for "a" is dropped.
      if (endpoint.name == it->first && endpoint.api_key_env == variable) {
        kept = true;
        break;
      }
    }
    if (kept) {
      ++it;
    } else {
      // Wiped before the erase, since freeing a string does not clear its bytes.
      wipe_string(it->second);
      it = keys.erase(it);
    }
  }
}

base::Result<void> store_session_keys(SessionModelKeys& store, const std::map<std::string, SecretText>& imported,
                                      const std::vector<EndpointStatus>& endpoints) {
  auto locked = store.lock();
  if (!locked) return base::err(kStateUnavailable);
  auto& keys = **locked;
  for (const auto& [name, key] : imported) {
    std::string& slot = keys[name];
    // Wiped before the assign, which may move to a larger buffer and release the old one with the
    // former key still in it. A new name starts with an empty slot.
    wipe_string(slot);
    slot.assign(key.view());
  }
  // Covers the whole map under the same lock, so keys from earlier imports go too once their
  // endpoint is gone.
  retain_session_keys(keys, endpoints);
  return base::ok();
}

base::Result<WorkspaceStatus> import_trusted_configuration(ConsentCaller caller, WorkspaceCli cli,
                                                           std::shared_ptr<BusyGuard> guard,
                                                           const ImportTiming& timing) {
  TRY_VOID(check_connector_idle(cli));
  // The guard is shared here, not moved, because the configure run below still needs it.
  TRY(WorkspaceStatus before, workspace_status(cli, guard, timing.run));
  std::string canonical;
  TRY(ConvertedImport converted, choose_and_convert(caller, canonical, timing));
  DialogBody body = import_consent_body(environment_summary(before), canonical, converted.consent_lines);
  TRY_VOID(request_consent(caller, kImportConsentTitle, std::move(body), kImportConsentAccept));
  TRY(WorkspaceStatus after, run_workspace_operation(cli, std::move(guard),
                                                     operation::Configure{std::move(converted.document)},
                                                     timing.run));
  // Only the document was moved out of the converted import, so its keys are still intact here.
  TRY_VOID(store_session_keys(*cli.session_keys, converted.keys, after.endpoints));
  return fill_key_availability(cli, std::move(after));
}

WorkspaceCommand<> import_command(std::shared_ptr<platform::DialogService> dialogs, const ImportTiming& timing) {
  WorkspaceCommand<> c;
  c.work = [dialogs = std::move(dialogs), timing](FrameHandoff handoff, NoArgs) {
    // Built first, because the next statement moves the CLI and the guard out of handoff.
    ConsentCaller caller = caller_of(dialogs, handoff);
    return workspace_status_result(
        import_trusted_configuration(std::move(caller), std::move(handoff.cli), std::move(handoff.guard), timing));
  };
  return c;
}

}  // namespace workspace_cli

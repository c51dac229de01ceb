# owned by the dialogs work

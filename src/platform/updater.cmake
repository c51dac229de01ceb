# owned by the updater work

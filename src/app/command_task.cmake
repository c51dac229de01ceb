# owned by the command task work

# owned by the runtime work

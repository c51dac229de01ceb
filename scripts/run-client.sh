#!/usr/bin/env bash
# Starts the client; inside a virtual display when there is none.
set -euo pipefail
client="$1"; shift
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$client" "$@"
fi
echo "no display: starting the client inside Xvfb"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
exec xvfb-run -a -s "-screen 0 1600x1200x24" "$client" "$@"

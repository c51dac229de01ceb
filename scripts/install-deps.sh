#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and benchmarks need,
# when any is missing. Uses sudo when not root.
#
# The Docker engine and the registry come as services. None of them may start
# on this host while they install: the sandbox tests start a daemon of their
# own inside a network and mount namespace. So the install runs under a
# policy-rc.d that refuses every start (exit 101): one of ours when the
# machine has none, removed afterwards; the machine's own when it refuses
# starts already; otherwise the machine's is set aside for the install and put
# back as it was.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev nlohmann-json3-dev
  libcurl4-gnutls-dev libsodium-dev libbrotli-dev libasio-dev libidn2-dev libsimdjson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver xdotool x11-utils libx11-dev procps imagemagick fonts-wqy-microhei
  minisign openssl python3 clang-14 libclang-rt-14-dev ccache
  docker.io docker-registry iptables
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi

POLICY=/usr/sbin/policy-rc.d
SAVED="$POLICY.install-deps-saved"
OURS=$'#!/bin/sh\n# Written by scripts/install-deps.sh for one install: no service starts.\nexit 101\n'
policy_state=""  # "", "written" (ours, none before) or "replaced" (the machine's set aside in $SAVED)
restore_policy() {
  # Only a file that still holds exactly what we wrote is ours to remove.
  if [ -n "$policy_state" ] && [ "$($SUDO cat "$POLICY" 2>/dev/null; echo x)" = "${OURS}x" ]; then
    $SUDO rm -f "$POLICY"
  fi
  if [ "$policy_state" = replaced ] && [ ! -e "$POLICY" ]; then
    $SUDO mv "$SAVED" "$POLICY"
  fi
}
refuses_starts() { [ -x "$POLICY" ] && { rc=0; "$POLICY" docker start >/dev/null 2>&1 || rc=$?; [ "$rc" -eq 101 ]; }; }
if [ ! -e "$POLICY" ] && [ ! -L "$POLICY" ]; then
  policy_state=written
elif ! refuses_starts; then
  [ ! -e "$SAVED" ] || { echo "$SAVED is in the way; move it back to $POLICY or remove it" >&2; exit 1; }
  $SUDO mv "$POLICY" "$SAVED"
  policy_state=replaced
fi
if [ -n "$policy_state" ]; then
  trap restore_policy EXIT
  printf '%s' "$OURS" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

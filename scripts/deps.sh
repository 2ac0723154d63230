#!/bin/sh
# Installs the Debian packages the launcher and its tests need, skipping what is
# already there. Uses sudo when not root.
set -eu
PKGS="build-essential cmake ninja-build pkg-config git ccache
libasio-dev libcurl4-openssl-dev libssl-dev libsodium-dev libsecret-1-dev libspdlog-dev libfmt-dev
libzip-dev libicu-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcpp-httplib-dev
gnome-keyring dbus dbus-x11 libglib2.0-bin libsecret-tools python3 python3-nacl openssl ca-certificates time
xvfb xauth webkit2gtk-driver chromium minisign libayatana-appindicator3-1 nodejs npm nginx-light aria2 default-jdk-headless strace"
missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
# node/npm may come from elsewhere than Debian: accept them when on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=$(echo "$missing" | tr ' ' '\n' | grep -vx -e nodejs -e npm | tr '\n' ' ')
fi
missing=$(echo "$missing" | xargs)
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing: $missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing

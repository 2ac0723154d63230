#!/bin/sh
# Makes a release of the launcher from a build: the program compressed with
# gzip and signed with minisign (prehashed, the only form the updater takes),
# with the trusted comment naming the version and the platform key, and the
# update feed that offers it.
#
#   scripts/package.sh <minisign secret key> [build dir]
#
# Writes to <build dir>/release/ (build/ by default):
#   corv-launcher-<version>-linux-x86_64.gz          the package
#   corv-launcher-<version>-linux-x86_64.gz.minisig  its signature
#   latest.json                                      the feed, for /v1/latest.json
# The package's address in the feed is $RELEASE_URL_BASE/<package name>
# (default https://launcher.corvath.net/v1/releases). minisign asks for the
# key's password unless the key has none.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 <minisign secret key> [build dir]" >&2; exit 2; }
key=$1
build=${2:-build}
base=${RELEASE_URL_BASE:-https://launcher.corvath.net/v1/releases}
platform=linux-x86_64
program="$build/app/corv-launcher"
version=$("$program" --version)
out="$build/release"
name="corv-launcher-$version-$platform.gz"
mkdir -p "$out"
gzip -9 -n -c "$program" > "$out/$name"
minisign -S -s "$key" -m "$out/$name" -t "version:$version platform:$platform"
signature=$(base64 -w0 "$out/$name.minisig")
cat > "$out/latest.json" <<JSON
{
  "version": "$version",
  "notes": "",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$platform": { "url": "$base/$name", "signature": "$signature" }
  }
}
JSON
echo "$out/$name"

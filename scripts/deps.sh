#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libcpp-httplib-dev
  g++-mingw-w64-x86-64-posix
  wine wine64
  fonts-wine  # Wine's own fonts: without its Marlett the caption buttons read "0 1 r"
  python3 util-linux strace wrk faketime
  xvfb nginx-light imagemagick zsync
  clang libclang-rt-14-dev clang-format
  dpkg-dev file lintian man-db x11-utils
  python3-boto3 python3-botocore awscli
  # Binary patches: suffix sorting for publish, zlib for both platforms; the bench's peers.
  libdivsufsort-dev zlib1g-dev libz-mingw-w64-dev xdelta3 bsdiff rsync
)

missing=()
# The S3 test server runs on Node; a machine that carries its own Node keeps it.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The S3 protocol server the push tests start, from npm, kept in the build folder.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/build/node"
if [ ! -f "$node_dir/node_modules/@20minutes/s3rver/package.json" ]; then
  echo "installing the S3 test server into $node_dir"
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error \
    @20minutes/s3rver@5.0.0 >/dev/null
fi

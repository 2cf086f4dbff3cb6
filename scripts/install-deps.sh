#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing; given
# package names, those instead (the benchmarks' own).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkgs=(cmake g++ make pkg-config php8.2-dev php8.2-cli php8.2-cgi libphp8.2-embed
      python3 python3-pytest python3-pytest-xdist libgtest-dev googletest valgrind nlohmann-json3-dev
      iproute2 procps curl locales-all
      # client extensions whose functions the agent instruments (loaded by the tests)
      php8.2-mysql php8.2-pgsql php8.2-sqlite3 php8.2-curl php8.2-memcache php8.2-memcached
      php8.2-redis php8.2-igbinary php8.2-msgpack
      # database and cache servers the tests start
      mariadb-server mariadb-client postgresql memcached redis-server
      # the engine matrix (tests/engines/build)
      debootstrap autoconf libcurl4-openssl-dev libmemcached-dev libsqlite3-dev libpq-dev zlib1g-dev
      # fuzzing and the long checks (a real application, and the HTTP clients applications
      # send their curl requests through)
      clang-14 libclang-rt-14-dev mediawiki php-guzzlehttp-guzzle php-symfony-http-client
      # the source style check (make format-check)
      clang-format-14)
[ $# -gt 0 ] && pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  # Waiting for apt's locks, which the system's own upgrades often hold after boot.
  $SUDO "$here/apt-get-waiting" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO "$here/apt-get-waiting" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

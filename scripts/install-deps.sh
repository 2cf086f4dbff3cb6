#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail
pkgs=(cmake g++ make pkg-config php8.2-dev php8.2-cli php8.2-cgi libphp8.2-embed
      python3 python3-pytest libgtest-dev googletest valgrind nlohmann-json3-dev
      iproute2 procps curl locales-all python3-pytest-xdist clang-14 libclang-rt-14-dev
      mariadb-server mariadb-client mediawiki)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt; fast when all are present.
#   NAME            a package of the PC
#   NAME:armhf      a package of the board's architecture (multi-arch; armhf is added to dpkg)
#   unpack NAME:armhf
#                   an armhf -dev package that cannot be installed beside the PC's
#                   one: unpacked into $QX_ARMHF_UNPACKED (/opt/qx-armhf), where
#                   cmake/armhf.cmake finds it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unpacked=${QX_ARMHF_UNPACKED:-/opt/qx-armhf}
mapfile -t lines < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | sed 's/\s*#.*//')
wanted=() unpack=()
for l in "${lines[@]}"; do
  set -- $l
  if [ "$1" = unpack ]; then unpack+=("$2"); else wanted+=("$1"); fi
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt() { $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"; }

updated=no
if printf '%s\n' "${wanted[@]}" "${unpack[@]}" | grep -q ':armhf$' &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "deps: adding the armhf architecture"
  $sudo dpkg --add-architecture armhf
  apt update -qq
  updated=yes
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  [ $updated = yes ] || apt update -qq
  updated=yes
  apt install -y -qq --no-install-recommends "${missing[@]}"
fi

for p in "${unpack[@]}"; do
  stamp="$unpacked/.unpacked-${p/:/_}"
  [ -e "$stamp" ] && continue
  echo "deps: unpacking $p into $unpacked"
  [ $updated = yes ] || apt update -qq
  updated=yes
  tmp=$(mktemp -d)
  chmod 0777 "$tmp"  # apt's download user writes here
  (cd "$tmp" && apt download -qq "$p")
  $sudo mkdir -p "$unpacked"
  for deb in "$tmp"/*.deb; do
    $sudo dpkg-deb -x "$deb" "$unpacked"
  done
  rm -rf "$tmp"
  # Links to the shared library point at the one installed multi-arch.
  for so in "$unpacked"/usr/lib/*/*.so; do
    if [ -L "$so" ] && [ ! -e "$so" ]; then
      $sudo ln -sfn "/usr/lib/$(basename "$(dirname "$so")")/$(readlink "$so")" "$so"
    fi
  done
  # pkg-config files name /usr as their prefix: point them at the unpacked tree.
  for pc in "$unpacked"/usr/lib/*/pkgconfig/*.pc; do
    [ -e "$pc" ] && $sudo sed -i "s|^prefix=/usr\$|prefix=$unpacked/usr|" "$pc"
  done
  $sudo touch "$stamp"
done

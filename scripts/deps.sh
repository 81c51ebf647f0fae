#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt; fast when all are present.
#   scripts/deps.sh run    what building and running ou_gui and the board's tools need
#   scripts/deps.sh [test] that and what the tests and the board's cross build need
# Lines of scripts/packages.txt:
#   [run], [test]   the set the following lines belong to
#   NAME            a package of the PC
#   NAME:armhf      a package of the board's architecture (multi-arch; armhf is added to dpkg)
#   unpack NAME:armhf
#                   an armhf -dev package that cannot be installed beside the PC's
#                   one: unpacked into $QX_ARMHF_UNPACKED (/opt/qx-armhf), where
#                   cmake/armhf.cmake finds it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unpacked=${QX_ARMHF_UNPACKED:-/opt/qx-armhf}
want=${1:-test}
case $want in
  run | test) ;;
  *) echo "usage: scripts/deps.sh [run|test]" >&2; exit 2 ;;
esac
mapfile -t lines < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | sed 's/\s*#.*//')
wanted=() unpack=() set=""
for l in "${lines[@]}"; do
  set -- $l
  case $1 in
    "[run]") set=run; continue ;;
    "[test]") set=test; continue ;;
  esac
  [ "$set" = run ] || [ "$want" = test ] || continue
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

# One look at dpkg's database: NAME:ARCH of every installed package, and NAME
# alone for those of the PC's architecture or of none.
native=$(dpkg --print-architecture)
declare -A have=()
while read -r name arch status; do
  [ "$status" = installed ] || continue
  have[$name:$arch]=1
  if [ "$arch" = "$native" ] || [ "$arch" = all ]; then have[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n' 2>/dev/null)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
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

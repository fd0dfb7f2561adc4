#!/usr/bin/env bash
# Builds the Debian package of a build tree, unpacks it into a temporary root (nothing is
# installed on the machine) and checks it as its users would meet it:
#   - its name and version, and an architecture that matches the binaries inside;
#   - the plug-in in its directory below usr/lib, the host framework's headers exactly as
#     in the source tree, the programs in usr/bin, and nothing anywhere else;
#   - every library that an installed program or library needs is found inside the
#     package through its own run path, or comes from a package it depends on;
#   - the installed plug-in loads and passes the plug-in entry suite;
#   - the installed bench tool finds the installed plug-in by itself.
# usage: check_package.sh CPACK CPACK_CONFIG VERSION MULTIARCH READELF HEADERS_DIR
#                         "PROGRAM..." PLUGIN_TEST [EMULATOR...]
#   EMULATOR: what runs the build's programs in a cross build (qemu-arm -L /)
set -u
if [ $# -lt 8 ]; then
  sed -n '10,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
cpack=$1 config=$2 version=$3 multiarch=$4 readelf=$5 headers=$6 programs=$7 plugin_test=$8
shift 8
status=0
fail() { echo "FAIL: $*"; status=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one package, found: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
arch=$(field Architecture)
depends=$(field Depends)
echo "package: $(basename "$deb")"
echo "Architecture: $arch"
echo "Depends: $depends"
[ "$(field Package)" = hr31vnt ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(basename "$deb")" = "hr31vnt_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }

# The plug-in, in usr/lib/hr31vnt or usr/lib/<triplet>/hr31vnt.
plugin_dir=""
for d in usr/lib/hr31vnt "usr/lib/$multiarch/hr31vnt"; do
  [ -f "$root/$d/hr31vnt.so" ] && plugin_dir=$d
done
[ -n "$plugin_dir" ] || fail "no usr/lib/hr31vnt/hr31vnt.so"
plugin=$root/$plugin_dir/hr31vnt.so

# The Debian architecture that the plug-in's ELF header stands for.
header=$("$readelf" -hW "$plugin" 2>/dev/null)
machine=$(echo "$header" | sed -n 's/^ *Machine: *//p')
case $machine in
  "Advanced Micro Devices X86-64") elf_arch=amd64 ;;
  ARM) if echo "$header" | grep -q 'hard-float ABI'; then elf_arch=armhf; else elf_arch=armel; fi ;;
  AArch64) elf_arch=arm64 ;;
  *) elf_arch="unknown ($machine)" ;;
esac
[ "$arch" = "$elf_arch" ] || fail "Architecture is $arch, the binaries are $elf_arch"

for h in "$headers"/*.h; do
  cmp -s "$h" "$root/usr/include/host/$(basename "$h")" || fail "usr/include/host/$(basename "$h") missing or different"
done
for p in $programs; do
  [ -x "$root/usr/bin/$p" ] || fail "no program usr/bin/$p"
done
while read -r f; do
  case $f in
    ./usr/bin/*|./usr/include/host/*|./$plugin_dir/*) ;;
    *) fail "unexpected file $f" ;;
  esac
done < <(cd "$root" && find . -type f -o -type l)

# Libraries needed from outside the package: "file soname" lines.
outside=()
while read -r f; do
  "$readelf" -h "$f" >/dev/null 2>&1 || continue
  name=${f#"$root"/}
  dynamic=$("$readelf" -dW "$f")
  runpath=$(echo "$dynamic" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -ra dirs <<< "$runpath"
  for d in "${dirs[@]}"; do
    case $d in
      '$ORIGIN'*) ;;
      *) fail "$name has the run path $d, outside the package" ;;
    esac
  done
  for n in $(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    inside=""
    for d in "${dirs[@]}"; do
      [ -e "${d/'$ORIGIN'/$(dirname "$f")}/$n" ] && inside=yes
    done
    [ -n "$inside" ] || outside+=("$name $n")
  done
done < <(find "$root" -type f)

# Which installed package owns each of those libraries (one query for all of them).
declare -A owner
candidates=()
for entry in "${outside[@]}"; do
  n=${entry#* }
  for d in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
    [ -e "$d/$n" ] && candidates+=("$d/$n")
  done
done
if [ ${#candidates[@]} -gt 0 ]; then
  while IFS= read -r line; do
    package=${line%%: *}
    path=${line#*: }
    n=$(basename "$path")
    [ -n "${owner[$n]:-}" ] || owner[$n]=${package%%:*}
  done < <(dpkg -S "${candidates[@]}" 2>/dev/null | grep -v '^diversion')
fi
depended=" $(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/:.*//; s/ //g' | tr '\n' ' ') "
for entry in "${outside[@]}"; do
  name=${entry% *}
  n=${entry#* }
  if [ -z "${owner[$n]:-}" ]; then
    fail "$name needs $n, which neither the package nor any installed package has"
  elif [[ $depended != *" ${owner[$n]} "* ]]; then
    fail "$name needs $n from ${owner[$n]}, which is not in Depends"
  fi
done

if [ -f "$plugin" ]; then
  if HR31VNT_PLUGIN=$plugin "$@" "$plugin_test" --gtest_brief=1 >"$work/load.log" 2>&1; then
    echo "the installed plug-in passes $(basename "$plugin_test")"
  else
    cat "$work/load.log"
    fail "the installed plug-in fails $(basename "$plugin_test")"
  fi
  # Proof that the suite loaded the plug-in it was pointed at, not the one in the build tree.
  if HR31VNT_PLUGIN=$root/none.so "$@" "$plugin_test" >/dev/null 2>&1; then
    fail "$(basename "$plugin_test") ignores HR31VNT_PLUGIN"
  fi
fi

tool=$root/usr/bin/hr31vnt-host
if [ -x "$tool" ]; then
  # Request 5 reads back the control result without touching the link, so no unit is needed.
  if out=$("$@" "$tool" --tcp 127.0.0.1:1 --log /dev/null ioctl 5 --output-cap 4 2>&1) &&
    [ "$out" = "request 5: result 0, output 4 bytes: ff ff ff ff" ]; then
    echo "the installed bench tool loads the installed plug-in"
  else
    echo "$out"
    fail "the installed hr31vnt-host does not find the installed plug-in by itself"
  fi
fi

[ $status -eq 0 ] && echo "package OK"
exit $status

#!/usr/bin/env bash
# Builds the Debian package of a build tree, unpacks it into a temporary root (nothing is
# installed on the machine) and checks it as its users would meet it:
#   - its name and version, and an architecture that matches the binaries inside;
#   - the plug-in in its directory below usr/lib, the host framework's headers exactly as
#     in the source tree below usr/include/hr31vnt, the programs in usr/bin with their
#     manual pages, the documentation, the pkg-config file, the gateway's page, example
#     configurations, Prometheus rules and systemd unit, its configuration in /etc (a
#     conffile) with the maintainer scripts that enable and start its service, and
#     nothing anywhere else;
#   - its binaries stripped, their debug information in the -dbgsym package by build id;
#   - every library that an installed program or library needs is found inside the
#     package through its own run path, or comes from a package it depends on;
#   - each manual page carries every option its program's --help lists, as written;
#   - a plug-in source including every installed header builds with the installed
#     pkg-config file's flags;
#   - the installed plug-in loads and passes the plug-in entry suite;
#   - the installed bench tool finds the installed plug-in by itself, and the installed
#     gateway its installed page.
# usage: check_package.sh CPACK CPACK_CONFIG VERSION MULTIARCH READELF HEADERS_DIR
#                         "PROGRAM..." PLUGIN_TEST CXX [EMULATOR...]
#   CXX: the build's C++ compiler; EMULATOR: what runs the build's programs in a cross
#   build (qemu-arm -L /)
set -u
if [ $# -lt 9 ]; then
  sed -n '20,23p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
cpack=$1 config=$2 version=$3 multiarch=$4 readelf=$5 headers=$6 programs=$7 plugin_test=$8
cxx=$9
shift 9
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
ddebs=("$work"/out/*.ddeb)
field() { dpkg-deb -f "$deb" "$1"; }
arch=$(field Architecture)
depends=$(field Depends)
echo "package: $(basename "$deb")"
echo "Architecture: $arch"
echo "Depends: $depends"
[ "$(field Package)" = hr31vnt ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(basename "$deb")" = "hr31vnt_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"

[ "${ddebs[*]}" = "$work/out/hr31vnt-dbgsym_${version}_${arch}.ddeb" ] ||
  fail "expected the debug symbols package hr31vnt-dbgsym_${version}_${arch}.ddeb, found: ${ddebs[*]}"

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
debug_root=$work/debug
[ -f "${ddebs[0]}" ] && { dpkg-deb -x "${ddebs[0]}" "$debug_root" || fail "dpkg-deb -x ${ddebs[0]}"; }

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

include=usr/include/hr31vnt/host
for h in "$headers"/*.h; do
  cmp -s "$h" "$root/$include/$(basename "$h")" || fail "$include/$(basename "$h") missing or different"
done
for p in $programs; do
  [ -x "$root/usr/bin/$p" ] || fail "no program usr/bin/$p"
  [ -f "$root/usr/share/man/man1/$p.1.gz" ] || fail "no manual page usr/share/man/man1/$p.1.gz"
done
doc=usr/share/doc/hr31vnt
pc=usr/share/pkgconfig/hr31vnt-host.pc
for f in $doc/copyright $doc/changelog.gz $pc; do
  [ -f "$root/$f" ] || fail "no $f"
done
# The gateway serves its page from the folder installed beside it.
if [[ " $programs " == *" hr31vnt-gateway "* ]]; then
  for f in index.html app.js style.css; do
    [ -f "$root/usr/share/hr31vnt/page/$f" ] || fail "no usr/share/hr31vnt/page/$f"
  done
  for f in usr/share/hr31vnt/prometheus/hr31vnt-rules.yml $doc/examples/prometheus.yml \
    $doc/examples/nats-cluster/cluster.conf etc/hr31vnt/gateway.json; do
    [ -f "$root/$f" ] || fail "no $f"
  done
  control=$work/control
  dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
  conffiles=/etc/hr31vnt/gateway.json
  [[ " $programs " == *" hr31vnt-fleet "* ]] && conffiles+=$'\n/etc/hr31vnt/fleet.json'
  [ "$(cat "$control/conffiles" 2>/dev/null)" = "$conffiles" ] ||
    fail "the conffiles are \"$(cat "$control/conffiles" 2>/dev/null)\", not \"$conffiles\""
  for script in postinst prerm postrm; do
    grep -q 'hr31vnt-gateway.service' "$control/$script" 2>/dev/null ||
      fail "no $script for the gateway's service"
  done
fi
# The fleet's centre serves its own page; its unit is installed, its configuration a
# conffile (above), its example and the JetStream cluster's among the examples.
if [[ " $programs " == *" hr31vnt-fleet "* ]]; then
  for f in usr/share/hr31vnt/fleet-page/index.html usr/share/hr31vnt/fleet-page/app.js \
    usr/share/hr31vnt/fleet-page/style.css lib/systemd/system/hr31vnt-fleet.service etc/hr31vnt/fleet.json \
    $doc/examples/fleet.json $doc/examples/nats-jetstream/cluster.conf; do
    [ -f "$root/$f" ] || fail "no $f"
  done
  for script in prerm postrm; do
    grep -q 'hr31vnt-fleet.service' "$control/$script" 2>/dev/null || fail "no $script for the centre's service"
  done
fi
while read -r f; do
  case $f in
    ./usr/bin/*|./$include/*.h|./$plugin_dir/*|./usr/share/man/man1/*.1.gz) ;;
    ./$doc/copyright|./$doc/changelog.gz|./$pc) ;;
    ./$doc/examples/*.json|./$doc/examples/*.yml|./$doc/examples/nats-cluster/*.conf) ;;
    ./$doc/examples/nats-jetstream/*.conf|./usr/share/hr31vnt/fleet-page/*|./etc/hr31vnt/fleet.json) ;;
    ./lib/systemd/system/hr31vnt-fleet.service) ;;
    ./usr/share/hr31vnt/page/*|./etc/hr31vnt/gateway.json) ;;
    ./usr/share/hr31vnt/prometheus/hr31vnt-rules.yml|./lib/systemd/system/hr31vnt-gateway.service) ;;
    *) fail "unexpected file $f" ;;
  esac
done < <(cd "$root" && find . -type f -o -type l)

# Stripped binaries; the symbols of each, and its debug information when the build has
# any (HR31VNT_DEBUG_INFO=1), in the -dbgsym package under the build id that debuggers
# look it up by.
kept=symtab
[ "${HR31VNT_DEBUG_INFO:-1}" = 1 ] && kept=debug_info
while read -r f; do
  "$readelf" -h "$f" >/dev/null 2>&1 || continue
  name=${f#"$root"/}
  sections=$("$readelf" -SW "$f")
  if echo "$sections" | grep -qE ' \.(symtab|debug_info) '; then
    fail "$name is not stripped"
  fi
  id=$("$readelf" -nW "$f" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
  debug=$debug_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -z "$id" ]; then
    fail "$name has no build id"
  elif ! "$readelf" -SW "$debug" 2>/dev/null | grep -q " \\.$kept "; then
    fail "$name: no .$kept in the -dbgsym package (usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug)"
  fi
done < <(find "$root" -type f)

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

# Every option a program's --help names, and every word of it beyond ASCII, appears in
# its manual page as written (help2man garbles UTF-8 when not told the locale).
for p in $programs; do
  page=$root/usr/share/man/man1/$p.1.gz
  [ -f "$page" ] || continue
  if ! help=$("$@" "$root/usr/bin/$p" --help 2>&1); then
    echo "$help"
    fail "the installed $p --help fails"
    continue
  fi
  # The page's source without roff's escapes for hyphens and fonts.
  text=$(zcat "$page" | sed 's|\\-|-|g; s|\\f[BIRP]||g; s|\\[,/]||g')
  grep -q "^$p - " <<< "$text" || fail "$p.1.gz: no NAME line for $p"
  words=$(LC_ALL=C grep -aoE -- "--[a-z][a-z-]*|[$(printf '\200-\377')]+" <<< "$help" | sort -u)
  while read -r w; do
    [ -z "$w" ] || grep -qF -- "$w" <<< "$text" || fail "$p.1.gz lacks \"$w\" of $p --help"
  done <<< "$words"
done

# A plug-in built against the installed headers, with nothing but the pkg-config file's flags.
plugin_source=$work/plugin.cpp
{
  for h in "$root/$include"/*.h; do echo "#include \"host/$(basename "$h")\""; done
  echo 'extern "C" HOST_API std::vector<std::shared_ptr<Provider>> get_providers() { return {}; }'
} >"$plugin_source"
if ! cflags=$(PKG_CONFIG_PATH=$root/usr/share/pkgconfig pkg-config --cflags hr31vnt-host 2>&1); then
  fail "pkg-config --cflags hr31vnt-host: $cflags"
elif ! "$cxx" -std=c++17 -shared -fPIC $cflags "$plugin_source" -o "$work/plugin.so" >"$work/cxx.log" 2>&1; then
  cat "$work/cxx.log"
  fail "a plug-in does not build against the installed headers with $cflags"
elif [[ $cflags != *"$root/"* ]]; then
  fail "pkg-config --cflags hr31vnt-host gives $cflags, not the installed headers"
fi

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

gateway=$root/usr/bin/hr31vnt-gateway
if [ -x "$gateway" ]; then
  # With no page folder configured it serves the one installed beside it; no unit needs
  # to answer for that.
  cat >"$work/gateway.json" <<'JSON'
{"listen": "127.0.0.1:0", "lines": [{"name": "none", "tcp": "127.0.0.1:1",
  "units": [{"name": "room-a", "slave": 1}]}]}
JSON
  "$@" "$gateway" --config "$work/gateway.json" >"$work/gateway.out" 2>"$work/gateway.log" &
  gateway_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^ready http 127.0.0.1 \([0-9]*\)$/\1/p' "$work/gateway.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  served=""
  if [ -n "$port" ]; then
    served=$(/usr/bin/python3 - "$port" "$root/usr/share/hr31vnt/page" <<'PY'
import sys, urllib.request
port, page = sys.argv[1], sys.argv[2]
for path, name in (("/", "index.html"), ("/page/app.js", "app.js"), ("/page/style.css", "style.css")):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as answer:
        if answer.read() != open(f"{page}/{name}", "rb").read():
            print(f"{path} is not the installed {name}")
PY
    ) || served="cannot fetch the page: $served"
  else
    served="no ready line: $(cat "$work/gateway.log")"
  fi
  kill "$gateway_pid" 2>/dev/null
  wait "$gateway_pid" 2>/dev/null
  if [ -z "$served" ]; then
    echo "the installed gateway serves the installed page"
  else
    echo "$served"
    fail "the installed hr31vnt-gateway does not serve its installed page by itself"
  fi
fi

[ $status -eq 0 ] && echo "package OK"
exit $status

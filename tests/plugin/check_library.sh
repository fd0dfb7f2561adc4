#!/bin/sh
# Checks the binary interface of the plug-in library:
#   - it needs only the C and C++ run-time libraries;
#   - it exports get_providers, unmangled, and nothing else of its own;
#   - the JSON library and the host framework stay unresolved, for the loading process;
#   - it has no writable state of its own (only the tool chain's start-up objects);
#   - it is built for PROCESSOR (CMake's CMAKE_SYSTEM_PROCESSOR): x86_64, or arm for the
#     controller (32-bit, little-endian, hard-float EABI version 5);
#   - the device's virtual table has the host's number of slots;
#   - the host symbols it leaves undefined are exactly those in host_symbols.txt;
#   - it asks for no symbol version newer than the oldest systems it loads on.
# usage: check_library.sh LIBRARY [READELF] [NM] [PROCESSOR] [OBJDUMP]
set -u
lib=$1
readelf=${2:-readelf}
nm=${3:-nm}
processor=${4:-$(uname -m)}
objdump=${5:-objdump}
status=0
fail() { echo "FAIL: $*"; status=1; }

header=$("$readelf" -hW "$lib")
field() { echo "$header" | sed -n "s/^ *$1: *//p"; }
class=$(field Class)
data=$(field Data)
machine=$(field Machine)
flags=$(field Flags)
echo "ELF header: $class, $machine, $data, flags $flags"
case $processor in
  arm)
    [ "$class" = ELF32 ] || fail "not ELF32"
    [ "$machine" = ARM ] || fail "not built for ARM"
    [ "$data" = "2's complement, little endian" ] || fail "not little-endian"
    echo "$flags" | grep -q 'Version5 EABI, hard-float ABI' || fail "not the hard-float EABI5"
    ;;
  x86_64)
    [ "$class" = ELF64 ] || fail "not ELF64"
    [ "$machine" = "Advanced Micro Devices X86-64" ] || fail "not built for x86-64"
    ;;
  *) fail "no expected ELF header known for processor $processor" ;;
esac

# The device's virtual table: offset to top, type information, then one pointer per slot.
# The host calls 35 slots (the destructor takes two of them).
case $class in
  ELF32) pointer=4 ;;
  *) pointer=8 ;;
esac
vtable=$("$readelf" -sW "$lib" | awk '$8 == "_ZTV7HR31VNT" { print $3 }')
if [ -z "$vtable" ]; then
  fail "no _ZTV7HR31VNT in the symbol table (stripped?)"
elif [ "$vtable" -ne $(((2 + 35) * pointer)) ]; then
  fail "the device's virtual table has $vtable bytes, not (2 + 35) * $pointer"
fi

needed=$("$readelf" -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $(echo $needed)"
for n in $needed; do
  case $n in
    libstdc++.so.*|libm.so.*|libgcc_s.so.*|libc.so.*) ;;
    *) fail "needs $n" ;;
  esac
done
echo "$needed" | grep -q '^libstdc++\.so' || fail "does not need libstdc++"
echo "$needed" | grep -q '^libc\.so' || fail "does not need libc"

exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}')
echo "exported: $(echo $exported)"
[ "$exported" = "get_providers" ] || fail "exports more or other than get_providers"
"$nm" -D --defined-only "$lib" | grep -q ' T get_providers$' || fail "get_providers is not an exported function"

undefined=$("$nm" -D --undefined-only "$lib")
echo "$undefined" | grep -q '_ZN4Json5Value' || fail "jsoncpp is not left to the loading process"
echo "$undefined" | grep -q '_ZN8SPModbus' || fail "the host's SPModbus is not left to the loading process"
echo "$undefined" | grep -q 'get_ttime' || fail "the host's get_ttime is not left to the loading process"

# Objects in writable sections (.data, .bss and their subsections), by section index.
writable=$("$readelf" -SW "$lib" | sed 's/\[ */[/' |
  awk '$1 ~ /^\[[0-9]+\]$/ && ($2 ~ /^\.(data|bss)/ && $2 !~ /^\.data\.rel\.ro/) {
         gsub(/[\[\]]/, "", $1); print $1 }')
own_state=$("$readelf" -sW "$lib" | awk -v secs=" $(echo $writable) " '
  $4 == "OBJECT" && index(secs, " " $7 " ") { print $8 }' |
  grep -v -E '^(__dso_handle|__TMC_END__|completed\.[0-9]+|_ZStL8__ioinit|DW\.ref\.__gxx_personality_v0)$' |
  sort -u)
[ -z "$own_state" ] || fail "writable state of its own: $(echo $own_state)"

# --- Host symbols: what the plug-in takes from the host framework ---------------------
# Every undefined, unversioned, non-weak symbol outside the JSON library is the host's.
# The list beside this script is the reviewed set: a new typeinfo, constructor or
# changed parameter type shows here as a difference to look at, not as a surprise on
# the controller. A symbol is listed once per mangled variant that the library refers to.
check_host_symbols() {
  expected_file=$(dirname "$0")/host_symbols.txt
  actual=$("$nm" -D --undefined-only "$lib" | awk '$1 == "U" && $2 !~ /@/ { print $2 }' |
    c++filt | grep -v -E '^((vtable|typeinfo|typeinfo name) for )?Json::' | LC_ALL=C sort)
  expected=$(grep -v -E '^(#|$)' "$expected_file" | LC_ALL=C sort)
  if [ "$actual" != "$expected" ]; then
    fail "host symbols differ from $expected_file (< listed only, > in the library only):"
    listed=$(mktemp)
    echo "$expected" > "$listed"
    echo "$actual" | diff "$listed" - | grep '^[<>]'
    rm -f "$listed"
  fi
}
check_host_symbols

# ---- Symbol versions: the oldest systems it loads on ---------------------------------------
# A controller's loader refuses the library when it asks for a symbol version its run-time
# libraries lack. The floor: glibc 2.4 (the 32-bit ARM EABI base) or 2.2.5 (the x86-64 base),
# and libstdc++ and libgcc_s of GCC 5.1 (the first with the C++11 std::string the host
# classes use). GCC_4.3.0 is the newest libgcc_s version every GCC 5.1 target has.
# Every family of versions the library asks for needs a floor here.
above() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }
check_symbol_version_floor() {
  case $processor in
    arm) floors="GLIBC 2.4 GLIBCXX 3.4.21 CXXABI 1.3.9 CXXABI_ARM 1.3.3 GCC 4.3.0" ;;
    x86_64) floors="GLIBC 2.2.5 GLIBCXX 3.4.21 CXXABI 1.3.9 GCC 4.3.0" ;;
    *) fail "no symbol version floor known for processor $processor"; return ;;
  esac
  # The version of each symbol the library takes from elsewhere, as FAMILY NUMBER.
  required=$("$objdump" -T "$lib" | awk '{
      for (i = 1; i < NF; i++) if ($i == "*UND*") break
      version = $(i + 2); gsub(/[()]/, "", version)
      if (i < NF && version ~ /^[A-Z][A-Z_]*_[0-9]+(\.[0-9]+)*$/) {
        family = version; sub(/_[0-9.]+$/, "", family)
        number = version; sub(/^.*_/, "", number)
        print family, number
      }
    }' | sort -u)
  [ -n "$required" ] || { fail "no versioned symbol read from $lib with $objdump"; return; }
  for family in $(echo "$required" | awk '{ print $1 }' | sort -u); do
    floor=$(echo "$floors" | awk -v f="$family" '{ for (i = 1; i < NF; i += 2) if ($i == f) print $(i + 1) }')
    highest=$(echo "$required" | awk -v f="$family" '$1 == f { print $2 }' | sort -V | tail -n 1)
    if [ -z "$floor" ]; then
      fail "asks for ${family}_$highest, a family of versions with no floor"
    elif above "$highest" "$floor"; then
      for number in $(echo "$required" | awk -v f="$family" '$1 == f { print $2 }'); do
        above "$number" "$floor" || continue
        fail "asks for ${family}_$number, above the floor ${family}_$floor:" \
          "$("$objdump" -T "$lib" | grep -F "(${family}_$number)" | awk '{ print $NF }' | tr '\n' ' ')"
      done
    else
      echo "highest ${family}_$highest (floor ${family}_$floor)"
    fi
  done
}
check_symbol_version_floor

[ $status -eq 0 ] && echo "library interface OK"
exit $status

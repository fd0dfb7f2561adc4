# Minimal Debian roots for stages that must start from nothing. Sourced, not run; needs root.
#
#   rootfs_mirror                      the Debian mirror this machine's apt sources name
#   rootfs_tarball SUITE ARCH VARIANT  path of a cached tarball of a fresh root, made with
#                                      debootstrap the first time (e.g. bookworm amd64 minbase)
#   rootfs_enter TARBALL DIR           unpacks TARBALL into DIR (which must not exist), makes
#                                      DIR a mount of its own and mounts proc, dev, dev/pts,
#                                      dev/shm and tmpfs on /tmp and /run; copies the
#                                      machine's resolv.conf
#   rootfs_run DIR COMMAND...          runs COMMAND inside DIR as root with a clean environment
#                                      (HOME, PATH, TERM, LANG; CI, and the sizes CI chose
#                                      for the machine, CTEST_PARALLEL_LEVEL and
#                                      HR31VNT_FLEET_SITES, when set)
#   rootfs_leave DIR                   ends what still runs inside DIR, unmounts everything
#                                      under it and removes it; safe to call twice
#
# The tarballs live in $HR31VNT_ROOTFS_CACHE (default /var/cache/hr31vnt), outside any tree,
# so that the next run skips debootstrap. Delete a tarball to make it again.

: "${HR31VNT_ROOTFS_CACHE:=/var/cache/hr31vnt}"

# The first plain "deb" source of the main archive (not -security, -updates or -backports),
# from deb822 files or the one-line format. No host name is written down anywhere else.
rootfs_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # Paragraphs are separated by blank lines; fields may come in any order.
    uri=$(awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uri != "" && suites ~ /(^| )[a-z]+( |$)/ && found == "")
          found = uri
        types = ""; uri = ""; suites = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($1) == "types:"  { $1 = ""; types = $0 }
      tolower($1) == "uris:"   { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      END { flush(); print found }' "$f")
    [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    uri=$(awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ /^[a-z]+$/) { print $i; exit } }' "$f")
    [ -n "$uri" ] && { echo "${uri%/}"; return 0; }
  done
  echo "rootfs: no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/" >&2
  return 1
}

rootfs_tarball() {
  local suite=$1 arch=$2 variant=$3
  local tarball="$HR31VNT_ROOTFS_CACHE/$suite-$arch-$variant.tar.gz"
  if [ ! -s "$tarball" ]; then rootfs_make_tarball "$suite" "$arch" "$variant" "$tarball" || return 1; fi
  echo "$tarball"
}

rootfs_make_tarball() {
  local suite=$1 arch=$2 variant=$3 tarball=$4
  mkdir -p "$HR31VNT_ROOTFS_CACHE"
  # One maker per tarball; a second caller waits and then finds the tarball made.
  (
    flock 9
    [ -s "$tarball" ] && exit 0
    command -v debootstrap >/dev/null ||
      { echo "rootfs: debootstrap is missing (Debian package debootstrap)" >&2; exit 1; }
    mirror=$(rootfs_mirror) || exit 1
    work=$(mktemp -d "$HR31VNT_ROOTFS_CACHE/make.XXXXXX")
    trap 'rm -rf --one-file-system "$work"' EXIT
    echo "rootfs: debootstrap --variant=$variant --arch=$arch $suite from $mirror" >&2
    debootstrap --variant="$variant" --arch="$arch" "$suite" "$work/root" "$mirror" \
      >"$work/debootstrap.log" 2>&1 ||
      { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    # apt's package lists and downloaded archives are not part of a fresh machine.
    rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
    tar --numeric-owner -C "$work/root" -czf "$work/root.tar.gz" .
    mv "$work/root.tar.gz" "$tarball"
  ) 9>"$tarball.lock"
}

rootfs_enter() {
  local tarball=$1 dir=$2
  [ -e "$dir" ] && { echo "rootfs: $dir already exists" >&2; return 1; }
  mkdir -p "$dir" || return 1
  tar --numeric-owner -C "$dir" -xzpf "$tarball" || return 1
  # The root is a mount of its own, as / is on a machine: network namespaces (ip netns)
  # mount below it and need / to be one. Each mount is made private at once, so nothing
  # mounted below it reaches the machine's own /, /dev or /run.
  mount --bind "$dir" "$dir" && mount --make-private "$dir" &&
    mount -t proc proc "$dir/proc" && mount --make-private "$dir/proc" &&
    mount --bind /dev "$dir/dev" && mount --make-private "$dir/dev" &&
    mount --bind /dev/pts "$dir/dev/pts" && mount --make-private "$dir/dev/pts" &&
    mount -t tmpfs shm "$dir/dev/shm" && mount --make-private "$dir/dev/shm" &&
    mount -t tmpfs tmp "$dir/tmp" && mount --make-private "$dir/tmp" &&
    mount -t tmpfs run "$dir/run" && mount --make-private "$dir/run" || return 1
  rm -f "$dir/etc/resolv.conf"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
}

rootfs_run() {
  local dir=$1
  shift
  chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI="$CI"} ${CTEST_PARALLEL_LEVEL:+CTEST_PARALLEL_LEVEL="$CTEST_PARALLEL_LEVEL"} \
    ${HR31VNT_FLEET_SITES:+HR31VNT_FLEET_SITES="$HR31VNT_FLEET_SITES"} "$@"
}

rootfs_leave() {
  local dir=$1 real pid mounts m
  [ -d "$dir" ] || return 0
  real=$(realpath "$dir") || return 1
  [ "$real" != / ] || { echo "rootfs: refusing to remove /" >&2; return 1; }
  # Whatever still runs with its root inside: a left-over socat or simulator holds mounts.
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$real" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  # Deepest first; a lazy unmount when something still holds one.
  mounts=$(awk -v d="$real" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r)
  for m in $mounts; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if awk -v d="$real" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo; then
    echo "rootfs: still mounted under $real; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$real"
}

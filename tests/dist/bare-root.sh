#!/usr/bin/env bash
# Runs a program in a bare desktop root: a fresh root file system holding only
# the C library and the X, Wayland and GL run-time packages a Linux desktop has
# (with what they depend on), copied from this machine's installed packages.
# None of the build's libraries is there (libcurl, OpenSSL, GLFW, stb, ImGui),
# no system CA bundle but the one given, at the Fedora path (or the one
# --ca-at names), and no /etc/ssl at all.
#
#   unshare --mount bare-root.sh --root DIR --ca CA_PEM [--ca-at PATH] [--share DIR]... -- PROGRAM [ARGS...]
#   unshare --mount bare-root.sh --root DIR --list
#
# It must run in a mount namespace of its own (unshare --mount, as root): the
# root is a tmpfs mounted on the empty folder DIR, and the mounts vanish with
# the namespace. PROGRAM is copied into the root's /usr/local/bin and replaces
# this script (same process), its environment unchanged. Each --share DIR is
# bound at the same path inside, for files the caller reads and writes; the X
# server's socket folder is bound too. --list prints the root's files and
# exits instead.
#
# Why not debootstrap: this needs no network and no mirror at test time, takes
# about a second, leaves nothing to cache or go stale, and holds exactly the
# run-time packages installed here, i.e. the same X and GL libraries the other
# window tests use.
set -euo pipefail

die() {
  echo "bare-root.sh: $*" >&2
  exit 1
}

root="" ca="" list=0 ca_at=/etc/pki/tls/certs/ca-bundle.crt
shares=()
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --ca-at) ca_at=$2; shift 2 ;;
    --share) shares+=("$2"); shift 2 ;;
    --list) list=1; shift ;;
    --) shift; break ;;
    *) die "unknown argument: $1" ;;
  esac
done
[ -n "$root" ] && [ -d "$root" ] || die "--root needs an existing folder"
[ $list -eq 1 ] || [ $# -ge 1 ] || die "no program given"
[ $list -eq 1 ] || [ -f "$ca" ] || die "--ca needs a PEM file"
# Mounting here must never reach the machine's own mount table.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  die "run me in a mount namespace of my own (unshare --mount)"

# What a desktop has: the C library and libgcc_s, X11 with the extensions GLFW
# uses, Wayland client libraries, xkbcommon and Mesa's GL (GLX and EGL).
runtime_packages=(
  libc6 libgcc-s1
  libx11-6 libx11-xcb1 libxcursor1 libxrandr2 libxi6 libxinerama1 libxext6 libxrender1 libxfixes3
  libwayland-client0 libwayland-cursor0 libwayland-egl1 libxkbcommon0
  libgl1 libglx-mesa0 libegl1 libegl-mesa0 libgl1-mesa-dri
)
mapfile -t packages < <(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
                          --no-breaks --no-replaces --no-enhances "${runtime_packages[@]}" 2>/dev/null |
                        grep -v -e '^ ' -e '^<' | sort -u)
[ ${#packages[@]} -gt 0 ] || die "apt-cache found none of the run-time packages"

mount -t tmpfs -o mode=0755 lv-bare-root "$root"
# Debian's merged /usr: /lib, /lib64, /bin lead into /usr.
mkdir -p "$root"/usr/lib "$root"/usr/lib64 "$root"/usr/bin "$root"/usr/sbin
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
# Every file the packages own but their documentation.
dpkg -L "${packages[@]}" 2>/dev/null |
  grep -v -e '^/usr/share/doc' -e '^/usr/share/man' -e '^/usr/share/locale' -e '^/usr/share/lintian' \
    -e '^/usr/share/bug' -e '^/usr/share/info' |
  while IFS= read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then printf '%s\n' "${path#/}"; fi
  done |
  tar -C / --no-recursion -cf - -T - | tar -C "$root" --keep-directory-symlink -xf -

mkdir -p "$root"/etc "$root"/dev "$root"/proc "$root"/tmp "$root"/usr/local/bin
chmod 1777 "$root/tmp"
printf 'include /etc/ld.so.conf.d/*.conf\n' >"$root/etc/ld.so.conf"
ldconfig -r "$root"

if [ $list -eq 1 ]; then
  (cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | sort)
  exit 0
fi

case "$ca_at" in
  /etc/ssl/*) die "--ca-at: the root has no /etc/ssl, on purpose" ;;
  /*) ;;
  *) die "--ca-at needs an absolute path" ;;
esac
mkdir -p "$root$(dirname "$ca_at")"
cp "$ca" "$root$ca_at"
cp /etc/passwd /etc/group "$root/etc/"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
if [ -d /tmp/.X11-unix ]; then
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
fi
for dir in "${shares[@]}"; do
  mkdir -p "$root/$dir"
  mount --bind "$dir" "$root/$dir"
done

program=/usr/local/bin/$(basename "$1")
cp "$1" "$root$program"
shift
# A player's desktop names no CA bundle in the environment; the machine that
# runs the tests may (SSL_CERT_FILE pointing at Debian's bundle), and the
# program would rightly obey it and miss the bundle at Fedora's path.
unset SSL_CERT_FILE SSL_CERT_DIR
exec chroot "$root" "$program" "$@"

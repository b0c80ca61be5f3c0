#!/usr/bin/env bash
# The Python suite (less the tests marked `slow`) under CPython 3.14, which
# this machine's Debian release does not carry: Debian's `sid` suite does.
#
#   1. A minimal sid root is made with debootstrap in build/py314-root
#      (python3.14-dev, python3.14-venv, g++, git, ca-certificates) and kept:
#      a later run reuses it. It is made in build/py314-root.new and renamed
#      only once complete, so an interrupted run leaves no half-made root.
#   2. The checkout's files (what git tracks, plus new files it does not
#      ignore) are copied to /quillmar inside the root, and the package is
#      built there: the copy's build/ (the CMake tree of its wheel tag) is
#      kept from one run to the next, and no build tree of the checkout is
#      touched.
#   3. Inside the root (chroot, with the host's /etc/resolv.conf and CA
#      bundle copied in, /proc and /dev bound and the host's pip cache bound
#      at root's), a venv of python3.14 at /opt/py314 gets
#      `pip install ".[test,distributed]"` (the test tools pinned by
#      tests/constraints.txt), and pytest runs there.
#
# Needs root. Installs debootstrap with apt-get when it is missing. Fails with
# a message of its own when sid no longer offers the python3.14 packages, or
# when the interpreter in the root does not say 3.14. The mounts are made in a
# mount namespace of the script's own, where the host does not see them, and
# are undone by a trap on every way out; the namespace ends with the script,
# so even a killed run leaves nothing mounted. Arguments go to pytest.
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$0")/.."

say() { echo "python314.sh: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (debootstrap, chroot and mounts)"
  exit 1
fi
# Runs again in a new mount namespace (QUILLMAR_PY314_NAMESPACE marks the
# second run; set it to keep the mounts in the caller's namespace).
if [ -z "${QUILLMAR_PY314_NAMESPACE:-}" ] && unshare --mount --propagation private true 2> /dev/null; then
  QUILLMAR_PY314_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$self" "$@"
fi

root=$PWD/build/py314-root
packages=python3.14-dev,python3.14-venv,g++,git,ca-certificates
mirror=http://deb.debian.org/debian
# What the root was made from: a root made from another list is made anew.
recipe="debootstrap --variant=minbase --include=$packages sid $mirror"
venv=/opt/py314

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2> /dev/null || umount --lazy "${mounted[i]}" || true
  done
  mounted=()
}
work=$(mktemp -d)
trap 'unmount_all; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Refuses to delete a tree with anything mounted in it (a bound /dev would go
# with it).
remove_tree() {
  if findmnt --list --noheadings --output TARGET | grep -q -F "$1"; then
    say "$1 has file systems mounted in it; unmount them first"
    exit 1
  fi
  rm -rf "$1"
}

if [ ! -f "$root/.quillmar-root" ] || [ "$(cat "$root/.quillmar-root")" != "$recipe" ]; then
  source tests/debian.sh
  command -v debootstrap > /dev/null || debian_install debootstrap
  remove_tree "$root"
  remove_tree "$root.new"
  echo "making the sid root in $root (debootstrap)"
  if ! debootstrap --variant=minbase --include="$packages" sid "$root.new" "$mirror" \
      > "$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    missing=$(sed -n "s/.*Couldn't find these debs: //p" "$work/debootstrap.log")
    if [ -n "$missing" ]; then
      say "Debian's sid no longer offers $missing, so there is no CPython 3.14 to test" \
          "with there; look for the python3.14 packages in another suite and change" \
          "\`packages\` in this script"
    else
      say "debootstrap failed (its log is above)"
    fi
    exit 1
  fi
  rm -f "$root.new"/var/cache/apt/archives/*.deb  # the packages, installed (160 MB)
  echo "$recipe" > "$root.new/.quillmar-root"
  mv "$root.new" "$root"
fi

# The interpreter must be 3.14, whatever the package names say.
version=$(chroot "$root" /usr/bin/python3.14 -c 'import sys; print("%d.%d" % sys.version_info[:2])' || true)
if [ "$version" != "3.14" ]; then
  say "python3.14 in $root says '${version:-nothing}', not 3.14; remove $root to make it anew"
  exit 1
fi

# The source tree, without the checkout's build/ or venvs.
copy=$root/quillmar
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$copy"

cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"

bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
}
# The root bound onto itself is a mount point, which `unshare --mount` inside
# it needs (the full-disk test mounts a small tmpfs that way).
bind "$root" "$root"
bind /proc "$root/proc"
bind /dev "$root/dev"
mount -t tmpfs shm "$root/dev/shm"  # Python's semaphores, away from the host's /dev
mounted+=("$root/dev/shm")
host_cache=${PIP_CACHE_DIR:-$HOME/.cache/pip}
if [ -d "$host_cache" ]; then
  bind "$host_cache" "$root/root/.cache/pip"
fi

inside() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
    PATH="$venv/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    VIRTUAL_ENV="$venv" PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 \
    PIP_CONSTRAINT=/quillmar/tests/constraints.txt \
    CMAKE_BUILD_PARALLEL_LEVEL=2 "$@"
}

[ -x "$root$venv/bin/python" ] || inside /usr/bin/python3.14 -m venv "$venv"
echo "installing the package into $(inside python -c 'import sys; print(sys.version.split()[0])') at $venv"
inside sh -c 'cd /quillmar && python -m pip install -q ".[test,distributed]"'
inside python -c 'import sys, quillmar_core; print("quillmar_core imported under", sys.version.split()[0])'
inside sh -c 'cd /quillmar && exec pytest -p no:cacheprovider -m "not slow" "$@"' pytest "$@"

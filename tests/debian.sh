# Debian packages for the test scripts, sourced by them (from the repository
# root): the package index carries no doctest, cross compiler, qemu or
# libFuzzer runtime. Installs through sudo when not run as root.

# debian_install PACKAGE...: apt-get install, quietly.
debian_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "$@" > /dev/null
}

# The doctest headers of the native tests.
need_doctest() {
  [ -f /usr/include/doctest/doctest.h ] || debian_install doctest-dev
}

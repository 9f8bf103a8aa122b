#!/usr/bin/env bash
# Installs the Debian packages a build needs, when they are missing.
#   install-deps.sh [base] [x86] [clang] [bench] [windows] [python] [vm]
set -euo pipefail

# The tool's header-only libraries, which every build with the tool compiles.
tool_headers=(libcli11-dev nlohmann-json3-dev)

packages=()
for need in "$@"; do
  case "$need" in
    base) packages+=(cmake g++ make googletest libgtest-dev binutils pkg-config "${tool_headers[@]}" pciutils) ;;
    x86) packages+=(g++-multilib) ;;
    clang) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libbenchmark-dev) ;;
    # winebuild marks the Wine shim as a builtin; its Unix part is a 32-bit
    # Linux build.
    windows) packages+=(g++-mingw-w64-i686 wine wine32:i386 wine32-tools:i386 g++-multilib "${tool_headers[@]}") ;;
    python) packages+=(python3 python3-cffi python3-pytest python3-setuptools python3-wheel python3-venv mypy) ;;
    # A virtual machine for the Linux device on a real kernel.
    vm) packages+=(qemu-system-x86 busybox-static) ;;
    *) echo "install-deps.sh: unknown need '$need'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: missing packages ${missing[*]}; run as root to install them" >&2
  exit 1
fi
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

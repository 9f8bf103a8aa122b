#!/usr/bin/env bash
# The Linux device on a real kernel. Boots Debian's kernel in QEMU (TCG, two
# processors) on a busybox initramfs, with QEMU's edu and pci-testdev behind
# a conventional PCI bridge, both bound to vfio-pci with nointxmask=1 (the
# path of a bridge without PCI 2.3 masking, as the 9050 is); runs the guest
# program and galvor-tool there and checks their output here. Skipped, with
# a line that says so, where QEMU cannot be installed.
#   vm-test.sh [BUILD_DIR]   a build of this tree (default build/vm, made here)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/vm}
started=$SECONDS

skip() {
  echo "vm-test: skipped: $*"
  exit 0
}

bash scripts/install-deps.sh vm || skip "QEMU and busybox could not be installed"

# Debian's current kernel image, unpacked once; its vfio modules load in the
# guest.
work=$build/vm-test
mkdir -p "$work"
image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$image" ] || { apt-get update -qq && image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'); }
[ -n "$image" ] || skip "apt knows no kernel image package"
kernel_root=$work/kernel/$image
if [ ! -d "$kernel_root" ]; then
  rm -rf "$work/download" && mkdir -p "$work/download"
  (cd "$work/download" && apt-get download -qq "$image-unsigned" 2>/dev/null) || skip "$image-unsigned could not be downloaded"
  mkdir -p "$kernel_root.partial"
  dpkg-deb -x "$work"/download/*.deb "$kernel_root.partial"
  mv "$kernel_root.partial" "$kernel_root"
fi
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-*)
modules=$(ls -d "$kernel_root"/lib/modules/*/kernel)

if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/install-deps.sh base
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target galvor_vfio_guest galvor_tool >/dev/null

# The initramfs: busybox, the modules, the programs and the libraries they
# load.
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,lib,lib64,modules,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/"
for module in virt/lib/irqbypass drivers/vfio/vfio drivers/vfio/vfio_iommu_type1 drivers/vfio/vfio_virqfd \
              drivers/vfio/pci/vfio-pci-core drivers/vfio/pci/vfio-pci; do
  cp "$modules/$module.ko" "$root/modules/"
done
guest=$(find "$build/tests/vm" -name galvor_vfio_guest -type f)
tool=$build/tools/galvor-tool
cp "$guest" "$tool" "$root/bin/"
for library in $(ldd "$guest" "$tool" | awk '/=> \// { print $3 }' | sort -u); do cp -L "$library" "$root/lib/"; done
cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
cat > "$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
export LD_LIBRARY_PATH=/lib
for module in irqbypass vfio vfio_iommu_type1 vfio_virqfd vfio-pci-core; do insmod /modules/$module.ko; done
insmod /modules/vfio-pci.ko nointxmask=1
for device in /sys/bus/pci/devices/*; do
  case "$(cat $device/vendor):$(cat $device/device)" in
    0x1234:0x11e8|0x1b36:0x0005)
      echo vfio-pci > $device/driver_override
      echo ${device##*/} > /sys/bus/pci/drivers_probe
      echo "guest: ${device##*/} bound to $(basename $(readlink $device/driver))" ;;
  esac
done
echo "guest: vfio_guest begins"
/bin/galvor_vfio_guest
echo "guest: vfio_guest status $?"
echo "guest: galvor-tool list -v begins"
/bin/galvor-tool list -v
echo "guest: galvor-tool list status $?"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$work/initramfs.gz"

# /dev/kvm may be there, but only TCG works on these machines.
log=$work/console.log
echo "vm-test: booting $image under QEMU (TCG)"
timeout 100 qemu-system-x86_64 -accel tcg -machine q35 -cpu max -smp 2 -m 512 \
  -nodefaults -nographic -no-reboot -serial "file:$log" -monitor none \
  -device intel-iommu,intremap=on \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" -append "console=ttyS0 quiet intel_iommu=on panic=-1" \
  -device pci-bridge,id=bridge,chassis_nr=1,bus=pcie.0,addr=0x5 \
  -device edu,bus=bridge,addr=0x1 -device pci-testdev,bus=bridge,addr=0x2 \
  || echo "vm-test: QEMU ended with status $?"

tr -d '\r' < "$log" | grep -E '^(guest:|ok |FAIL |figure |vfio guest:|driver version|galvor-tool)' || true
failed=()
grep -q 'guest: 0000:01:01.0 bound to vfio-pci' "$log" || failed+=("edu was not bound to vfio-pci")
grep -q 'guest: 0000:01:02.0 bound to vfio-pci' "$log" || failed+=("pci-testdev was not bound to vfio-pci")
grep -q '^FAIL ' "$log" && failed+=("a check of the guest program failed")
grep -q 'guest: vfio_guest status 0' "$log" || failed+=("the guest program did not end content")
# The guest has no 9050 board: the driver check and the scan succeed and find none.
grep -q '^driver version 412, 0 boards detected' "$log" || failed+=("galvor-tool list did not reach the Linux device")
grep -q 'guest: galvor-tool list status 0' "$log" || failed+=("galvor-tool list failed")
if [ ${#failed[@]} -ne 0 ]; then
  printf 'vm-test: %s\n' "${failed[@]}" >&2
  echo "vm-test: the whole console is in $log" >&2
  exit 1
fi
echo "vm-test: passed in $((SECONDS - started)) s"

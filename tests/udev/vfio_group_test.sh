#!/usr/bin/env bash
# galvor-vfio-group, the helper of the udev rule, on fake sysfs trees (a
# temporary folder with the layout of /sys/bus/pci/devices,
# /sys/kernel/iommu_groups and /sys/class/vfio: configuration files, driver
# and group links as the kernel makes them): which IOMMU groups' nodes it
# grants, revokes and leaves alone, the change event it sends when a device
# is bound or unbound later, hostile trees and arguments; then the rule as
# cmake --install writes it, whose commands must be the helper's.
#   vfio_group_test.sh HELPER GALVOR_PCI_H BUILD_DIR CMAKE
set -uo pipefail
helper=$1 header=$2 build=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

check() {  # what, expected, actual
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1: expected '$2', got '$3'"
    [ -s "$work/stderr" ] && sed 's/^/  stderr: /' "$work/stderr"
  fi
}

# The board's ids, from the header that defines them.
board_id() { sed -n "s/^#define GALVOR_BOARD_$1 0x\([0-9A-Fa-f]\{4\}\)u\$/\1/p" "$header" | tr A-F a-f; }
ids_board="$(board_id VENDOR_ID) $(board_id DEVICE_ID) $(board_id SUBSYSTEM_VENDOR_ID) $(board_id SUBSYSTEM_ID)"
# Another maker's card on the same bridge chip keeps the chip's own subsystem ids.
ids_plain9050="$(board_id VENDOR_ID) $(board_id DEVICE_ID) 10b5 9050"
ids_foreign="8086 10d3 8086 a01f"
ids_bridge="8086 244e 0000 0000"
[ "$ids_board" != "   " ] || { echo "FAIL: no board ids in $header"; exit 1; }

le16() { printf '%b' "\\x${1:2:2}\\x${1:0:2}"; }
# A standard configuration header: vendor, device, then at 0x2C the
# subsystem ids, 64 bytes in all.
write_config() {  # file vendor device subsystem-vendor subsystem
  { le16 "$2"; le16 "$3"; head -c 40 /dev/zero; le16 "$4"; le16 "$5"; head -c 16 /dev/zero; } > "$1"
}

new_tree() {
  tree=$(mktemp -d "$work/sysfs.XXXXXX")
  mkdir -p "$tree"/bus/pci/devices "$tree"/bus/pci/drivers "$tree"/kernel/iommu_groups "$tree"/class/vfio \
           "$tree"/devices/virtual/vfio "$tree"/devices/pci0000:00/0000:00:1c.0
  slot=0
}

# Adds a function of a kind (board, plain9050, foreign, bridge) behind the
# tree's bridge, in IOMMU group 12 unless told, bound to a driver (- for
# none); its name is left in $last.
add() {  # kind driver [group]
  local ids=ids_$1 group=${3:-12}
  last=$(printf '0000:03:%02x.0' "$slot")
  slot=$((slot + 1))
  local dir=$tree/devices/pci0000:00/0000:00:1c.0/$last
  mkdir -p "$dir" "$tree/kernel/iommu_groups/$group/devices"
  # shellcheck disable=SC2086
  write_config "$dir/config" ${!ids}
  ln -sr "$dir" "$tree/bus/pci/devices/$last"
  ln -sr "$dir" "$tree/kernel/iommu_groups/$group/devices/$last"
  ln -sr "$tree/kernel/iommu_groups/$group" "$dir/iommu_group"
  [ "$2" = - ] || bind "$last" "$2"
}

device_dir() { realpath "$tree/bus/pci/devices/$1"; }

# Binds a function to a driver; the first device of a group on a VFIO driver
# brings the group's node, as vfio does.
bind() {  # function driver
  local dir group
  dir=$(device_dir "$1")
  mkdir -p "$tree/bus/pci/drivers/$2"
  ln -sfnr "$tree/bus/pci/drivers/$2" "$dir/driver"
  group=$(basename "$(readlink "$dir/iommu_group")")
  case $2 in
    *vfio*)
      if [ ! -e "$tree/class/vfio/$group" ]; then
        mkdir -p "$tree/devices/virtual/vfio/$group"
        : > "$tree/devices/virtual/vfio/$group/uevent"
        ln -sr "$tree/devices/virtual/vfio/$group" "$tree/class/vfio/$group"
      fi ;;
  esac
}

unbind() { rm "$(device_dir "$1")/driver"; }

# The helper's answer for a group: its word, or its status when it gives none.
verdict() {  # [group]
  local out status
  out=$(timeout 20 "$helper" --sysfs "$tree" group "${1:-12}" 2>"$work/stderr")
  status=$?
  [ "$status" -eq 0 ] && echo "$out" || echo "status $status"
}

events() { cat "$tree/devices/virtual/vfio/${1:-12}/uevent"; }
clear_events() { : > "$tree/devices/virtual/vfio/${1:-12}/uevent"; }

# Groups: a description, the verdict, the members (kind:driver).
group_cases=(
  "a board alone|grant|board:vfio-pci"
  "two boards behind their bridge|grant|bridge:pcieport board:vfio-pci board:vfio-pci"
  "a board beside an unbound mate|grant|board:vfio-pci foreign:-"
  "a board beside a mate on pci-stub|grant|board:vfio-pci foreign:pci-stub"
  "a board beside a mate on a host driver (VFIO finds it not viable)|grant|board:vfio-pci foreign:e1000e"
  "a board beside a foreign device on vfio-pci|revoke|board:vfio-pci foreign:vfio-pci"
  "a board beside another maker's 9050 card on vfio-pci|revoke|board:vfio-pci plain9050:vfio-pci"
  "a board beside a device on a driver built on vfio-pci|revoke|board:vfio-pci foreign:mlx5_vfio_pci"
  "an unbound board beside a foreign device on vfio-pci|none|board:- foreign:vfio-pci"
  "a virtual machine's group|none|foreign:vfio-pci foreign:vfio-pci"
)
for entry in "${group_cases[@]}"; do
  IFS='|' read -r what expected members <<<"$entry"
  new_tree
  for member in $members; do add "${member%%:*}" "${member#*:}"; done
  check "$what" "$expected" "$(verdict)"
done

# Hostile trees, each made from a group that is granted: a board on vfio-pci
# beside an unbound mate. Outside the tree waits a board on vfio-pci, which a
# link followed out of the tree would find.
outside=$work/outside
mkdir -p "$outside/drivers/vfio-pci"
write_config "$outside/config" $ids_board
ln -s "$outside/drivers/vfio-pci" "$outside/driver"
hostile_cases=(
  "a member linked out of the tree by an absolute link|ln -s '$outside' \"\$group/devices/0000:04:00.0\""
  "a member linked out of the tree by climbing above its root|ln -s \"\$(realpath --relative-to=\"\$group/devices\" '$outside')\" \"\$group/devices/0000:04:00.0\""
  "a member whose link leads nowhere|ln -s ../../../../devices/pci0000:00/0000:04:00.0 \"\$group/devices/0000:04:00.0\""
  "a mate on vfio-pci whose config links to the board's|bind \$mate_name vfio-pci; ln -sfr \"\$board/config\" \"\$mate/config\""
  "a mate on vfio-pci whose config is a FIFO|bind \$mate_name vfio-pci; rm \"\$mate/config\"; mkfifo \"\$mate/config\""
  "a mate on vfio-pci with the board's config cut short|bind \$mate_name vfio-pci; cp \"\$board/config\" \"\$mate/config\"; truncate -s 32 \"\$mate/config\""
  "a mate whose driver entry is a folder|mkdir \"\$mate/driver\""
)
for entry in "${hostile_cases[@]}"; do
  IFS='|' read -r what change <<<"$entry"
  new_tree
  add board vfio-pci
  board=$(device_dir "$last")
  add foreign -
  mate_name=$last
  mate=$(device_dir "$last")
  group=$tree/kernel/iommu_groups/12
  check "$what: before" grant "$(verdict)"
  eval "$change"
  check "$what" revoke "$(verdict)"
done

# Arguments that are not a group's number or a function's name touch nothing.
new_tree
add board vfio-pci
for argument in "group ../12" "group 12/.." "group 012" "group -1" "group ''" "group '1 2'" \
                "board ../../../etc" "board 0000:03:00.0/.." "board 0000:3:00.0" "board 0000:03:00.8" \
                "recheck '0000:03:00.0 '" "recheck ../../kernel" "mount 12"; do
  eval "set -- $argument"
  "$helper" --sysfs "$tree" "$@" >"$work/stdout" 2>"$work/stderr"
  status=$?
  check "arguments $argument" "2 " "$status $(cat "$work/stdout")"
done
check "events after refused arguments" "" "$(events)"
check "a group the tree lacks" "status 1" "$(verdict 13)"

# Which functions the rule binds to vfio-pci.
new_tree
for kind in board plain9050 foreign bridge; do
  add "$kind" -
  "$helper" --sysfs "$tree" board "$last" 2>"$work/stderr"
  status=$?
  check "board $kind" "$([ $kind = board ] && echo 0 || echo 1)" "$status"
done
"$helper" --sysfs "$tree" board 0000:05:00.0 2>"$work/stderr"
check "board: a function the tree lacks" 1 "$?"

# A foreign device bound to vfio-pci later takes the grant back; unbound
# again, it gives the grant back. Each bind and unbind sends the group's node
# a change event, through which udev applies the verdict.
recheck() { timeout 20 "$helper" --sysfs "$tree" recheck "$1" 2>"$work/stderr"; echo "$?"; }
new_tree
add board vfio-pci
board=$last
add foreign -
mate=$last
check "before the bind" grant "$(verdict)"
bind "$mate" vfio-pci
check "recheck after the bind" 0 "$(recheck "$mate")"
check "event after the bind" change "$(events)"
check "after the bind" revoke "$(verdict)"
clear_events
unbind "$mate"
check "recheck after the unbind" 0 "$(recheck "$mate")"
check "event after the unbind" change "$(events)"
check "after the unbind" grant "$(verdict)"
clear_events
check "recheck of the board" 0 "$(recheck "$board")"
check "event for the board" change "$(events)"
# No event for a group without a board on vfio-pci, one without a node, or a
# function in no group.
add foreign vfio-pci 20
check "recheck in a virtual machine's group" 0 "$(recheck "$last")"
check "event in a virtual machine's group" "" "$(events 20)"
add board pci-stub 21
check "recheck in a group without a node" 0 "$(recheck "$last")"
add foreign - 22
rm "$(device_dir "$last")/iommu_group"
check "recheck of a function in no group" 0 "$(recheck "$last")"
# A node's entry that leads out of the tree gets no event.
clear_events
mkdir -p "$outside/node"
: > "$outside/node/uevent"
ln -sfn "$outside/node" "$tree/class/vfio/12"
check "recheck with the node linked out of the tree" 1 "$(recheck "$board")"
check "event out of the tree" "" "$(cat "$outside/node/uevent")"

# The rule as installed: every command it runs is the installed helper's and
# takes its argument (%k: a group's number for group, a function's name for
# the others), and the verdicts it matches are the helper's words.
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" --component udev >"$work/stderr" 2>&1
check "component install" 0 "$?"
rule=$prefix/share/galvor/udev/70-galvor.rules
check "placeholders left in the rule" "" "$(grep -o '@[A-Z_]*@' "$rule")"
new_tree
add board vfio-pci
commands=0
while IFS= read -r line; do
  for result in $(grep -o 'RESULT=="[a-z]*"' <<<"$line" | cut -d'"' -f2); do
    check "the rule matches a word the helper prints" 1 "$(grep -cx "$result" <<<"grant
revoke")"
  done
  while read -r program command; do
    [ -n "$program" ] || continue
    commands=$((commands + 1))
    check "the rule's helper" "$prefix/" "${program:0:${#prefix}+1}"
    argument=$([ "$command" = group ] && echo 12 || echo "$last")
    "$program" --sysfs "$tree" "$command" "$argument" >/dev/null 2>"$work/stderr"
    status=$?
    check "the rule's '$command %k'" ok "$([ $status -le 1 ] && echo ok || echo "status $status")"
  done <<<"$(grep -o '="/[^ "]*galvor-vfio-group [a-z]* %k' <<<"$line" | sed 's/^="//; s/ %k$//')"
done < <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$rule" | grep -v '^#')
check "commands of the helper in the rule" 3 "$commands"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

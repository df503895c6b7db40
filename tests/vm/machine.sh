# shellcheck shell=bash
# The emulated arm64 machine as the VM and boot tests boot it: QEMU, and for
# a boot with the virtio I2C adapter the vhost-user chip (vhost_user_chip.cpp),
# the back-end of its vhost-user-i2c-pci device. Every process started here is
# ended by its pid however the script ends (failure, Ctrl-C, SIGTERM), and
# a vhost-user chip that fails ends its boot at once.
#
#   source tests/vm/machine.sh
#   machine_traps                          # once, before the first start
#   machine_build_vhost_user_chip OUT
#   machine_start NAME DIR MEMORY BACK_END|"" QEMU_ARG...
#   machine_wait LIMIT NAME...             # every named boot has ended
#   ${machine_status[NAME]}                # "exited with N" or "ended by the test"
#   ${machine_ended_at[NAME]}              # $SECONDS when QEMU ended
#   ${machine_fault[NAME]}                 # what went wrong around QEMU, or empty
#
# machine_start boots qemu-system-aarch64 -M virt -cpu cortex-a57 with
# MEMORY of RAM, no network and no reboot, the console in DIR/console.log,
# and the caller's arguments (kernel, initramfs, command line, disks). With
# a BACK_END program, the vhost-user chip listens first and records into
# DIR/chip-record.txt, logging to DIR/chip.log. Boots started one after the
# other run side by side until machine_wait; LIMIT seconds after its start a
# boot still running is ended as hung.

# Every process started here and not collected yet.
machine_live=()
declare -gA machine_qemu machine_chip machine_sockets machine_started machine_ended_at machine_status
declare -gA machine_fault

machine_forget() { # PID
  local p kept=()
  for p in "${machine_live[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  machine_live=("${kept[@]}")
}

# machine_wait_any SECONDS PID...: waits until one of the PIDs has ended, or
# SECONDS pass; sets machine_ended to it (empty on time-out) and
# machine_ended_status to its exit status.
machine_wait_any() {
  local deadline=$((SECONDS + $1)) p
  shift
  machine_ended=
  machine_ended_status=0
  while ((SECONDS < deadline)); do
    for p; do
      kill -0 "$p" 2>/dev/null && continue
      machine_ended=$p
      wait "$p" 2>/dev/null || machine_ended_status=$?
      machine_forget "$p"
      return
    done
    sleep 0.1
  done
}

# machine_stop PID...: SIGTERM, and SIGKILL for what is still there after 5 s.
machine_stop() {
  local p
  for p; do kill -TERM "$p" 2>/dev/null || true; done
  for p; do
    machine_wait_any 5 "$p"
    [[ -z $machine_ended ]] || continue
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    machine_forget "$p"
  done
}

# Latest first: a QEMU ends before the vhost-user chip it is connected to.
machine_cleanup() {
  local s i reversed=()
  for ((i = ${#machine_live[@]} - 1; i >= 0; i--)); do reversed+=("${machine_live[i]}"); done
  machine_stop "${reversed[@]}"
  for s in "${machine_sockets[@]}"; do [[ -z $s ]] || rm -rf "$s"; done
}

# On a signal the cleanup runs in the trap itself: bash cuts short the
# functions of an EXIT trap that an exit in another trap started, and every
# function return in an INT trap, so Ctrl-C is passed on as SIGTERM.
machine_traps() {
  machine_interrupted=
  trap machine_cleanup EXIT
  trap 'trap - INT; machine_interrupted=130; kill -TERM $$' INT
  trap 'trap - EXIT; machine_cleanup; exit "${machine_interrupted:-143}"' TERM
}

machine_build_vhost_user_chip() { # OUT
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -I "$here/../../sim" -o "$1" "$here/vhost_user_chip.cpp"
}

machine_start() { # NAME DIR MEMORY BACK_END QEMU_ARG...
  local name=$1 dir=$2 memory=$3 back_end=$4 sock i
  shift 4
  local args=(-cpu cortex-a57 -m "$memory" -nographic -no-reboot -nic none "$@")
  machine_started[$name]=$SECONDS
  machine_ended_at[$name]=$SECONDS
  machine_status[$name]=
  machine_fault[$name]=
  machine_chip[$name]=
  machine_qemu[$name]=
  machine_sockets[$name]=
  if [[ -n $back_end ]]; then
    # The back-end listens before QEMU starts, as QEMU connects at start-up.
    # Guest RAM is a shared memfd so that the vhost-user chip can map it.
    machine_sockets[$name]=$(mktemp -d "${TMPDIR:-/tmp}/led-vm.XXXXXX")
    sock=${machine_sockets[$name]}/chip.sock
    "$back_end" "$sock" "$dir/chip-record.txt" 2>"$dir/chip.log" &
    machine_chip[$name]=$!
    machine_live+=($!)
    for ((i = 0; i < 100; i++)); do
      if [[ -S $sock ]] || ! kill -0 "${machine_chip[$name]}" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if [[ ! -S $sock ]]; then
      machine_fault[$name]="the vhost-user chip does not listen on $sock; its log: $(cat "$dir/chip.log")"
      machine_status[$name]="not started"
      machine_stop "${machine_chip[$name]}"
      machine_chip[$name]=
      return 0
    fi
    args=(-M "virt,memory-backend=mem" -object "memory-backend-memfd,id=mem,size=$memory,share=on"
      -chardev "socket,id=vi2c,path=$sock"
      -device "vhost-user-i2c-pci,chardev=vi2c,event_idx=off,indirect_desc=on,queue_reset=off"
      "${args[@]}")
  else
    args=(-M virt "${args[@]}")
  fi
  qemu-system-aarch64 "${args[@]}" </dev/null >"$dir/console.log" 2>&1 &
  machine_qemu[$name]=$!
  machine_live+=($!)
}

# The boot that a pid belongs to, as "qemu NAME" or "chip NAME".
machine_of() { # PID
  local n
  for n in "${!machine_qemu[@]}"; do
    [[ ${machine_qemu[$n]} != "$1" ]] || { echo "qemu $n"; return; }
    [[ ${machine_chip[$n]} != "$1" ]] || { echo "chip $n"; return; }
  done
}

machine_wait() { # LIMIT NAME...
  local limit=$1 n pids left what who
  shift
  for (( ; ; )); do
    pids=()
    left=$limit
    for n; do
      [[ -z ${machine_status[$n]} ]] || continue
      pids+=("${machine_qemu[$n]}" ${machine_chip[$n]:+"${machine_chip[$n]}"})
      ((limit - (SECONDS - ${machine_started[$n]}) < left)) && left=$((limit - (SECONDS - ${machine_started[$n]})))
    done
    ((${#pids[@]})) || break
    machine_wait_any $((left > 1 ? left : 1)) "${pids[@]}"
    if [[ -z $machine_ended ]]; then
      for n; do
        [[ -z ${machine_status[$n]} ]] || continue
        ((SECONDS - ${machine_started[$n]} >= limit)) || continue
        machine_fault[$n]="the VM did not power off within $limit s"
        machine_stop "${machine_qemu[$n]}"
        machine_status[$n]="ended by the test"
        machine_ended_at[$n]=$SECONDS
      done
      continue
    fi
    read -r what who <<<"$(machine_of "$machine_ended")"
    if [[ $what == qemu ]]; then
      machine_status[$who]="exited with $machine_ended_status"
      machine_ended_at[$who]=$SECONDS
    elif [[ $what == chip ]]; then
      machine_chip[$who]=
      if ((machine_ended_status != 0)); then
        machine_fault[$who]="the vhost-user chip ended with status $machine_ended_status while the VM ran"
        machine_stop "${machine_qemu[$who]}"
        machine_status[$who]="ended by the test"
        # shellcheck disable=SC2034 # read by the scripts that source this file
        machine_ended_at[$who]=$SECONDS
      fi
    fi
  done
  # QEMU's end closes the session: the vhost-user chip ends with it.
  for n; do
    [[ -n ${machine_chip[$n]} ]] || continue
    machine_wait_any 10 "${machine_chip[$n]}"
    if [[ -z $machine_ended ]]; then
      machine_fault[$n]=${machine_fault[$n]:-"the vhost-user chip did not end within 10 s of QEMU"}
      machine_stop "${machine_chip[$n]}"
    elif ((machine_ended_status != 0)); then
      machine_fault[$n]=${machine_fault[$n]:-"the vhost-user chip ended with status $machine_ended_status"}
    fi
    machine_chip[$n]=
  done
  for n; do
    [[ -z ${machine_sockets[$n]:-} ]] || rm -rf "${machine_sockets[$n]}"
    machine_sockets[$n]=
  done
}

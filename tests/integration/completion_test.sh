#!/bin/bash
# wuxctl's bash completion, sourced in bash and asked to complete words as a user would type
# them; --port completes with the ports that the real wuxctl finds, among them a real wuxsim's
# link.
#
#   completion_test.sh COMPLETION_FILE WUXCTL WUXSIM
set -u
completion=$(realpath "$1") wuxctl=$(realpath "$2") wuxsim=$(realpath "$3")

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A private runtime folder, where `wuxsim --link NAME` puts its link and `wuxctl ports` finds it.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkfifo "$work/sim.out"
"$wuxsim" --link wuxcomplete >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
read -r -t 20 first <&3 || { echo "FAIL: wuxsim printed nothing"; cat "$work/sim.err"; exit 1; }
[[ "$first" == PORT* ]] || { echo "FAIL: wuxsim printed '$first'"; exit 1; }
read -r -t 20 second <&3 || { echo "FAIL: wuxsim printed no LINK line"; exit 1; }

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: the completion file does not source"; exit 1; }
[[ "$(complete -p wuxctl)" == *"-F _wuxctl"* ]] || { echo "FAIL: nothing completes wuxctl"; exit 1; }

mkdir "$work/files" "$work/files/backups"
touch "$work/files/b1.json" "$work/files/b2.json"
cd "$work/files" || exit 1

failures=0
# The words typed so far (the last one is completed) -> the completions, sorted, one space apart.
check() {
    local expected=$1
    shift
    COMP_WORDS=("$wuxctl" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _wuxctl
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    got=${got% }
    if [[ "$got" != "$expected" ]]; then
        echo "FAIL: wuxctl $* -> '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}
# The completions hold this word.
check_has() {
    local word=$1
    shift
    COMP_WORDS=("$wuxctl" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _wuxctl
    if ! printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$word"; then
        echo "FAIL: wuxctl $* -> '${COMPREPLY[*]}' lacks '$word'"
        failures=$((failures + 1))
    fi
}

check "read records report restore" r
check "ports" p
check "read records report restore" --port x r
check "history" hi
check "backup" -q b
check "help" he
check "doctor" d
check "--json" doctor --j
check "wuxcomplete" doctor --port wuxc
check "station" help s
check "--show-passwords" read --show
check "--json" read --j
check "--networks-only --no-verify" restore --n
check "--pass1 --pass1-file --pass1-hex" write --pass1
check "--ports" station --ports
check "--verbose --version" --ver
check "" write --ssid1 ""
check "backups" station --backup-dir b
check "b1.json b2.json backups" verify b
check "b1.json b2.json backups" --port x -v restore ""
check "wuxcomplete" --port wuxcom
check "wuxcomplete" read --port wuxc
check_has wuxcomplete --port ""

# What the option table says: each command's own options and nothing of another command's,
# and the values of an option whose values are fixed.
check "--flash --flash-if-needed" station --fl
check "--records" station --ssid1 x --rec
check "--operator" station --op
check "--station" station --st
check "--ports" station --port
check "" read --fl
check "" write --show
check "" flash --js
check "--help --json" ports --
check "" doctor --q
check "" station -v
check "failed" records --outcome f
check "failed interrupted ok refused" records --since today --outcome ""
check "--outcome" records --out
check "--csv" history 356938035643809 --c
check "" history --out
check "import" records im
check "b1.json b2.json backups" records import b
check "read records report restore" help re

# A port with details below its name (a USB port where udev runs): its name and its
# /dev/serial names complete, the detail line's words do not.
cat >"$work/fake-wuxctl" <<'FAKE'
#!/bin/bash
[[ "$1" == ports ]] || exit 2
printf '%s\n' ComWuxSim ttyACM0 \
    '    USB 1209:0001 "Example Maker Wux Tracker", serial number "0123456789", interface 00, cdc_acm' \
    '    /dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00' \
    '    /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0' ttyS0
FAKE
chmod +x "$work/fake-wuxctl"
real_wuxctl=$wuxctl
wuxctl=$work/fake-wuxctl
check "/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00 /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0 ComWuxSim ttyACM0 ttyS0" --port ""
check "/dev/serial/by-id/usb-Example_Maker_Wux_Tracker_0123456789-if00" read --port /dev/serial/by-i
check "ttyACM0" --port ttyA
wuxctl=$real_wuxctl

if ((failures > 0)); then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "every completion as expected"

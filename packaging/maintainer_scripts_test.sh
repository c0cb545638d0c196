#!/bin/sh
# Runs postinst and prerm against a stand-in setcap that succeeds, one
# that fails the way it does on a file system without file capabilities,
# and none at all: the scripts must exit 0 in every case (a failing postinst
# leaves the package half-configured), ask for the right capability, and
# say clearly when it could not be given.
#
#   maintainer_scripts_test.sh <packaging directory>
set -u

scripts="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# make_setcap <dir> <exit status> <message>: a setcap that logs its
# arguments to $work/calls and exits with the status given.
make_setcap() {
    mkdir -p "$1"
    cat > "$1/setcap" <<STUB
#!/bin/sh
echo "\$*" >> "$work/calls"
[ -n "$3" ] && echo "$3" >&2
exit $2
STUB
    chmod +x "$1/setcap"
}

make_setcap "$work/works" 0 ""
make_setcap "$work/unsupported" 1 "Failed to set capabilities on file '/usr/bin/velmarin' (Operation not supported)"
mkdir -p "$work/missing"

# One case a line: script | argument | setcap stand-in | the setcap call
# expected ("-": none, "*": any) | text the output must hold ("-": any).
while IFS='|' read -r script argument setcap_dir expected_call expected_text; do
    [ -n "$script" ] || continue
    name="$script $argument with setcap $setcap_dir"
    : > "$work/calls"
    output="$(PATH="$work/$setcap_dir" /bin/sh "$scripts/$script" "$argument" 2>&1)"
    status=$?
    [ "$status" -eq 0 ] || fail "$name: exit status $status"
    calls="$(cat "$work/calls")"
    case "$expected_call" in
        "*") ;;
        "-") [ -z "$calls" ] || fail "$name: setcap called as '$calls'" ;;
        *) [ "$calls" = "$expected_call" ] || fail "$name: setcap called as '$calls', not '$expected_call'" ;;
    esac
    case "$expected_text" in
        "-") ;;
        *) case "$output" in
               *"$expected_text"*) ;;
               *) fail "$name: output lacks '$expected_text': $output" ;;
           esac ;;
    esac
done <<'CASES'
postinst|configure|works|cap_net_bind_service=+ep /usr/bin/velmarin|may now listen on port 25
postinst|configure|unsupported|cap_net_bind_service=+ep /usr/bin/velmarin|could not give /usr/bin/velmarin
postinst|configure|missing|-|setcap (package libcap2-bin) is missing
postinst|abort-upgrade|works|-|-
prerm|remove|works|*|-
prerm|remove|unsupported|*|-
prerm|remove|missing|-|-
prerm|upgrade|unsupported|*|-
CASES

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "All maintainer script cases passed"

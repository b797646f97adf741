#!/bin/sh
# Constant-time check: runs the probe's block path under valgrind's memcheck
# with keys and data marked undefined; any branch or memory index on them is
# an error. Usage: ct_check.sh PROBE aes|vesk2fast. Exits 77 (skipped) when
# valgrind is missing, the machine lacks the path's instructions, or this
# valgrind cannot decode them.
probe=$1
path=$2
if ! command -v valgrind >/dev/null 2>&1; then
    echo "skipped: valgrind is not installed"
    exit 77
fi
"$probe" "$path"
rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

# The check must see a dependence where there is one: the table code.
valgrind -q --error-exitcode=99 "$probe" aes-table >/dev/null 2>&1
if [ $? -ne 99 ]; then
    echo "memcheck did not flag the table code: the check is blind"
    exit 1
fi

out=$(valgrind -q --error-exitcode=99 "$probe" "$path" 2>&1)
rc=$?
if printf '%s\n' "$out" | grep -q -e "unhandled instruction" -e "Illegal opcode"; then
    echo "skipped: this valgrind cannot decode the instructions of the $path path"
    exit 77
fi
printf '%s\n' "$out"
exit "$rc"

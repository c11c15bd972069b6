#!/bin/bash
# After a failed ctest run: each failed test's reason once more, in a few lines, at the very end
# of the output, where a reader of a long log (or a CI excerpt that keeps only its head and tail)
# finds it. ctest's own output stays as it is; this only repeats the start of each failure.
#
#   scripts/show-test-failures.sh <build dir>
set -u
build=${1:?build dir}
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -f "$failed" ] && [ -f "$log" ] || exit 0
lines_per_test=24
echo
echo "=== why the failed tests failed (the first $lines_per_test lines from each one's first failure) ==="
while IFS= read -r entry; do
    name=${entry#*:}
    [ -n "$name" ] || continue
    echo "--- $name"
    # The test's output block, then from its first failure on.
    awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, "Testing: ") + 9) == name { inside = 1; next }
        inside && /^Output:/ { out = 1; getline; next }
        inside && out && /^<end of output>/ { exit }
        inside && out { print }
    ' "$log" | awk -v n="$lines_per_test" '
        !found && /Failure|FAILED|Error|error:|Timeout|✘|not found/ { found = 1 }
        # gtest'"'"'s closing summary says nothing new.
        found && /^\[(----------|==========|  PASSED  )\]|^ *[0-9]+ FAILED TESTS?$|listed below:$|^$/ { next }
        found && /^\[  FAILED  \] [^ ]+$/ { next }
        found && shown < n { print; shown++ }
        END { if (!found) print "(no failure line in its output; see the log above)" }
    '
done < "$failed"

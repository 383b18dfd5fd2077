#!/usr/bin/env bash
# The secret scalar's multiplication under valgrind's memcheck: no conditional
# jump and no memory index may depend on the scalar. The two deliberate leaks
# of the check program must be reported, or the check proves nothing.
#   check-under-valgrind.sh PROGRAM [VALGRIND]
set -u
program=$1
valgrind=${2:-}

# Exits 77, a skip for CTest; where every test must run (ORVANTA_NO_SKIP=1,
# set by scripts/test) a failure with the same reason.
skip() {
  if [ "${ORVANTA_NO_SKIP:-}" = 1 ]; then
    echo "FAIL: $1 (ORVANTA_NO_SKIP=1: every test must run here)"
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

if [ -z "$valgrind" ] || ! [ -x "$valgrind" ]; then
  valgrind=$(command -v valgrind || true)
fi
if [ -z "$valgrind" ]; then
  skip "valgrind is not installed: the constant-time check of the secret scalar cannot run"
fi

# Exit status 99 means memcheck reported an error.
memcheck() {
  "$valgrind" --tool=memcheck --error-exitcode=99 --track-origins=yes "$program" "$@"
}

# The forms of the field arithmetic this CPU runs; valgrind's own CPU lacks
# ADX, so the program is asked natively.
forms=baseline
if "$program" has-adx; then
  forms="baseline adx"
fi
for form in $forms; do
  memcheck secret "$form"
  status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$status" -eq 99 ]; then
      echo "FAIL ($form): memcheck found a branch or an index that depends on the secret scalar (above)"
    else
      echo "FAIL ($form): the products under memcheck were wrong (status $status)"
    fi
    exit 1
  fi
done

for leak in branching indexing; do
  memcheck "$leak" >/dev/null 2>&1
  status=$?
  if [ "$status" -ne 99 ]; then
    echo "FAIL: memcheck did not report the deliberate leak '$leak' (status $status)"
    exit 1
  fi
done
echo "memcheck ($forms): no branch or index depends on the secret scalar; both deliberate leaks were reported"

#!/bin/sh
# The source tree holds no fuzzing output: libFuzzer names a finding crash-, leak-,
# timeout-, oom- or slow-unit- followed by the input's hash, and a job's log fuzz-N.log.
# scripts/fuzz leaves all of them in its build folder, which is not part of the tree.
# usage: check_no_findings.sh SOURCE_DIR
set -eu
source_dir=$1
found=$(find "$source_dir" \( -name '.git' -o -name 'build*' -o -name '.cache' \) -prune -o \
  -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
  -o -name 'slow-unit-*' -o -name 'fuzz-[0-9]*.log' \) -print)
if [ -n "$found" ]; then
  echo "fuzzing output in the source tree (a finding belongs in a test; scripts/fuzz keeps" \
    "its output in build-fuzz/):" >&2
  echo "$found" >&2
  exit 1
fi

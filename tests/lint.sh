#!/usr/bin/env bash
# The lint step of .ci/run: ruff check, ruff format --check and clang-format
# --dry-run -Werror over the tracked sources, with the formatters of the
# `format` extra at the versions of tests/constraints.txt. Fix what it reports
# with `ruff check --fix .`, `ruff format .` and
# `clang-format -i $(git ls-files '*.cpp' '*.hpp')`.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q -c tests/constraints.txt ruff clang-format
status=0
python3 -m ruff check . || status=1
python3 -m ruff format --check . || status=1
# clang-format's package installs a script, not a module.
clang_format="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')/clang-format"
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
"$clang_format" --dry-run -Werror "${sources[@]}" || status=1
[ "$status" -eq 0 ] && echo "lint: ruff check, ruff format and clang-format found nothing (${#sources[@]} C++ files)"
exit "$status"

#!/usr/bin/env bash
# scripts/install-deps' profiles as its --list prints them: what each one
# must hold and must not, that every profile is part of "all", that an
# unknown profile is refused, and that on this machine, where the suite was
# built, the run profile finds nothing missing and says nothing.
#   install_deps_test.sh PATH-TO-install-deps
set -uo pipefail
script=${1:?usage: install_deps_test.sh PATH-TO-install-deps}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# profile | what its list holds | what it must not hold (+ for "and")
cases=(
  "run|build-essential+cmake+make+pkg-config+qt6-base-dev+libmosquitto-dev|chromium+clang+clang-format+libclang-rt-dev+nodejs+npm+npm:web+npm:tests/web+libgtest-dev+gnuplot-nox+lintian+nats-server+websockify+xvfb"
  "spectate|qt6-base-dev+cmake+nats-server+websockify+libmosquitto1+npm:web|chromium+clang+npm:tests/web+libgtest-dev+xvfb+gnuplot-nox"
  "test|cmake+nats-server+websockify+mosquitto+libgtest-dev+libgmock-dev+chromium+xvfb+openbox+locales+npm:web+npm:tests/web|clang+gnuplot-nox+lintian"
  "bench|libbenchmark-dev+gnuplot-nox+nats-server+chromium|clang+lintian"
  "fuzz|clang+libclang-rt-dev+cmake+libgtest-dev|gnuplot-nox+lintian"
  "package|dpkg-dev+lintian+desktop-file-utils+appstream+qt6-base-dev|chromium+npm:web"
  "format|clang-format|chromium+qt6-base-dev+npm:web"
  "fresh|mmdebstrap|qt6-base-dev+chromium+nodejs+npm:web+npm:tests/web"
)

all=$(bash "$script" --list all) || fail "--list all exited $?"
for c in "${cases[@]}"; do
  IFS='|' read -r profile holds lacks <<<"$c"
  if ! list=$(bash "$script" --list "$profile"); then
    fail "$profile: --list exited $?"
    continue
  fi
  IFS=+ read -ra wanted <<<"$holds"
  for name in "${wanted[@]}"; do
    grep -qxF -- "$name" <<<"$list" || fail "$profile: no $name in: $(echo $list)"
  done
  IFS=+ read -ra unwanted <<<"$lacks"
  for name in "${unwanted[@]}"; do
    ! grep -qxF -- "$name" <<<"$list" || fail "$profile: holds $name"
  done
  while read -r name; do
    grep -qxF -- "$name" <<<"$all" || fail "$profile: $name is not in the list of all"
  done <<<"$list"
done

if out=$(bash "$script" --list bogus 2>&1); then
  fail "an unknown profile was taken: $out"
elif ! grep -q 'unknown profile "bogus"' <<<"$out"; then
  fail "an unknown profile was refused without saying so: $out"
fi

# Idempotent: with everything there, the run profile installs nothing and
# prints nothing (the test suite could not have been built otherwise).
if ! out=$(bash "$script" run 2>&1); then
  fail "install-deps run exited non-zero: $out"
elif [ -n "$out" ]; then
  fail "install-deps run printed: $out"
fi

if ((failures)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "install-deps: ${#cases[@]} profiles as expected"

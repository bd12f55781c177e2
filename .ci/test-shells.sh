#!/usr/bin/env bash
# CI's, not set-up's (set-up changes nothing outside its Python environment): the login
# shells the script runner's tests run under (fish, tcsh, zsh beside sh, bash and dash), system
# wide. Best effort: only as root with apt-get; quiet; never fails CI. Elsewhere the tests
# skip, naming the shell, where one is absent.
missing=()
for shell in fish tcsh zsh; do
  command -v "$shell" >/dev/null 2>&1 || missing+=("$shell")
done
if [ "${#missing[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  { apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
  } >/dev/null 2>&1 || echo "note: could not install ${missing[*]}; their script-runner tests skip" >&2
fi
exit 0

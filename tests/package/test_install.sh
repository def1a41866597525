#!/usr/bin/env bash
# The Debian package on this machine: scripts/package builds it, lintian leaves only the
# explained tags, dpkg -i gives /usr/bin/e2r-config and /usr/bin/e2r-fleet their
# capability, the installed tools run as nobody in a private network namespace against
# e2r-sim, ansible-doc finds the e2r.fleet collection in its default path, and dpkg --purge
# leaves nothing behind. Then the postinst's other paths: a
# dpkg-statoverride on one program (its capability left alone, it cannot bind; the other
# still gets its own), setcap failing and setcap missing.
#
# It changes the machine's package state and puts it back on every exit path. It refuses
# to touch an e2r-config package or statoverride that it did not make itself (status 77);
# one left by a killed run of this test (marked in $marker) is removed first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
package=e2r-config
program=/usr/bin/e2r-config
fleet=/usr/bin/e2r-fleet
marker=/var/lib/e2r-config-install-test
skip() { echo "test_install: skipped: $*"; exit 77; }
fail() { echo "test_install: FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root (dpkg -i, network namespaces)"
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; }
known() { dpkg-query -W -f='${Status}' "$package" >/dev/null 2>&1 &&
  ! dpkg-query -W -f='${Status}' "$package" | grep -q 'not-installed$'; }
has_override() { dpkg-statoverride --list "$program" >/dev/null; }

if [[ -e $marker ]]; then
  echo "test_install: removing what a killed run of this test left"
  has_override && dpkg-statoverride --remove "$program"
  known && dpkg --purge "$package" >/dev/null
  rm -f "$marker"
fi
known && skip "package $package is on this machine and was not installed by this test"
has_override && skip "a dpkg-statoverride for $program exists and was not made by this test"

work=$(mktemp -d)
cleanup() {
  local status=$?
  has_override && dpkg-statoverride --remove "$program"
  known && dpkg --purge "$package" >/dev/null
  rm -f "$marker"
  rm -rf "$work"
  if known || has_override; then
    echo "test_install: FAILED: could not put the machine back" >&2
    status=1
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step "scripts/package"
# E2R_PACKAGE_FROM: a Release tree built with Debian's flags to pack (scripts/test's own).
deb=$("$root/scripts/package" ${E2R_PACKAGE_FROM:+--from "$E2R_PACKAGE_FROM"} \
  2>"$work/package.log" | tail -n 1) || {
  cat "$work/package.log" >&2
  fail "scripts/package"
}
version=$(sed -n 's/^project(e2r_config VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[[ $deb == "$root/dist/${package}_${version}_amd64.deb" && -f $deb ]] || fail "package path $deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "Depends not computed: $(dpkg-deb -f "$deb" Depends)"

step "lintian: only explained tags"
tags=$(sed -n 's/^[EWIPX]: [^ ]*: \([a-z0-9-]*\).*/\1/p' "$work/package.log" | sort -u)
explained=$(grep -v '^#' "$root/packaging/lintian-explained" | awk 'NF {print $1}' | sort -u)
unexplained=$(comm -23 <(printf '%s\n' $tags) <(printf '%s\n' $explained) | sed '/^$/d')
[[ -z $unexplained ]] || fail "lintian tags not explained in packaging/lintian-explained: $unexplained"
grep '^[EWIPX]: ' "$work/package.log" || echo "(no tags)"

install_package() { # dpkg -i with the postinst's output in $work/install.log
  touch "$marker"
  dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
  installed || fail "not installed after dpkg -i"
}
postinst_lines() { # what the postinst said: the lines dpkg itself does not write
  grep -v -e '^Selecting previously' -e '^(Reading database' -e '^Preparing to unpack' \
    -e '^Unpacking ' -e '^Setting up ' -e '^Processing triggers' "$work/install.log" || true
}
purge_and_check() {
  dpkg-query -L "$package" >"$work/files"
  dpkg --purge "$package" >/dev/null
  known && fail "still known to dpkg after the purge"
  local left=()
  while read -r path; do
    # Folders that other packages share stay.
    case $path in /. | /usr | /usr/bin | /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man1 | \
      /usr/share/bash-completion | /usr/share/bash-completion/completions) continue ;; esac
    [[ -e $path || -L $path ]] && left+=("$path")
  done <"$work/files"
  ((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
  [[ ! -e /var/lib/dpkg/info/$package.list && ! -e /var/lib/dpkg/info/$package.postinst ]] ||
    fail "dpkg's records of the package are left"
  rm -f "$marker"
}
capability() { getcap "${1:-$program}" | sed "s|^${1:-$program} ||"; }

step "dpkg -i: the capability"
install_package
[[ -z $(postinst_lines) ]] || fail "the postinst spoke: $(postinst_lines)"
# e2r-fleet also gets cap_net_admin, for the neighbour pins of commission (postinst says why).
fleet_capabilities=cap_net_bind_service,cap_net_admin=ep
[[ $(capability) == cap_net_bind_service=ep ]] || fail "getcap: '$(getcap "$program")'"
[[ $(capability "$fleet") == "$fleet_capabilities" ]] || fail "getcap: '$(getcap "$fleet")'"
for f in /usr/bin/e2r-sim /usr/share/man/man1/e2r-config.1.gz /usr/share/man/man1/e2r-sim.1.gz \
  /usr/share/man/man1/e2r-fleet.1.gz /usr/share/bash-completion/completions/e2r-fleet \
  /usr/share/doc/$package/protocol.md /usr/share/doc/$package/copyright \
  /usr/share/$package/wireshark/e2r.lua; do
  [[ -f $f ]] || fail "missing $f"
done
step "the e2r.fleet Ansible collection, where ansible-core finds it by default"
collection=/usr/share/ansible/collections/ansible_collections/e2r/fleet
for f in galaxy.yml meta/runtime.yml plugins/module_utils/fleet_cli.py plugins/doc_fragments/fleet.py \
  plugins/modules/scan.py plugins/modules/config.py plugins/modules/plan.py \
  plugins/modules/restore.py plugins/modules/backup.py; do
  [[ -f $collection/$f ]] || fail "missing $collection/$f"
done
if command -v ansible-doc >/dev/null; then
  # No collection path of the environment's: the default one must hold it.
  (cd "$work" && HOME=$work env -u ANSIBLE_COLLECTIONS_PATH -u ANSIBLE_COLLECTIONS_PATHS \
    ansible-doc e2r.fleet.config >"$work/doc.txt" 2>&1) ||
    fail "ansible-doc e2r.fleet.config: $(head -3 "$work/doc.txt")"
  grep -q "($collection/plugins/modules/config.py)" "$work/doc.txt" ||
    fail "ansible-doc read e2r.fleet.config elsewhere: $(head -1 "$work/doc.txt")"
fi
step "the installed tools as nobody: they bind 1022 and list the modules, with status 0"
python3 -B "$root/tests/package/run_installed.py" lists
python3 -B "$root/tests/package/run_installed.py" fleet-lists
step "dpkg --purge: nothing left"
purge_and_check

step "a dpkg-statoverride on e2r-config: its capability is left alone, e2r-fleet gets its own"
touch "$marker"
dpkg-statoverride --add root root 0755 "$program"
install_package
[[ $(postinst_lines) == "e2r-config: $program has a dpkg-statoverride; its capabilities are left alone." ]] ||
  fail "postinst with a statoverride said: $(postinst_lines)"
[[ -z $(capability) ]] || fail "capability set despite the statoverride: $(capability)"
[[ $(capability "$fleet") == "$fleet_capabilities" ]] || fail "getcap: '$(getcap "$fleet")'"
python3 -B "$root/tests/package/run_installed.py" refused
purge_and_check
dpkg-statoverride --remove "$program"

step "setcap fails: one line, installed all the same"
mkdir -p "$work/failing"
printf '#!/bin/sh\necho "setcap: not supported here" >&2\nexit 1\n' >"$work/failing/setcap"
chmod 755 "$work/failing/setcap"
PATH=$work/failing:$PATH install_package
[[ $(postinst_lines) == $'setcap: not supported here\ne2r-config: setcap failed on /usr/bin/e2r-config; it needs root to bind UDP port 1022.\nsetcap: not supported here\ne2r-config: setcap failed on /usr/bin/e2r-fleet; it needs root to bind UDP port 1022.' ]] ||
  fail "postinst with a failing setcap said: $(postinst_lines)"
for p in "$program" "$fleet"; do
  [[ -z $(capability "$p") ]] || fail "capability after a failed setcap: $(capability "$p")"
done
python3 -B "$root/tests/package/run_installed.py" fleet-refused

step "setcap missing: one line, status 0"
# The installed postinst, run by hand with a PATH that holds only what it needs besides.
mkdir -p "$work/bare"
ln -s "$(command -v dpkg-statoverride)" "$work/bare/dpkg-statoverride"
said=$(PATH=$work/bare /bin/sh /var/lib/dpkg/info/$package.postinst configure 2>&1) ||
  fail "postinst without setcap ended with $?"
[[ $said == "e2r-config: setcap is not installed; $program needs root to bind UDP port 1022."$'\n'"e2r-config: setcap is not installed; $fleet needs root to bind UDP port 1022." ]] ||
  fail "postinst without setcap said: $said"
purge_and_check
echo "test_install: passed"

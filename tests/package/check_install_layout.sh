#!/bin/sh
# `cmake --install BUILD --prefix P` installs exactly the expected files under P, and with
# DESTDIR=D under D/P; nothing lands outside. Usage: check_install_layout.sh BUILD
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected="bin/e2r-config
bin/e2r-fleet
bin/e2r-sim
share/ansible/collections/ansible_collections/e2r/fleet/CHANGELOG.md
share/ansible/collections/ansible_collections/e2r/fleet/README.md
share/ansible/collections/ansible_collections/e2r/fleet/changelogs/changelog.yaml
share/ansible/collections/ansible_collections/e2r/fleet/docs/rollout.md
share/ansible/collections/ansible_collections/e2r/fleet/galaxy.yml
share/ansible/collections/ansible_collections/e2r/fleet/meta/runtime.yml
share/ansible/collections/ansible_collections/e2r/fleet/plugins/doc_fragments/fleet.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/module_utils/fleet_cli.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/modules/backup.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/modules/config.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/modules/plan.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/modules/restore.py
share/ansible/collections/ansible_collections/e2r/fleet/plugins/modules/scan.py
share/bash-completion/completions/e2r-fleet
share/doc/e2r-config/README.md
share/doc/e2r-config/changelog.gz
share/doc/e2r-config/copyright
share/doc/e2r-config/protocol.md
share/doc/e2r-config/simulator.md
share/e2r-config/wireshark/e2r.lua
share/e2r-config/wireshark/session.pcap
share/man/man1/e2r-config.1.gz
share/man/man1/e2r-fleet.1.gz
share/man/man1/e2r-sim.1.gz"
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
cmake --install "$build" --prefix "$work/prefix" >/dev/null
DESTDIR=$work/dest cmake --install "$build" --prefix /opt/e2r >/dev/null
status=0
for tree in "$work/prefix" "$work/dest/opt/e2r"; do
  got=$(listing "$tree")
  if [ "$got" != "$expected" ]; then
    echo "installed under $tree:"; echo "$got"; status=1
  fi
done
[ "$(listing "$work/dest")" = "$(echo "$expected" | sed 's|^|opt/e2r/|')" ] ||
  { echo "DESTDIR install put files outside its prefix"; status=1; }
for program in e2r-config e2r-fleet; do
  [ -x "$work/prefix/bin/$program" ] || { echo "bin/$program not executable"; status=1; }
  gzip -t "$work/prefix/share/man/man1/$program.1.gz" || status=1
done
[ $status -eq 0 ] && echo "install layout as expected, with and without DESTDIR"
exit $status

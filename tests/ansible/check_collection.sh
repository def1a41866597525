#!/bin/sh
# The e2r.fleet collection's offline checks: ansible-test sanity with the tests that need no
# download (in a network namespace of its own, so that none can reach the network), every
# module's documentation read by ansible-doc, and the collection built by ansible-galaxy.
# Run on a copy in a temporary folder, so that the checks leave nothing in the tree.
#
#   check_collection.sh REPOSITORY
#
# Left out, as they install their requirements with pip into a virtual environment first
# (a download): ansible-doc (done here with ansible-doc itself), import, pep8, pylint,
# runtime-metadata, validate-modules, yamllint.
set -eu
repo=$1
offline="action-plugin-docs changelog compile empty-init future-import-boilerplate ignores
line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys
no-dict-itervalues no-get-exception no-illegal-filenames no-main-display no-smart-quotes
no-unicode-literals pslint replace-urlopen shebang shellcheck symlinks use-argspec-type-path
use-compat-six"
modules="scan config plan restore backup"
for program in ansible-test ansible-doc ansible-galaxy unshare; do
  command -v $program >/dev/null || { echo "check_collection: skipped: needs $program"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "check_collection: skipped: needs root (unshare -n)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ansible_collections/e2r" "$work/home"
cp -r "$repo/ansible/ansible_collections/e2r/fleet" "$work/ansible_collections/e2r/"
rm -rf "$work/ansible_collections/e2r/fleet/tests/output"
cd "$work/ansible_collections/e2r/fleet"
python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
tests=
for t in $offline; do tests="$tests --test $t"; done
# shellcheck disable=SC2086
HOME=$work/home unshare --net -- ansible-test sanity --local --python "$python" $tests --color no
for m in $modules; do
  ANSIBLE_COLLECTIONS_PATH=$work HOME=$work/home ansible-doc "e2r.fleet.$m" >"$work/doc.txt" ||
    { echo "ansible-doc e2r.fleet.$m failed"; exit 1; }
  for part in EXAMPLES: "RETURN VALUES:"; do
    grep -q "^$part" "$work/doc.txt" || { echo "ansible-doc e2r.fleet.$m shows no $part"; exit 1; }
  done
done
HOME=$work/home ansible-galaxy collection build --output-path "$work/dist" . >/dev/null
[ -f "$work/dist/e2r-fleet-1.0.0.tar.gz" ] || { echo "ansible-galaxy built no e2r-fleet-1.0.0.tar.gz"; exit 1; }
echo "check_collection: sanity (offline tests), ansible-doc of $modules and the build passed"

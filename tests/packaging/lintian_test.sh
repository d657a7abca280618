#!/usr/bin/env bash
# lintian finds no error or warning in the package beyond those its shipped
# overrides explain (usr/share/lintian/overrides/tesvo). Information tags are
# printed for the record.
#
# usage: lintian_test.sh DEB
set -euo pipefail
deb=$1
source "$(dirname "$0")/lib.sh"
need_tool lintian lintian

# --no-cfg: a developer's ~/.lintianrc must not change the verdict.
lintian --no-cfg --display-info --display-experimental --pedantic \
  --fail-on error,warning "$deb"

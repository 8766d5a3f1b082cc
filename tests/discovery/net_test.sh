#!/usr/bin/env bash
# Runs the mDNS network tests (a gtest binary) in namespace a, which has two links: to b
# (10.47.0.0/24) and to c (10.48.0.0/24). The tests open their listeners and askers in b
# and c themselves. Needs root. Usage: net_test.sh TEST_BINARY [gtest args]
set -u
here=$(dirname "$0")
bin=${1:?usage: net_test.sh TEST_BINARY}
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network namespaces"
  exit 77
fi
source "$here/../support/netns.sh"
netns_pair gmdisc-net || { echo "FAIL: no namespaces"; exit 1; }
netns_third || { echo "FAIL: no third namespace"; exit 1; }
GM_NETNS_B=/run/netns/$NETNS_B GM_NETNS_C=/run/netns/$NETNS_C netns_host a gmdisc-net "$bin" "$@"

#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` into a scratch prefix gives a
# program that runs from there and finds its module, the manual page and the
# completion; a copy of the program elsewhere says how to point it at the
# module, and does so with SQXSUM_MODULE.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/sqxsum lib/sqxsum/libqivsqxs.so lib/sqxsum/libqivhost.so share/man/man1/sqxsum.1 \
            share/bash-completion/completions/sqxsum; do
    [ -f "$prefix/$file" ] || { echo "FAIL: $file not installed"; exit 1; }
done
cd "$scratch"
printf 'x\n1\n3\n' > d.csv
query="SELECT count(*), mean(x) FROM 'd.csv'"
expected=$'count(*),mean(x)\n2,2'
out=$(env -u SQXSUM_MODULE -u QIVSQXS_LIBRARY "$prefix/bin/sqxsum" --quiet --format csv "$query")
[ "$out" = "$expected" ] || { echo "FAIL: installed program gave: $out"; exit 1; }

mkdir copy
cp "$prefix/bin/sqxsum" copy/
export LD_LIBRARY_PATH=$prefix/lib/sqxsum
status=0
err=$(env -u SQXSUM_MODULE -u QIVSQXS_LIBRARY copy/sqxsum --quiet "$query" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || { echo "FAIL: a copied program exited $status"; exit 1; }
[[ $err == *"set SQXSUM_MODULE to its path"* ]] || { echo "FAIL: a copied program said: $err"; exit 1; }
out=$(SQXSUM_MODULE=$prefix/lib/sqxsum/libqivsqxs.so copy/sqxsum --quiet --format csv "$query")
[ "$out" = "$expected" ] || { echo "FAIL: with SQXSUM_MODULE: $out"; exit 1; }
echo "install: all checks passed"

#!/bin/sh
# Builds the audit fuzzer into build/fuzz/audit_fuzz (run from the repository
# root). The code is compiled by g++ with coverage hooks and AddressSanitizer
# and linked with clang's libFuzzer runtime (libclang-rt-*-dev), because
# clang 14 cannot compile this code base's use of <expected> from libstdc++.
# Run: build/fuzz/audit_fuzz -max_total_time=600 -timeout=10 \
#        build/fuzz/corpus engine/safety/audit/fuzz/corpus
set -eu
out=build/fuzz
mkdir -p "$out/obj" "$out/corpus"
libfuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
flags="-std=c++23 -O1 -g -I. -fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer"
objs=""
for src in platform/*.cpp platform/*/*.cpp engine/safety/audit/*.cpp; do
  case "$src" in *_test.cpp) continue ;; esac
  obj="$out/obj/$(echo "$src" | tr / _).o"
  [ "$obj" -nt "$src" ] || g++ $flags -c "$src" -o "$obj" &
  objs="$objs $obj"
  while [ "$(jobs -p | wc -l)" -ge 3 ]; do sleep 0.2; done
done
g++ $flags -c engine/safety/audit/fuzz/audit_fuzz.cpp -o "$out/obj/audit_fuzz.o" &
wait
# An archive, so that only what the entry point reaches is linked (the
# reviewers, for one, need the model client, which the fuzzer never calls).
rm -f "$out/audit.a"
ar rcs "$out/audit.a" $objs
g++ -std=c++23 -O1 -c engine/safety/audit/fuzz/gcc_cov_shims.cc -o "$out/obj/shims.o"
g++ -fsanitize=address -Wl,--allow-multiple-definition -o "$out/audit_fuzz" "$out/obj/shims.o" "$out/obj/audit_fuzz.o" "$out/audit.a" "$libfuzzer" -lre2 -lfmt -lcrypto -lssl -lcurl -lpthread
echo "$out/audit_fuzz"

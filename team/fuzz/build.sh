#!/bin/sh
# Builds the worker shell fuzzer into build/fuzz-worker-shell/worker_shell_fuzz
# (run from the repository root), the same way as the command audit's fuzzer:
# g++ with coverage hooks and AddressSanitizer, linked with clang's libFuzzer
# runtime (libclang-rt-*-dev).
# Run: build/fuzz-worker-shell/worker_shell_fuzz -max_total_time=600 -timeout=10 \
#        build/fuzz-worker-shell/corpus team/fuzz/corpus
set -eu
out=build/fuzz-worker-shell
mkdir -p "$out/obj" "$out/corpus"
libfuzzer=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a | head -n 1)
pack=$(ls build/*/team/embedded_team_pack.cpp | head -n 1)
flags="-std=c++23 -O1 -g -I. -fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer"
objs=""
for src in platform/*.cpp platform/*/*.cpp engine/safety/audit/*.cpp engine/model/llm/*.cpp engine/model/wire/*.cpp engine/conversation/*.cpp \
    team/*.cpp "$pack"; do
  case "$src" in *_test.cpp) continue ;; esac
  obj="$out/obj/$(echo "$src" | tr / _).o"
  [ "$obj" -nt "$src" ] || g++ $flags -c "$src" -o "$obj" &
  objs="$objs $obj"
  while [ "$(jobs -p | wc -l)" -ge 3 ]; do sleep 0.2; done
done
g++ $flags -c team/fuzz/worker_shell_fuzz.cpp -o "$out/obj/worker_shell_fuzz.o" &
wait
# An archive, so that only what the entry point reaches is linked.
rm -f "$out/team.a"
ar rcs "$out/team.a" $objs
g++ -std=c++23 -O1 -c engine/safety/audit/fuzz/gcc_cov_shims.cc -o "$out/obj/shims.o"
g++ -fsanitize=address -Wl,--allow-multiple-definition -o "$out/worker_shell_fuzz" "$out/obj/shims.o" \
  "$out/obj/worker_shell_fuzz.o" "$out/team.a" "$libfuzzer" -lre2 -lfmt -lcrypto -lssl -lcurl -lpthread
echo "$out/worker_shell_fuzz"

# The fuzz build: clang with libFuzzer, ASan and UBSan, the fuzz targets only.
# ORVANTA_FUZZ_BUILD names the folder (build-fuzz).
orvanta_fuzz_build_dir() { echo "${ORVANTA_FUZZ_BUILD:-$here/build-fuzz}"; }

# True when clang can link a libFuzzer binary here.
orvanta_have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(mktemp -d)
  printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n' >"$dir/t.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/t.cpp" -o "$dir/t" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}

# The targets built, by name.
orvanta_fuzz_targets() {
  local f
  for f in "$(orvanta_fuzz_build_dir)"/fuzz/fuzz_*; do
    [ -x "$f" ] && echo "${f##*/fuzz_}"
  done
}

# orvanta_fuzz_configure_and_build [further cmake options...]
orvanta_fuzz_configure_and_build() {
  local dir
  dir=$(orvanta_fuzz_build_dir)
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANTA_FUZZ=ON -DORVANTA_BUILD_BENCH=OFF "$@"
  cmake --build "$dir" -j "${jobs:-6}" --target fuzz-targets
}

# Runs one target from its seed corpus: fuzz_run TARGET OUT_DIR [libFuzzer options...].
# New inputs go to OUT_DIR, never into the repository's corpus.
orvanta_fuzz_run() {
  local target=$1 out=$2; shift 2
  mkdir -p "$out"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$(orvanta_fuzz_build_dir)/fuzz/fuzz_$target" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" "$@" "$out" "$here/fuzz/corpus/$target"
}

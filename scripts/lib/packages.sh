# Debian packages the build, the tests and the demo need.
ORVANTA_PACKAGES=(
  cmake ninja-build g++ pkg-config
  clang libclang-rt-dev
  libpcsclite-dev pcscd pcsc-tools
  libssl-dev libgmp-dev libicu-dev
  googletest libgmock-dev libgtest-dev nlohmann-json3-dev libbenchmark-dev valgrind
  util-linux openssl ca-certificates
)

orvanta_install_packages() {
  local missing=()
  local p status
  for p in "${ORVANTA_PACKAGES[@]}"; do
    # Captured, not piped into grep -q: under pipefail a grep that stops at
    # its match can fail the pipeline with the writer's SIGPIPE.
    status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
    [[ $status == *"install ok installed"* ]] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Sourced by run.sh and test.sh: installs the Debian packages that are missing, and nothing when
# everything is there already.

QD_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config ccache libsqlite3-dev libboost1.81-dev
  libboost-url1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libssl-dev ca-certificates
  libutf8proc-dev libfmt-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  librsvg2-bin)
QD_RUN_PACKAGES=(ffmpeg)
QD_TEST_PACKAGES=(libgtest-dev libgmock-dev ffmpeg clang-16 libclang-rt-16-dev chromium
  procps psmisc strace sqlite3 fonts-noto-color-emoji fonts-droid-fallback)

qd_missing_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  echo "${missing[@]}"
}

qd_ensure_packages() {
  local missing
  missing=$(qd_missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "installing: $missing" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# Node.js and npm: Debian's packages unless a node is already on the machine.
qd_ensure_node() {
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then return 0; fi
  qd_ensure_packages nodejs npm
}

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere (as CI makes)
# still hits the cache of earlier builds.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR=1

qd_configure() {  # qd_configure BUILD_DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

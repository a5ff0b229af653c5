#!/usr/bin/env bash
# Installs the Debian packages that are missing, quietly. Usage: deps.sh build|test
set -euo pipefail
# Everything the configure step reads, since it configures the whole tree even when only the
# upscaler is built: glslang-dev's CMake package names glslangValidator (glslang-tools), and the
# test and benchmark programs are declared whether or not they are built.
build_pkgs=(cmake ninja-build ccache g++ pkg-config libpng-dev zlib1g-dev libegl-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev libxxhash-dev
  libvulkan-dev glslang-dev glslang-tools spirv-headers spirv-tools libgtest-dev libbenchmark-dev)
test_pkgs=(imagemagick ffmpeg time pngcheck python3 python3-numpy python3-scipy coreutils util-linux
  binutils-mipsel-linux-gnu gcc-mipsel-linux-gnu qemu-user strace libjpeg-turbo-progs clang libclang-rt-14-dev
  libegl1 libgl1-mesa-dri libegl-mesa0 libegl-dev libgles-dev libglm-dev curl libabsl20220623 binutils llvm
  glslang-tools spirv-tools sox mpg123 faad mesa-vulkan-drivers vulkan-validationlayers spirv-cross libxml2-utils)
want=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

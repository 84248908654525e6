# The compiler cache for the builds of scripts/test and scripts/fuzz. Sourced; hp_ccache sets
# HP_LAUNCHER to the CMake options that compile through ccache (empty without ccache).
#
# A fresh clone in another folder should hit what an earlier clone cached: CCACHE_BASEDIR
# makes the paths on the command lines relative to the clone, and the debug information's
# folders are mapped to the clone (ccache would otherwise hash the build folder into every
# -g compile). CFLAGS and CXXFLAGS are read when a build folder is configured the first time,
# so they reach every build started from here (the fuzz and the Windows build too) and leave
# existing build folders as they are.
hp_ccache() {
  HP_LAUNCHER=()
  command -v ccache >/dev/null || return 0
  HP_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  local map="-fdebug-prefix-map=$PWD=."
  [[ " ${CFLAGS:-} " == *" $map "* ]] || export CFLAGS="${CFLAGS:+$CFLAGS }$map"
  [[ " ${CXXFLAGS:-} " == *" $map "* ]] || export CXXFLAGS="${CXXFLAGS:+$CXXFLAGS }$map"
}

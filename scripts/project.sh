# Sourced by the scripts that name the release: its version, which lives
# in CMakeLists.txt alone, and its day, the newest in NEWS.md.
version=$(sed -n 's/^project(vexmarl VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
releaseday=$(sed -n 's/^## [0-9.]* (\([0-9-]*\))$/\1/p' NEWS.md | head -1)

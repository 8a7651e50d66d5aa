#!/bin/sh
# objects-name-no-checkout.sh BUILD_DIR SOURCE_DIR: fails when an object file of the tree names a checkout or a build
# folder by its absolute path. The compiler cache hands one clone's object to every other clone of the same commit,
# so a tree must also hold no other clone's folder: an object taken from the cache names that clone's build folder,
# which ends as this one does ("/build/asan" below the checkout). The files that hold the tests' paths name them on
# purpose and are left out.
build=$1
source=$2
set -- -e "$source" -e "$build"
case $build in
  "$source"/*) set -- "$@" -e "${build#"$source"}" ;;
esac
found=$(grep -rlF --include='*.o' --exclude-dir='*_paths' "$@" "$build")
if [ -n "$found" ]; then
  echo "objects naming a checkout or a build folder ($source, $build):"
  echo "$found"
  exit 1
fi
echo "no object names a checkout or a build folder"

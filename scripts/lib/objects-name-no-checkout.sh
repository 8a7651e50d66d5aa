#!/bin/sh
# objects-name-no-checkout.sh BUILD_DIR SOURCE_DIR: fails when an object file of the tree names another clone's build
# folder. The compiler cache hands one clone's object to every other clone of the same commit, and an object it
# took from another clone names that clone's build folder, which ends as this one does ("/build/asan" below the
# checkout). An object compiled here with the cache off may name this checkout (the sanitizers' source locations
# keep the paths of the command line): those paths are this tree's own. The files that hold the tests' paths name
# them on purpose and are left out.
build=$1
source=$2
case $build in
  "$source"/*) tail=${build#"$source"} ;;
  *) echo "the build folder is not inside the checkout: nothing to compare"; exit 0 ;;
esac
found=$(grep -rlF --include='*.o' --exclude-dir='*_paths' -e "$tail" "$build" | while IFS= read -r object; do
  if grep -aoE "[[:graph:]]*$tail" "$object" | grep -qvF "$build"; then echo "$object"; fi
done)
if [ -n "$found" ]; then
  echo "objects naming another clone's build folder (this one is $build):"
  echo "$found"
  exit 1
fi
echo "no object names another clone's build folder"

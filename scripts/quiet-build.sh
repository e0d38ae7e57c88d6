# Sourced by the scripts that build: quiet_build runs `cmake --build` with one
# line before and one after in place of its output. The output goes to
# build.log in the build folder and is printed in full, with exit status 1,
# when the build fails.
# Usage: quiet_build <build folder> <what is built> [cmake --build options...]
quiet_build() {
  local dir=$1 what=$2
  shift 2
  local log="$dir/build.log"
  echo "building $what..."
  if ! cmake --build "$dir" "$@" >"$log" 2>&1; then
    cat "$log"
    echo "build failed; its log is $log" >&2
    exit 1
  fi
  echo "build done"
}

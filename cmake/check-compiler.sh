# Usage: sh cmake/check-compiler.sh FOLDER [CMAKE-ARGUMENT]...
#
# Fails, saying why, when the build folder FOLDER exists and the arguments
# for its configure, or CXX or CC in the environment, ask for another C++ or
# C compiler than the one it was made with. CMake takes CXX and CC only when
# it makes a folder; given another compiler later by -D, it empties the
# folder's settings and keeps the new compiler for every later run, asked
# for or not. A folder keeps its compiler instead: the new one needs a new
# folder.
folder=$1
shift
cache=$folder/CMakeCache.txt
[ -e "$cache" ] || exit 0

# The compiler that the arguments ask for with -D$1, as "path NAME", else
# the one of the environment, $2, as "file NAME", unless a toolchain file
# names the compiler.
wanted() {
  variable=$1 from_environment=$2 value= next=
  shift 2
  for arg in "$@"; do
    [ -n "$next" ] && arg=-D$arg next=
    case $arg in
      -D) next=1 ;;
      -D"$variable"=* | -D"$variable":*=*) value=${arg#*=} ;;
      -DCMAKE_TOOLCHAIN_FILE=* | -DCMAKE_TOOLCHAIN_FILE:*=*) from_environment= ;;
    esac
  done
  if [ -n "$value" ]; then
    echo "path ${value%% *}"
  elif [ -n "$from_environment" ]; then
    echo "file ${from_environment%% *}"
  fi
}

# CMake starts afresh when the path that PATH gives for a name differs; a
# name from the environment only matters if it leads to another file.
compiler_path() {
  command -v "$1" || printf '%s' "$1"
}
compiler_file() {
  readlink -f -- "$(compiler_path "$1")"
}

status=0
for pair in "CMAKE_CXX_COMPILER ${CXX-}" "CMAKE_C_COMPILER ${CC-}"; do
  variable=${pair%% *}
  asked=$(wanted "$variable" "${pair#* }" "$@")
  made=$(sed -n "s/^$variable:[A-Z]*=//p" "$cache")
  [ -n "$asked" ] && [ -n "$made" ] || continue
  rule=${asked%% *} asked=${asked#* }
  if [ "$(compiler_$rule "$asked")" != "$(compiler_$rule "$made")" ]; then
    echo "$folder was made with the compiler $made, which it keeps; for $asked," \
      "remove the folder first: rm -rf '$folder'" >&2
    status=1
  fi
done
exit $status

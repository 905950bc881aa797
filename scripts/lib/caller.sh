# shellcheck shell=sh
# Paths between the folder a command was typed in and the repository, for
# scripts that work from the top of the repository. Expects $caller (the
# folder typed in, as pwd gave it), $caller_real (the same as pwd -P gave
# it) and $repo (the repository, as pwd -P gives it).

# from_caller PATH: a path the user typed, taken from the folder they typed
# it in.
from_caller() {
	case $1 in
	/*) echo "$1" ;;
	*) echo "$caller/$1" ;;
	esac
}

# shown PATH: a path of the repository as the user can use it from the
# folder they typed the command in: relative from within the repository,
# whole from elsewhere.
shown() {
	case $caller_real/ in
	"$repo"/*) realpath -m --relative-to="$caller_real" "$repo/$1" ;;
	*) echo "$repo/$1" ;;
	esac
}

# Sourced by scripts that run the agent inside a private mount namespace over the fixed paths.
# The caller sets $scratch, a temporary directory it removes at the end.

# A fresh, empty directory at $1 (mode $2) that exists only in this namespace. A missing mount
# point is made inside a throw-away overlay of its parent, so the host never sees it.
private_dir() {
  local dir="$1" mode="$2"
  if [[ ! -d "$dir" ]]; then
    private_layer "$(dirname "$dir")"
    mkdir "$dir"
  fi
  mount -t tmpfs -o "mode=$mode,size=16m" tmpfs "$dir"
}

# Lays a private, writable layer over the directory (once), so that what is made in it from now on
# stays in this namespace and goes with $scratch.
private_layer() {
  local parent="$1"
  local layer="$scratch/layer${parent//\//_}"
  [[ -d "$layer" ]] && return
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$parent,upperdir=$layer/upper,workdir=$layer/work" "$parent"
}

# Lets go of what private_dir mounted over the given paths, innermost first, before $scratch is
# removed (the mounts would go with the namespace anyway; the overlays' upper layers live in
# $scratch).
release_private_dirs() {
  local dir
  for dir in "$@"; do
    umount -l "$dir" 2>/dev/null || true
  done
}

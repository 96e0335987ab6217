# Shell helpers shared by the DOSBox and Wine suites (sourced).

# The files that exist before a run, in DIR, from a blank-separated list:
# NAME (a file holding "old\r\n", dated 2020-02-02 02:02:02), NAME/ (a
# directory) or NAME@ (a symbolic link to the file OUTSIDE.NAME, made here).
#   make_files DIR LIST [OUTSIDE]
make_files() {
  local dir=$1 outside=${3:-} f
  mkdir -p "$dir"
  for f in $2; do
    case $f in
      */) mkdir -p "$dir/$f" ;;
      *@) printf 'outside\r\n' > "$outside.${f%@}"; ln -s "$outside.${f%@}" "$dir/${f%@}" ;;
      *) printf 'old\r\n' > "$dir/$f" && touch -d '2020-02-02 02:02:02' "$dir/$f" ;;
    esac
  done
}

# A case file's field without its blanks at either end.
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

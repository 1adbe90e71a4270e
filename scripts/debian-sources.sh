# Sourced by the scripts that build libraries from Debian's own source
# packages: fetch_source <srcpkg> <version> prints the unpacked, patched
# (Debian's own patches) source folder, fetched once into the cache. Needs
# CACHE_DIR, die and log from the caller; apt-get and dpkg-source.

# A private apt state with deb-src entries made from the machine's own Debian
# sources (same archives and suites), so the system's apt setup is untouched.
APT_DIR="$CACHE_DIR/win64-work/apt"
apt_opts() {
  echo "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$APT_DIR/sources.list.d" \
       "-o Dir::State::Lists=$APT_DIR/lists -o Dir::Cache=$APT_DIR/cache -o Debug::NoLocking=1" \
       "-o APT::Sandbox::User=root"
}
prepare_apt() {
  [ -f "$APT_DIR/ready" ] && return 0
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/sources.list.d"
  rm -f "$APT_DIR/sources.list.d/"*
  local n=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q 'debian' "$f" || continue
    # deb822 stanzas: turn "Types: deb" into "Types: deb-src".
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" > "$APT_DIR/sources.list.d/src$n.sources"
    n=$((n + 1))
  done
  local lists=()
  [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in "${lists[@]}"; do
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" | grep debian |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >> "$APT_DIR/sources.list.d/src-lists.list" || true
  done
  [ "$n" -gt 0 ] || [ -s "$APT_DIR/sources.list.d/src-lists.list" ] ||
    die "no Debian entry found in the machine's apt sources to derive deb-src entries from"
  # shellcheck disable=SC2046
  apt-get $(apt_opts) update -q >"$APT_DIR/update.log" 2>&1 ||
    die "apt-get update of the source lists failed: $(tail -n 3 "$APT_DIR/update.log")"
  touch "$APT_DIR/ready"
}
fetch_source() { # srcpkg version -> prints the unpacked folder
  local src=$1 ver=$2 dir="$CACHE_DIR/win64-work/src"
  local upver=${ver%-*}; upver=${upver#*:}
  local out="$dir/$src-$upver"
  if [ ! -f "$out/.fetched" ]; then
    prepare_apt
    mkdir -p "$dir"
    rm -rf "$out"
    # shellcheck disable=SC2046
    (cd "$dir" && apt-get $(apt_opts) source -q "$src=$ver" >"$dir/$src.log" 2>&1) ||
      die "apt-get source $src=$ver failed: $(tail -n 3 "$dir/$src.log")"
    [ -d "$out" ] || die "apt-get source $src=$ver did not unpack into $out"
    touch "$out/.fetched"
  fi
  echo "$out"
}

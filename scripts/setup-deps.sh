#!/usr/bin/env bash
# Installs everything Mirl needs to build, run and test on a fresh Debian machine.
#
# - Debian packages for the build, the program and the headless test rig.
# - node_modules for the page tests (npm ci from package-lock.json).
# - whisper.cpp, llama.cpp and ggml: the system's -dev packages where the
#   distribution has them; otherwise (Debian 12) Debian sid's binary packages,
#   together with sid's C and C++ runtime, unpacked into a private prefix
#   outside the repository. They come from the Debian archive that the
#   machine's own apt sources name (its mirror, its proxy), or from
#   MIRL_DEBIAN_ARCHIVE when that is set. Nothing under /etc/apt is touched.
#
# Idempotent: a second run installs nothing and reuses a complete prefix.
set -euo pipefail

PREFIX="${MIRL_DEPS_PREFIX:-/opt/mirl-deps}"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
MULTIARCH=x86_64-linux-gnu

# Versions we build and test against; other versions are taken with a warning.
WANT_GGML=0.27.0
WANT_WHISPER=1.9.5
WANT_LLAMA=0.7.0

log() { printf '[setup] %s\n' "$*" >&2; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

SUDO=""
# Options for every apt command that reads the machine's sources; the tests
# point them at sample sources and lists.
APT_OPTIONS=()

find_sudo() {
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || die "run as root or install sudo"
        SUDO=sudo
    fi
}

DEBIAN_PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config patchelf
    # libraries of the program
    nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libzip-dev libbrotli-dev libssl-dev
    libzstd-dev liblzma-dev zlib1g-dev libbz2-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
    libpulse-dev libx11-dev libxtst-dev libexpected-dev libicu-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # run-time helpers: the clipboard tools and the sound-server utilities
    xclip wl-clipboard pulseaudio-utils
    # headless test rig
    xvfb xauth x11-utils dbus openbox xcompmgr pulseaudio python3 python3-dbus python3-gi
    # page tests: headless Chromium driven from node (tests/pages/)
    chromium
    openssl ca-certificates
)

install_debian_packages() {
    local missing=()
    for p in "${DEBIAN_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        log "Debian packages already installed"
        return
    fi
    log "installing: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# True when the distribution itself offers the three libraries.
system_has_ml_packages() {
    for p in libggml-dev libwhisper-dev libllama-dev; do
        [ -n "$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}' | grep -v '(none)')" ] || return 1
    done
}

install_system_ml_packages() {
    log "using the system's whisper.cpp, llama.cpp and ggml packages"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        libggml-dev libwhisper-dev libllama-dev whisper.cpp-tools >/dev/null
}

prefix_complete() {
    [ -f "$PREFIX/.complete" ] && [ -x "$PREFIX/rt/ld-linux-x86-64.so.2" ] \
        && [ -f "$PREFIX/usr/include/whisper.h" ] && [ -f "$PREFIX/usr/include/llama.h" ]
}

# Picks the wanted version of a package from the private sid lists, or the
# archive's candidate with a warning when the wanted one is gone.
pick_version() {
    local pkg=$1 want=$2 versions
    versions=$(apt-cache -c "$APTCONF" madison "$pkg" | awk -F'|' '{gsub(/ /,"",$2); print $2}')
    [ -n "$versions" ] || die "the archive has no package $pkg"
    local v
    for v in $versions; do
        local upstream=${v#*:}; upstream=${upstream%%-*}; upstream=${upstream%%+*}
        if [ "$upstream" = "$want" ]; then echo "$pkg=$v"; return; fi
    done
    v=$(echo "$versions" | head -n1)
    log "warning: $pkg $want is not in the archive; taking $v instead"
    echo "$pkg=$v"
}

# The repository address of the Debian archive among the sources apt uses,
# read by apt itself (sources.list and sources.list.d, one-line and deb822,
# options, disabled entries). What the address serves decides, not how it is
# spelled: an archive whose Release file says Origin "Debian" and Label
# "Debian" is Debian's own archive or a mirror of it, not the security
# archive, not backports, not another vendor's repository. Only sources whose
# lists apt has fetched carry a Release file; empty output when none is such.
debian_archive_from_apt() {
    # shellcheck disable=SC2016  # apt's format fields, not shell variables
    apt-get "${APT_OPTIONS[@]}" indextargets --format '$(ORIGIN)|$(LABEL)|$(TARGET_OF)|$(REPO_URI)' |
        awk -F'|' '$1 == "Debian" && $2 == "Debian" && $3 == "deb" && found == "" { found = $4 }
                   END { if (found != "") print found }'
}

# True when apt has fetched the lists of at least one of its sources.
apt_lists_fetched() {
    # shellcheck disable=SC2016
    [ -n "$(apt-get "${APT_OPTIONS[@]}" indextargets --format '$(REPO_URI)')" ]
}

# True when apt has any source at all.
apt_has_sources() {
    # shellcheck disable=SC2016
    [ -n "$(apt-get "${APT_OPTIONS[@]}" indextargets --no-release-info --format '$(REPO_URI)')" ]
}

# The archive that sid's packages come from: MIRL_DEBIAN_ARCHIVE when set,
# else the machine's own Debian archive. A machine whose lists were never
# fetched (a fresh image) has them fetched once to learn what its sources are.
debian_archive() {
    if [ -n "${MIRL_DEBIAN_ARCHIVE:-}" ]; then
        echo "$MIRL_DEBIAN_ARCHIVE"
        return
    fi
    local uri
    uri=$(debian_archive_from_apt)
    if [ -z "$uri" ] && apt_has_sources && ! apt_lists_fetched; then
        log "fetching the package lists of the machine's apt sources"
        $SUDO apt-get "${APT_OPTIONS[@]}" update -qq || log "warning: apt-get update failed"
        uri=$(debian_archive_from_apt)
    fi
    if [ -z "$uri" ]; then
        local LIST="" PARTS=""
        eval "$(apt-config "${APT_OPTIONS[@]}" shell LIST Dir::Etc::SourceList/f PARTS Dir::Etc::SourceParts/d)"
        die "no Debian archive among the machine's apt sources ($LIST, $PARTS): add Debian's archive or a mirror of it there, or name one in MIRL_DEBIAN_ARCHIVE"
    fi
    echo "$uri"
}

install_sid_prefix() {
    local work="$PREFIX.work"
    local archive
    archive=$(debian_archive)
    log "Debian archive: $archive"
    log "fetching sid's whisper.cpp, llama.cpp and ggml into $PREFIX"
    $SUDO rm -rf "$work"
    $SUDO mkdir -p "$work"
    $SUDO chown "$(id -u):$(id -g)" "$work"
    mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs"
    echo "deb [signed-by=$KEYRING] $archive sid main" >"$work/apt/sources.list"
    APTCONF="$work/apt/apt.conf"
    cat >"$APTCONF" <<EOF
Dir::Etc::SourceList "$work/apt/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::State::Lists "$work/apt/lists";
Dir::State::status "/dev/null";
Dir::Cache "$work/apt/cache";
APT::Architecture "amd64";
APT::Sandbox::User "root";
EOF
    apt-get -c "$APTCONF" update -qq
    local libs=(
        "$(pick_version libggml0 $WANT_GGML)" "$(pick_version libggml-dev $WANT_GGML)"
        "$(pick_version libwhisper1 $WANT_WHISPER)" "$(pick_version libwhisper-dev $WANT_WHISPER)"
        "$(pick_version libllama0 $WANT_LLAMA)" "$(pick_version libllama-dev $WANT_LLAMA)"
    )
    local runtime=(libc6 libstdc++6 libgcc-s1 libgomp1)
    # Only the two speech recordings of this package are used (test input).
    local samples=("$(pick_version whisper.cpp-tools $WANT_WHISPER)")
    (cd "$work/debs" && apt-get -c "$APTCONF" download -qq "${libs[@]}" "${runtime[@]}" "${samples[@]}")

    mkdir -p "$work/root" "$work/runtime" "$work/samples-pkg"
    local deb
    for deb in "$work"/debs/*.deb; do
        case "$(basename "$deb")" in
            libc6_*|libstdc++6_*|libgcc-s1_*|libgomp1_*) dpkg-deb -x "$deb" "$work/runtime" ;;
            whisper.cpp-tools_*) dpkg-deb -x "$deb" "$work/samples-pkg" ;;
            *) dpkg-deb -x "$deb" "$work/root" ;;
        esac
    done

    local stage="$work/prefix"
    mkdir -p "$stage/rt" "$stage/samples"
    mv "$work/root/usr" "$stage/usr"
    # The runtime: one flat folder with the dynamic linker, libc and friends.
    cp -a "$work/runtime/usr/lib/$MULTIARCH/." "$stage/rt/"
    [ -e "$stage/rt/ld-linux-x86-64.so.2" ] || cp -a "$work/runtime/usr/lib64/ld-linux-x86-64.so.2" "$stage/rt/"
    cp -a "$work/samples-pkg/usr/share/sounds/debian/samples/." "$stage/samples/"

    # A RUNPATH in a library makes the loader ignore the executable's RPATH
    # for that library's dependencies, so the private runtime would be missed.
    local lib
    for lib in "$stage/usr/lib/$MULTIARCH"/libllama*.so.* "$stage/usr/lib/$MULTIARCH"/libmtmd*.so.*; do
        [ -L "$lib" ] && continue
        patchelf --remove-rpath "$lib"
    done
    # pkg-config files name /usr; point them at the prefix.
    sed -i -E "s#=/usr(/|\$)#=$PREFIX/usr\1#" "$stage/usr/lib/$MULTIARCH"/pkgconfig/*.pc

    {
        for deb in "$work"/debs/*.deb; do basename "$deb"; done
    } >"$stage/.complete"

    $SUDO rm -rf "$PREFIX"
    $SUDO mkdir -p "$(dirname "$PREFIX")"
    $SUDO mv "$stage" "$PREFIX"
    $SUDO rm -rf "$work"
    log "prefix ready: $PREFIX"
}

# Node.js and npm run the page tests. The machine images bring them (a newer
# build than Debian's); a bare Debian gets the distribution's.
install_node() {
    if command -v node >/dev/null && command -v npm >/dev/null; then
        return
    fi
    log "installing Debian's nodejs and npm"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
}

# The page-side npm packages (package.json at the repository root). Skipped
# when node_modules was installed from the current lock file.
install_node_modules() {
    local root want stamp
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    want=$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)
    stamp="$root/node_modules/.mirl-lock-sha256"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        log "node_modules already installed"
        return
    fi
    log "installing node_modules (npm ci)"
    (cd "$root" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
    echo "$want" >"$stamp"
}

main() {
    find_sudo
    install_debian_packages
    install_node
    install_node_modules
    if system_has_ml_packages; then
        install_system_ml_packages
    elif prefix_complete; then
        log "reusing $PREFIX"
    else
        install_sid_prefix
    fi
}

# Sourced by the tests for its functions; run, it installs.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi

#!/usr/bin/env bash
# Which Debian archive scripts/setup-deps.sh takes sid's packages from: apt
# reads sample sources (one-line and deb822) with sample fetched lists, the
# way it reads the machine's own; last, the machine's real sources.
#
#     bash tests/scripts/debian_archive_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/setup-deps.sh
source "$root/scripts/setup-deps.sh"
set +e  # the checks report failures themselves

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh sample machine: its sources.list, sources.list.d and apt state.
new_machine() {
    machine="$work/$1"
    mkdir -p "$machine/parts" "$machine/lists/partial" "$machine/cache/archives/partial"
    : >"$machine/sources.list"
    APT_OPTIONS=(
        -o "Dir::Etc::SourceList=$machine/sources.list" -o "Dir::Etc::SourceParts=$machine/parts"
        -o "Dir::State::Lists=$machine/lists" -o "Dir::Cache=$machine/cache"
        -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "Dir::State::status=/dev/null"
        -o "APT::Architecture=amd64" -o "APT::Architectures=amd64" -o "APT::Sandbox::User=root"
    )
}

# Leaves what `apt-get update` would leave for one repository whose Release
# file names that origin and label: the Release file and the indexes, under
# the names apt gives them.
fetched() {
    local repo=$1 origin=$2 label=$3 uri base filename
    # shellcheck disable=SC2016
    while IFS='|' read -r uri base filename; do
        local tail=${uri#"$base"}
        printf 'Origin: %s\nLabel: %s\n' "$origin" "$label" >"${filename%"${tail//\//_}"}InRelease"
        : >"$filename"
    done < <(apt-get "${APT_OPTIONS[@]}" indextargets --no-release-info \
                 --format '$(URI)|$(BASE_URI)|$(FILENAME)' "Repo-URI: $repo")
}

# The archive found, or the error, against what is expected.
expect() {
    local name=$1 want=$2 got status
    got=$( (debian_archive) 2>&1)
    status=$?
    if [ "$want" = error ]; then
        if [ $status -ne 0 ] && [[ "$got" == *"no Debian archive among the machine's apt sources ($machine/sources.list, $machine/parts/)"* ]]; then
            return
        fi
    elif [ $status -eq 0 ] && [ "$(printf '%s\n' "$got" | tail -n1)" = "$want" ]; then
        return
    fi
    printf 'FAIL %s: want %s, got (status %d):\n%s\n' "$name" "$want" "$status" "$got" >&2
    failures=$((failures + 1))
}

# --- A mirror in deb822 form, with the security archive beside it.
new_machine deb822-mirror
cat >"$machine/parts/debian.sources" <<'EOF'
Types: deb
# http://deb.debian.org/debian
URIs: http://mirror.example.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example.org/debian-security
Suites: bookworm-security
Components: main
EOF
fetched http://mirror.example.org/debian-security/ Debian Debian-Security
fetched http://mirror.example.org/debian/ Debian Debian
expect deb822-mirror http://mirror.example.org/debian/

# --- One-line sources: another vendor's repository with the same suite and
# component first, a commented-out line, then Debian through a caching proxy.
new_machine one-line-proxy
cat >"$machine/sources.list" <<'EOF'
deb [arch=amd64 signed-by=/usr/share/keyrings/vendor.gpg] https://packages.example.com/debian/12/prod bookworm main
# deb http://deb.debian.org/debian bookworm main
deb-src http://127.0.0.1:3142/deb.debian.org/debian bookworm main
deb [arch=amd64] http://127.0.0.1:3142/deb.debian.org/debian bookworm main non-free-firmware
EOF
fetched https://packages.example.com/debian/12/prod/ Vendor Vendor
fetched http://127.0.0.1:3142/deb.debian.org/debian/ Debian Debian
expect one-line-proxy http://127.0.0.1:3142/deb.debian.org/debian/

# --- A disabled entry is passed over; sources.list.d files are read in name
# order after sources.list.
new_machine disabled-entry
cat >"$machine/parts/a-old.sources" <<'EOF'
Enabled: no
Types: deb
URIs: http://old.example.org/debian
Suites: bookworm
Components: main
EOF
cat >"$machine/parts/b-backports.list" <<'EOF'
deb http://deb.debian.org/debian bookworm-backports main
EOF
cat >"$machine/parts/c-debian.sources" <<'EOF'
Types: deb
URIs: http://ftp.example.de/debian/
Suites: bookworm
Components: main
EOF
printf 'deb http://old.example.org/debian bookworm main\n' >"$machine/parts/old.list.disabled"
fetched http://deb.debian.org/debian/ Debian "Debian Backports"
fetched http://ftp.example.de/debian/ Debian Debian
expect disabled-entry http://ftp.example.de/debian/

# --- Only the security archive, backports and a vendor: no Debian archive,
# and nothing is fetched again (the lists are there).
new_machine no-debian-archive
cat >"$machine/sources.list" <<'EOF'
deb http://deb.debian.org/debian-security bookworm-security main
deb http://deb.debian.org/debian bookworm-backports main
deb http://download.example.com/linux/debian bookworm stable
EOF
fetched http://deb.debian.org/debian-security/ Debian Debian-Security
fetched http://deb.debian.org/debian/ Debian "Debian Backports"
fetched http://download.example.com/linux/debian/ Vendor Vendor
expect no-debian-archive error

# The override wins over the machine's sources.
MIRL_DEBIAN_ARCHIVE=http://override.example.org/debian expect override http://override.example.org/debian

# --- No sources at all.
new_machine no-sources
expect no-sources error

# --- A fresh machine whose lists were never fetched: they are fetched once
# (from a local archive here) and then decide.
new_machine never-fetched
mkdir -p "$machine/archive/dists/bookworm/main/binary-amd64"
: >"$machine/archive/dists/bookworm/main/binary-amd64/Packages"
printf 'Origin: Debian\nLabel: Debian\nSuite: stable\nCodename: bookworm\nDate: %s\nArchitectures: amd64\nComponents: main\n' \
    "$(LC_ALL=C date -u -R)" >"$machine/archive/dists/bookworm/Release"
printf 'deb [trusted=yes] file:%s/archive bookworm main\n' "$machine" >"$machine/sources.list"
expect never-fetched "file:$machine/archive/"

# --- The machine's own sources: on Debian they name its archive.
APT_OPTIONS=()
if grep -qx 'ID=debian' /etc/os-release 2>/dev/null && apt_lists_fetched; then
    archive=$(debian_archive_from_apt)
    if [ -z "$archive" ] || ! grep -rqsF "${archive%/}" /etc/apt/sources.list /etc/apt/sources.list.d/; then
        printf "FAIL machine: the archive found (%s) is not one of the machine's sources\n" "$archive" >&2
        failures=$((failures + 1))
    else
        printf 'the machine takes sid from %s\n' "$archive"
    fi
else
    echo "not a Debian machine with fetched lists: its own sources are not checked"
fi

[ $failures -eq 0 ] || exit 1
echo ok

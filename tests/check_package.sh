#!/bin/sh
# Builds the Debian package from the build folder $1 and checks it: its file
# list, its fields (version $2), what lintian and hardening-check say of it,
# and that the unpacked pixel_rate links, starts and reads the data folder
# $3. RUNNER_MODULES and DATA_FILES name the runner's modules and the data
# files the package must hold. Writes only below the build folder.
set -u
build=$1 version=$2 data=$3
out="$build/package-test"
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out" && mkdir -p "$out" || fail "cannot make $out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 \
    || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/*.deb) || fail "no package made"
[ "$(basename "$deb")" = "fillrate_${version}_amd64.deb" ] || fail "package file $deb"

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$out/files"
{
    for program in fillrate pixel_rate texel_rate; do
        echo "./usr/bin/$program"
        echo "./usr/share/man/man1/$program.1.gz"
    done
    echo ./usr/libexec/fillrate/fillrate-probe
    echo ./usr/libexec/fillrate/fillrate-pin
    for module in $RUNNER_MODULES; do
        echo "./usr/share/fillrate/fillratelib/$module.py"
    done
    echo ./usr/share/fillrate/results-schema.json
    echo ./usr/share/fillrate/verdicts-schema.json
    echo ./usr/share/bash-completion/completions/fillrate
    for f in $DATA_FILES; do
        echo ".$data$f"
    done
    echo ./usr/share/doc/fillrate/copyright
    echo ./usr/share/doc/fillrate/changelog.Debian.gz
    echo ./usr/share/lintian/overrides/fillrate
} | sort >"$out/expected"
diff -u "$out/expected" "$out/files" || fail "file list"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ "$(dpkg-deb -f "$deb" Package)" = fillrate ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Description | grep -q "fill-rate" || fail "description"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libglfw3 libstb0 libstdc++6 python3; do
    echo "$depends" | grep -q "$package" || fail "depends lacks $package: $depends"
done
dpkg-deb -f "$deb" Recommends | grep -q python3-matplotlib || fail "recommends"

# Every tag lintian knows, down to the informational and experimental ones,
# is either mended or overridden with its reason.
lintian --info --display-info --display-experimental --pedantic "$deb" >"$out/lintian.log" 2>&1
grep -v "^running with root privileges" "$out/lintian.log" >"$out/lintian.tags"
[ -s "$out/lintian.tags" ] && { cat "$out/lintian.tags"; fail "lintian"; }

dpkg-deb -x "$deb" "$out/root" || fail "unpack"
# PIE, stack protector, read-only relocations and immediate binding.
# Fortification is not required: the programs' only fortifiable libc call
# is a memcpy inside the C++ library whose size no compiler can know, so
# there is nothing to protect. Debian 12 builds without control-flow
# protection.
for binary in usr/bin/pixel_rate usr/bin/texel_rate usr/libexec/fillrate/fillrate-probe \
              usr/libexec/fillrate/fillrate-pin; do
    hardening-check --nofortify --nocfprotection "$out/root/$binary" >"$out/hardening.log" 2>&1 \
        || { cat "$out/hardening.log"; fail "hardening of $binary"; }
done
# The programs are built to read the folder the package puts the data in.
gzip -dc "$out/root/usr/share/man/man1/pixel_rate.1.gz" | grep -q "^\.I $data" \
    || fail "pixel_rate is not built to read $data"
output=$(env -u DISPLAY -u WAYLAND_DISPLAY "$out/root/usr/bin/pixel_rate" 2>&1)
status=$?
[ "$output" = "Failed to initialize GLFW" ] || fail "unpacked pixel_rate printed: $output"
[ $status -eq 255 ] || fail "unpacked pixel_rate exited with $status"
output=$("$out/root/usr/bin/fillrate" --version 2>&1)
[ "$output" = "fillrate ${version%-*}$(sed -n 's/^COMMIT = "\(.*\)"$/ (\1)/p' \
    "$out/root/usr/share/fillrate/fillratelib/build_info.py")" ] \
    || fail "unpacked fillrate printed: $output"
echo "package $(basename "$deb") checked"

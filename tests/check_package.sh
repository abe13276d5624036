#!/bin/sh
# Builds the Debian package from the build folder $1 and checks it: its file
# list, its fields (version $2), and that the unpacked pixel_rate links and
# starts. Writes only below the build folder.
set -u
build=$1 version=$2 data=$3
out="$build/package-test"
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out" && mkdir -p "$out" || fail "cannot make $out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 \
    || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/*.deb) || fail "no package made"

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$out/files"
{
    echo ./usr/local/bin/pixel_rate
    echo ./usr/local/bin/texel_rate
    for f in 128NO1.jpg 128NO2.jpg 128NO3.jpg 128NO4.jpg 128NO5.jpg 128NO6.jpg 128NO7.jpg \
             128NO8.jpg pixel_fs.txt pixel_vs.txt texel_fs.txt texel_vs.txt; do
        echo ".$data$f"
    done
    echo ./usr/local/share/man/man1/pixel_rate.1
    echo ./usr/local/share/man/man1/texel_rate.1
} | sort >"$out/expected"
diff -u "$out/expected" "$out/files" || fail "file list"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ "$(dpkg-deb -f "$deb" Package)" = fillrate ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Description | grep -q "fill-rate" || fail "description"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libglfw3 libstb0 libstdc++6; do
    echo "$depends" | grep -q "$library" || fail "depends lacks $library: $depends"
done

dpkg-deb -x "$deb" "$out/root" || fail "unpack"
output=$(env -u DISPLAY -u WAYLAND_DISPLAY "$out/root/usr/local/bin/pixel_rate" 2>&1)
status=$?
[ "$output" = "Failed to initialize GLFW" ] || fail "unpacked pixel_rate printed: $output"
[ $status -eq 255 ] || fail "unpacked pixel_rate exited with $status"
echo "package $(basename "$deb") checked"

# The Debian packages the project needs, sourced by the scripts.
build_packages=(cmake make g++ pkg-config python3-glad libglfw3-dev libstb-dev libgl1-mesa-dri)
display_packages=(xvfb xauth)
test_packages=(libgtest-dev dpkg-dev file groff-base man-db)

# The Debian packages the project needs, sourced by the scripts.
build_packages=(cmake make g++ pkg-config python3-glad libglfw3-dev libstb-dev libx11-dev libdrm-dev
                libgl1-mesa-dri)
# The fillrate command and its charts.
runner_packages=(python3 python3-matplotlib)
# The private display servers fillrate starts: Xvfb (the CPU) and a
# headless weston with XWayland (the GPU, where there is one).
display_packages=(xvfb xauth weston xwayland)
# GoogleTest and pytest, and SciPy, whose exact p-values the tests hold
# fillrate's against; the package checks (dpkg-shlibdeps needs file,
# hardening-check comes with devscripts); the manual pages; lavapipe for
# zink, a driver whose swaps do not pace the frames; pyflakes and
# clang-format for the code's form; git for a bisect over stand-in builds;
# chromium, its driver and selenium for fillrate report's page, and pdftotext
# to read the page as it prints.
test_packages=(libgtest-dev python3-pytest python3-scipy python3-jsonschema dpkg-dev file
               lintian devscripts groff-base man-db mesa-vulkan-drivers pyflakes3 clang-format
               git chromium chromium-driver python3-selenium poppler-utils)

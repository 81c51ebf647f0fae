# The board's own target: 32-bit ARM Linux (Debian's armhf), built with Debian's
# cross toolchain against the :armhf -dev packages that scripts/deps.sh installs.
# Programs built here run on the PC through qemu-arm (ctest and the test
# discovery use CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The -dev packages that cannot be installed beside the PC's (libupnp-dev's
# headers differ per architecture, libusb-dev is not multi-arch) are unpacked
# here by scripts/deps.sh.
set(QX_ARMHF_UNPACKED /opt/qx-armhf CACHE PATH "Where scripts/deps.sh unpacks armhf -dev packages")

# pkg-config sees only armhf libraries.
set(ENV{PKG_CONFIG_LIBDIR}
    "${QX_ARMHF_UNPACKED}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# find_library and find_package look in the armhf directories first; host
# programs (python3, tar, ...) are still found on the PC.
list(PREPEND CMAKE_PREFIX_PATH ${QX_ARMHF_UNPACKED}/usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(QX_QEMU_ARM qemu-arm REQUIRED)
# The armhf loader and libraries are installed multi-arch (/usr/lib/arm-linux-gnueabihf);
# QEMU_LD_PREFIX is left to the environment.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_QEMU_ARM})

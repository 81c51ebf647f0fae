# cmake -DPROGRAM=FILE -P elf_is_arm32.cmake: fails unless FILE is a program
# for the board: ELF, 32-bit, little-endian, ARM, EABI version 5, hard float.
file(READ "${PROGRAM}" head LIMIT 40 HEX)
string(LENGTH "${head}" n)
if(n LESS 80)
  message(FATAL_ERROR "${PROGRAM}: too short for an ELF header")
endif()
string(SUBSTRING "${head}" 0 12 ident)    # magic, class, data
string(SUBSTRING "${head}" 36 4 machine)  # e_machine, little-endian
string(SUBSTRING "${head}" 72 8 flags)    # e_flags, little-endian
if(NOT ident STREQUAL "7f454c460101")
  message(FATAL_ERROR "${PROGRAM}: not a 32-bit little-endian ELF file (${ident})")
endif()
if(NOT machine STREQUAL "2800")
  message(FATAL_ERROR "${PROGRAM}: not an ARM program (machine ${machine})")
endif()
# e_flags: EABI version in the top byte, EF_ARM_ABI_FLOAT_HARD (0x400).
string(SUBSTRING "${flags}" 6 2 eabi)
string(SUBSTRING "${flags}" 2 2 float)
if(NOT eabi STREQUAL "05" OR NOT float MATCHES "^[0-9a-f][4567cdef]$")
  message(FATAL_ERROR "${PROGRAM}: not EABI5 with hard float (flags ${flags})")
endif()
message(STATUS "${PROGRAM}: 32-bit ARM, EABI5, hard float")

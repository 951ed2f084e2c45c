# Builds real-mode MS-DOS programs with clang's -m16, which emits 32-bit
# code with size prefixes for a 16-bit segment: they need a 386. There is no
# C or C++ library: the programs run on the small runtime in src/os/dos, whose
# headers stand in for the few standard ones the shared sources include.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(NQ_DOS ON)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
find_program(CMAKE_LINKER NAMES ld.bfd ld)
find_program(CMAKE_OBJCOPY NAMES objcopy)

get_filename_component(nq_dos_dir ${CMAKE_CURRENT_LIST_DIR}/../../src/os/dos ABSOLUTE)
set(nq_dos_flags "-m16 -march=i386 -ffreestanding -fno-pic -fno-stack-protector")
set(CMAKE_CXX_FLAGS_INIT "${nq_dos_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections -nostdinc++ -nostdlibinc -isystem ${nq_dos_dir}/include")
set(CMAKE_ASM_FLAGS_INIT "${nq_dos_flags}")

# Programs are linked to an ELF file at offset 100h (a binary output would
# ignore --gc-sections); nq_add_program() (cmake/nq-add-program.cmake)
# makes the .COM image from it.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_LINKER> -m elf_i386 --gc-sections --no-warn-rwx-segments -T ${nq_dos_dir}/com.ld <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# Compiler checks build a library: there is nothing to link a test program
# with before the runtime exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

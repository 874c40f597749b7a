# Writes a C++ source that carries the desktop module's bytes (by .incbin) and
# its hash, so a rebuilt module always gives a new object (the compiler cache
# never sees the included bytes, only this text).
#   cmake -DMODULE=path/to/module.so -DOUT=desktop_module_image.cpp -P embed_module.cmake
file(SHA256 "${MODULE}" module_hash)
file(WRITE "${OUT}.tmp" "// Generated: the desktop module, loaded only when a window opens.
#include <span>

namespace shell {
std::span<const unsigned char> desktop_module_image();
}

extern \"C\" const unsigned char velmorastic_desktop_image[];
extern \"C\" const unsigned char velmorastic_desktop_image_end[];

asm(R\"(
  .section .rodata
  .balign 64
  .globl velmorastic_desktop_image
  .hidden velmorastic_desktop_image
  .type velmorastic_desktop_image, @object
velmorastic_desktop_image:
  .incbin \"${MODULE}\"
  .globl velmorastic_desktop_image_end
  .hidden velmorastic_desktop_image_end
velmorastic_desktop_image_end:
  .byte 0
  .previous
)\");

[[maybe_unused]] static const char desktop_module_sha256[] = \"${module_hash}\";

std::span<const unsigned char> shell::desktop_module_image() {
  return {velmorastic_desktop_image, velmorastic_desktop_image_end};
}
")
file(RENAME "${OUT}.tmp" "${OUT}")

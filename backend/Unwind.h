// The unwind information of a chunk of the code arena: one CIE whose rule
// fits every routine in it at each of its calls, because every routine that
// calls keeps a frame pointer there, and one FDE that covers the whole chunk.
// The C++ runtime searches every registration on every throw of the process,
// so their number stays that of the chunks, whatever the number of routines.
// A thunk jumps on and is never on the stack; a leaf routine calls nothing,
// so nothing unwinds through it.
//   x86-64   push rbp / mov rbp, rsp ... leave: the caller's frame starts at
//            RBP + 16, the return address lies at CFA - 8, the caller's RBP
//            at CFA - 16
//   AArch64  stp x29, x30, [sp, #-16]! / mov x29, sp ... ldp x29, x30, [sp],
//            #16: the frame record is the same picture with X29 as the frame
//            pointer and X30 (the link register) as the return address
//
//   CIE  length 20 / id 0 / version 1 / "zR" / code align 1 / data align -8 /
//        return address register / augmentation: pointers absolute /
//        def_cfa fp, 16 / offset ra at cfa-8 / offset fp at cfa-16
//   FDE  length 28 / CIE pointer / start, size of the chunk / no augmentation / nops
//   0    the end of the section
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtl/ExecutableMemory.h"

namespace quill {

// The section for frames whose frame pointer (DWARF register AFp) points at
// the saved frame pointer, with the return address (column ARa) above it.
inline void WriteFrameRecordUnwind(std::uint8_t* ATo, const std::uint8_t* AStart, std::size_t ASize, std::uint8_t AFp,
                                   std::uint8_t ARa) noexcept {
  const std::uint8_t cie[24] = {
      20,   0,   0, 0,  0, 0, 0, 0,  1,  'z', 'R', 0, 1, 0x78, ARa, 1, 0x00,
      0x0C, AFp, 16,    static_cast<std::uint8_t>(0x80 | ARa), 1, static_cast<std::uint8_t>(0x80 | AFp), 2,
  };
  std::memcpy(ATo, cie, sizeof cie);
  std::uint8_t* fde = ATo + sizeof cie;
  const std::uint32_t length = 28, ciePointer = sizeof cie + 4;  // back from the field to the CIE
  const std::uint64_t start = reinterpret_cast<std::uintptr_t>(AStart), size = ASize;
  std::memcpy(fde, &length, 4);
  std::memcpy(fde + 4, &ciePointer, 4);
  std::memcpy(fde + 8, &start, 8);
  std::memcpy(fde + 16, &size, 8);
  std::memset(fde + 24, 0, 8 + 4);  // no augmentation, nops, the terminator
  static_assert(sizeof cie + 32 + 4 <= UnwindInfoBytes, "the section fits the chunk's buffer");
}

}  // namespace quill

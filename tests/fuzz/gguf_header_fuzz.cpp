// libFuzzer target of the GGUF header reader; not part of the default build.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DSPDLOG_FMT_EXTERNAL \
//     -Isrc tests/fuzz/gguf_header_fuzz.cpp src/model/gguf.cpp src/core/text.cpp -lfmt -o gguf_fuzz
//   ./gguf_fuzz -max_total_time=60

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a path: hand it an in-memory file.
  const int fd = ::memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const auto n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  (void)model::read_gguf_header("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return 0;
}

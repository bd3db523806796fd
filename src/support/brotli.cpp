/*
 * Decompresses a whole Brotli stream held in memory, giving the decoder the entire input at once
 * and draining output through a fixed buffer until it reports the stream's end or an error.
 */
#include "support/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace talvane {

Result<std::string> brotli_decompress(std::string_view compressed) {
  // The unique_ptr destroys the decoder instance on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Error{"brotli: out of memory"};

  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_in = compressed.size();
  uint8_t buffer[64 * 1024];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    // Each round's output is appended before the result is examined, so the final chunk is kept on
    // success.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was consumed without reaching the stream's end.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error{"brotli: truncated stream"};
    return Error{std::string("brotli: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))};
  }
}

}  // namespace talvane

#pragma once
// Reading coded answers back in tests: gzip and Brotli decoded with the libraries' own
// decoders, so a test compares what a browser would end up with.

#include <brotli/decode.h>
#include <libdeflate.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hp::server::testing {

// nullopt when the bytes are not one whole gzip member.
inline std::optional<std::string> gunzip(std::string_view in) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  // The size is in the member's last four bytes (modulo 2^32, plenty for a test).
  if (!d || in.size() < 18) return std::nullopt;
  const auto* tail = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
  std::size_t size = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (std::size_t(tail[3]) << 24);
  std::string out(size, '\0');
  std::size_t got = 0;
  if (libdeflate_gzip_decompress(d.get(), in.data(), in.size(), out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  out.resize(got);
  return out;
}

inline std::optional<std::string> unbrotli(std::string_view in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> d(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!d) return std::nullopt;
  std::string out;
  auto* next = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t left = in.size();
  for (;;) {
    std::uint8_t buf[16384];
    std::uint8_t* o = buf;
    std::size_t room = sizeof buf;
    auto rc = BrotliDecoderDecompressStream(d.get(), &left, &next, &room, &o, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - room);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return left == 0 ? std::optional(out) : std::nullopt;
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

// The body as the client reads it once its Content-Encoding is undone; nullopt for a coding
// that isn't one of ours or bytes that don't decode.
inline std::optional<std::string> decoded(const std::string& contentEncoding, const std::string& body) {
  if (contentEncoding.empty()) return body;
  if (contentEncoding == "gzip") return gunzip(body);
  if (contentEncoding == "br") return unbrotli(body);
  return std::nullopt;
}

}  // namespace hp::server::testing

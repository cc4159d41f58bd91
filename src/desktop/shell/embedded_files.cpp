/*
 * Finds files and page hashes by binary search in the generated, sorted tables, and unpacks a
 * found file through a streaming Brotli decoder. Nothing is cached, and a stream that fails to
 * decode looks to the caller just like a path that has no entry.
 */
#include "desktop/shell/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace qm::desktop::shell {

namespace {

// lower_bound gives the first entry not below `path`, which may be a different one, so equality is
// checked afterwards. Entries out of byte order could be missed. The pointer refers to the table's
// own storage.
template <class Entry, class Key>
const Entry* find_entry(std::span<const Entry> entries, std::string_view path, Key key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [&](const Entry& entry, std::string_view wanted) { return key(entry) < wanted; });
  if (it == entries.end() || key(*it) != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  constexpr std::size_t kStep = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t total_in = stream.size();
  std::array<std::uint8_t, kStep> buffer;
  for (;;) {
    // The decoder advances next_in itself and lowers avail_in by what it took, so the difference
    // is taken off total_in. With 5000 bytes, the first round offers 4096; if all are taken, the
    // next offers 904.
    std::size_t avail_in = std::min(total_in, kStep);
    const std::size_t offered = avail_in;
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                      nullptr);
    total_in -= offered - avail_in;
    // Output is kept before the result is looked at, because the call that reports success can
    // also deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (total_in != 0) return std::nullopt;  // bytes after the stream's end
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Goes round the outer loop again, where the buffer starts empty, to fetch output the
        // decoder still holds.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // An empty stream ends here too, as it has no input left to offer.
        if (total_in == 0) return std::nullopt;  // cut short
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> EmbeddedFiles::find_file(std::string_view path) const {
  const auto* entry = find_entry(table_.files, path, [](const EmbeddedFile& file) { return file.path; });
  if (!entry) return std::nullopt;
  return brotli_decode(entry->brotli);
}

std::vector<std::string_view> EmbeddedFiles::csp_sources_for(std::string_view page) const {
  // A page without an entry of its own is no error: it gets the global sources alone.
  std::vector<std::string_view> out(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  if (const auto* own = find_entry(table_.page_script_hashes, page, [](const PageScriptHashes& p) { return p.page; })) {
    out.insert(out.end(), own->hash_sources.begin(), own->hash_sources.end());
  }
  return out;
}

}  // namespace qm::desktop::shell

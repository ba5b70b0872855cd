/*
 * Decompresses gzip data through one reused buffer and cuts the output into lines. forEachGzipLine
 * hands inflateGzip a callback that passes on whole lines and gathers a line crossing a buffer
 * boundary in `pending`; returning false from it stops the decompression.
 */
#include "tools/docs/gzip_lines.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrin {
namespace {

constexpr size_t kOutChunk = 256 * 1024;

}  // namespace

Result<void> inflateGzip(std::string_view gz,
                         const std::function<bool(std::string_view)>& onChunk) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip header and trailer, nothing else.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return fail(ErrorCode::kInternal, "gzip: no memory");
  std::vector<unsigned char> out(kOutChunk);
  // zlib's input pointer is not const, but inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  // The corpus is far below 4 GiB; a larger input is read as far as uInt reaches.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  Result<void> result;
  while (true) {
    // Each round overwrites the buffer, so a chunk is valid only during its onChunk call.
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = out.size() - zs.avail_out;
    // Output is delivered before the return code is looked at, so the bytes decoded ahead of a
    // fault still reach the caller.
    if (got > 0 && !onChunk(std::string_view(reinterpret_cast<const char*>(out.data()), got))) {
      break;
    }
    if (rc == Z_STREAM_END) {
      // inflateReset keeps the input position, so the next round starts at the following member's
      // header.
      if (zs.avail_in == 0) break;
      // Another member follows.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress and no input left means the stream was cut; empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result = fail(ErrorCode::kInvalidArgument, "gzip: unexpected end of data");
    } else {
      result = fail(ErrorCode::kInvalidArgument,
                    fmt::format("gzip: {}", zs.msg ? zs.msg : "damaged data"));
    }
    break;
  }
  inflateEnd(&zs);
  return result;
}

Result<void> forEachGzipLine(std::string_view gz, size_t maxLine,
                             const std::function<void(std::string_view)>& onLine) {
  std::string pending;  // the start of a line whose end has not come yet
  bool tooLong = false;
  auto onChunk = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Tested before copying, so `pending` never grows past maxLine; a line of exactly maxLine
      // bytes passes.
      if (pending.size() + piece.size() > maxLine) {
        tooLong = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        pending.append(piece);
        return true;
      }
      // A line lying whole in the chunk is passed on without a copy.
      if (pending.empty()) {
        onLine(piece);
      } else {
        pending.append(piece);
        onLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    return true;
  };
  Result<void> r = inflateGzip(gz, onChunk);
  // An early stop counts as success in inflateGzip, so the flag has to be turned into the error
  // here.
  if (tooLong) return fail(ErrorCode::kTooLarge, fmt::format("line longer than {} bytes", maxLine));
  if (!pending.empty()) onLine(pending);
  return r;
}

}  // namespace tavrin
